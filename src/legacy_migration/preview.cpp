/*
 * Answers what an import would change by counting against the database and writing JSON text. The
 * folder preview takes the finished plan, works out which events are new, and hands their card
 * reads with the two CSV texts to the persons-and-punches preview. It then cuts the closing brace
 * off that answer and appends the fingerprint, sources and capacity. This joining of texts relies
 * on `"ok"` being the first member and on there being no spaces before it.
 */
#include "legacy_migration/preview.h"

#include <fmt/format.h>

#include <map>

#include <nlohmann/json.hpp>

#include "db/user_capacity.h"
#include "event/roveva_events.h"
#include "legacy_migration/persons.h"
#include "legacy_migration/plan.h"

namespace veko::legacy_migration {
namespace {

using ordered = nlohmann::ordered_json;

// Used when there is no persons CSV. It must start with `{"ok":true`, since preview_701_punches
// judges success by that prefix.
constexpr std::string_view kNoUsers = R"({"ok":true,"total":0,"create":0,"update":0,"skip":0,"rows":[]})";
constexpr std::string_view kNoPunches =
    R"({"ok":true,"total_unique":0,"new":0,"existing":0,"unknown_users":0,"days":[]})";

// Collects the distinct user numbers of the rows below the header. Text that can't be parsed or
// has no rows gives an empty set, and rows without a readable number are passed over. The set is
// sorted, which capacity_json uses to take the largest.
std::set<std::int64_t> csv_user_numbers(const std::string& csv) {
  std::set<std::int64_t> out;
  auto rows = people_import::parse_csv_text(csv);
  if (!rows || rows->empty()) return out;
  const auto col = csv_column(rows->front(), {"user_no", "用戶位置", "位置編號"});
  for (std::size_t i = 1; i < rows->size(); ++i)
    if (auto u = csv_cell_number((*rows)[i], col)) out.insert(*u);
  return out;
}

// Counts the punches by day as new or existing. Punches from the daily text and from events go
// into one set first, so the same person, date and time found in both counts once. With 5 distinct
// punches of which 2 are stored, the answer has total_unique 5, new 3 and existing 2.
Result<std::string> punch_preview(db::Connection& conn, const std::string& users_csv, const std::string& punch_csv,
                                  const std::set<legacy::PunchRow>& event_punches) {
  // The parser needs somewhere to put its notes; in the folder preview the plan already holds them
  // from its own parse of the same text.
  std::vector<std::string> unused;
  std::set<legacy::PunchRow> rows(event_punches.begin(), event_punches.end());
  if (punch_csv.find_first_not_of(" \t\r\n") != std::string::npos)
    for (auto& r : legacy::parse_daily_punch_rows(punch_csv, unused)) rows.insert(std::move(r));
  if (rows.empty()) return std::string(kNoPunches);
  // Persons in the CSV count as known along with those stored, because the import would create
  // them before their punches matter. `unknown` is a set, so a person with many punches counts
  // once.
  std::set<std::int64_t> known = csv_user_numbers(users_csv), unknown;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no FROM users"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { known.insert(r.int64(0)); }));
  }
  std::map<std::string, std::pair<std::size_t, std::size_t>> days;  // date -> (new, existing)
  std::size_t existing = 0;
  for (const auto& r : rows) {
    VEKO_TRY_ASSIGN(auto stored, conn.query_value<std::int64_t>(
                                     "SELECT EXISTS(SELECT 1 FROM punches WHERE user_no=?1 AND date=?2 AND time=?3)",
                                     static_cast<std::int64_t>(r.user_no), r.date, r.time));
    auto& day = days[r.date];
    if (stored) ++existing, ++day.second;
    else ++day.first;
    if (!known.contains(r.user_no)) unknown.insert(r.user_no);
  }
  ordered out = {{"ok", true}, {"total_unique", rows.size()}, {"new", rows.size() - existing},
                 {"existing", existing}, {"unknown_users", unknown.size()}, {"days", ordered::array()}};
  for (const auto& [date, n] : days) out["days"].push_back({{"date", date}, {"new", n.first}, {"existing", n.second}});
  return out.dump();
}

ordered zone_json(const legacy::LegacyZone& z) {
  ordered days = ordered::array();
  for (const auto& [a, b] : z.days) days.push_back({a, b});
  return {{"idx", z.idx}, {"name", fmt::format("701 時段 {:02}", z.idx)}, {"holiday_pass", z.holiday ? 1 : 0},
          {"link", z.link}, {"level", z.level}, {"days", days}};
}

// An absent set and an empty one both give an empty array, so the holiday counts taken from its
// size are 0 in either case.
ordered holiday_items(const std::optional<std::set<legacy::MonthDay>>& set) {
  ordered out = ordered::array();
  if (set)
    for (const auto& [m, d] : *set) out.push_back({{"month", m}, {"day", d}});
  return out;
}

// Gives null when the largest user number in the CSV fits the present capacity. Otherwise it
// suggests the first listed size that holds it: with 1200 as the largest and 1023 as the present
// capacity, 5000 is suggested. Above 16000, or when there are H series controllers, `suggest`
// stays null.
Result<ordered> capacity_json(db::Connection& conn, const std::optional<std::string>& users_csv) {
  if (!users_csv) return ordered(nullptr);
  const auto numbers = csv_user_numbers(*users_csv);
  if (numbers.empty()) return ordered(nullptr);
  const std::int64_t max_user = *numbers.rbegin();
  const std::int64_t current = db::effective_user_capacity(conn);
  if (max_user <= current) return ordered(nullptr);
  VEKO_TRY_ASSIGN(auto h, db::h_series_names(conn));
  ordered suggest = nullptr;
  if (h.empty())
    for (std::int64_t c : {1023, 5000, 10000, 16000})
      if (c >= max_user) {
        suggest = c;
        break;
      }
  return ordered{{"max_user_no", max_user}, {"current", current}, {"suggest", suggest}, {"h_devices", !h.empty()}};
}

}  // namespace

// Puts the two previews side by side under one `ok`, which is true when both are. A failed punch
// query becomes an `ok` false object with its message, so the caller still gets the persons part.
std::string preview_701_punches(db::Connection& conn, const std::string& users_csv, const std::string& punch_csv,
                                bool update, const std::set<legacy::PunchRow>& event_punches) {
  const bool has_users = users_csv.find_first_not_of(" \t\r\n") != std::string::npos;
  const std::string users = has_users ? people_preview_json(conn, users_csv, update) : std::string(kNoUsers);
  auto punches = punch_preview(conn, users_csv, punch_csv, event_punches);
  const std::string punch_text = punches ? *punches : ordered{{"ok", false}, {"msg", punches.error().message}}.dump();
  // The prefix test avoids parsing the texts again. It holds for the punch part because
  // ordered_json keeps `ok` first and dump() without an indent writes no spaces.
  const bool ok = users.starts_with(R"({"ok":true)") && punch_text.starts_with(R"({"ok":true)");
  return fmt::format(R"({{"ok":{},"users":{},"punches":{}}})", ok, users, punch_text);
}

Result<std::string> preview_701_folder(db::Connection& conn, const std::string& database_path,
                                       const legacy::LegacyImportSource& source, bool update) {
  VEKO_TRY_ASSIGN(ImportPlan plan, plan_701_import(conn, database_path, source, update));
  const auto& d = plan.data;
  VEKO_TRY_ASSIGN(auto stored, legacy::existing_event_keys(conn, d.events));
  std::set<legacy::PunchRow> event_punches;
  std::size_t fresh = 0;
  // Events already stored are passed over, so they add neither to `fresh` nor to the punches. Of
  // the new ones, an allowed card read alone becomes a punch.
  for (const auto& e : d.events) {
    if (stored.contains(legacy::event_key(e))) continue;
    ++fresh;
    if (e.func_code == event::kAllowedCardRead)
      event_punches.insert({protocol::format_event_clock_text(e), e.user_addr, protocol::event_time_hhmm(e)});
  }
  std::string answer = preview_701_punches(conn, d.users_csv.value_or(""), d.punch_csv, update, event_punches);
  // An answer that is not ok goes back as it stands, without the sources, so its own message
  // reaches the caller.
  if (!answer.starts_with(R"({"ok":true,)")) return answer;
  if (!answer.ends_with('}')) return fail("遷移預覽格式錯誤");
  // The object is opened again so that more members can follow; the format string at the end puts
  // the brace back.
  answer.pop_back();

  ordered zones = ordered::array();
  if (d.zones)
    for (const auto& z : *d.zones) zones.push_back(zone_json(z));
  ordered controllers = ordered::array();
  for (const auto& c : d.controllers) {
    // A controller counts as existing when address and node both match; the same address with
    // another node is a different one.
    VEKO_TRY_ASSIGN(auto exists, conn.query_value<std::int64_t>(
                                     "SELECT EXISTS(SELECT 1 FROM configured_devices WHERE address=?1 AND node=?2)",
                                     c.address, static_cast<std::int64_t>(c.node)));
    controllers.push_back({{"area", c.area}, {"node", c.node}, {"address", c.address}, {"name", c.name},
                           {"exists", exists != 0}});
  }
  // Unbound controllers have no address to look up, so they are listed as not existing and carry
  // the extra `unbound` mark.
  for (const auto& u : d.unbound)
    controllers.push_back(
        {{"area", u.area}, {"node", u.node}, {"address", ""}, {"name", u.name}, {"exists", false}, {"unbound", true}});
  // The set sorts the days and drops repeats, so `dut_count` counts distinct days.
  std::set<std::string> day_set(d.days.begin(), d.days.end());
  const auto holidays = holiday_items(d.holidays), specials = holiday_items(d.special_holidays);
  // The text lists are cut to keep the answer small, while `other_count` gives the full number: 55
  // other files show as 40 names and a count of 55.
  ordered sources = {{"client_dir", source.client_dir},
                     {"server_dir", source.server_dir},
                     {"date_from", source.date_from.value_or("")},
                     {"date_to", source.date_to.value_or("")},
                     {"user_file", "Default.usr"},
                     {"days", ordered(std::vector<std::string>(day_set.begin(), day_set.end()))},
                     {"dut_count", day_set.size()},
                     {"time_zones", zones},
                     {"time_zone_count", zones.size()},
                     {"holidays", holidays},
                     {"holiday_count", holidays.size()},
                     {"special_holidays", specials},
                     {"special_holiday_count", specials.size()},
                     {"message_records", d.message_records},
                     {"event_count", d.events.size()},
                     {"event_new", fresh},
                     {"event_existing", d.events.size() - fresh},
                     {"other_count", d.other_files.size()},
                     {"other_files", first_texts(d.other_files, 40)},
                     {"empty_settings", first_texts(d.empty_settings, 40)},
                     {"skipped", first_texts(d.skipped, 200)},
                     {"adjusted", first_texts(plan.adjusted, 500)},
                     {"controllers", controllers}};
  // Works on the prepared persons, so a row the plan left out does not raise the capacity asked
  // for.
  VEKO_TRY_ASSIGN(ordered capacity, capacity_json(conn, d.users_csv));
  // Names and paths from the legacy folders may hold bytes that are not valid UTF-8. The `replace`
  // handler swaps them for a replacement character, where the default handler would throw.
  return fmt::format(R"({},"fingerprint":"{}","sources":{},"capacity":{}}})", answer, d.fingerprint,
                     sources.dump(-1, ' ', false, ordered::error_handler_t::replace), capacity.dump());
}

}  // namespace veko::legacy_migration
