// The batch changes of the people list: departments and employment, access
// settings, and the copy of one person onto a range. Each saves every listed
// person or none.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "clock/datetime.h"
#include "db/open.h"
#include "people/assignment.h"
#include "people/person_form.h"
#include "people/person_save.h"
#include "person_copy.h"
#include "web/routes/people_internal.h"

namespace veko::web::people_routes {
namespace {

// Handles form posts that change many people at once. Form values are checked for shape before the
// database is opened, so a malformed request costs no lock. The two list routes get their
// positions from user_no_list, walk them inside a lambda that holds one immediate transaction, and
// reach commit only after the last person and the audit row. An early return from that lambda
// becomes the text of the refusal. copy_range checks range, items and permissions itself and
// leaves the copying to copy_person_range.
constexpr std::size_t kMaxBatch = 65535;

std::string field(const QueryMap& q, std::string_view key) {
  return people::form_text(q, key);
}

// Missing or "keep": unchanged; empty: cleared; a number: set.
struct TriState {
  // Keeps "clear it" apart from "leave it": change true with no value stores null, while change
  // false means value must be ignored.
  bool change = false;
  std::optional<std::int64_t> value;
};

// An empty result means the text was neither "keep", empty nor a whole number, so callers test the
// outer optional before they read change. "12" gives {true, 12}, "" gives {true, no value} and
// "abc" gives no result.
std::optional<TriState> tri_state(const QueryMap& q, std::string_view key) {
  auto it = q.find(key);
  if (it == q.end()) return TriState{};
  std::string v(people::trim_text(it->second));
  if (v == "keep") return TriState{};
  if (v.empty()) return TriState{true, std::nullopt};
  auto n = people::whole_number(v);
  if (!n) return std::nullopt;
  return TriState{true, *n};
}

// The person's employment state; empty when the position has no users row.
Result<std::string> employment_status_of(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT employment_status FROM users WHERE user_no=?1"));
  st.bind_all(user_no);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::string();
  return st.text(0);
}

}  // namespace

// Splits at commas and skips empty pieces, so "4,,9," gives 4 and 9, and empty text gives an empty
// list that the callers refuse. One piece that is not a whole number rejects the whole text. Order
// and duplicates are kept.
std::optional<std::vector<std::int64_t>> user_no_list(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t at = 0;
  // The bound is <= so that empty text or a trailing comma gets one last pass with an empty piece;
  // at then becomes size + 1 and the loop ends.
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = people::trim_text(text.substr(at, comma - at));
    at = comma + 1;
    if (piece.empty()) continue;
    auto n = people::whole_number(piece);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

// Works out each person's new assignment from the request and the stored row, then the employment
// state, in one transaction. Either half can be left out, but not both.
ApiResponse batch_hr(const ApiRequest& r) {
  if (!holds(r.session, "people")) return json_forbidden("需要人員權限");
  const auto q = parse_query(r.body);
  auto list = user_no_list(q.count("user_nos") ? q.find("user_nos")->second : std::string());
  if (!list) return refusal("人員位置格式錯誤");
  if (list->empty() || list->size() > kMaxBatch) return refusal("請選取 1 到 65,535 位人員");
  auto dept = tri_state(q, "department_id");
  if (!dept) return refusal("部門或職稱無效");
  auto pos = tri_state(q, "position_id");
  if (!pos) return refusal("部門或職稱無效");
  std::string status = field(q, "employment_status");
  if (status == "keep") status.clear();
  if (!status.empty() && status != "active" && status != "leave_pending" && status != "inactive")
    return refusal("任職狀態無效");
  // Stays without a value for "active", so the UPDATE below binds null and wipes an earlier end
  // date. The other two states must bring a date.
  std::optional<std::string> end;
  if (!status.empty() && status != "active") {
    end = field(q, "employment_end");
    if (!people::check_iso_date(*end)) return refusal("待離職或已離職需要離職生效日（YYYY-MM-DD）");
  }
  if (!dept->change && !pos->change && status.empty()) return refusal("請選擇要變更的項目");
  std::string from = field(q, "assign_from");
  if (from.empty()) from = today_text();

  auto conn = db::open_database(r.database_path);
  if (!conn) return refusal(conn.error().message);
  auto work = [&]() -> Result<void> {
    // Immediate mode takes SQLite's write lock at the start, so what the loop reads about a person
    // cannot be changed by another connection before it is written.
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(*conn, db::TxMode::Immediate));
    for (std::int64_t user_no : *list) {
      VEKO_TRY_ASSIGN(
          bool exists,
          conn->query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1)", user_no));
      if (!exists) return fail(fmt::format("位置 #{} 已不存在；整批未修改", user_no));
      if (dept->change || pos->change) {
        // Without a current assignment row both stay empty, so clearing one field and keeping the
        // other then counts as clearing both.
        std::optional<std::int64_t> cur_dept, cur_pos;
        {
          VEKO_TRY_ASSIGN(
              auto st,
              conn->prepare("SELECT a.department_id,a.position_id FROM hr_person_assignments a "
                            "JOIN person_identity p ON p.id=a.person_id WHERE p.user_no=?1 AND "
                            "p.retired_at IS NULL"));
          st.bind_all(user_no);
          VEKO_TRY_ASSIGN(bool row, st.step());
          if (row) {
            cur_dept = st.opt_int64(0);
            cur_pos = st.opt_int64(1);
          }
        }
        // A kept field takes its stored value, because the save needs the full pair. With
        // department 3 and position 7 stored, clearing the department alone gives (none, 7), which
        // is accepted; clearing both is refused.
        auto new_dept = dept->change ? dept->value : cur_dept;
        auto new_pos = pos->change ? pos->value : cur_pos;
        if (!new_dept && !new_pos)
          return fail(fmt::format("位置 #{}：部門與職稱不能同時清空；整批未修改", user_no));
        // An unchanged pair is not saved again, so repeating a batch does not call
        // save_hr_assignment for people who already match.
        if (new_dept != cur_dept || new_pos != cur_pos) {
          if (auto saved = people::save_hr_assignment(*conn, user_no, new_dept, new_pos, from,
                                                      r.session.username);
              !saved)
            return fail(fmt::format("位置 #{}：{}；整批未修改", user_no, saved.error().message));
        }
      }
      if (!status.empty()) {
        std::string old_status, old_end_text;
        std::optional<std::string> start, old_end;
        {
          VEKO_TRY_ASSIGN(auto st, conn->prepare("SELECT employment_status,employment_start,"
                                                 "employment_end FROM users WHERE user_no=?1"));
          st.bind_all(user_no);
          // The row flag is not tested because the EXISTS query above proved the row within the
          // same transaction.
          VEKO_TRY(st.step());
          old_status = st.text(0);
          start = st.opt_text(1);
          old_end = st.opt_text(2);
          old_end_text = st.is_null(2) ? std::string() : st.text(2);
        }
        // Null and empty end dates both become empty text here, so the comparison does not see a
        // change between them.
        const std::string new_end_text = end ? *end : std::string();
        // History gets a row only for a real change: setting "inactive" with the end date already
        // stored adds none. ?4 is bound once and used for both old_start and new_start, since this
        // route leaves the start date alone.
        if (old_status != status || old_end_text != new_end_text)
          VEKO_TRY(conn->execute(
              "INSERT INTO employment_history(user_no,old_status,new_status,old_start,new_start,"
              "old_end,new_end,changed_by,changed_at) VALUES(?1,?2,?3,?4,?4,?5,?6,?7,"
              "datetime('now','+8 hours'))",
              user_no, old_status, status, start, old_end, end, r.session.username));
        VEKO_TRY(conn->execute(
            "UPDATE users SET employment_status=?1,employment_end=?2 WHERE user_no=?3", status, end,
            user_no));
        // Only "inactive" turns access off; "leave_pending" keeps the stored mode. batch_roveva
        // forces the same 0, so a later access batch cannot turn it back on.
        if (status == "inactive")
          VEKO_TRY(conn->execute("UPDATE user_roveva SET mode=0 WHERE user_no=?1", user_no));
      }
    }
    // Written on the same connection before commit, so the audit row and the changes are kept or
    // lost together.
    VEKO_TRY(auth::write_audit(*conn, r.session.id, "users_batch_hr_save",
                               std::to_string(list->size()), "ok"));
    return tx.commit();
  };
  if (auto done = work(); !done) return refusal(done.error().message);
  return ok_json(
      json_message(true, fmt::format("已一次儲存 {} 位人員；卡機尚未變更。", list->size())));
}

// Lays the sent settings over each person's stored row and saves the full set. Settings that were
// not sent keep their stored values.
ApiResponse batch_roveva(const ApiRequest& r) {
  if (!holds(r.session, "roveva")) return json_forbidden("需要管理者權限");
  const auto q = parse_query(r.body);
  auto it = q.find("user_nos");
  if (it == q.end()) return refusal("沒有選取人員");
  auto list = user_no_list(it->second);
  if (!list) return refusal("人員位置格式錯誤");
  if (list->empty() || list->size() > kMaxBatch) return refusal("請選取 1 到 65,535 位人員");

  // Returns false only for bad input. Empty text returns true and leaves out unset, which later
  // means "keep"; the optional also lets a sent 0 differ from nothing sent.
  auto number = [&](std::string_view key, std::int64_t lo, std::int64_t hi,
                    std::optional<std::int64_t>& out) {
    std::string v = field(q, key);
    if (v.empty()) return true;
    auto n = people::whole_number(v);
    if (!n || *n < lo || *n > hi) return false;
    out = *n;
    return true;
  };
  std::optional<std::int64_t> mode, zone, group;
  if (!number("mode", 0, 3, mode)) return refusal("通行狀態無效");
  if (!number("zone", 0, 63, zone)) return refusal("通行時段須為 0 到 63");
  if (!number("group", 1, INT64_MAX, group)) return refusal("門組無效");
  const std::string expire = field(q, "expire");
  std::optional<people::IsoDate> expire_date;
  // Three meanings share this field: empty keeps the stored expiry, "none" removes it and a date
  // sets it.
  if (!expire.empty() && expire != "none") {
    expire_date = people::check_iso_date(expire);
    // The controllers keep the year modulo 100, read back as 2000 plus it.
    if (!expire_date || expire_date->year < 2000 || expire_date->year > 2099)
      return refusal("期限日期格式須為 YYYY-MM-DD");
  }
  if (!mode && !zone && !group && expire.empty()) return refusal("請選擇要變更的通行設定");

  auto conn = db::open_database(r.database_path);
  if (!conn) return refusal(conn.error().message);
  auto group_exists = [&](std::int64_t id) {
    return conn->query_value<bool>("SELECT EXISTS(SELECT 1 FROM roveva_groups WHERE id=?1)", id);
  };
  // Refuses a bad group before the transaction takes the write lock. The loop checks again,
  // because a group kept from a stored row has not been seen here and a chosen one could be
  // deleted in between.
  if (group) {
    auto found = group_exists(*group);
    if (!found) return refusal(found.error().message);
    if (!*found) return refusal("門組無效");
  }
  auto work = [&]() -> Result<void> {
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(*conn, db::TxMode::Immediate));
    for (std::int64_t user_no : *list) {
      VEKO_TRY_ASSIGN(std::string status, employment_status_of(*conn, user_no));
      if (status.empty()) return fail(fmt::format("位置 #{} 已不存在；整批未修改", user_no));
      people::AccessFields f;
      bool has_row = false;
      {
        // The whole row is loaded because insert_person_row is given a complete set of fields;
        // anything not loaded would be passed on with its default.
        VEKO_TRY_ASSIGN(
            auto st,
            conn->prepare("SELECT mode,zone,group_id,COALESCE(zone2,0),COALESCE(patrol,0),"
                          "COALESCE(fp_card_omit,1),COALESCE(card_fp_omit,1),"
                          "COALESCE(expire_enable,0),COALESCE(guest,0),COALESCE(pwd_change,0),"
                          "COALESCE(antipassback,0),COALESCE(expire_y,0),COALESCE(expire_m,0),"
                          "COALESCE(expire_d,0) FROM user_roveva WHERE user_no=?1"));
        st.bind_all(user_no);
        VEKO_TRY_ASSIGN(has_row, st.step());
        if (has_row) {
          // Filled by position, so the SELECT columns must stay in the order of the AccessFields
          // members; a column added to one needs the same place in the other.
          f = {st.int64(0),      st.int64(1),      st.int64(2),       st.int64(3),
               st.int64(4) != 0, st.int64(5) != 0, st.int64(6) != 0,  st.int64(7) != 0,
               st.int64(8) != 0, st.int64(9) != 0, st.int64(10) != 0, st.int64(11),
               st.int64(12),     st.int64(13)};
        }
      }
      // Tests whether the values were sent, not whether they are nonzero, so zone 0 counts. A
      // person without a row who gets mode and group but no zone stops the whole batch.
      if (!has_row && !(mode && group && zone))
        return fail(fmt::format(
            "位置 #{} 尚無通行設定；首次設定請同時選擇通行狀態、門組與時段，整批未修改", user_no));
      if (mode) f.mode = *mode;
      if (zone) f.zone = *zone;
      if (group) f.group_id = *group;
      if (expire == "none") {
        f.expire_enable = false;
        f.expire_y = f.expire_m = f.expire_d = 0;
      } else if (expire_date) {
        f.expire_enable = true;
        // 2031-05-09 is stored as 31, 5 and 9.
        f.expire_y = expire_date->year % 100;
        f.expire_m = expire_date->month;
        f.expire_d = expire_date->day;
      }
      // Must come after the requested mode is applied, since it overrides it for people who have
      // left.
      if (status == "inactive") f.mode = 0;
      // Catches a stored row that has no usable group when the request did not send one either.
      if (f.group_id < 1)
        return fail(
            fmt::format("位置 #{} 尚未設定有效門組；請選擇門組後再套用，整批未修改", user_no));
      VEKO_TRY_ASSIGN(bool exists, group_exists(f.group_id));
      if (!exists) return fail("門組不存在，尚未修改任何人員");
      // An error that carries a code is passed on as it is; one without a code gets the position
      // in front, so the user can find the person in the batch.
      if (auto w = people::insert_person_row(*conn, user_no, f); !w) {
        if (!w.error().code.empty()) return fail(w.error());
        return fail(fmt::format("位置 #{}：{}，整批未修改", user_no, w.error().message));
      }
    }
    VEKO_TRY(auth::write_audit(*conn, r.session.id, "users_batch_roveva_save",
                               std::to_string(list->size()), "ok"));
    return tx.commit();
  };
  if (auto done = work(); !done) return refusal(done.error().message);
  return ok_json(json_message(
      true,
      fmt::format(
          "已一次儲存 {} 位人員的通行設定；卡機尚未變更。需要寫入設備時，請再按「套用至卡機」。",
          list->size())));
}

// Permissions depend on the chosen items, so they are tested after the items are parsed and before
// the database is opened.
ApiResponse copy_range(const ApiRequest& r) {
  const auto q = parse_query(r.body);
  std::int64_t values[3] = {0, 0, 0};
  const std::pair<const char*, const char*> keys[] = {
      {"source", "來源用戶位置"}, {"from", "開始位置"}, {"to", "結束位置"}};
  // The index ties keys to values: 0 is the source, 1 the start and 2 the end. The bounds also
  // make the later casts to 32 bits lossless.
  for (int i = 0; i < 3; ++i) {
    auto n = people::whole_number(field(q, keys[i].first));
    if (!n || *n < 1 || *n > 65535) return refusal(fmt::format("{}須為 1～65535", keys[i].second));
    values[i] = *n;
  }
  if (values[1] > values[2]) return refusal("開始位置不可大於結束位置");
  // Both ends count: 1 to 5000 is 5000 positions and passes, 1 to 5001 is refused.
  if (values[2] - values[1] + 1 > 5000)
    return refusal(fmt::format("一次最多設定 {} 個用戶位置，請縮小範圍", 5000));
  // A name added here without its own branch in the permission loop below falls to the last branch
  // and needs "people".
  static constexpr std::string_view kKnown[] = {"roveva", "zone",     "group",   "attendance",
                                                "dept",   "name",     "card",    "expire",
                                                "car",    "identity", "contact", "lift"};
  std::vector<std::string> items;
  const std::string items_text = field(q, "items");
  std::size_t at = 0;
  while (at <= items_text.size()) {
    std::size_t comma = items_text.find(',', at);
    if (comma == std::string::npos) comma = items_text.size();
    std::string item(people::trim_text(std::string_view(items_text).substr(at, comma - at)));
    at = comma + 1;
    if (item.empty()) continue;
    if (std::find(std::begin(kKnown), std::end(kKnown), item) == std::end(kKnown))
      return refusal(fmt::format("不認得的項目：{}", item));
    items.push_back(item);
  }
  if (items.empty()) return refusal("請勾選要複製的項目");
  const auto& s = r.session;
  // Starts from the least any copy needs, and each item can only narrow it. "name,zone" therefore
  // needs both "people" and "roveva", and "attendance" needs its own permission on top of one of
  // those two.
  bool allowed = holds(s, "people") || holds(s, "roveva");
  for (const auto& item : items) {
    if (item == "roveva" || item == "zone" || item == "group" || item == "expire" || item == "lift")
      allowed = allowed && holds(s, "roveva");
    else if (item == "attendance")
      allowed = allowed && holds(s, "attendance");
    else if (item == "card")
      allowed = allowed && (holds(s, "people") || holds(s, "roveva"));
    else
      allowed = allowed && holds(s, "people");
  }
  if (!allowed) return json_forbidden("沒有權限設定勾選的項目");

  auto conn = db::open_database(r.database_path);
  if (!conn) return refusal(conn.error().message);
  // The request carries the original item text; the items vector serves only the checks above.
  // apply is true only when the field is "1".
  PersonCopyRequest request{static_cast<std::uint32_t>(values[0]),
                            static_cast<std::uint32_t>(values[1]),
                            static_cast<std::uint32_t>(values[2]),
                            items_text,
                            field(q, "apply") == "1",
                            s.id};
  auto doc = copy_person_range(*conn, request);
  if (!doc) return refusal(doc.error().message);
  return ok_json(*doc);
}

}  // namespace veko::web::people_routes
