#include "event/launcher.h"

#include "db/settings.h"

namespace veko::event {

std::atomic<bool>& collection_held() {
  static std::atomic<bool> held{false};
  return held;
}

Result<bool> collection_hold_active(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto v, db::read_setting(conn, "restore_collection_hold"));
  return v && *v == "1";
}

void run_background_services(std::string) {}

}  // namespace veko::event
