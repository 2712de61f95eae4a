// Automatic punch export: days with new punches wait in a process-wide set and
// the export worker writes their files. Not built yet: the day queue accepts
// days and the worker has nothing to do.
#pragma once

#include <string>
#include <string_view>

namespace veko {

// Marks a punch day ("YYYY-MM-DD") for the automatic export; never fails.
void queue_punch_export_day(std::string_view date);

// The export thread body; returns at once until the export exists.
void auto_export_worker(std::string database_path);

}  // namespace veko
