/*
 * Copies chosen settings of one person onto a range of positions, creating the people who do not
 * exist yet. The source is read once into a Template, refused if it lacks something that was
 * chosen, and expanded by plan_copy into a Plan holding the targets, their new card numbers and
 * employee ids, and the conflicts found. A preview stops there and returns the plan as JSON; an
 * apply runs the same path inside a transaction and writes target by target only when the plan has
 * no problems. The write functions dereference optionals and index vectors without checking,
 * relying on the earlier refusal and plan.
 */
#include "person_copy.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "attendance_workbench/assignment.h"
#include "auth/audit.h"
#include "clock/datetime.h"
#include "db/people.h"
#include "db/user_capacity.h"
#include "members/members.h"
#include "people/assignment.h"
#include "people/person_save.h"
#include "roveva.h"
#include "protocol/events.h"

namespace veko {

// The H-series wording needs both the matching capacity and at least one such controller found. If
// the lookup fails or finds none, the general text is used, which points to the setting where the
// limit can be changed.
std::string check_user_position(db::Connection& conn, std::int64_t capacity) {
  if (capacity == db::kHSeriesCapacity) {
    auto h = db::h_series_names(conn);
    if (h && !h->empty())
      return fmt::format("用戶位置只能 1～{}：系統有 H 系列卡機（AR-721H），卡機存不下更多人",
                         capacity);
  }
  return fmt::format("用戶位置只能 1～{}（卡機人數上限，可在「系統設定 → 使用情境與功能」調整）",
                     capacity);
}

std::optional<std::string> next_employee_id(std::string_view id, std::uint64_t step) {
  std::size_t digits = 0;
  while (digits < id.size() && id[id.size() - 1 - digits] >= '0' && id[id.size() - 1 - digits] <= '9')
    ++digits;
  // Eighteen digits keep the value below 10^18, so neither the parse nor adding a step can
  // overflow 64 bits. Longer runs are refused like ids without trailing digits.
  if (digits == 0 || digits > 18) return std::nullopt;
  const std::string_view run = id.substr(id.size() - digits);
  std::uint64_t value = 0;
  for (char c : run) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  // The run's length is the minimum width, which keeps leading zeros: B07 raised by 5 gives "B"
  // and 12, B07 raised by 1 gives B08.
  return fmt::format("{}{:0{}}", id.substr(0, id.size() - digits), value + step, digits);
}

namespace {

using nlohmann::ordered_json;

// What the source person has to offer. An empty optional means there is nothing to copy, which
// template_refusal turns into a message when that item was chosen.
struct Template {
  std::string name, alias, emp_id, lift;
  // 0 means no card.
  std::int64_t card = 0;
  std::optional<people::AccessFields> access;
  // Department id and position id; set when at least one of them is present.
  std::optional<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> hr;
  std::optional<std::pair<std::int64_t, std::string>> plan;  // id, name
  std::optional<std::string> gender;
  std::vector<std::optional<std::string>> profile;  // birthday, national_id, phone, email, address, car_no
};

// The order must match both the SELECT in read_template and the indexes used in write_profile,
// because Template::profile is addressed by position.
constexpr const char* kProfileColumns[] = {"birthday", "national_id", "phone", "email", "address", "car_no"};

struct Items {
  std::set<std::string> chosen;
  bool has(std::string_view item) const { return chosen.count(std::string(item)) > 0; }
  // These four items live in the same user_roveva row, so choosing any one of them means reading
  // and rewriting that row.
  bool access() const { return has("roveva") || has("zone") || has("group") || has("expire"); }
};

// Splits the comma list, trimming blanks and dropping empty parts and duplicates: " card,
// ,name,card" gives card and name. Unknown words are kept but match no has() call, so they have no
// effect.
Items items_of(std::string_view text) {
  Items out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string item(text.substr(0, comma));
    item.erase(0, item.find_first_not_of(" \t"));
    // For an all-blank part the first erase has already emptied the string; find_last_not_of then
    // returns npos, and npos + 1 wraps to 0, which leaves it empty.
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) out.chosen.insert(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Gives an empty optional when the person has no access row, which callers treat differently from
// a database error.
Result<std::optional<people::AccessFields>> access_row(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT mode,zone,group_id,zone2,patrol,fp_card_omit,card_fp_omit,"
                               "expire_enable,guest,pwd_change,antipassback,expire_y,expire_m,expire_d "
                               "FROM user_roveva WHERE user_no=?1"));
  st.bind_all(user_no);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<people::AccessFields>{};
  people::AccessFields a;
  // The column numbers follow the SELECT list above; a column added in the middle shifts all later
  // reads.
  a.mode = st.int64(0), a.zone = st.int64(1), a.group_id = st.int64(2), a.zone2 = st.int64(3);
  a.patrol = st.int64(4) != 0, a.fp_card_omit = st.int64(5) != 0, a.card_fp_omit = st.int64(6) != 0;
  a.expire_enable = st.int64(7) != 0, a.guest = st.int64(8) != 0, a.pwd_change = st.int64(9) != 0;
  a.antipassback = st.int64(10) != 0;
  a.expire_y = st.int64(11), a.expire_m = st.int64(12), a.expire_d = st.int64(13);
  return a;
}

// Gathers the source's data from several tables whatever items were chosen. Only a missing users
// row ends it early with nothing; gaps elsewhere leave the matching field unset for
// template_refusal to judge.
Result<std::optional<Template>> read_template(db::Connection& conn, std::int64_t source,
                                              const std::string& today) {
  Template t;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT COALESCE(name,''),COALESCE(alias,''),COALESCE(emp_id,''),"
                                          "COALESCE(card_tag,0),COALESCE(lift_floors,'') FROM users "
                                          "WHERE user_no=?1"));
    st.bind_all(source);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<Template>{};
    t.name = st.text(0), t.alias = st.text(1), t.emp_id = st.text(2), t.card = st.int64(3), t.lift = st.text(4);
  }
  VEKO_TRY_ASSIGN(t.access, access_row(conn, source));
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT CAST(gender AS TEXT),birthday,national_id,phone,email,address,"
                                          "car_no FROM legacy_user_profiles WHERE user_no=?1"));
    st.bind_all(source);
    VEKO_TRY_ASSIGN(bool row, st.step());
    // Sized before the row check so that write_profile can index all six entries even when the
    // source has no profile row.
    t.profile.resize(6);
    if (row) {
      t.gender = st.opt_text(0);
      for (int i = 0; i < 6; ++i) t.profile[static_cast<std::size_t>(i)] = st.opt_text(i + 1);
    }
  }
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT a.department_id,a.position_id FROM hr_person_assignments a "
                                          "JOIN person_identity p ON p.id=a.person_id AND p.retired_at IS NULL "
                                          "WHERE p.user_no=?1"));
    st.bind_all(source);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (row && (!st.is_null(0) || !st.is_null(1))) t.hr = std::pair{st.opt_int64(0), st.opt_int64(1)};
  }
  {
    // Picks the assignment covering today, both ends inclusive and a null end meaning open-ended.
    // If several overlap, the one that started last wins. The plan's name is taken from its JSON
    // payload for display.
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare("SELECT a.plan_id,COALESCE(json_extract(v.payload,'$.name'),'') FROM "
                                 "attendance_wb_assignments a JOIN attendance_wb_versions v ON v.id=a.plan_id "
                                 "JOIN person_identity p ON p.id=a.person_id AND p.retired_at IS NULL WHERE "
                                 "p.user_no=?1 AND a.starts_on<=?2 AND (a.ends_on IS NULL OR a.ends_on>=?2) "
                                 "ORDER BY a.starts_on DESC LIMIT 1"));
    st.bind_all(source, today);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (row) t.plan = std::pair{st.int64(0), st.text(1)};
  }
  return std::optional<Template>(std::move(t));
}

// Returns the reason a chosen item cannot be copied, or nothing. Passing it is what allows later
// code to dereference t.access, t.hr and t.plan for the chosen items, so a new item with an
// optional source needs its own check here.
std::optional<std::string> template_refusal(const Template& t, const Items& items) {
  if (items.access() && !t.access) return "這位人員還沒有通行設定，無法複製管制模式、時段、門組或期限";
  if (items.has("card") && t.card == 0) return "這位人員沒有卡號，無法依序產生卡號";
  if (items.has("attendance") && !t.plan) return "這位人員今天沒有指派考勤方案，無法複製考勤組別";
  if (items.has("dept") && !t.hr) return "這位人員沒有部門或職稱，無法複製";
  // Whether an id can be raised depends on its ending and not on the step, so a trial with 1
  // answers for all targets. A source without an employee id is accepted.
  if (items.has("name") && !t.emp_id.empty() && !next_employee_id(t.emp_id, 1))
    return "這位人員的工號結尾不是數字，無法依序遞增；請先修改工號或不要勾選「姓名＋別名＋工號」";
  return std::nullopt;
}

// What the checks found; the same for a preview and an apply.
struct Plan {
  // Ascending and without the source; index k is shared with `cards` and `emp_ids`.
  std::vector<std::int64_t> targets;
  // The targets that already have a users row; the others are created by the apply.
  std::set<std::int64_t> existing;
  std::int64_t unset_roveva = 0;
  std::vector<std::uint32_t> cards;  // per target when `card` is chosen
  std::vector<std::string> emp_ids;  // per target when `name` is chosen and the template has one
  // Targets that get the attendance plan; the rest are only counted in att_skipped.
  std::vector<std::uint32_t> att_targets;
  std::int64_t att_skipped = 0;
  std::vector<std::string> problems;
};

// Describes who already holds the id, if anyone. The target itself is left out, so repeating a
// copy over the same range does not clash with its own earlier result.
Result<std::optional<std::string>> emp_id_problem(db::Connection& conn, const std::string& id,
                                                  std::int64_t target) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,COALESCE(name,'') FROM users WHERE emp_id=?1 AND "
                                        "user_no<>?2 LIMIT 1"));
  st.bind_all(id, target);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::string>{};
  return fmt::format("工號 {}（給 #{}）已屬於 #{} {}", id, target, st.int64(0), st.text(1));
}

// Numbers cards by place in the target list, not by position, so skipping the source leaves no
// gap: source 11 with card 100 and range 10 to 13 gives 10→101, 12→102, 13→103. Holders are looked
// up in the current data, so a number held by another target counts as a conflict even if that
// target is due for a new one.
Result<void> plan_cards(db::Connection& conn, const Template& t, Plan& p) {
  for (std::size_t k = 0; k < p.targets.size(); ++k) {
    const std::uint64_t tag = static_cast<std::uint64_t>(t.card) + k + 1;
    // Computed in 64 bits so that passing the 32-bit range is seen here and not wrapped by the
    // cast below.
    if (tag > 4294967294ULL) {
      p.problems.emplace_back("卡號超出範圍，請縮小範圍");
      // A partial list would break the one-card-per-target rule and give a misleading last card in
      // the result. The recorded problem keeps the apply from reaching the writes.
      p.cards.clear();
      return {};
    }
    p.cards.push_back(static_cast<std::uint32_t>(tag));
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,COALESCE(name,'') FROM users WHERE card_tag=?1 AND "
                                          "user_no<>?2 LIMIT 1"));
    st.bind_all(static_cast<std::int64_t>(tag), p.targets[k]);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (row)
      p.problems.push_back(fmt::format("卡號 {}（給 #{}）已屬於 #{} {}", protocol::card_site_code_text(static_cast<std::uint32_t>(tag)),
                                       p.targets[k], st.int64(0), st.text(1)));
  }
  return {};
}

Result<void> plan_attendance(db::Connection& conn, const std::string& today, Plan& p) {
  // The first seven characters of the date are its YYYY-MM. A closed month equal to or after this
  // one blocks the copy, because the plan is assigned from today onward.
  VEKO_TRY_ASSIGN(bool closed, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM attendance_period_closes WHERE "
                                   "status='closed' AND month>=substr(?1,1,7))",
                                   today));
  if (closed) p.problems.emplace_back("本月或之後的考勤已月結，無法指派考勤組別；請先重開月結或取消勾選");
  for (std::int64_t target : p.targets) {
    // A position about to be created joins without a query. An existing person joins only while
    // active and with no end date before today; an end date of today still counts.
    bool joins = !p.existing.count(target);
    if (!joins) {
      VEKO_TRY_ASSIGN(joins, conn.query_value<bool>(
                                 "SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND employment_status="
                                 "'active' AND (employment_end IS NULL OR employment_end='' OR "
                                 "employment_end>=?2))",
                                 target, today));
    }
    if (joins)
      p.att_targets.push_back(static_cast<std::uint32_t>(target));
    else
      ++p.att_skipped;
  }
  return {};
}

// Works out what an apply would write and collects conflicts instead of stopping at the first, so
// the user sees them together. It only reads.
Result<Plan> plan_copy(db::Connection& conn, const PersonCopyRequest& req, const Template& t,
                       const Items& items, const std::string& today) {
  Plan p;
  // The counter is 64-bit while the bounds are 32-bit, so the loop also ends when `to` is the
  // largest 32-bit value.
  for (std::int64_t n = req.from; n <= req.to; ++n)
    if (n != req.source) p.targets.push_back(n);
  if (p.targets.empty()) return fail("範圍內只有這位人員自己");
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no FROM users WHERE user_no BETWEEN ?1 AND ?2"));
    st.bind_all(req.from, req.to);
    VEKO_TRY(st.each_row([&](db::Statement& s) {
      // Leaving out the source makes this a subset of the targets, which the subtraction for the
      // create count depends on.
      if (s.int64(0) != req.source) p.existing.insert(s.int64(0));
    }));
  }
  if (items.access()) {
    // Counts existing people in the range who have no access row. The source may lie in the range
    // but is not counted, since template_refusal has already required its row.
    VEKO_TRY_ASSIGN(p.unset_roveva,
                    conn.query_value<std::int64_t>(
                        "SELECT COUNT(*) FROM users u WHERE user_no BETWEEN ?1 AND ?2 AND NOT EXISTS "
                        "(SELECT 1 FROM user_roveva a WHERE a.user_no=u.user_no)",
                        req.from, req.to));
  }
  if (items.has("attendance")) VEKO_TRY(plan_attendance(conn, today, p));
  if (items.has("card")) VEKO_TRY(plan_cards(conn, t, p));
  if (items.has("name") && !t.emp_id.empty()) {
    for (std::size_t k = 0; k < p.targets.size(); ++k) {
      // Dereferenced unchecked because template_refusal has tried this id. The step is k + 1, so
      // the first target gets the number after the source's.
      const std::string id = *next_employee_id(t.emp_id, k + 1);
      p.emp_ids.push_back(id);
      VEKO_TRY_ASSIGN(auto problem, emp_id_problem(conn, id, p.targets[k]));
      if (problem) p.problems.push_back(*problem);
    }
  }
  return p;
}

// Builds the answer shared by preview and apply. Optional keys appear only when their item was
// chosen and has data, and the first and last values let the form show a range without listing
// each one.
ordered_json result_json(const Plan& p, const Template& t, const Items& items, const std::string& today) {
  ordered_json out{{"ok", p.problems.empty()},
                   {"msg", ""},
                   {"targets", p.targets.size()},
                   {"update", p.existing.size()},
                   {"create", p.targets.size() - p.existing.size()},
                   {"unset_roveva", p.unset_roveva}};
  if (items.has("card") && !p.cards.empty()) {
    out["card_first"] = protocol::card_site_code_text(p.cards.front());
    out["card_last"] = protocol::card_site_code_text(p.cards.back());
  }
  if (!p.emp_ids.empty()) {
    out["emp_first"] = p.emp_ids.front();
    out["emp_last"] = p.emp_ids.back();
  }
  if (items.has("attendance") && t.plan) {
    out["att_plan"] = t.plan->second;
    out["att_from"] = today;
    out["att_targets"] = p.att_targets.size();
    out["att_skipped"] = p.att_skipped;
  }
  out["problems"] = p.problems;
  return out;
}

// ---- apply ----

Result<void> write_access(db::Connection& conn, std::int64_t target, bool created, const Template& t,
                          const Items& items, std::optional<std::int64_t> builtin) {
  VEKO_TRY_ASSIGN(auto own, access_row(conn, target));
  // Starting from the target's own row keeps the fields that were not chosen. A target without a
  // row starts from the source's, so that each field has a value.
  people::AccessFields row = own ? *own : *t.access;
  const people::AccessFields& src = *t.access;
  if (items.has("roveva")) {
    row.mode = src.mode, row.patrol = src.patrol, row.fp_card_omit = src.fp_card_omit;
    row.card_fp_omit = src.card_fp_omit, row.guest = src.guest, row.antipassback = src.antipassback;
  }
  if (items.has("zone")) row.zone = src.zone;
  if (items.has("group")) row.group_id = src.group_id;
  if (items.has("expire")) {
    row.expire_enable = src.expire_enable, row.expire_y = src.expire_y;
    row.expire_m = src.expire_m, row.expire_d = src.expire_d;
  }
  // A new person whose group was not chosen gets the built-in group if there is one, and not the
  // group that came along with the source's row.
  if (!items.has("group") && created && builtin) row.group_id = *builtin;
  VEKO_TRY_ASSIGN(bool inactive, conn.query_value<bool>(
                                     "SELECT employment_status='inactive' FROM users WHERE user_no=?1", target));
  // Has to follow the copying above, otherwise the source's mode would replace the 0 that an
  // inactive person must keep.
  if (inactive) row.mode = 0;
  return people::insert_person_row(conn, target, row);
}

// Birthday, index 0 of the profile columns, is never copied; the chosen items select the others by
// index.
Result<void> write_profile(db::Connection& conn, std::int64_t target, const Template& t, const Items& items) {
  if (!items.has("car") && !items.has("identity") && !items.has("contact")) return {};
  // Creates the row where it is missing, since the UPDATEs below would otherwise match nothing and
  // report no error.
  VEKO_TRY(conn.execute("INSERT OR IGNORE INTO legacy_user_profiles(user_no) VALUES(?1)", target));
  if (items.has("identity"))
    VEKO_TRY(conn.execute("UPDATE legacy_user_profiles SET gender=CAST(?1 AS INTEGER),"
                          "updated_at=datetime('now','+8 hours') WHERE user_no=?2",
                          t.gender, target));
  std::vector<std::size_t> columns;
  if (items.has("identity")) columns.push_back(1);
  if (items.has("contact")) columns.insert(columns.end(), {2, 3, 4});
  if (items.has("car")) columns.push_back(5);
  for (std::size_t c : columns)
    VEKO_TRY(conn.execute(fmt::format("UPDATE legacy_user_profiles SET {}=?1,updated_at=datetime('now',"
                                      "'+8 hours') WHERE user_no=?2",
                                      kProfileColumns[c]),
                          t.profile[c], target));
  return {};
}

// Writes one target. The users row must come first, as the steps after it update that row or read
// from it, and items not chosen leave an existing person's values alone.
Result<void> write_target(db::Connection& conn, const PersonCopyRequest& req, const Template& t,
                          const Items& items, const Plan& p, std::size_t k,
                          std::optional<std::int64_t> builtin, const std::string& today) {
  const std::int64_t target = p.targets[k];
  const bool created = !p.existing.count(target);
  if (created) {
    VEKO_TRY(db::create_person_identity(conn, target));
    VEKO_TRY(conn.execute("INSERT INTO users(user_no,name,alias,emp_id,card_tag,card_display,pin,dept1,dept2,"
                          "updated_at) VALUES(?1,'','','',0,'',0,0,0,datetime('now','+8 hours'))",
                          target));
    // Only new people take over the source's person kind; an existing target keeps its own.
    VEKO_TRY(conn.execute("UPDATE users SET person_kind=(SELECT person_kind FROM users WHERE user_no=?2) "
                          "WHERE user_no=?1",
                          target, req.source));
  }
  // When the source has no employee id, `emp_ids` is empty and the target's id is set to an empty
  // string as well.
  if (items.has("name"))
    VEKO_TRY(conn.execute("UPDATE users SET name=?1,alias=?2,emp_id=?3,updated_at=datetime('now','+8 hours') "
                          "WHERE user_no=?4",
                          t.name, t.alias, p.emp_ids.empty() ? std::string() : p.emp_ids[k], target));
  if (items.has("lift"))
    VEKO_TRY(conn.execute("UPDATE users SET lift_floors=?1,updated_at=datetime('now','+8 hours') WHERE user_no=?2",
                          t.lift, target));
  // `cards` has an entry for each target here, because the case that clears it also records a
  // problem and the apply is then not run.
  if (items.has("card"))
    VEKO_TRY(conn.execute("UPDATE users SET card_tag=?1,card_display=?2,updated_at=datetime('now','+8 hours') "
                          "WHERE user_no=?3",
                          static_cast<std::int64_t>(p.cards[k]), protocol::card_site_code_text(p.cards[k]), target));
  if (items.access()) {
    VEKO_TRY(write_access(conn, target, created, t, items, builtin));
  } else if (created) {
    // A new person gets an access row even when no access item was chosen; an existing one is not
    // touched in that case.
    VEKO_TRY_ASSIGN(auto fresh, roveva::default_roveva_row(conn, target));
    people::AccessFields row;
    row.mode = fresh.mode, row.zone = fresh.zone, row.group_id = fresh.group_id;
    VEKO_TRY(people::insert_person_row(conn, target, row));
  }
  if (items.has("dept")) {
    // The error is prefixed with the position, so the user can tell which target of the range
    // stopped the batch.
    auto saved = people::save_hr_assignment(conn, target, t.hr->first, t.hr->second, today,
                                            fmt::format("account:{}", req.account_id));
    if (!saved) return fail(fmt::format("#{}：{}；整批未儲存", target, saved.error().message));
  }
  return write_profile(conn, target, t, items);
}

Result<void> apply_copy(db::Connection& conn, const PersonCopyRequest& req, const Template& t,
                        const Items& items, const Plan& p, const std::string& today) {
  // Looked up once for the whole range, as the answer does not depend on the target.
  VEKO_TRY_ASSIGN(auto builtin, roveva::all_group_id(conn));
  for (std::size_t k = 0; k < p.targets.size(); ++k)
    VEKO_TRY(write_target(conn, req, t, items, p, k, builtin, today));
  // Runs after the loop because the list can include people that the loop has just created.
  if (items.has("attendance") && !p.att_targets.empty()) {
    auto assigned = attendance_workbench::assign_plan_to_people(
        conn, req.account_id, t.plan->first, p.att_targets, today, std::nullopt,
        fmt::format("連續設定卡片（來源 #{}）", req.source));
    if (!assigned) return fail(fmt::format("考勤組別：{}；整批未儲存", assigned.error().message));
  }
  const std::string target = fmt::format("#{} → {}-{}", req.source, req.from, req.to);
  // Written on the same connection as the changes, so the audit row is committed or dropped
  // together with them.
  return auth::write_audit(conn, req.account_id, "person_copy_range", target,
                           fmt::format("targets={};update={};create={}", p.targets.size(), p.existing.size(),
                                       p.targets.size() - p.existing.size()));
}

// Every check of a preview, read inside the caller's transaction when there is one.
Result<std::string> run_copy(db::Connection& conn, const PersonCopyRequest& req, const Items& items) {
  // Taken once and passed down, so checks, plan lookup and writes use the same day even if
  // midnight passes during the run.
  const std::string today = today_text();
  VEKO_TRY_ASSIGN(auto found, read_template(conn, req.source, today));
  if (!found) return fail("找不到這位人員，請重新整理");
  const Template& t = *found;
  // Must stay ahead of plan_copy, which dereferences what this check has established.
  if (auto refusal = template_refusal(t, items)) return fail(*refusal);
  const std::int64_t capacity = db::effective_user_capacity(conn);
  // Checked before planning, so a range far beyond the limit is turned down before a target list
  // is built for it.
  if (req.to > capacity) return fail(fmt::format("結束位置超過上限；{}", check_user_position(conn, capacity)));
  VEKO_TRY_ASSIGN(Plan p, plan_copy(conn, req, t, items, today));
  ordered_json out = result_json(p, t, items, today);
  // Conflicts are returned as a normal answer with ok false, not as an error, so the form can list
  // them. Nothing has been written at this point.
  if (!p.problems.empty()) {
    out["msg"] = req.apply ? "有卡號或工號和其他人員重複，整批未儲存"
                           : "有卡號或工號和其他人員重複，整批不會儲存；請調整範圍或取消勾選";
    return out.dump();
  }
  if (!req.apply) return out.dump();
  VEKO_TRY(apply_copy(conn, req, t, items, p, today));
  out["msg"] = fmt::format("已設定 {} 位（更新 {}、新增 {}）；只存在電腦，寫入卡機請按「同步卡機」",
                           p.targets.size(), p.existing.size(), p.targets.size() - p.existing.size());
  out["user_nos"] = p.targets;
  return out.dump();
}

}  // namespace

Result<std::string> copy_person_range(db::Connection& conn, const PersonCopyRequest& request) {
  const Items items = items_of(request.items);
  if (!request.apply) return run_copy(conn, request, items);
  // The apply repeats every check inside its write transaction, so a card or an
  // employee id taken since the preview is reported instead of overwritten.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(std::string answer, run_copy(conn, request, items));
  // run_copy reports conflicts inside the JSON, so the text has to be inspected before committing.
  // dump() without an indent writes no spaces, which this exact match needs, and quotes inside
  // names are escaped and cannot imitate it. Returning here leaves the transaction uncommitted.
  if (answer.find("\"ok\":true") == std::string::npos) return answer;
  VEKO_TRY(tx.commit());
  return answer;
}

}  // namespace veko
