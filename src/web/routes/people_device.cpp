// One person straight to the controllers: the preview of what each would get,
// the upload with its read-back, and the proven clear of one position.
#include <fmt/format.h>

#include "core/device_key.h"
#include "db/open.h"
#include "event/apply_kinds.h"
#include "event/apply_runner.h"
#include "people/person_form.h"
#include "server/operations.h"
#include "server/registry.h"
#include "web/routes/people_internal.h"

namespace veko::web::people_routes {
namespace {

// Brings one person's saved settings to the controllers and believes a write only after reading it
// back. preview builds a plan and returns its token; upload builds the plan again and sends it
// only if the token still matches, so the user confirms exactly what goes out. clear works on a
// single controller and moves its pending_clear row to "verified" only when the position reads
// back blank. single_person_device checks the position for the two sending actions and opens the
// connection that all three share.
constexpr const char* kBadPosition = "用戶位置須為 1~65535，未傳送至卡機";

// Used for upload and clear only; the upper bound also lets clear cast the position to 16 bits
// without loss.
std::optional<std::int64_t> position_of(const QueryMap& q) {
  auto n = people::whole_number(people::form_text(q, "user_no"));
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return n;
}

// Reports the first problem in the order acknowledgement, person data, name. An acknowledged
// person that reads back correctly but has a differing name gives "alias_mismatch". An enum value
// without a case would drop out of its switch towards "verified", so new values need a case here.
std::string_view status_word(const event::PersonWriteResult& w) {
  using P = event::PersonWriteResult::Person;
  using N = event::PersonWriteResult::Name;
  if (!w.person_acked) return "unconfirmed";
  switch (w.person) {
    case P::NotRead:
    case P::ReadFailed:
      return "readback_failed";
    case P::Differs:
      return "mismatch";
    case P::Verified:
      break;
  }
  switch (w.name) {
    case N::NotChecked:
      return "partial";
    case N::ReadFailed:
      return "alias_readback_failed";
    case N::Differs:
      return "alias_mismatch";
    case N::Verified:
    // A controller without names has nothing more to prove, so it counts as verified.
    case N::NotSupported:
      break;
  }
  return "verified";
}

// Sends nothing: it shows what each controller would get, the last upload to each, and the reason
// an upload would be stopped now.
Result<std::string> preview(db::Connection& conn, const QueryMap& q) {
  auto n = people::whole_number(people::form_text(q, "user_no"));
  // A missing or bad number becomes 0 instead of a refusal, and the upper bound keeps the cast to
  // 32 bits exact.
  const std::int64_t user_no = n && *n >= 0 && *n <= 0xFFFFFFFFLL ? *n : 0;
  VEKO_TRY_ASSIGN(auto controllers, server::list_active_devices(conn));
  VEKO_TRY_ASSIGN(
      auto plan, event::build_person_apply(conn, controllers, static_cast<std::uint32_t>(user_no)));
  std::string targets;
  for (const auto& e : plan.devices) {
    if (!targets.empty()) targets += ',';
    targets += fmt::format(
        R"({{"device":"{}","node":{},"allowed":{},"mode":{},"mode_byte":{},"zone":{},"doors":{},"antipassback":{}}})",
        json_escape(e.key()), e.node, e.allowed, e.user.roveva_mode,
        protocol::person_mode_byte(e.user), e.user.zone, e.user.doors, e.user.antipassback);
  }
  std::string uploads;
  {
    // Takes the highest attempt id for each controller. Matching on the active person's id as well
    // as the position keeps out attempts made for someone who held the position before.
    VEKO_TRY_ASSIGN(
        auto st,
        conn.prepare(
            "SELECT a.device_key,a.state,a.allowed,a.door_bits,a.started_at,a.operation "
            "FROM device_upload_attempts a WHERE a.user_no=?1 AND a.person_id=(SELECT id "
            "FROM person_identity WHERE user_no=?1 AND retired_at IS NULL) AND "
            "a.id=(SELECT MAX(b.id) FROM device_upload_attempts b WHERE "
            "b.person_id=a.person_id AND b.device_key=a.device_key) ORDER BY a.device_key"));
    st.bind_all(user_no);
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      if (!uploads.empty()) uploads += ',';
      uploads += fmt::format(
          R"({{"device":"{}","state":"{}","allowed":{},"doors":{},"started_at":"{}","operation":"{}"}})",
          json_escape(row.text(0)), json_escape(row.text(1)), row.int64(2) != 0, row.int64(3),
          json_escape(row.text(4)), json_escape(row.text(5)));
    }));
  }
  // A failed check does not fail the preview; its message goes into blocker, and an empty blocker
  // means the checks passed. upload runs the same checks and stops on them.
  auto checks = event::presend_checks(conn, plan);
  return fmt::format(
      R"({{"ok":true,"user_no":{},"name":"{}","group":"{}","preview_token":"{}","targets":[{}],"last_uploads":[{}],"blocker":"{}"}})",
      user_no, json_escape(plan.name), json_escape(plan.group_name),
      json_escape(plan.preview_token), targets, uploads,
      checks ? std::string() : json_escape(checks.error().message));
}

// Sends the plan to one controller after another and collects a result for each.
Result<std::string> upload(db::Connection& conn, std::int64_t user_no, const QueryMap& q) {
  VEKO_TRY_ASSIGN(auto controllers, server::list_active_devices(conn));
  VEKO_TRY_ASSIGN(
      auto plan, event::build_person_apply(conn, controllers, static_cast<std::uint32_t>(user_no)));
  // The plan was just rebuilt from the stored data, so a token from an older preview no longer
  // matches once the plan's token has changed, and nothing is sent.
  auto token = q.find("preview_token");
  if (token == q.end() || token->second != plan.preview_token)
    return fail("請重新預覽已儲存的最新設定，再確認套用；未傳送至卡機");
  VEKO_TRY(event::presend_checks(conn, plan));
  std::string targets;
  bool all = true;
  for (const auto& e : plan.devices) {
    // Two kinds of trouble are treated differently. An error ends the loop, though earlier
    // controllers may already have the data; a write that merely stays unconfirmed sets all to
    // false and the loop goes on.
    auto w = event::apply_person_item(conn, plan, e);
    if (!w)
      return fail(
          fmt::format("{}；已停止後續傳送，先前卡機可能已完成，請查閱紀錄", w.error().message));
    const bool confirmed = event::write_confirmed(*w);
    all = all && confirmed;
    if (!targets.empty()) targets += ',';
    targets += fmt::format(
        R"({{"device":"{}","node":{},"allowed":{},"result":{{"ok":{},"msg":"{}","status":"{}","user_ack":{},"alias_ack":{},"user_verified":{},"alias_verified":{}}}}})",
        json_escape(e.key()), e.node, e.allowed, confirmed,
        json_escape(event::write_outcome_text(*w)), status_word(*w), w->person_acked, w->name_acked,
        w->person == event::PersonWriteResult::Person::Verified,
        w->name == event::PersonWriteResult::Name::Verified);
  }
  return fmt::format(R"({{"ok":{},"msg":"{}","targets":[{}]}})", all,
                     all ? "各卡機人員參數皆已讀回核對相符（E 系列含別名）。尚未測試實際刷卡通行"
                         : "部分或全部未完成，請查看各卡機結果；不會自動重送",
                     targets);
}

// Records the intent, clears, reads back, then records the proof. If any step fails, the row does
// not become "verified" and the position stays blocked.
Result<std::string> clear(db::Connection& conn, std::int64_t user_no, const QueryMap& q) {
  const std::string device = [&] {
    auto it = q.find("device");
    return it == q.end() ? std::string() : it->second;
  }();
  VEKO_TRY_ASSIGN(auto controllers, server::list_active_devices(conn));
  // Points into controllers, which must therefore stay alive and unchanged until the end of the
  // function.
  const server::ActiveDevice* target = nullptr;
  for (const auto& c : controllers)
    if (!target && device_key(c.address, c.node) == device) target = &c;
  if (!target) return fail("請明確選擇要清除的卡機，未傳送");
  // Both this mark and the pending state are stored before anything is sent, so a break halfway
  // leaves the position known as not yet cleared.
  if (!event::mark_device_scans_dirty(conn, device)) return fail("卡機讀取紀錄無法儲存，未清除");
  if (!conn.execute("UPDATE pending_clear SET state='pending' WHERE user_no=?1 AND device_key=?2",
                    user_no, device))
    return fail("待清除狀態無法儲存，未清除");
  const auto position = static_cast<std::uint16_t>(user_no);
  bool verified = false;
  // For model "H" one call clears and checks. The other models are cleared first, and then user
  // and name are read back separately.
  if (server::device_model(conn, device) == "H") {
    verified = event::clear_and_verify_user(true, target->address, target->node, position);
  } else if (event::clear_device_user(target->address, target->node, position)) {
    auto users = server::read_users_e_locked(target->address, target->node, position, 1);
    auto names = server::read_names_e_locked(target->address, target->node, position, 1);
    // Exactly one record must come back; a failed read or another count is no proof of a blank
    // position.
    const bool blank_user = users && users->size() == 1 && (*users)[0].card_tag == 0 &&
                            (*users)[0].pin == 0 && (*users)[0].mode < 64;
    // A name is blank only if each character is a space, so a single other character leaves the
    // clear unproven.
    bool blank_name = names && names->size() == 1;
    if (blank_name)
      for (auto c : (*names)[0]) blank_name = blank_name && c == ' ';
    verified = blank_user && blank_name;
  }
  if (!verified) return fail("未完成清除核對；位置仍保留，不會自動重送");
  // "verified" is the state that set_card_work and enroll_positions look for before the position
  // can be used again. If saving it fails, the position stays held although the controller is
  // already blank.
  if (!conn.execute("UPDATE pending_clear SET state='verified' WHERE user_no=?1 AND device_key=?2",
                    user_no, device))
    return fail("已清除但結果存檔失敗，位置仍保留待核對");
  return std::string(R"({"ok":true,"msg":"人員與別名已清除並讀回核對相符"})");
}

}  // namespace

// Returns no value for other paths. preview skips the position check because it handles a bad
// number itself.
RouteAnswer single_person_device(const ApiRequest& r) {
  const bool is_preview = r.path == "/api/user/preview";
  const bool is_upload = r.path == "/api/user/upload";
  if (!is_preview && !is_upload && r.path != "/api/user/clear") return std::nullopt;
  const auto q = parse_query(r.body);
  std::optional<std::int64_t> user_no;
  if (!is_preview) {
    user_no = position_of(q);
    if (!user_no) return refusal(kBadPosition);
  }
  auto conn = db::open_database(r.database_path);
  if (!conn) return refusal(conn.error().message);
  // Only the chosen branch runs, and user_no has been checked to hold a value on both branches
  // that read it.
  Result<std::string> out = is_preview  ? preview(*conn, q)
                            : is_upload ? upload(*conn, *user_no, q)
                                        : clear(*conn, *user_no, q);
  if (!out) return refusal(out.error().message);
  return ok_json(*out);
}

}  // namespace veko::web::people_routes
