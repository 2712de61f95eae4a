// The set of migrated paths, shared by open.cpp and pool.cpp. Each call takes the
// set's own lock for the set operation only.
#pragma once

#include <string>

namespace veko::db {

bool is_path_migrated(const std::string& path);
// Adds a poolable path; other paths are ignored.
void mark_path_migrated(const std::string& path);

}  // namespace veko::db
