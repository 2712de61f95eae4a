/*
 * Entry points that ignore their argument and return at once.
 */
#include "punch_export.h"

namespace veko {

void queue_punch_export_day(std::string_view) {}

void auto_export_worker(std::string) {}

}  // namespace veko
