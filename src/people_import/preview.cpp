/*
 * Works out what an import text would do to the stored users and renders the answer as JSON.
 * preview_people_import resolves the text into rows once and hands the same rows to three passes:
 * departments that do not exist yet, the state of each line, and employee numbers or cards now
 * held by somebody else. A failure in one step ends the run and becomes the ok:false answer, so a
 * caller gets either the whole preview or one message. The passes share only the rows and the
 * connection, yet the last two must agree on which stored positions are skipped.
 */
#include "people_import/preview.h"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "db/people.h"

namespace veko::people_import {
namespace {

// Gives a complete JSON string literal, quotes included, so the templates must not add their own.
std::string quoted(std::string_view s) {
  std::string out(1, '"');
  out.append(db::escape_quoted_text(s));
  out.push_back('"');
  return out;
}

// An unset value becomes the bare word null while a set 0 stays 0, so the two remain distinct in
// the JSON.
template <class T>
std::string number_or_null(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "null";
}

Result<bool> stored(db::Connection& conn, std::uint32_t user_no) {
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1)",
                                static_cast<std::int64_t>(user_no));
}

}  // namespace

// Tests presence, not value: a gender of 0 is a set optional and makes this true. The named
// department, the position and the employment dates are not among the tested fields.
bool has_legacy_profile(const PeopleImportRow& r) {
  return r.gender || r.birthday || r.national_id || r.phone || r.email || r.address || r.car_no || r.phone2 ||
         r.department1 || r.department2 || r.attendance_group || r.time_zone || r.door_group || r.roveva_level ||
         r.roveva_mode || r.valid_from || r.valid_to || r.expiry_enabled || r.department1_name ||
         r.department2_name || r.attendance_group_name;
}

// Gives one plan per row, in file order. The first repeated position, employee number or card, or
// the first refused position, fails the whole call. Deletions raise none of the three counters and
// can be told by their state alone.
Result<ImportClassification> classify_import_row(db::Connection& conn, const std::vector<PeopleImportRow>& rows,
                                                 bool update_existing, FillMode fill,
                                                 const PositionCapacityCheck& capacity) {
  ImportClassification out;
  std::set<std::uint32_t> numbers;
  std::set<std::string> emp_ids;
  std::set<std::uint32_t> cards;
  for (const auto& r : rows) {
    ImportRowPlan plan{r, "", ""};
    bool is_stored = false;
    if (r.user_no) {
      // Delete-only lines take part too: position 12 on one line for deletion and on another with
      // a name is a conflict, as the outcome would depend on line order.
      if (!numbers.insert(*r.user_no).second)
        return fail(fmt::format("第 {} 列：用戶位置 #{} 在檔案中重複", r.line, *r.user_no));
      VEKO_TRY_ASSIGN(is_stored, stored(conn, *r.user_no));
    }
    // Deletion needs three things: the position is stored, updates are allowed and the fill mode
    // is clear. Otherwise the line is a skip. Dereferencing user_no is valid where is_stored is
    // true, since that implies a number was given.
    if (r.delete_only) {
      if (is_stored && update_existing && fill == FillMode::clear) {
        plan.state = "刪除";
        plan.message = fmt::format("整列只有用戶位置；刪除 #{}（下次同步從卡機移除）", *r.user_no);
      } else {
        plan.state = "略過";
        plan.message = is_stored ? "整列只有用戶位置；選「以表格為主」才會刪除" : "整列只有用戶位置，系統內也沒有這位";
        ++out.skip;
      }
      out.plans.push_back(std::move(plan));
      continue;
    }
    // Only a position that is named but not stored meets the capacity check; a stored person is
    // not measured against the limit. A line without a number passes, as its position is not known
    // yet.
    if (r.user_no && !is_stored) {
      VEKO_TRY_ASSIGN(const auto refusal, capacity(conn, *r.user_no));
      if (refusal) return fail(fmt::format("第 {} 列：#{} 超過上限；{}", r.line, *r.user_no, *refusal));
    }
    if (!r.emp_id.empty() && !emp_ids.insert(r.emp_id).second)
      return fail(fmt::format("第 {} 列：工號 {} 在檔案中重複", r.line, r.emp_id));
    if (is_stored && update_existing) {
      plan.state = "更新";
      plan.message = fmt::format("位置 #{} 已存在；更新姓名、工號、別名及有填寫的卡號／密碼", *r.user_no);
      ++out.update;
    } else if (is_stored) {
      plan.state = "略過";
      plan.message = fmt::format("位置 #{} 已存在", *r.user_no);
      ++out.skip;
    } else {
      plan.state = "新增";
      plan.message = r.user_no ? "用指定位置建立" : "由系統分配位置";
      ++out.create;
    }
    // Tag 0 is exempt, so several lines may carry it. Coming after the counters does not matter,
    // because a failure discards the whole result.
    if (r.card_tag && *r.card_tag != 0 && !cards.insert(*r.card_tag).second)
      return fail(fmt::format("第 {} 列：卡號在匯入檔內重複", r.line));
    out.plans.push_back(std::move(plan));
  }
  return out;
}

// Reports who would lose an employee number or card to a line of the file. The first loop collects
// the writing lines and the positions whose own value the file rewrites, then the stored holders
// are indexed, then each writing line is looked up. If #5 holds A1, #7 holds A2 and the file swaps
// them, both positions are in emp_rewritten and neither is reported.
Result<std::vector<ImportTakeover>> find_import_takeovers(db::Connection& conn,
                                                          const std::vector<PeopleImportRow>& rows,
                                                          bool update_existing, FillMode fill) {
  const bool clear = fill == FillMode::clear;
  std::set<std::int64_t> emp_rewritten, card_rewritten;
  std::vector<const PeopleImportRow*> writing;
  for (const auto& r : rows) {
    bool left_out = false;
    if (r.user_no && !r.delete_only) {
      VEKO_TRY_ASSIGN(const bool is_stored, stored(conn, *r.user_no));
      // Mirrors the skip branch of classify_import_row: a stored position without update
      // permission is not written, so its line neither takes a value nor gives one up.
      left_out = is_stored && !update_existing;
    }
    if (!r.delete_only && !left_out) writing.push_back(&r);
    if (!r.user_no || left_out) continue;
    // The old number goes away when the line brings one, or in clear mode when the line is
    // delete-only or the cell is blank. Outside clear mode a blank cell does not mark the position
    // as rewritten.
    if (!r.emp_id.empty() || (clear && (r.delete_only || r.blank_fields.contains("emp_id"))))
      emp_rewritten.insert(*r.user_no);
    if (r.card_tag || (clear && (r.delete_only || r.blank_fields.contains("card")))) card_rewritten.insert(*r.user_no);
  }
  // Every holder read in one pass: a lookup per line without an index on the
  // employee number would make a large import quadratic.
  using Holders = std::vector<std::pair<std::int64_t, std::string>>;
  std::unordered_map<std::string, Holders> by_emp;
  std::unordered_map<std::int64_t, Holders> by_card;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,COALESCE(name,''),COALESCE(emp_id,''),COALESCE(card_tag,0) "
                                          "FROM users ORDER BY user_no"));
    VEKO_TRY(st.each_row([&](db::Statement& s) {
      // Empty numbers and card 0 mean none and stay out of the maps.
      if (!s.text(2).empty()) by_emp[s.text(2)].emplace_back(s.int64(0), s.text(1));
      if (s.int64(3) != 0) by_card[s.int64(3)].emplace_back(s.int64(0), s.text(1));
    }));
  }
  std::vector<ImportTakeover> out;
  for (const auto* r : writing) {
    // Adds one entry per other holder, so a value stored with two persons gives two. The line's
    // own position is no takeover; for a line without a number, each holder not rewritten counts.
    auto take = [&](const Holders* found, bool card, const std::string& shown, const std::set<std::int64_t>& rewritten) {
      if (found == nullptr) return;
      for (const auto& [no, name] : *found)
        if ((!r->user_no || no != static_cast<std::int64_t>(*r->user_no)) && !rewritten.contains(no))
          out.push_back({r->line, card, shown, no, name, r->user_no});
    };
    if (!r->emp_id.empty()) {
      const auto it = by_emp.find(r->emp_id);
      take(it == by_emp.end() ? nullptr : &it->second, false, r->emp_id, emp_rewritten);
    }
    if (r->card_tag && *r->card_tag != 0) {
      const auto it = by_card.find(static_cast<std::int64_t>(*r->card_tag));
      take(it == by_card.end() ? nullptr : &it->second, true, r->card_display, card_rewritten);
    }
  }
  return out;
}

// Keeps the order of first appearance and queries each spelling once. Only active departments
// count as existing, so an inactive one of the same name is still listed.
Result<std::vector<std::string>> find_new_departments(db::Connection& conn, const std::vector<PeopleImportRow>& rows) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    if (!r.department || !seen.insert(*r.department).second) continue;
    VEKO_TRY_ASSIGN(const bool exists,
                    conn.query_value<bool>(
                        "SELECT EXISTS(SELECT 1 FROM hr_departments WHERE active=1 AND name=?1 COLLATE NOCASE)",
                        *r.department));
    if (!exists) out.push_back(*r.department);
  }
  return out;
}

// The label is used twice through its number, so placeholders and argument order must change
// together. An empty holder name drops the brackets as well.
std::string takeover_message(const ImportTakeover& t) {
  const char* label = t.card ? "卡號" : "工號";
  return fmt::format("第 {0} 列：{1} {2} 原屬 #{3}{4}，匯入後改給 {5}，#{6} 的{1}會清空", t.line, label, t.value,
                     t.holder, t.holder_name.empty() ? "" : fmt::format("（{}）", t.holder_name),
                     t.target ? fmt::format("#{}", *t.target) : "新增的人員", t.holder);
}

std::string preview_people_import(db::Connection& conn, std::string_view text, bool update_existing, FillMode fill,
                                  const LiftFloorCheck& floors, const PositionCapacityCheck& capacity) {
  // The lambda gives the VEKO_TRY macros a function returning Result to leave early, while the
  // outer function returns a plain string.
  auto run = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(const auto rows, resolve_import_rows(conn, text, fill, floors));
    VEKO_TRY_ASSIGN(const auto departments, find_new_departments(conn, rows));
    VEKO_TRY_ASSIGN(const auto classified, classify_import_row(conn, rows, update_existing, fill, capacity));
    VEKO_TRY_ASSIGN(const auto takeovers, find_import_takeovers(conn, rows, update_existing, fill));
    std::size_t policies = 0, profiles = 0, deletes = 0, clears = 0;
    std::string rows_json;
    for (const auto& p : classified.plans) {
      const auto& r = p.row;
      // Policies and profiles are counted whatever the state, skipped lines included. Create,
      // update, skip and delete add up to the total, while clears is a subset of update.
      policies += r.policy ? 1 : 0;
      profiles += has_legacy_profile(r) ? 1 : 0;
      deletes += p.state == "刪除" ? 1 : 0;
      clears += fill == FillMode::clear && p.state == "更新" && !r.blank_fields.empty() ? 1 : 0;
      if (!rows_json.empty()) rows_json += ',';
      // Doubled braces stand for literal ones, and the arguments must follow the order of the
      // keys. The PIN itself is not output, only whether it is set and not 0.
      rows_json += fmt::format(
          R"({{"line":{},"user_no":{},"name":{},"emp_id":{},"card":{},"has_pin":{},"has_legacy_profile":{},)"
          R"("has_policy":{},"roveva_mode":{},"door_group":{},"time_zone":{},"department1":{},"department1_name":{},)"
          R"("department2":{},"department2_name":{},"attendance_group":{},"attendance_group_name":{},)"
          R"("expiry_enabled":{},"state":{},"message":{}}})",
          r.line, number_or_null(r.user_no), quoted(r.name), quoted(r.emp_id), quoted(r.card_display),
          r.pin && *r.pin != 0, has_legacy_profile(r), r.policy.has_value(), number_or_null(r.roveva_mode),
          number_or_null(r.door_group), number_or_null(r.time_zone), number_or_null(r.department1),
          quoted(r.department1_name.value_or("")), number_or_null(r.department2),
          quoted(r.department2_name.value_or("")), number_or_null(r.attendance_group),
          quoted(r.attendance_group_name.value_or("")), r.expiry_enabled && *r.expiry_enabled != 0, quoted(p.state),
          quoted(p.message));
    }
    std::string deps, moves;
    for (const auto& d : departments) {
      if (!deps.empty()) deps.push_back(',');
      deps.append(quoted(d));
    }
    for (const auto& t : takeovers) {
      if (!moves.empty()) moves.push_back(',');
      moves.append(quoted(takeover_message(t)));
    }
    return fmt::format(
        R"({{"ok":true,"total":{},"policy_count":{},"profile_count":{},"create":{},"update":{},"skip":{},)"
        R"("delete":{},"clear":{},"new_departments":[{}],"takeovers":[{}],"rows":[{}]}})",
        rows.size(), policies, profiles, classified.create, classified.update, classified.skip, deletes, clears, deps,
        moves, rows_json);
  };
  auto json = run();
  if (!json) return fmt::format(R"({{"ok":false,"msg":{}}})", quoted(json.error().message));
  return *json;
}

}  // namespace veko::people_import
