#include "pending_user_deletes.h"

namespace veko {

void run_pending_user_deletes(std::string) {}

}  // namespace veko
