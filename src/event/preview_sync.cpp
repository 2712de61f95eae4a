/*
 * Turns the tokens a preview form sends back into a job that syncs chosen people to one
 * controller. The token text is parsed first; then each person is checked in list order, ending
 * with a fresh controller reading, and create_person_apply_items makes the job. That call tests
 * tokens and unfinished work again inside its transaction, because the controller reads here run
 * outside it and settings may change meanwhile.
 */
#include "event/preview_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/device_key.h"
#include "event/apply_person_record.h"
#include "event/apply_runner.h"
#include "event/controller_readback.h"
#include "server/registry.h"

namespace veko::event {
namespace {

bool hex16(std::string_view t) {
  return t.size() == 16 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Takes the whole text as an unsigned number: a sign, a trailing letter or a value above
// 4294967295 is refused, while leading zeros pass, so "007" and "7" are the same user.
std::optional<std::uint32_t> user_number(std::string_view t) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// The checks of one person; the refusal text, or none when the person may go.
Result<std::optional<std::string>> refusal_for(db::Connection& conn,
                                               const std::vector<ControllerRef>& controllers,
                                               const std::string& key, std::uint32_t user_no,
                                               const PreviewTokens& tokens) {
  using R = std::optional<std::string>;
  // Two kinds of bad end: a database failure travels as an error, a refusal as text in the
  // optional. Unfinished work and the token are tested before read_person_differences, so a stale
  // request does not cost that reading.
  VEKO_TRY_ASSIGN(bool open, has_unfinished_item(conn, user_no, key));
  if (open)
    return R(fmt::format("人員 #{} 在此卡機已有未完成工作；請先查看工作狀態，未建立重複工作",
                         user_no));
  auto plan = build_person_apply(conn, controllers, user_no);
  if (!plan) return R(fmt::format("人員 #{} 的預覽已失效；請重新預覽，未建立工作", user_no));
  auto token = tokens.find(user_no);
  if (token == tokens.end()) return R(fmt::format("人員 #{} 缺少預覽憑證；未建立工作", user_no));
  if (token->second != plan->preview_token)
    return R(fmt::format("人員 #{} 的設定在預覽後已變更；請重新預覽，未建立工作", user_no));
  if (auto checks = presend_checks(conn, *plan); !checks)
    return R(fmt::format("人員 #{}：{}", user_no, checks.error().message));
  const PersonDeviceEntry* e = plan->entry_for(key);
  if (!e) return R(fmt::format("人員 #{} 未設定此卡機為目標；未建立工作", user_no));
  // The series as a flag: a text in an optional trips GCC 12's release warnings.
  VEKO_TRY_ASSIGN(auto h_series, conn.query_optional<bool>(
                                     "SELECT model='H' FROM configured_devices WHERE "
                                     "device_key=?1 AND retired_at IS NULL",
                                     key));
  // No row here means the controller was retired after the caller looked, for example during an
  // earlier person's reading.
  if (!h_series) return R("卡機已停用或已移除");
  PersonReading r = read_person_differences(*h_series, *plan, *e, kSyncHLabels);
  using S = PersonReading::Status;
  if (r.status == S::ReadFailed) return R(fmt::format("人員 #{} 卡機讀回失敗；未建立工作", user_no));
  if (r.status == S::NoRecord)
    return R(fmt::format("人員 #{} 卡機讀回筆數為 0；未建立工作", user_no));
  if (r.status == S::NameReadFailed)
    return R(fmt::format("人員 #{} 姓名／別名讀回失敗；未建立工作", user_no));
  // No difference left means the controller already matches, so a job would only rewrite what is
  // there.
  if (r.labels.empty())
    return R(fmt::format("人員 #{} 的卡機資料已與設定相符；請重新預覽，未建立工作", user_no));
  return R();
}

}  // namespace

Result<PreviewTokens> parse_preview_tokens(std::string_view text) {
  if (text.empty()) return fail("缺少同步預覽憑證；請重新預覽，未建立工作");
  PreviewTokens out;
  // Each round cuts off one entry up to the comma. Without a comma, substr takes the rest and the
  // loop ends; a trailing comma leaves an empty entry, which is refused for its missing colon.
  while (true) {
    auto comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    auto colon = entry.find(':');
    if (colon == std::string_view::npos) return fail("同步預覽憑證格式無效；未建立工作");
    auto user = user_number(entry.substr(0, colon));
    std::string_view token = entry.substr(colon + 1);
    if (!user || !hex16(token)) return fail("同步預覽憑證格式無效；未建立工作");
    if (!out.emplace(*user, std::string(token)).second)
      return fail("同步預覽憑證有人員重複；未建立工作");
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Result<std::int64_t> create_sync_job_from_preview(db::Connection& conn,
                                                  std::optional<std::int64_t> actor,
                                                  const std::string& key,
                                                  const std::vector<std::uint32_t>& users,
                                                  const PreviewTokens& tokens) {
  VEKO_TRY_ASSIGN(bool active,
                  conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM configured_devices WHERE "
                                         "device_key=?1 AND retired_at IS NULL)",
                                         key));
  if (!active) return fail("卡機已停用或已移除，未建立工作");
  VEKO_TRY_ASSIGN(auto controllers, server::list_active_devices(conn));
  const bool listed = std::any_of(controllers.begin(), controllers.end(), [&](const auto& c) {
    return device_key(c.address, c.node) == key;
  });
  if (!listed) return fail("卡機不在目前使用中的設備清單");
  // A person's plan can name several controllers; the filter keeps the job to this one.
  PersonDevicePairs filter;
  for (std::uint32_t u : users) {
    VEKO_TRY_ASSIGN(auto refusal, refusal_for(conn, controllers, key, u, tokens));
    if (refusal) return fail(*refusal);
    filter.emplace(u, key);
  }
  // An empty user list passes the loop and is refused here, as is a token for someone not in the
  // list.
  return create_person_apply_items(conn, fmt::format("指定卡機同步 {}", key), actor, users, filter,
                                   tokens);
}

}  // namespace veko::event
