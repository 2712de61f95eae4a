#include <fmt/format.h>

#include "db/open.h"
#include "main/commands.h"

namespace veko::cli {

Result<void> cmd_init_db(Args args) {
  VEKO_TRY(db::open_database(args[0]));
  fmt::print("已建立/開啟資料庫: {}\n", args[0]);
  return {};
}

Result<void> cmd_version(Args) {
  fmt::print("0.2.271\n");
  return {};
}

Result<void> cmd_build_info(Args) { return std::unexpected(not_yet_available("build-info")); }

}  // namespace veko::cli
