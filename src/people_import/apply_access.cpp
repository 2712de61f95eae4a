/*
 * Writes the access row of one imported person from the first source that applies: the line's
 * policy, then for a new person the 701 door group with its mode, then the default row. A stored
 * person without a policy is left alone. The 701 branch resolves the old group code through
 * legacy_roveva_group_map and creates the group on first use, so later lines with the same code
 * reuse it. The employment status is read back from users, so the person fields must be written
 * first. Counts and operator notes collect in ApplyCounts.
 */
#include <fmt/format.h>

#include <algorithm>

#include "people/person_save.h"
#include "people_import/apply_internal.h"
#include "roveva.h"

namespace veko::people_import::apply_detail {
namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

Result<people::AccessFields> current_access(db::Connection& conn, std::uint32_t no) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT mode,zone,group_id,zone2,patrol,fp_card_omit,card_fp_omit,"
                                        "expire_enable,guest,pwd_change,antipassback,expire_y,expire_m,expire_d "
                                        "FROM user_roveva WHERE user_no=?1"));
  st.bind_all(no);
  VEKO_TRY_ASSIGN(const bool found, st.step());
  // Without an access row every kept value counts as 0.
  people::AccessFields f{.fp_card_omit = false, .card_fp_omit = false};
  if (!found) return f;
  // Assigned by position, so the SELECT list must stay in the member order of AccessFields;
  // swapping two integer columns would still compile and would store wrong values.
  f = {st.int64(0), st.int64(1), st.int64(2), st.int64(3), st.int64(4) != 0, st.int64(5) != 0, st.int64(6) != 0,
       st.int64(7) != 0, st.int64(8) != 0, st.int64(9) != 0, st.int64(10) != 0, st.int64(11), st.int64(12),
       st.int64(13)};
  return f;
}

// Lays the policy over the stored row: mode, group, zone and the two omit flags are replaced,
// patrol and anti-passback change only if the policy gives them, and zone2, guest and pwd_change
// stay as stored.
Result<people::AccessFields> policy_access(db::Connection& conn, const ImportPolicy& p, std::uint32_t no) {
  VEKO_TRY_ASSIGN(auto f, current_access(conn, no));
  f.mode = p.mode;
  f.group_id = p.group;
  f.zone = p.zone;
  f.patrol = p.patrol.value_or(f.patrol);
  f.antipassback = p.anti_passback.value_or(f.antipassback);
  f.fp_card_omit = p.fp_only;
  f.card_fp_omit = p.card_only;
  // An expiry that is neither off nor date passes both branches and keeps the stored flag and
  // date.
  if (p.expiry == ImportPolicy::Expiry::off) {
    f.expire_enable = false;
    f.expire_y = f.expire_m = f.expire_d = 0;
  } else if (p.expiry == ImportPolicy::Expiry::date) {
    f.expire_enable = p.expire_enabled;
    f.expire_y = p.expire_y;
    f.expire_m = p.expire_m;
    f.expire_d = p.expire_d;
  }
  return f;
}

std::string station_label(const std::pair<std::int64_t, std::string>& s) {
  return s.second.empty() ? fmt::format("站號 {}", s.first) : fmt::format("站號 {}「{}」", s.first, s.second);
}

Result<std::vector<std::string>> station_devices(db::Connection& conn, std::int64_t station) {
  // The query is chosen beforehand because SQLite cannot prepare a statement that names a missing
  // table. When the temp table exists, retired devices listed in it count as well.
  VEKO_TRY_ASSIGN(const bool batch, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE "
                                                           "type='table' AND name='legacy_701_batch_devices')"));
  VEKO_TRY_ASSIGN(auto st, conn.prepare(batch ? "SELECT device_key FROM configured_devices WHERE node=?1 AND "
                                                "(retired_at IS NULL OR device_key IN (SELECT device_key FROM "
                                                "temp.legacy_701_batch_devices)) ORDER BY device_key"
                                              : "SELECT device_key FROM configured_devices WHERE node=?1 AND "
                                                "retired_at IS NULL ORDER BY device_key"));
  st.bind_all(station);
  std::vector<std::string> keys;
  VEKO_TRY(st.each_row([&](db::Statement& s) { keys.push_back(s.text(0)); }));
  return keys;
}

// A new access group for an unmapped 701 door group, with the doors of its
// stations where exactly one controller answers to the station number.
Result<std::int64_t> create_legacy_group(db::Connection& conn, std::int64_t code, const ImportOptions& options,
                                         ApplyCounts& counts) {
  const auto def = std::find_if(options.door_groups.begin(), options.door_groups.end(),
                                [&](const LegacyDoorGroup& g) { return g.code == code; });
  // A name equal to the numbered form counts as no name: code 5 named "Group_005" becomes "701 門組
  // 005", while code 5 named "Lobby" becomes "701 Lobby".
  const bool named = def != options.door_groups.end() && !def->name.empty() &&
                     def->name != fmt::format("Group_{:03}", code);
  const std::string name = named ? "701 " + def->name : fmt::format("701 門組 {:03}", code);
  VEKO_TRY(conn.execute("INSERT INTO roveva_groups(name) VALUES(?1)", name));
  // Must be read before the inserts below, which can change the connection's last rowid.
  const std::int64_t id = conn.last_insert_rowid();
  std::vector<std::string> added, missing;
  if (def != options.door_groups.end()) {
    for (const auto& station : def->stations) {
      const std::string label = station_label(station);
      // A number outside 0 to 255 is only reported in the note; it is not looked up and gets no
      // row in legacy_group_missing_doors.
      if (station.first < 0 || station.first >= 256) {
        missing.push_back(label + "（找不到這個站號的卡機）");
        continue;
      }
      VEKO_TRY_ASSIGN(const auto keys, station_devices(conn, station.first));
      // Only a single match is linked. With no match the station is stored as a missing door; with
      // several nothing is stored, and the note asks the operator to choose.
      if (keys.size() == 1) {
        VEKO_TRY(conn.execute("INSERT OR IGNORE INTO roveva_group_devices(group_id,device_key,door_bits) "
                              "VALUES(?1,?2,65535)",
                              id, keys[0]));
        added.push_back(label);
      } else if (keys.empty()) {
        VEKO_TRY(conn.execute("INSERT OR IGNORE INTO legacy_group_missing_doors(group_id,node) VALUES(?1,?2)", id,
                              station.first));
        missing.push_back(label + "（找不到這個站號的卡機）");
      } else {
        missing.push_back(fmt::format("{}（有 {} 台卡機同站號，請自行勾選）", label, keys.size()));
      }
    }
  }
  // Replaces a mapping left over from a deleted group, which legacy_group passes over, and lets
  // the next line with this code find the new group.
  VEKO_TRY(conn.execute("INSERT OR REPLACE INTO legacy_roveva_group_map(source_group,group_id) VALUES(?1,?2)", code,
                        id));
  std::string note =
      fmt::format("已建立門組「{}」：{}。", name, added.empty() ? "沒有對應到卡機" : joined(added, "、"));
  if (!missing.empty()) note += fmt::format("未加入：{}；請到「門禁 → 門組」補上。", joined(missing, "、"));
  counts.group_notes.push_back(std::move(note));
  return id;
}

Result<std::int64_t> legacy_group(db::Connection& conn, std::int64_t code, const ImportOptions& options,
                                  ApplyCounts& counts) {
  if (code == 0) {
    VEKO_TRY_ASSIGN(const auto all, roveva::all_group_id(conn));
    if (!all) return fail("找不到內建門組「全部門（ALL）」，未儲存門禁設定");
    return *all;
  }
  if (code < 0 || code > 255) return fail(fmt::format("701 門組 {} 超出 1～255", code));
  // The join drops mappings whose group is gone, so such a code gets a new group instead of a dead
  // id.
  VEKO_TRY_ASSIGN(const auto mapped,
                  conn.query_optional<std::int64_t>("SELECT m.group_id FROM legacy_roveva_group_map m JOIN "
                                                    "roveva_groups g ON g.id=m.group_id WHERE m.source_group=?1",
                                                    code));
  if (mapped) return *mapped;
  return create_legacy_group(conn, code, options, counts);
}

}  // namespace

Result<void> write_person_access(db::Connection& conn, const PeopleImportRow& r, std::uint32_t no, bool is_new,
                                 const ImportOptions& options, ApplyCounts& counts) {
  people::AccessFields f;
  if (r.policy) {
    VEKO_TRY_ASSIGN(f, policy_access(conn, *r.policy, no));
    ++counts.policies;
  } else if (is_new && r.door_group && r.roveva_mode) {
    // Out-of-range values fall back to 0 instead of refusing the line: mode 7 becomes 0, and time
    // zone 64 becomes 0 while 63 is kept.
    f.mode = *r.roveva_mode >= 0 && *r.roveva_mode <= 3 ? *r.roveva_mode : 0;
    f.zone = r.time_zone && *r.time_zone >= 0 && *r.time_zone <= 63 ? *r.time_zone : 0;
    VEKO_TRY_ASSIGN(f.group_id, legacy_group(conn, *r.door_group, options, counts));
    ++counts.legacy;
  } else if (is_new) {
    VEKO_TRY_ASSIGN(const auto row, roveva::default_roveva_row(conn, no));
    f = {row.mode,         row.zone,          row.group_id, row.zone2, row.patrol,       row.fp_card_omit,
         row.card_fp_omit, row.expire_enable, row.guest,    row.pwd_change, row.antipassback, row.expire_y,
         row.expire_m,     row.expire_d};
    ++counts.defaults;
  } else {
    return {};
  }
  VEKO_TRY_ASSIGN(const auto status,
                  conn.query_value<std::string>("SELECT employment_status FROM users WHERE user_no=?1", no));
  // Overrides the mode from whichever source was used. The status comes from the database because
  // the line itself may not give one.
  if (status == "inactive") f.mode = 0;
  return people::insert_person_row(conn, no, f);
}

}  // namespace veko::people_import::apply_detail
