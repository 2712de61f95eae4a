/*
 * Stores shift and plan documents as rows of attendance_wb_versions, where rows sharing a family
 * are versions of one item and the highest id is the newest. The writes share one sequence:
 * compare the client's revision, change the rows, then bump the revision, which also writes the
 * audit row. Deletion is decided by load_references, which collects the uses of every family, and
 * blocking_reference, which turns them into a message; workbench_config uses the same pair, so the
 * screen and the delete apply the same rules.
 */
#include "attendance_workbench/versions.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "attendance_engine.h"
#include "attendance_groups/resolution.h"
#include "auth/audit.h"
#include "clock/datetime.h"
#include "core/text_units.h"

namespace veko::attendance_workbench {
namespace {

// Clone, archive and delete test this first, because the code after it treats whatever is not one
// kind as the other.
bool known_kind(std::string_view kind) { return kind == "shift" || kind == "plan"; }

// Without this check an UPDATE or DELETE that matches no row would still succeed, raise the
// revision and leave an audit row for a change that never happened.
Result<void> require_family(db::Connection& conn, std::string_view kind, std::int64_t family) {
  VEKO_TRY_ASSIGN(bool exists, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM attendance_wb_versions WHERE kind=?1 AND family=?2)",
                                   kind, family));
  if (!exists) return fail("找不到指定的設定");
  return {};
}

// A new row becomes its own family; a shift also carries that family in its payload.
Result<void> found_family(db::Connection& conn, std::int64_t id, const std::optional<Shift>& shift) {
  // The family is the row's own id, which is known only after the INSERT; until this statement the
  // row holds the placeholder 0.
  VEKO_TRY(conn.execute("UPDATE attendance_wb_versions SET family=?1 WHERE id=?1", id));
  // The payload must agree with the column, since shift_in_family prefers family_id over the name.
  // A clone stored as row 40 from family 12 would otherwise still count as a shift of family 12.
  if (shift) {
    Shift s = *shift;
    s.family_id = id;
    VEKO_TRY(conn.execute("UPDATE attendance_wb_versions SET payload=?1 WHERE id=?2", write_shift_json(s), id));
  }
  return {};
}

// Everything that can keep a family from being deleted, read once: each payload
// is parsed a single time and counted toward every family it references.
struct References {
  std::map<std::int64_t, std::int64_t> groups_by_plan_family;
  std::map<std::int64_t, std::int64_t> assignments_by_plan_family;
  std::map<std::int64_t, std::int64_t> calendar_by_shift_family;
  // A set, so a plan family with several versions that use the shift counts once.
  std::map<std::int64_t, std::set<std::int64_t>> plan_families_by_shift_family;
  // Counts rows, not dates: a draft row and a published row for the same day add two.
  std::map<std::int64_t, std::int64_t> days_by_shift_family;
};

Result<References> load_references(db::Connection& conn) {
  References r;
  // Assignments and calendar entries point at a version id, so these maps translate id to family
  // before counting.
  std::map<std::int64_t, std::int64_t> plan_family_of, shift_family_of;
  // One name may have been used by several families, and a family may have had several names
  // across its versions.
  std::map<std::string, std::set<std::int64_t>> shift_families_by_name;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,family,kind,name FROM attendance_wb_versions"));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      if (row.text(2) == "plan") {
        plan_family_of[row.int64(0)] = row.int64(1);
      } else if (row.text(2) == "shift") {
        shift_family_of[row.int64(0)] = row.int64(1);
        shift_families_by_name[row.text(3)].insert(row.int64(1));
      }
    }));
  }
  {
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare("SELECT plan_family,COUNT(*) FROM attendance_groups WHERE archived_at IS NULL "
                                 "GROUP BY plan_family"));
    // Groups store the plan family itself, so no translation from a version id is needed here.
    VEKO_TRY(st.each_row([&](db::Statement& row) { r.groups_by_plan_family[row.int64(0)] = row.int64(1); }));
  }
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT plan_id FROM attendance_wb_assignments"));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      if (auto f = plan_family_of.find(row.int64(0)); f != plan_family_of.end()) ++r.assignments_by_plan_family[f->second];
    }));
  }
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT shift_id FROM attendance_calendar WHERE kind='shift' AND "
                                          "shift_id IS NOT NULL"));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      if (auto f = shift_family_of.find(row.int64(0)); f != shift_family_of.end()) ++r.calendar_by_shift_family[f->second];
    }));
  }
  // A family_id settles the match. A shift copy without one is counted for every family that has
  // ever used its name, so a copy named like versions of families 3 and 8 blocks the deletion of
  // both.
  auto families_of = [&](const Arrangement& day, std::set<std::int64_t>& out) {
    for (const auto& s : day.shifts) {
      if (s.family_id) {
        out.insert(*s.family_id);
      } else if (auto f = shift_families_by_name.find(s.name); f != shift_families_by_name.end()) {
        out.insert(f->second.begin(), f->second.end());
      }
    }
  };
  {
    std::vector<std::pair<std::int64_t, std::string>> plans;
    // All versions are read, not only the newest, so a shift that was dropped from the current
    // plan is still held by an older version of it.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT family,payload FROM attendance_wb_versions WHERE kind='plan'"));
    VEKO_TRY(st.each_row([&](db::Statement& row) { plans.emplace_back(row.int64(0), row.text(1)); }));
    for (const auto& [plan_family, payload] : plans) {
      auto plan = parse_plan(payload);
      if (!plan) continue;
      // Collected per version first, so a shift that appears on several days of the plan is
      // handled once.
      std::set<std::int64_t> used;
      for (const auto& day : plan->days) families_of(day, used);
      for (auto f : used) r.plan_families_by_shift_family[f].insert(plan_family);
    }
  }
  // Drafts and published days have the same payload format and feed the same counter.
  for (const char* sql : {"SELECT payload FROM attendance_wb_days", "SELECT payload FROM attendance_wb_published"}) {
    VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      auto day = parse_arrangement(row.text(0));
      if (!day) return;  // the inherit marker and unreadable payloads
      // A day that lists the same shift family twice still adds one to its count.
      std::set<std::int64_t> used;
      families_of(*day, used);
      for (auto f : used) ++r.days_by_shift_family[f];
    }));
  }
  return r;
}

// Uses find because operator[] does not work on a const map; a family without an entry has no
// references and yields 0.
std::int64_t count_in(const std::map<std::int64_t, std::int64_t>& m, std::int64_t key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// The first reason found is returned, so a family with several kinds of use reports one at a time.
// A plan used by 2 groups and 5 assignments names the groups; once those are gone, the next
// attempt names the assignments.
std::optional<std::string> blocking_reference(const References& r, std::string_view kind, std::int64_t family) {
  if (kind == "plan") {
    if (auto n = count_in(r.groups_by_plan_family, family); n > 0)
      return fmt::format("此班表方案已被 {} 個考勤組使用中，無法刪除。", n);
    if (auto n = count_in(r.assignments_by_plan_family, family); n > 0)
      return fmt::format("此班表方案已有 {} 筆人員指派或歷史排班紀錄，無法刪除，請改用「封存」隱藏。", n);
    return std::nullopt;
  }
  if (auto n = count_in(r.calendar_by_shift_family, family); n > 0)
    return fmt::format("此班別已被 {} 筆公司行事曆單日例外引用，無法刪除，請改用「封存」隱藏。", n);
  if (auto it = r.plan_families_by_shift_family.find(family); it != r.plan_families_by_shift_family.end())
    return fmt::format("此班別已被 {} 個班表方案（含歷史版本）引用，無法刪除，請改用「封存」隱藏。", it->second.size());
  if (auto n = count_in(r.days_by_shift_family, family); n > 0)
    return fmt::format("此班別已被 {} 筆排班草稿或已發布排班引用，無法刪除，請改用「封存」隱藏。", n);
  return std::nullopt;
}

}  // namespace

Result<std::int64_t> read_workbench_revision(db::Connection& conn) {
  // The setting is held as a value that needs a cast, and the increment in bump_workbench_revision
  // casts it the same way.
  return conn.query_value<std::int64_t>(
      "SELECT CAST(value AS INTEGER) FROM app_settings WHERE key='attendance_workbench_revision'");
}

// Optimistic locking for the whole workbench: there is one counter, so a save of any shift or plan
// makes every other loaded screen stale. With 41 stored, a client that sends 40 is refused before
// a row is touched.
Result<void> check_workbench_revision(db::Connection& conn, std::int64_t client_revision) {
  VEKO_TRY_ASSIGN(std::int64_t stored, read_workbench_revision(conn));
  if (stored != client_revision) return fail(std::string(kStaleRevision));
  return {};
}

Result<std::int64_t> bump_workbench_revision(db::Connection& conn, std::int64_t actor, std::string_view action,
                                             std::string_view target) {
  // The increment is done in SQL on the stored value rather than on a number passed in by the
  // caller.
  VEKO_TRY(conn.execute(
      "UPDATE app_settings SET value=CAST(value AS INTEGER)+1 WHERE key='attendance_workbench_revision'"));
  VEKO_TRY(auth::write_audit(conn, actor, action, target, "saved"));
  // Read back on the same connection, so the caller gets the value just written and can return it
  // as the client's next revision.
  return read_workbench_revision(conn);
}

Result<std::set<std::string>> family_names(db::Connection& conn, std::int64_t family) {
  std::set<std::string> names;
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,name FROM attendance_wb_versions WHERE kind='shift' AND family=?1 "
                                        "ORDER BY id DESC"));
  st.bind_all(family);
  // Former names stay in the set: after a rename from "A" to "B" a copy that carries only the name
  // "A" is still recognized.
  VEKO_TRY(st.each_row([&](db::Statement& row) { names.insert(row.text(1)); }));
  return names;
}

bool shift_in_family(const Shift& shift, std::int64_t family, const std::set<std::string>& names) {
  // A family_id that points elsewhere ends the comparison, even if the name matches.
  if (shift.family_id) return *shift.family_id == family;
  return names.contains(shift.name);
}

Result<VersionDocument> check_version_document(std::string_view kind, const OrderedJson& payload,
                                               std::optional<std::int64_t> family) {
  VersionDocument doc;
  doc.kind = std::string(kind);
  if (kind == "shift") {
    VEKO_TRY_ASSIGN(Shift s, parse_shift_value(payload));
    // Replaces whatever family_id the payload carried, and does so before validation. Without a
    // family the payload's own value stays for now and is overwritten by found_family after the
    // insert.
    if (family) s.family_id = *family;
    if (auto bad = attendance::validate_shift_definition(s)) return fail(*bad);
    // The name is copied out before the move below empties the shift.
    doc.name = s.name;
    doc.shift = std::move(s);
  } else if (kind == "plan") {
    VEKO_TRY_ASSIGN(Plan p, parse_plan_value(payload));
    if (auto bad = validate_plan(p)) return fail(*bad);
    doc.name = p.name;
    doc.plan = std::move(p);
  } else {
    // On success exactly one of shift and plan is filled, which save_workbench_version relies on
    // when it picks the writer.
    return fail("不支援的設定類型");
  }
  return doc;
}

Result<nlohmann::json> save_workbench_version(db::Connection& conn, std::int64_t actor, const VersionDocument& doc,
                                              std::optional<std::int64_t> family, std::int64_t client_revision) {
  // Comes before the other statements, so a stale client is refused without any row written.
  VEKO_TRY(check_workbench_revision(conn, client_revision));
  if (family) {
    // The kind is compared too, so a plan cannot be appended to a shift family by passing that
    // family's number.
    VEKO_TRY_ASSIGN(bool exists, conn.query_value<bool>(
                                     "SELECT EXISTS(SELECT 1 FROM attendance_wb_versions WHERE family=?1 AND kind=?2)",
                                     *family, doc.kind));
    if (!exists) return fail("找不到原設定版本");
  }
  // Dereferences the plan whenever no shift is set, so the document must come from a successful
  // check_version_document.
  const std::string text = doc.shift ? write_shift_json(*doc.shift) : write_plan_json(*doc.plan);
  // Saving adds a row and leaves earlier versions untouched; assignments that refer to an older
  // version id keep the content they were made with.
  VEKO_TRY(conn.execute(
      "INSERT INTO attendance_wb_versions(family,kind,name,payload,created_by) VALUES(?1,?2,?3,?4,?5)",
      family.value_or(0), doc.kind, doc.name, text, actor));
  // Must be read before any other INSERT on this connection, such as the audit row, which would
  // replace the value.
  const std::int64_t id = conn.last_insert_rowid();
  // Only a new item needs this; a version added to an existing family already has the right number
  // from the INSERT.
  if (!family) VEKO_TRY(found_family(conn, id, doc.shift));
  VEKO_TRY_ASSIGN(std::int64_t revision, bump_workbench_revision(conn, actor, "attendance_workbench_version",
                                                                 fmt::format("kind={};version={}", doc.kind, id)));
  return nlohmann::json{{"ok", true},
                        {"id", id},
                        {"family", family.value_or(id)},
                        {"revision", revision},
                        {"msg", "已保存新版本，既有指派與歷史設定不變；可從指定日期重新指派。"}};
}

std::string clone_name(const std::optional<std::string>& requested, std::string_view source) {
  if (requested) {
    // A requested name made only of spaces counts as not given and falls through to the derived
    // name.
    auto t = trim_space(*requested);
    if (!t.empty()) return std::string(t);
  }
  // Only the source name is cut: 35 characters plus the 5 of the suffix give at most 40. A
  // requested name is not shortened here and is left to the validation that follows in the clone.
  return utf8_prefix(source, 35) + " (複製)";
}

// Copies one version, chosen by its row id, into a family of its own. The payload is parsed and
// written again rather than copied as text, because the name inside it has to change along with
// the name column.
Result<nlohmann::json> clone_workbench_version(db::Connection& conn, std::int64_t actor, std::string_view kind,
                                               std::int64_t id, std::optional<std::string> name,
                                               std::int64_t client_revision) {
  if (!known_kind(kind)) return fail("不支援的設定類型");
  VEKO_TRY(check_workbench_revision(conn, client_revision));
  // The kind is matched as well as the id, so a plan's id sent with kind "shift" is reported as
  // not found instead of being parsed as a shift.
  VEKO_TRY_ASSIGN(auto payload, conn.query_optional<std::string>(
                                    "SELECT payload FROM attendance_wb_versions WHERE id=?1 AND kind=?2", id, kind));
  if (!payload) return fail("找不到要複製的設定");
  std::optional<Shift> shift;
  std::string text, copy_name;
  if (kind == "shift") {
    VEKO_TRY_ASSIGN(Shift s, parse_shift(*payload));
    s.name = clone_name(name, s.name);
    // The document is validated again since the new name has not been through a check yet.
    if (auto bad = attendance::validate_shift_definition(s)) return fail(*bad);
    copy_name = s.name;
    text = write_shift_json(s);
    // Kept for found_family, which rewrites the payload; up to then the copy still has the
    // family_id of its source. For a plan this stays empty and only the family column is updated.
    shift = std::move(s);
  } else {
    VEKO_TRY_ASSIGN(Plan p, parse_plan(*payload));
    p.name = clone_name(name, p.name);
    if (auto bad = validate_plan(p)) return fail(*bad);
    copy_name = p.name;
    text = write_plan_json(p);
  }
  VEKO_TRY(conn.execute(
      "INSERT INTO attendance_wb_versions(family,kind,name,payload,created_by) VALUES(0,?1,?2,?3,?4)", kind,
      copy_name, text, actor));
  // Taken before the audit insert, which would change the last row id.
  const std::int64_t new_id = conn.last_insert_rowid();
  VEKO_TRY(found_family(conn, new_id, shift));
  VEKO_TRY_ASSIGN(std::int64_t revision,
                  bump_workbench_revision(conn, actor, "attendance_workbench_version_clone",
                                          fmt::format("kind={};from={};version={}", kind, id, new_id)));
  return nlohmann::json{
      {"ok", true}, {"id", new_id}, {"family", new_id}, {"revision", revision}, {"msg", "已複製為新項目。"}};
}

// Sets or clears the mark on every version of the family, so the newest row, the one
// workbench_config looks at, carries it whichever version that is. Nothing is removed, and
// references to the family keep working.
Result<nlohmann::json> archive_workbench_family(db::Connection& conn, std::int64_t actor, std::string_view kind,
                                                std::int64_t family, bool archived, std::int64_t client_revision) {
  if (!known_kind(kind)) return fail("不支援的設定類型");
  VEKO_TRY(check_workbench_revision(conn, client_revision));
  VEKO_TRY(require_family(conn, kind, family));
  if (archived) {
    // SQLite's 'now' is UTC; the modifier stores the time as UTC+8. Archiving an archived family
    // again replaces the earlier time.
    VEKO_TRY(conn.execute("UPDATE attendance_wb_versions SET archived_at=datetime('now','+8 hours') WHERE kind=?1 AND "
                          "family=?2",
                          kind, family));
  } else {
    VEKO_TRY(conn.execute("UPDATE attendance_wb_versions SET archived_at=NULL WHERE kind=?1 AND family=?2", kind,
                          family));
  }
  VEKO_TRY_ASSIGN(std::int64_t revision,
                  bump_workbench_revision(conn, actor, "attendance_workbench_version_archive",
                                          fmt::format("kind={};family={};archived={}", kind, family, archived)));
  return nlohmann::json{{"ok", true},
                        {"revision", revision},
                        {"msg", archived ? "已封存，清單預設將隱藏此項目。" : "已解除封存並恢復顯示。"}};
}

Result<nlohmann::json> delete_workbench_family(db::Connection& conn, std::int64_t actor, std::string_view kind,
                                               std::int64_t family, std::int64_t client_revision) {
  if (!known_kind(kind)) return fail("不支援的設定類型");
  VEKO_TRY(check_workbench_revision(conn, client_revision));
  VEKO_TRY(require_family(conn, kind, family));
  // The references are read afresh here instead of relying on the can_delete value the screen was
  // given earlier.
  VEKO_TRY_ASSIGN(auto blocked, version_delete_check(conn, kind, family));
  if (blocked) return fail(*blocked);
  // Removes all versions of the family at once, which is why the check above looks at references
  // to any version and not only to the newest.
  VEKO_TRY(conn.execute("DELETE FROM attendance_wb_versions WHERE kind=?1 AND family=?2", kind, family));
  VEKO_TRY_ASSIGN(std::int64_t revision, bump_workbench_revision(conn, actor, "attendance_workbench_version_delete",
                                                                 fmt::format("kind={};family={}", kind, family)));
  return nlohmann::json{{"ok", true}, {"revision", revision}, {"msg", "已永久刪除。"}};
}

Result<std::optional<std::string>> version_delete_check(db::Connection& conn, std::string_view kind,
                                                        std::int64_t family) {
  // Scans the references of all families even though one is asked for. For a list, load once and
  // call blocking_reference per row, as workbench_config does.
  VEKO_TRY_ASSIGN(References refs, load_references(conn));
  return blocking_reference(refs, kind, family);
}

// Builds the answer from the newest row of each family. The first pass counts archived items and
// collects the live plans; people are then gathered per plan family; the second pass combines
// these into one entry per shift or plan.
Result<nlohmann::json> workbench_config(db::Connection& conn, bool include_archived) {
  struct Newest {
    std::int64_t id, family;
    std::string kind, name, payload;
    std::optional<std::string> archived_at;
  };
  std::vector<Newest> rows;
  {
    // Family and kind are matched together, so the newest id is found within one kind.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,family,kind,name,payload,archived_at\n"
                                          "         FROM attendance_wb_versions v\n"
                                          "         WHERE id=(SELECT MAX(id) FROM attendance_wb_versions x WHERE "
                                          "x.family=v.family AND x.kind=v.kind)\n"
                                          "         ORDER BY kind,id"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      rows.push_back({r.int64(0), r.int64(1), r.text(2), r.text(3), r.text(4), r.opt_text(5)});
    }));
  }
  std::int64_t archived_shifts = 0, archived_plans = 0;
  std::vector<std::pair<std::int64_t, Plan>> live_plans;  // family, newest non-archived plan
  for (const auto& r : rows) {
    // Counted before any filtering, so the totals are the same whether or not archived items are
    // included in the lists.
    if (r.archived_at) ++(r.kind == "shift" ? archived_shifts : archived_plans);
    if (r.kind == "plan" && !r.archived_at)
      if (auto p = parse_plan(r.payload)) live_plans.emplace_back(r.family, std::move(*p));
  }
  const std::string today = today_text();
  VEKO_TRY_ASSIGN(EffectiveFloor floor, earliest_effective_date(conn));
  // Loaded once and used for each entry below, which saves a full scan per row.
  VEKO_TRY_ASSIGN(References refs, load_references(conn));

  // Persons with a current assignment, by plan family; persons following a plan
  // family through their group today.
  std::map<std::int64_t, std::set<std::int64_t>> assigned_staff, following;
  {
    // An assignment that ends today still counts, as does one without an end date. Retired
    // identities and users who are not active or leave_pending staff are left out.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT DISTINCT a.person_id, v.family\n"
                                          "         FROM attendance_wb_assignments a\n"
                                          "         JOIN attendance_wb_versions v ON v.id=a.plan_id\n"
                                          "         JOIN person_identity p ON p.id=a.person_id AND p.retired_at IS NULL\n"
                                          "         JOIN users u ON u.user_no=p.user_no AND u.employment_status IN "
                                          "('active','leave_pending') AND u.person_kind='staff'\n"
                                          "         WHERE v.kind='plan' AND (a.ends_on IS NULL OR a.ends_on>=?1)"));
    st.bind_all(today);
    VEKO_TRY(st.each_row([&](db::Statement& r) { assigned_staff[r.int64(1)].insert(r.int64(0)); }));
  }
  VEKO_TRY_ASSIGN(auto followers, attendance_groups::people_following_plan(conn));
  // Turns the person-to-family answer around, so the people of a plan family can be looked up
  // directly.
  for (const auto& [person, family] : followers) following[family].insert(person);

  nlohmann::json shifts = nlohmann::json::array(), plans = nlohmann::json::array();
  for (const auto& r : rows) {
    if (r.archived_at && !include_archived) continue;
    nlohmann::json entry{{"id", r.id},
                         {"family", r.family},
                         {"name", r.name},
                         {"archived_at", r.archived_at ? nlohmann::json(*r.archived_at) : nlohmann::json(nullptr)}};
    if (r.kind == "shift") {
      // Fetched once per shift and used for the comparison with every live plan.
      VEKO_TRY_ASSIGN(auto names, family_names(conn, r.family));
      // A set, so nobody is counted twice: with 1 and 2 assigned to a plan and 2 and 3 following
      // it, the result is 3 people.
      std::set<std::int64_t> people;
      std::int64_t in_plans = 0;
      // Looks at the newest version of non-archived plans only, while the delete check covers
      // every version. A shift can therefore show 0 plans in use and still not be deletable.
      for (const auto& [plan_family, plan] : live_plans) {
        const bool uses = std::any_of(plan.days.begin(), plan.days.end(), [&](const Arrangement& d) {
          return std::any_of(d.shifts.begin(), d.shifts.end(),
                             [&](const Shift& s) { return shift_in_family(s, r.family, names); });
        });
        if (!uses) continue;
        ++in_plans;
        if (auto a = assigned_staff.find(plan_family); a != assigned_staff.end()) people.insert(a->second.begin(), a->second.end());
        if (auto f = following.find(plan_family); f != following.end()) people.insert(f->second.begin(), f->second.end());
      }
      entry["in_use_plans"] = in_plans;
      entry["in_use_people"] = people.size();
    } else {
      // Counts distinct people with a direct assignment to any version of the plan family; those
      // who follow it through a group are not part of this number.
      VEKO_TRY_ASSIGN(std::int64_t people,
                      conn.query_value<std::int64_t>("SELECT COUNT(DISTINCT a.person_id)\n"
                                                     "                 FROM attendance_wb_assignments a\n"
                                                     "                 JOIN attendance_wb_versions v ON v.id=a.plan_id\n"
                                                     "                 JOIN person_identity p ON p.id=a.person_id AND "
                                                     "p.retired_at IS NULL\n"
                                                     "                 WHERE v.kind='plan' AND v.family=?1 AND "
                                                     "(a.ends_on IS NULL OR a.ends_on>=?2)",
                                                     r.family, today));
      entry["in_use_people"] = people;
    }
    auto blocked = blocking_reference(refs, r.kind, r.family);
    entry["can_delete"] = !blocked;
    entry["delete_block_reason"] = blocked ? nlohmann::json(*blocked) : nlohmann::json(nullptr);
    auto data = parse_json_strict(r.payload);
    // Unlike the live plan list, which skips a plan it cannot parse, an unreadable payload here
    // ends the whole answer with an error.
    if (!data) return std::unexpected(data.error());
    // Goes through text to change from the ordered JSON type to the one used for the answer, which
    // sorts its keys.
    entry["data"] = nlohmann::json::parse(dump_compact(*data));
    (r.kind == "shift" ? shifts : plans).push_back(std::move(entry));
  }

  nlohmann::json devices = nlohmann::json::array(), departments = nlohmann::json::array();
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT device_key,name FROM configured_devices WHERE retired_at IS NULL "
                                          "ORDER BY name"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { devices.push_back({{"key", r.text(0)}, {"name", r.text(1)}}); }));
  }
  {
    // The LEFT JOINs keep staff without an assignment or department; they appear together under
    // the fallback label, and DISTINCT lists each name once.
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare("SELECT DISTINCT COALESCE(d.name,'未分部門') FROM users u JOIN person_identity p ON "
                                 "p.user_no=u.user_no AND p.retired_at IS NULL LEFT JOIN hr_person_assignments h ON "
                                 "h.person_id=p.id LEFT JOIN hr_departments d ON d.id=h.department_id WHERE "
                                 "u.person_kind='staff' ORDER BY 1"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { departments.push_back(r.text(0)); }));
  }
  // The number the client has to send back as client_revision with its next write.
  VEKO_TRY_ASSIGN(std::int64_t revision, read_workbench_revision(conn));
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"ok", true},
                        {"revision", revision},
                        {"closed_through_month", opt(floor.closed_through_month)},
                        {"min_effective_from", opt(floor.min_effective_from)},
                        {"shifts", std::move(shifts)},
                        {"plans", std::move(plans)},
                        {"archived_shifts_count", archived_shifts},
                        {"archived_plans_count", archived_plans},
                        {"devices", std::move(devices)},
                        {"departments", std::move(departments)}};
}

}  // namespace veko::attendance_workbench
