// The command line of veko-roveva: picks the subcommand, runs it, chooses the exit
// status. Shared by the program and by the test build's fault-injection twin.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "attendance_groups/migrate.h"
#include "db/attendance_services.h"
#include "event_neighbours.h"
#include "main/commands.h"

namespace {

constexpr std::string_view kNoReply =
    "連得上卡機，但沒有收到回應：可能有其他軟體（例如 701Savelo）正在連線這台卡機，或站號設定不對";
constexpr std::string_view kNoReplyHint =
    "提示：若這台電腦的 Veko 服務正在收取這台卡機，卡機由服務獨佔連線；請先停止服務或在系統裡停用這台卡機，再用命令列工具。\n";

int report(const veko::Error& e) {
  std::fflush(stdout);
  fmt::print(stderr, "錯誤: {}\n", e.message);
  if (e.message.find(kNoReply) != std::string::npos) fmt::print(stderr, "{}", kNoReplyHint);
  return 1;
}

}  // namespace

namespace veko::cli {

int run_command_line(int argc, char** argv) {
  // Before any database is opened: the open step runs it.
  db::install_group_migration(attendance_groups::migrate_attendance_groups_v1);
  std::vector<std::string> all(argv, argv + argc);
  const std::string word = all.size() > 1 ? all[1] : std::string();
  const std::vector<std::string> args(all.size() > 2 ? all.begin() + 2 : all.end(), all.end());

  for (const auto& sub : veko::cli::subcommands()) {
    if (sub.word != word) continue;
    // Every subcommand that stores punches notes those of closed months.
    install_event_neighbours();
    if (auto r = veko::cli::need_args(args, sub.min_args); !r) return report(r.error());
    if (auto r = sub.run(args); !r) return report(r.error());
    return 0;
  }
  fmt::print(stderr, "{}\n", veko::cli::kUsage);
  return 2;
}

}  // namespace veko::cli
