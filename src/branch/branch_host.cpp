/*
 * Keeps a branch's pairing in a JSON file beside the database and its connection status in memory,
 * and joins the two into one status answer. The pairing outlasts the process; the phase,
 * round-trip time and the stop and wake flags do not. The status is reached only under one mutex
 * and handed out as a copy, while the two flags are atomics shared by reference.
 */
#include "branch/branch_host.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "branch/private_file.h"
#include "clock/clock.h"
#include "core/json_strict.h"

namespace veko::branch {
namespace {

std::mutex status_mutex;
// Call it with status_mutex held: the reference it returns has no protection of its own.
BranchHostStatus& status() {
  static BranchHostStatus s;
  return s;
}

}  // namespace

std::string host_state_path(const std::string& database_path) {
  const std::filesystem::path dir = std::filesystem::path(database_path).parent_path();
  return (dir / "branch_host.json").string();
}

// A file that cannot be opened, is not strict JSON or lacks a member reads as none, so callers see
// either a full pairing or no pairing.
std::optional<HostState> load_host_state(const std::string& database_path) {
  std::ifstream in(host_state_path(database_path), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = parse_json_strict(text.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& d = *doc;
  const auto str = [&](const char* k) { return d.contains(k) && d[k].is_string(); };
  const auto num = [&](const char* k) { return d.contains(k) && d[k].is_number_integer(); };
  // Types are tested before get is called, which would throw on a mismatch. A paired_at of "5" or
  // 5.5 makes the whole record none.
  if (!str("hq") || !str("token") || !num("branch_id") || !str("branch_name") || !num("paired_at")) return std::nullopt;
  return HostState{d["hq"].get<std::string>(), d["token"].get<std::string>(), d["branch_id"].get<std::int64_t>(),
                   d["branch_name"].get<std::string>(), d["paired_at"].get<std::int64_t>()};
}

Result<void> save_host_state(const std::string& database_path, const HostState& s) {
  const OrderedJson doc{{"hq", s.hq},
                        {"token", s.token},
                        {"branch_id", s.branch_id},
                        {"branch_name", s.branch_name},
                        {"paired_at", s.paired_at}};
  // The replace handler substitutes invalid UTF-8, where the default would throw.
  const std::string text = doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
  if (auto r = replace_private_file(host_state_path(database_path), text); !r)
    return fail(fmt::format("無法寫入分店設定：{}", r.error().message));
  return {};
}

void set_branch_host_phase(std::string phase, std::string detail) {
  std::lock_guard lock(status_mutex);
  auto& s = status();
  // `since` marks the start of a phase, so a new detail under the same phase leaves it alone. A
  // change to a phase other than "connected" drops the round-trip time, which belonged to the old
  // connection.
  if (s.phase != phase) {
    s.since = clock().now_unix_seconds();
    if (phase != "connected") s.rtt_ms.reset();
  }
  s.phase = std::move(phase);
  s.detail = std::move(detail);
}

void set_branch_host_rtt(double ms) {
  std::lock_guard lock(status_mutex);
  status().rtt_ms = ms;
}

BranchHostStatus branch_host_status() {
  std::lock_guard lock(status_mutex);
  return status();
}

std::atomic<bool>& branch_host_stop() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Like the stop flag, one object for the process, created on first use; this file never sets or
// clears it.
std::atomic<bool>& branch_host_wake() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::string branch_host_status_json(const std::string& database_path) {
  const auto state = load_host_state(database_path);
  // One copy taken under the lock, so phase, detail, since and round-trip time belong to the same
  // moment.
  const BranchHostStatus s = branch_host_status();
  OrderedJson rtt = nullptr;
  // Rounds to one decimal: 12.34 becomes 123.4, then 123, then 12.3. Without a measurement the
  // member stays null.
  if (s.rtt_ms) rtt = std::round(*s.rtt_ms * 10.0) / 10.0;
  // Without a pairing the phase reads "off" whatever the memory holds, and the pairing members are
  // empty or 0. The token is left out of the answer.
  return dump_compact(OrderedJson{{"ok", true},
                                  {"paired", state.has_value()},
                                  {"hq", state ? state->hq : std::string()},
                                  {"branch_name", state ? state->branch_name : std::string()},
                                  {"paired_at", state ? state->paired_at : 0},
                                  {"phase", state ? s.phase : std::string("off")},
                                  {"detail", s.detail},
                                  {"since", s.since},
                                  {"rtt_ms", rtt},
                                  {"heartbeat_secs", 15}});
}

}  // namespace veko::branch
