#include "update_checker.h"

namespace veko {

void update_check_loop(std::string) {}

}  // namespace veko
