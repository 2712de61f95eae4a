/*
 * Keeps the time-zone table and the editor documents that describe it, and turns week rules into
 * linked rows and back. A document compiles into one row per slot, joined by link, and an editor
 * ties the document to its slots with a signature of those rows. An edit loads the workspace,
 * checks the caller's token, builds a Change in memory and hands it to complete, which validates,
 * reports and, unless previewing, writes, all in one transaction. The .ZON functions convert rows
 * to and from a fixed 1920-byte image. Rows are numbered 1 to 63; a link outside that range ends a
 * chain.
 */
#include "timezones.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/sha256.h"

namespace veko::timezones {
namespace {

using ojson = nlohmann::ordered_json;

// The UTF-8 bytes of U+FFFD, the mark dump puts in place of invalid bytes. A name that comes back
// with it has lost text, so compile_zone_document and plan_operation refuse it rather than store
// the damaged form.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";
constexpr std::string_view kRetiredName = "已移除・待停用核對";

std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts in front of a lead byte, so a valid character is not split. For 時段A and a limit of 2, the
// loop meets its third lead byte at offset 6 with n equal to 2 and returns the first 6 bytes; a
// shorter text comes back whole.
std::string utf8_cut(std::string_view s, std::size_t chars) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == chars) return std::string(s.substr(0, i));
      ++n;
    }
  }
  return std::string(s);
}

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

const Zone* find_zone(const std::vector<Zone>& zones, unsigned idx) {
  for (const auto& z : zones)
    if (z.idx == idx) return &z;
  return nullptr;
}

ojson zone_value(const Zone& z) {
  ojson days = ojson::array();
  for (const auto& [s, e] : z.days) days.push_back(ojson::array({s, e}));
  return ojson{{"idx", z.idx},   {"name", z.name},   {"holiday_pass", z.holiday_pass},
               {"link", z.link}, {"level", z.level}, {"days", days}};
}

ojson document_value(const Document& d) {
  ojson days = ojson::array();
  for (const auto& day : d.days) {
    ojson list = ojson::array();
    for (const auto& p : day)
      list.push_back(ojson{{"start", p.start}, {"end", p.end}, {"next", p.next}});
    days.push_back(list);
  }
  return ojson{{"root", d.root},   {"name", d.name}, {"holiday_pass", d.holiday_pass},
               {"level", d.level}, {"end", d.end},   {"days", days}};
}

ojson editor_value(const Editor& e) {
  return ojson{{"doc", document_value(e.doc)}, {"slots", e.slots}, {"signature", e.signature}};
}

ojson zones_value(const std::vector<Zone>& zones) {
  ojson out = ojson::array();
  for (const auto& z : zones) out.push_back(zone_value(z));
  return out;
}

ojson editors_value(const std::vector<Editor>& editors) {
  ojson out = ojson::array();
  for (const auto& e : editors) out.push_back(editor_value(e));
  return out;
}

std::string dump(const ojson& v) {
  return v.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Takes integers from 0 up to the maximum of T and throws otherwise, where a plain get would
// convert silently: 300 read as a uint8_t would become 44. The exceptions are caught by the
// callers that parse a whole document, snapshot or stored editor.
template <class T>
T number_of(const ojson& v, const char* what) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    throw std::invalid_argument(what);
  auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) throw std::invalid_argument(what);
  return static_cast<T>(n);
}

Document document_from(const ojson& v) {
  if (!v.is_object()) throw std::invalid_argument("doc");
  Document d;
  d.root = number_of<std::uint8_t>(v.at("root"), "root");
  d.name = v.at("name").get<std::string>();
  d.holiday_pass = v.at("holiday_pass").get<bool>();
  d.level = number_of<std::uint8_t>(v.at("level"), "level");
  d.end = number_of<std::uint8_t>(v.at("end"), "end");
  for (const auto& day : v.at("days")) {
    std::vector<Period> list;
    for (const auto& p : day)
      list.push_back(Period{number_of<std::uint16_t>(p.at("start"), "start"),
                            number_of<std::uint16_t>(p.at("end"), "end"),
                            p.at("next").get<bool>()});
    d.days.push_back(std::move(list));
  }
  return d;
}

Zone zone_from(const ojson& v) {
  Zone z;
  z.idx = number_of<std::uint8_t>(v.at("idx"), "idx");
  z.name = v.at("name").get<std::string>();
  z.holiday_pass = v.at("holiday_pass").get<bool>();
  z.link = number_of<std::uint8_t>(v.at("link"), "link");
  z.level = number_of<std::uint8_t>(v.at("level"), "level");
  for (const auto& d : v.at("days")) {
    if (!d.is_array() || d.size() != 2) throw std::invalid_argument("days");
    z.days.emplace_back(number_of<std::uint16_t>(d[0], "days"),
                        number_of<std::uint16_t>(d[1], "days"));
  }
  return z;
}

std::vector<std::uint8_t> slots_from(const ojson& v) {
  std::vector<std::uint8_t> out;
  for (const auto& n : v) out.push_back(number_of<std::uint8_t>(n, "slots"));
  return out;
}

Editor editor_from(const ojson& v) {
  return Editor{document_from(v.at("doc")), slots_from(v.at("slots")),
                v.at("signature").get<std::string>()};
}

Result<ojson> parse_json(std::string_view text, std::string_view what) {
  try {
    return ojson::parse(text);
  } catch (const std::exception& e) {
    return fail(fmt::format("{}資料格式無效：{}", what, e.what()));
  }
}

bool same_rule(const Zone& a, const Zone& b) {
  return a.name == b.name && a.holiday_pass == b.holiday_pass && a.link == b.link &&
         a.level == b.level && a.days == b.days;
}

void sort_zones(std::vector<Zone>& zones) {
  std::sort(zones.begin(), zones.end(), [](const Zone& a, const Zone& b) { return a.idx < b.idx; });
}

}  // namespace

// ---- the table ----

TimeZone to_time_zone(const Zone& z) {
  TimeZone tz;
  tz.index = z.idx;
  tz.holiday_pass = z.holiday_pass;
  tz.link = z.link;
  tz.level = z.level;
  for (std::size_t d = 0; d < tz.days.size() && d < z.days.size(); ++d) tz.days[d] = z.days[d];
  return tz;
}

Result<void> save_time_zone_rows(db::Connection& conn, unsigned idx, std::string_view name,
                                 const TimeZone& tz) {
  VEKO_TRY(conn.execute(
      "INSERT INTO time_zones(idx,name,holiday_pass,link,level,days) VALUES(?1,?2,?3,?4,?5,?6) "
      "ON CONFLICT(idx) DO UPDATE SET name=excluded.name,holiday_pass=excluded.holiday_pass,"
      "link=excluded.link,level=excluded.level,days=excluded.days",
      idx, name, tz.holiday_pass ? 1 : 0, static_cast<int>(tz.link), static_cast<int>(tz.level),
      event::days_text(tz.days)));
  return {};
}

// The text is hashed into the sync token, so it has to be the same for an unchanged table: rows
// are ordered by idx and days is passed on as stored. Retired rows are included, as no filter is
// applied.
Result<std::string> load_time_zone_rows(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT idx,name,holiday_pass,link,level,days FROM "
                                        "time_zones ORDER BY idx"));
  ojson out = ojson::array();
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    out.push_back(ojson{{"idx", row.int64(0)},
                        {"name", row.text(1)},
                        {"holiday_pass", row.int64(2) != 0},
                        {"link", row.int64(3)},
                        {"level", row.int64(4)},
                        {"days", row.text(5)}});
  }));
  return dump(out);
}

Result<std::string> zone_catalogue_json(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT z.idx,z.name,r.idx IS NOT NULL FROM time_zones z LEFT JOIN "
                               "timezone_retired r ON r.idx=z.idx ORDER BY z.idx"));
  ojson out = ojson::array();
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    out.push_back(
        ojson{{"idx", row.int64(0)}, {"name", row.text(1)}, {"retired", row.int64(2) != 0}});
  }));
  return dump(out);
}

// Numbers are checked first, then fields, then chains. The chain walk needs unique numbers because
// find_zone returns the first match, and encode_zon_file relies on the seven days when it indexes
// them. An end equal to the start is accepted, since {0, 0} is the filler for a day without an
// interval.
Result<void> validate_zone_rows(const std::vector<Zone>& zones) {
  std::set<unsigned> seen;
  for (const auto& z : zones)
    if (z.idx < 1 || z.idx > 63 || !seen.insert(z.idx).second)
      return fail("時段編號需為不重複的 1～63");
  for (const auto& z : zones) {
    bool ok = utf8_chars(z.name) <= 40 && z.level < 64 && z.link < 128 && z.days.size() == 7;
    for (const auto& [s, e] : z.days) ok = ok && s < 1440 && e < 1440 && e >= s;
    if (!ok) return fail(fmt::format("時段 {} 的名稱、等級、連結或每日時間無效", z.idx));
  }
  for (const auto& z : zones) VEKO_TRY(resolve_zone_chain(zones, z.idx));
  return {};
}

// Follows link from start until a number outside 1 to 63; start 0 therefore gives an empty chain,
// not an error. With 3 linked to 7 and 7 to 0 the result is {3, 7}. Were 7 linked back to 3, the
// walk would find 3 already in chain and fail.
Result<std::vector<std::uint8_t>> resolve_zone_chain(const std::vector<Zone>& zones,
                                                     unsigned start) {
  std::vector<std::uint8_t> chain;
  for (unsigned n = start; n >= 1 && n <= 63;) {
    if (std::find(chain.begin(), chain.end(), n) != chain.end())
      return fail(fmt::format("時段 {} 形成循環連結", n));
    const Zone* z = find_zone(zones, n);
    if (z == nullptr) return fail(fmt::format("連結到不存在的時段 {}", n));
    chain.push_back(static_cast<std::uint8_t>(n));
    n = z->link;
  }
  return chain;
}

// The tolerant form of resolve_zone_chain: a cycle or a missing zone ends the walk and the part
// found so far is returned. complete uses it on the rows as they were before the change, so a
// broken old chain does not block an edit.
std::vector<std::uint8_t> zone_chain(const std::vector<Zone>& zones, unsigned start) {
  std::vector<std::uint8_t> chain;
  for (unsigned n = start; n >= 1 && n <= 63;) {
    if (std::find(chain.begin(), chain.end(), n) != chain.end()) break;
    const Zone* z = find_zone(zones, n);
    if (z == nullptr) break;
    chain.push_back(static_cast<std::uint8_t>(n));
    n = z->link;
  }
  return chain;
}

// Zone 0 means no restriction. A number above the series limit, or a chain that loops or leads to
// a missing zone, gives closed. On the H series so does a chain that passes through a number above
// its limit, even when an earlier zone of it would open now.
bool time_zone_open_now(const std::vector<Zone>& zones, const std::vector<std::int32_t>& holidays,
                        unsigned zone, bool h_series, std::uint32_t second_of_day,
                        std::int32_t today) {
  if (zone == 0) return true;
  const unsigned highest = h_series ? event::kHZoneLimit : 63;
  if (zone > highest) return false;
  auto chain = resolve_zone_chain(zones, zone);
  if (!chain) return false;
  if (h_series && std::any_of(chain->begin(), chain->end(), [&](auto n) { return n > highest; }))
    return false;
  const bool holiday = std::find(holidays.begin(), holidays.end(), today) != holidays.end();
  // Day 0 (1970-01-01) was a Thursday; Sunday counts as 0.
  const std::size_t weekday = static_cast<std::size_t>(((today % 7) + 7 + 4) % 7);
  const unsigned m = (second_of_day / 3600) * 60 + (second_of_day / 60) % 60;
  // One zone that allows this minute is enough; a zone without holiday_pass is skipped on a
  // holiday, but later ones still count. The end is exclusive except for 1439, which runs to
  // midnight: {480, 1080} opens at minute 480 and shuts at 1080, {0, 1439} covers the whole day,
  // and {0, 0} does not open.
  for (auto n : *chain) {
    const Zone* z = find_zone(zones, n);
    if (holiday && !z->holiday_pass) continue;
    if (weekday >= z->days.size()) continue;
    auto [start, end] = z->days[weekday];
    bool from = (start != 0 && m >= start) || (start == 0 && end != 0);
    bool until = m < end || end == 1439;
    if (from && until) return true;
  }
  return false;
}

// ---- the workspace ----

Result<std::vector<ZoneMember>> time_zone_usage(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT a.user_no,COALESCE(u.name,''),a.zone,a.zone2 FROM "
                                        "user_roveva a JOIN users u ON u.user_no=a.user_no ORDER "
                                        "BY a.user_no"));
  std::vector<ZoneMember> out;
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    out.push_back(ZoneMember{static_cast<std::uint16_t>(row.int64(0)), row.text(1),
                             static_cast<std::uint8_t>(row.int64(2)),
                             static_cast<std::uint8_t>(row.int64(3))});
  }));
  return out;
}

// Spreads the week over slots so that slot k carries the k-th interval of each day. It fails
// unless slots is exactly as long as the busiest day needs, so a caller works out that length
// first, as op_save does, or tries several, as recognise_chain does.
Result<std::vector<Zone>> compile_zone_document(const Document& doc,
                                                std::span<const std::uint8_t> slots) {
  if (doc.name.find(kReplacementChar) != std::string::npos)
    return fail("時段名稱含有無法辨識的字元，請重新輸入名稱後再儲存。");
  const std::string name(trim(doc.name));
  if (doc.days.size() != 7 || name.empty() || utf8_chars(doc.name) > 40 || doc.level >= 64 ||
      doc.end >= 128)
    return fail("請填寫名稱、七天時間與有效的等級／連結");
  using Interval = std::pair<std::uint16_t, std::uint16_t>;
  std::array<std::vector<Interval>, 7> week;
  for (std::size_t d = 0; d < 7; ++d) {
    if (doc.days[d].size() > 63) return fail("單日時間段過多");
    for (const auto& p : doc.days[d]) {
      bool valid =
          p.start <= 1439 && p.end <= 1440 && (p.next ? p.start >= p.end : p.start < p.end);
      if (!valid) return fail("請填有效起訖時間；跨夜結束時間應早於或等於開始時間，全天請選全天");
      // A period over midnight is cut in two, the second part landing on the next day, with day 6
      // wrapping to day 0. From 1320 to 360 gives {1320, 1439} and {0, 360}; an end of 0 adds no
      // second part. An end of 1440 is stored as 1439, the highest minute a row accepts.
      if (!p.next) {
        week[d].emplace_back(p.start, std::min<std::uint16_t>(p.end, 1439));
      } else {
        week[d].emplace_back(p.start, 1439);
        if (p.end != 0) week[(d + 1) % 7].emplace_back(0, p.end);
      }
    }
  }
  std::size_t needed = 1;
  // Done after the whole week is filled, so the tail of a night period is compared with the next
  // day's own periods. Ends that touch count as overlap: 480 to 720 and 720 to 900 on one day are
  // refused.
  for (auto& day : week) {
    std::sort(day.begin(), day.end());
    for (std::size_t i = 1; i < day.size(); ++i)
      if (day[i - 1].second >= day[i].first)
        return fail("每日區間重疊，包含前一天跨夜延伸的時間，請調整");
    needed = std::max(needed, day.size());
  }
  if (needed != slots.size()) return fail("時段空號分配不一致");
  std::vector<Zone> out;
  // For a day with {480, 720} and {780, 1080} and slots {3, 7}, zone 3 gets the first interval and
  // links to 7, zone 7 gets the second and links to doc.end. Days with fewer intervals are filled
  // with {0, 0}, which time_zone_open_now treats as closed.
  for (std::size_t k = 0; k < slots.size(); ++k) {
    Zone z;
    z.idx = slots[k];
    z.name = k == 0 ? name : utf8_cut(fmt::format("{} · {}", name, k + 1), 40);
    z.holiday_pass = doc.holiday_pass;
    z.level = doc.level;
    z.link = k + 1 < slots.size() ? slots[k + 1] : doc.end;
    for (const auto& day : week) z.days.push_back(k < day.size() ? day[k] : Interval{0, 0});
    out.push_back(std::move(z));
  }
  return out;
}

bool document_fits_slots(const Document& doc, std::span<const std::uint8_t> slots, std::size_t n) {
  return n <= slots.size() && compile_zone_document(doc, slots.first(n)).has_value();
}

// The hash covers the full rows in the order of zones, not of slots, so the same rows in another
// order give another hash. A change to one of the rows also alters it, which is how load_workspace
// and editor_describes notice that a document no longer belongs to its rows.
std::string editor_signature(const std::vector<Zone>& zones, std::span<const std::uint8_t> slots) {
  ojson list = ojson::array();
  for (const auto& z : zones)
    if (std::find(slots.begin(), slots.end(), z.idx) != slots.end()) list.push_back(zone_value(z));
  return sha256_hex(dump(list));
}

namespace {

// A chain nobody enters in the middle, with one level and holiday pass, read back
// as one rule.
std::optional<Editor> recognise_chain(const std::vector<Zone>& zones,
                                      const std::vector<ZoneMember>& members, const Zone& root) {
  auto chain = resolve_zone_chain(zones, root.idx);
  if (!chain || chain->size() < 2) return std::nullopt;
  std::set<unsigned> in_chain(chain->begin(), chain->end());
  // A later zone must belong to this chain alone. If a person holds it or a zone outside links to
  // it, folding it into one rule would hide that second use, and editing the rule could alter it
  // unnoticed.
  for (std::size_t i = 1; i < chain->size(); ++i) {
    unsigned n = (*chain)[i];
    for (const auto& m : members)
      if (m.zone == n || m.zone2 == n) return std::nullopt;
    for (const auto& z : zones)
      if (z.link == n && !in_chain.contains(z.idx)) return std::nullopt;
  }
  Document doc{root.idx,   root.name, root.holiday_pass,
               root.level, 0,         std::vector<std::vector<Period>>(7)};
  for (auto n : *chain) {
    const Zone* z = find_zone(zones, n);
    if (z->level != root.level || z->holiday_pass != root.holiday_pass) return std::nullopt;
    doc.end = z->link;
    for (std::size_t d = 0; d < 7 && d < z->days.size(); ++d) {
      auto [s, e] = z->days[d];
      // {0, 0} is the filler for no interval and must not become a period, while {0, 1439} is
      // shown as the full day, 0 to 1440. Other pairs are copied as they stand; one that is no
      // real period, such as {600, 600}, makes the compile below fail and the chain is not
      // recognised.
      if (s != 0)
        doc.days[d].push_back({s, e, false});
      else if (e == 1439)
        doc.days[d].push_back({0, 1440, false});
      else if (e != 0)
        doc.days[d].push_back({0, e, false});
    }
  }
  // The chain may be longer than its busiest day needs, so each length from 1 up is tried until
  // one compiles. The editor still receives the whole chain as its slots, so the spare rows stay
  // part of the rule.
  for (std::size_t n = 1; n <= chain->size(); ++n)
    if (document_fits_slots(doc, *chain, n))
      return Editor{std::move(doc), *chain, editor_signature(zones, *chain)};
  return std::nullopt;
}

Result<TimeZoneWorkspace> load_workspace(db::Connection& conn,
                                         const std::vector<ZoneMember>& members) {
  TimeZoneWorkspace ws;
  VEKO_TRY_ASSIGN(ws.retired, event::load_retired_time_zones(conn));
  VEKO_TRY_ASSIGN(auto zones, event::load_zone_records(conn));
  // Retired numbers still have a row in time_zones, so they are filtered out here; otherwise the
  // closed rows would count as normal zones and be copied into snapshots.
  for (auto& z : zones)
    if (!ws.retired.contains(z.idx)) ws.zones.push_back(std::move(z));
  VEKO_TRY_ASSIGN(
      auto st, conn.prepare("SELECT document,slots,signature FROM timezone_editors ORDER BY root"));
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  VEKO_TRY(st.each_row(
      [&](db::Statement& row) { rows.emplace_back(row.text(0), row.text(1), row.text(2)); }));
  std::set<unsigned> taken;
  for (const auto& [document, slots, signature] : rows) {
    try {
      Editor e{document_from(ojson::parse(document)), slots_from(ojson::parse(slots)), signature};
      // A stored document counts only while its rows are unchanged. Once a row was altered by
      // other means, the document is dropped before its numbers reach taken, so recognise_chain
      // may still read the rows back as a rule below.
      if (e.slots.empty() || e.signature != editor_signature(ws.zones, e.slots)) continue;
      taken.insert(e.slots.begin(), e.slots.end());
      ws.editors.push_back(std::move(e));
    } catch (const std::exception&) {
      // A row that no longer parses is dropped; the next commit rewrites the table.
    }
  }
  for (const auto& z : ws.zones) {
    if (taken.contains(z.idx)) continue;
    if (std::any_of(ws.zones.begin(), ws.zones.end(),
                    [&](const Zone& o) { return o.link == z.idx; }))
      continue;
    if (auto e = recognise_chain(ws.zones, members, z)) ws.editors.push_back(std::move(*e));
  }
  return ws;
}

// The member list is written straight into the text: it may hold 65,535 people,
// and a JSON tree of them costs more than the rest of an operation.
std::string workspace_token(const TimeZoneWorkspace& ws, const std::vector<ZoneMember>& members) {
  std::string text;
  text.reserve(1024 + members.size() * 48);
  fmt::format_to(std::back_inserter(text), "[{},{},[", dump(zones_value(ws.zones)),
                 dump(editors_value(ws.editors)));
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    fmt::format_to(std::back_inserter(text), R"({}{{"user_no":{},"name":{},"zone":{},"zone2":{}}})",
                   i > 0 ? "," : "", m.user_no, json_string(m.name), m.zone, m.zone2);
  }
  ojson retired = ojson::object();
  for (const auto& [n, reusable] : ws.retired) retired[std::to_string(n)] = reusable;
  fmt::format_to(std::back_inserter(text), "],{}]", dump(retired));
  return sha256_hex(text);
}

}  // namespace

Result<TimeZoneWorkspace> load_timezone_editors(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto members, time_zone_usage(conn));
  return load_workspace(conn, members);
}

// Yields the token, not the workspace itself. timezone_plan_operation computes the same hash and
// compares it with the token in the payload.
Result<std::string> timezone_workspace_json(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto members, time_zone_usage(conn));
  VEKO_TRY_ASSIGN(auto ws, load_workspace(conn, members));
  return workspace_token(ws, members);
}

// Takes the lowest free number and records it in occupied, so repeated calls with one set give
// different numbers: {1, 2, 4} yields 3 and then 5. A full set is an error and not 0, since 0
// stands for no restriction.
Result<std::uint8_t> allocate_zone_number(std::set<unsigned>& occupied) {
  for (unsigned n = 1; n <= 63; ++n)
    if (occupied.insert(n).second) return static_cast<std::uint8_t>(n);
  return fail("時段編號已用滿（包含尚待清理的編號）");
}

std::string zone_json(const Zone& z) {
  return dump(zone_value(z));
}
std::string editor_json(const Editor& e) {
  return dump(editor_value(e));
}
std::string snapshot_json(const Snapshot& s) {
  return dump(ojson{{"zones", zones_value(s.zones)}, {"editors", editors_value(s.editors)}});
}

Result<Document> parse_document(std::string_view json) {
  VEKO_TRY_ASSIGN(auto v, parse_json(json, "時段規則"));
  try {
    return document_from(v);
  } catch (const std::exception& e) {
    return fail(fmt::format("時段規則資料格式無效：{}", e.what()));
  }
}

namespace {
Result<Snapshot> snapshot_from(const ojson& v) {
  try {
    Snapshot s;
    for (const auto& z : v.at("zones")) s.zones.push_back(zone_from(z));
    for (const auto& e : v.at("editors")) s.editors.push_back(editor_from(e));
    return s;
  } catch (const std::exception& e) {
    return fail(fmt::format("時段方案資料格式無效：{}", e.what()));
  }
}
}  // namespace

Result<Snapshot> parse_snapshot(std::string_view json) {
  VEKO_TRY_ASSIGN(auto v, parse_json(json, "時段方案"));
  return snapshot_from(v);
}

// ---- the .ZON file ----

namespace {
constexpr std::size_t kZonRecord = 30;
constexpr std::size_t kZonBytes = 64 * kZonRecord;
}  // namespace

Result<std::string> encode_zon_file(const std::vector<Zone>& zones, std::string_view byte_order) {
  VEKO_TRY(validate_zone_rows(zones));
  const bool big = byte_order == "big";
  std::array<std::uint8_t, kZonBytes> bytes{};
  for (const auto& z : zones) {
    std::uint8_t* r = bytes.data() + z.idx * kZonRecord;
    // Bit 7 is holiday_pass and the low seven bits hold link, capped at 64. With holiday_pass and
    // link 7 the byte is 135. A link of 100 is written as 64, which still ends the chain but does
    // not come back as 100.
    r[0] = static_cast<std::uint8_t>((z.holiday_pass ? 128 : 0) + std::min<unsigned>(z.link, 64));
    r[1] = z.level;
    for (std::size_t d = 0; d < 7; ++d) {
      const std::uint16_t v[2] = {z.days[d].first, z.days[d].second};
      for (std::size_t k = 0; k < 2; ++k) {
        std::uint8_t* at = r + 2 + d * 4 + k * 2;
        at[big ? 0 : 1] = static_cast<std::uint8_t>(v[k] >> 8);
        at[big ? 1 : 0] = static_cast<std::uint8_t>(v[k] & 0xFF);
      }
    }
  }
  std::string hex;
  hex.reserve(kZonBytes * 2);
  for (auto b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

Result<std::vector<Zone>> decode_zon_file(std::span<const std::uint8_t> bytes, bool big_endian) {
  if (bytes.size() != kZonBytes)
    return fail(".ZON 長度應為 1920 位元組（64 × 30），請選原廠時段檔");
  std::vector<Zone> zones;
  for (unsigned n = 1; n < 64; ++n) {
    auto r = bytes.subspan(n * kZonRecord, kZonRecord);
    if (std::all_of(r.begin(), r.end(), [](auto b) { return b == 0; }) ||
        std::all_of(r.begin(), r.end(), [](auto b) { return b == 0xFF; }))
      continue;
    Zone z;
    z.idx = static_cast<std::uint8_t>(n);
    z.name = fmt::format("701 時段 {:02}", n);
    z.holiday_pass = (r[0] & 0x80) != 0;
    z.link = r[0] & 0x7F;
    z.level = r[1];
    for (std::size_t d = 0; d < 7; ++d) {
      std::uint16_t v[2];
      for (std::size_t k = 0; k < 2; ++k) {
        std::size_t at = 2 + d * 4 + k * 2;
        v[k] = big_endian ? static_cast<std::uint16_t>(r[at] << 8 | r[at + 1])
                          : static_cast<std::uint16_t>(r[at + 1] << 8 | r[at]);
      }
      z.days.emplace_back(v[0], v[1]);
    }
    zones.push_back(std::move(z));
  }
  VEKO_TRY(validate_zone_rows(zones));
  return zones;
}

Result<std::vector<Zone>> import_zon_hex(std::string_view hex, std::string_view byte_order) {
  if (hex.size() != kZonBytes * 2)
    return fail(".ZON 長度應為 1920 位元組（64 × 30），請選原廠時段檔");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kZonBytes);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail(".ZON 內容不是十六進位文字，請選原廠時段檔");
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (std::any_of(bytes.begin(), bytes.begin() + kZonRecord, [](auto b) { return b != 0; }))
    return fail("00 號時段含設定，本系統保留 00 為不限制時段；未匯入");
  if (byte_order == "little") return decode_zon_file(bytes, false);
  if (byte_order == "big") return decode_zon_file(bytes, true);
  // With no order given, both are tried and validation decides. 480 is stored as E0 01 in
  // little-endian; read the other way it is 57345, above 1439, so that reading fails. Two valid
  // but different readings are refused, and when both fail the error of the little-endian one is
  // returned.
  auto little = decode_zon_file(bytes, false);
  auto big = decode_zon_file(bytes, true);
  if (little && big) {
    if (*little == *big) return little;
    return fail("檔案位元組順序不明，請依來源版本指定，不會猜測套用");
  }
  if (big) return big;
  return little;
}

// ---- editing ----

namespace {

// A proposed state, held in memory until complete accepts it. zones and editors are the full new
// sets, not differences. changed decides which persons and zones are reported as affected, and
// mapping which persons are moved to another number.
struct Change {
  std::vector<Zone> zones;
  std::vector<Editor> editors;
  std::set<unsigned> changed;
  std::map<unsigned, unsigned> mapping;  // old number -> replacement
  unsigned selected = 0;
};

struct Context {
  db::Connection& conn;
  TimeZoneWorkspace ws;
  std::vector<ZoneMember> members;
  ojson payload;

  // Retired numbers are not in ws.zones, so those not yet reusable are added here; without them
  // allocate_zone_number could hand out a number that still waits for clearing.
  std::set<unsigned> occupied() const {
    std::set<unsigned> out;
    for (const auto& z : ws.zones) out.insert(z.idx);
    for (const auto& [n, reusable] : ws.retired)
      if (!reusable) out.insert(n);
    return out;
  }
  bool used_by_person(unsigned n) const {
    return std::any_of(members.begin(), members.end(),
                       [&](const ZoneMember& m) { return m.zone == n || m.zone2 == n; });
  }
  const Editor* editor_of(unsigned root) const {
    for (const auto& e : ws.editors)
      if (!e.slots.empty() && e.slots.front() == root) return &e;
    return nullptr;
  }
  bool flag(const char* name) const {
    auto it = payload.find(name);
    return it != payload.end() && it->is_boolean() && it->get<bool>();
  }
  // The member as a number below 256, or "{name} 編號無效".
  Result<unsigned> small_number(const char* name) const {
    auto it = payload.find(name);
    if (it == payload.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::int64_t>() > 255)
      return fail(fmt::format("{} 編號無效", name));
    return static_cast<unsigned>(it->get<std::int64_t>());
  }
};

bool linked_by_outsider(const std::vector<Zone>& zones, unsigned n,
                        const std::set<unsigned>& group) {
  return std::any_of(zones.begin(), zones.end(),
                     [&](const Zone& z) { return z.link == n && !group.contains(z.idx); });
}

void erase_zone(std::vector<Zone>& zones, unsigned n) {
  std::erase_if(zones, [&](const Zone& z) { return z.idx == n; });
}

Result<Change> op_save(Context& c) {
  auto it = c.payload.find("doc");
  if (it == c.payload.end()) return fail("時段規則資料格式無效：缺少 doc");
  Document doc;
  try {
    doc = document_from(*it);
  } catch (const std::exception& e) {
    return fail(fmt::format("時段規則資料格式無效：{}", e.what()));
  }
  const unsigned root = doc.root;
  if (root < 1 || root > 63) return fail("主編號需為 1～63");
  if (auto r = c.ws.retired.find(root); r != c.ws.retired.end() && !r->second)
    return fail("此編號尚待卡機清理，暫不能重用");
  Change ch{c.ws.zones, c.ws.editors, {}, {}, root};
  const Editor* old_editor = c.editor_of(root);
  std::vector<std::uint8_t> old_slots =
      old_editor ? old_editor->slots : std::vector<std::uint8_t>{static_cast<std::uint8_t>(root)};
  if (c.flag("new") && find_zone(c.ws.zones, root)) return fail("指定編號已被使用");
  std::set<unsigned> occupied = c.occupied();

  // Isolating keeps the old behaviour for zones that link to root: the chain is copied to fresh
  // numbers and outside links to root are turned to the copy, while root itself takes the new
  // rule. Persons are not moved, so those who hold root get the new rule.
  if (c.flag("isolate") && find_zone(c.ws.zones, root)) {
    VEKO_TRY_ASSIGN(auto chain, resolve_zone_chain(c.ws.zones, root));
    std::map<unsigned, unsigned> copy_of;
    // All numbers are drawn before a copy is made, because the link of a copy may point to a later
    // member. With 3 linked to 7 and the copies numbered 10 and 11, zone 10 has to link to 11, not
    // to 7.
    for (auto n : chain) {
      VEKO_TRY_ASSIGN(auto fresh, allocate_zone_number(occupied));
      copy_of[n] = fresh;
    }
    for (auto n : chain) {
      Zone z = *find_zone(c.ws.zones, n);
      z.idx = static_cast<std::uint8_t>(copy_of[n]);
      z.name = utf8_cut(fmt::format("{}・保留原設定", z.name), 40);
      if (copy_of.contains(z.link)) z.link = static_cast<std::uint8_t>(copy_of[z.link]);
      ch.zones.push_back(z);
      ch.changed.insert(z.idx);
    }
    std::set<unsigned> copies;
    for (const auto& [from, to] : copy_of) copies.insert(to);
    for (auto& z : ch.zones)
      if (z.link == root && !copy_of.contains(z.idx) && !copies.contains(z.idx)) {
        z.link = static_cast<std::uint8_t>(copy_of[root]);
        ch.changed.insert(z.idx);
      }
  }

  if (doc.days.size() > 7) return fail("七天資料無效");
  std::array<std::size_t, 7> counts{};
  for (std::size_t d = 0; d < doc.days.size(); ++d)
    for (const auto& p : doc.days[d]) {
      ++counts[d];
      if (p.next && p.end != 0) ++counts[(d + 1) % 7];
    }
  // Has to agree with the count in compile_zone_document, which refuses slots of another length. A
  // night period 1320 to 360 on day 1 and one from 480 to 1080 on day 2 make counts[1] 1 and
  // counts[2] 2, so two slots are needed.
  const std::size_t needed =
      std::max<std::size_t>(1, *std::max_element(counts.begin(), counts.end()));

  // If a later slot is held by a person or linked from outside the rule, the old later slots are
  // not taken over: the rule starts again from root alone and the shared rows stay in the table.
  // Uses of root itself do not count, since they follow the edit.
  bool shared = false;
  std::set<unsigned> old_set(old_slots.begin(), old_slots.end());
  for (std::size_t i = 1; i < old_slots.size(); ++i)
    if (c.used_by_person(old_slots[i]) || linked_by_outsider(c.ws.zones, old_slots[i], old_set))
      shared = true;
  std::vector<std::uint8_t> slots =
      shared ? std::vector<std::uint8_t>{static_cast<std::uint8_t>(root)} : old_slots;
  // From {3, 7, 8} with two needed, 8 leaves the rule here; its row is erased below, and complete
  // then finds it gone and retires the number.
  if (slots.size() > needed) slots.resize(needed);
  while (slots.size() < needed) {
    VEKO_TRY_ASSIGN(auto fresh, allocate_zone_number(occupied));
    slots.push_back(fresh);
  }
  VEKO_TRY_ASSIGN(auto compiled, compile_zone_document(doc, slots));

  erase_zone(ch.zones, root);
  if (!shared)
    for (std::size_t i = 1; i < old_slots.size(); ++i)
      if (!c.used_by_person(old_slots[i])) erase_zone(ch.zones, old_slots[i]);
  for (auto n : slots) erase_zone(ch.zones, n);
  for (auto& z : compiled) ch.zones.push_back(z);
  ch.changed.insert(old_slots.begin(), old_slots.end());
  ch.changed.insert(slots.begin(), slots.end());

  std::set<unsigned> new_set(slots.begin(), slots.end());
  std::erase_if(ch.editors, [&](const Editor& e) {
    return (!e.slots.empty() && e.slots.front() == root) ||
           std::any_of(e.slots.begin(), e.slots.end(), [&](auto n) { return new_set.contains(n); });
  });
  // Sorted before signing, because the signature depends on the order of the rows and complete
  // computes it again over the sorted list; with a mismatch the new editor would be dropped.
  sort_zones(ch.zones);
  ch.editors.push_back(Editor{doc, slots, editor_signature(ch.zones, slots)});
  return ch;
}

Result<Change> op_copy(Context& c) {
  VEKO_TRY_ASSIGN(unsigned root, c.small_number("root"));
  const bool full = c.flag("full");
  // Without full, one row is copied and its link still leads into the original chain. With full,
  // the whole chain is copied and links inside it point to the copies.
  std::vector<std::uint8_t> list{static_cast<std::uint8_t>(root)};
  if (full) {
    VEKO_TRY_ASSIGN(list, resolve_zone_chain(c.ws.zones, root));
  }
  Change ch{c.ws.zones, c.ws.editors, {}, {}, 0};
  std::set<unsigned> occupied = c.occupied();
  std::map<unsigned, unsigned> copy_of;
  for (auto n : list) {
    VEKO_TRY_ASSIGN(auto fresh, allocate_zone_number(occupied));
    copy_of[n] = fresh;
  }
  for (auto n : list) {
    const Zone* src = find_zone(c.ws.zones, n);
    if (src == nullptr) return fail("時段不存在");
    Zone z = *src;
    z.idx = static_cast<std::uint8_t>(copy_of[n]);
    z.name = utf8_cut(fmt::format("{} 副本", src->name), 40);
    if (copy_of.contains(z.link)) z.link = static_cast<std::uint8_t>(copy_of[z.link]);
    ch.zones.push_back(z);
    ch.changed.insert(z.idx);
  }
  sort_zones(ch.zones);
  ch.selected = copy_of[root];
  if (full)
    if (const Editor* e = c.editor_of(root)) {
      Editor copy = *e;
      copy.doc.root = static_cast<std::uint8_t>(copy_of[root]);
      copy.doc.name = utf8_cut(fmt::format("{} 副本", e->doc.name), 40);
      if (copy_of.contains(copy.doc.end))
        copy.doc.end = static_cast<std::uint8_t>(copy_of[copy.doc.end]);
      for (auto& s : copy.slots)
        if (copy_of.contains(s)) s = static_cast<std::uint8_t>(copy_of[s]);
      copy.signature = editor_signature(ch.zones, copy.slots);
      ch.editors.push_back(std::move(copy));
    }
  return ch;
}

Result<Change> op_delete(Context& c) {
  VEKO_TRY_ASSIGN(unsigned root, c.small_number("root"));
  VEKO_TRY_ASSIGN(unsigned replacement, c.small_number("replacement"));
  if (replacement == root || (replacement != 0 && !find_zone(c.ws.zones, replacement)))
    return fail("請指定另一個已存在的替代時段（不可自動改成 FREE）");
  if (!find_zone(c.ws.zones, root)) return fail("時段不存在");
  std::vector<std::uint8_t> replacement_chain;
  if (replacement != 0) {
    VEKO_TRY_ASSIGN(replacement_chain, resolve_zone_chain(c.ws.zones, replacement));
    // If the replacement led to root, turning links from root to the replacement would close a
    // loop: with 5 linked to 3, deleting 3 in favour of 5 would leave 5 linked to itself.
    if (std::find(replacement_chain.begin(), replacement_chain.end(), root) !=
        replacement_chain.end())
      return fail("替代時段仍引用準備刪除的時段，請先調整連結");
  }
  std::set<unsigned> doomed{root};
  if (const Editor* e = c.editor_of(root)) {
    std::set<unsigned> slots(e->slots.begin(), e->slots.end());
    // Later slots of the rule go with root only when nothing else needs them. One that lies on the
    // replacement's chain, is held by a person or is linked from outside the rule stays as a zone
    // of its own.
    for (std::size_t i = 1; i < e->slots.size(); ++i) {
      unsigned n = e->slots[i];
      if (std::find(replacement_chain.begin(), replacement_chain.end(), n) !=
          replacement_chain.end())
        continue;
      if (c.used_by_person(n) || linked_by_outsider(c.ws.zones, n, slots)) continue;
      doomed.insert(n);
    }
  }
  // Checked against the finished doomed set, since links among zones that go together do not
  // matter. Without a replacement there is no mapping, and the loop below would set a remaining
  // link to 0, so both kinds of use are refused first.
  if (replacement == 0)
    for (auto n : doomed)
      if (c.used_by_person(n) || linked_by_outsider(c.ws.zones, n, doomed))
        return fail("這個時段仍被使用，請指定替代時段；不會自動改成 FREE");
  Change ch{{}, {}, doomed, {}, replacement};
  for (const auto& z : c.ws.zones) {
    if (doomed.contains(z.idx)) continue;
    Zone kept = z;
    if (doomed.contains(kept.link)) {
      kept.link = static_cast<std::uint8_t>(replacement);
      ch.changed.insert(kept.idx);
    }
    ch.zones.push_back(kept);
  }
  // A kept zone may have had its link rewritten above, so an editor with such a slot no longer
  // fits its rows and is left out.
  for (const auto& e : c.ws.editors)
    if (std::none_of(e.slots.begin(), e.slots.end(),
                     [&](auto n) { return ch.changed.contains(n); }))
      ch.editors.push_back(e);
  if (replacement != 0)
    for (auto n : doomed) ch.mapping[n] = replacement;
  return ch;
}

Result<Change> op_replace(Context& c) {
  auto it = c.payload.find("snapshot");
  if (it == c.payload.end()) return fail("時段方案資料格式無效：缺少 snapshot");
  VEKO_TRY_ASSIGN(Snapshot snap, snapshot_from(*it));
  Change ch{snap.zones, snap.editors, {}, {}, 0};
  auto rit = c.payload.find("replacements");
  for (const auto& z : c.ws.zones) {
    if (find_zone(snap.zones, z.idx)) continue;
    if (rit == c.payload.end() || !rit->is_object()) continue;
    auto m = rit->find(std::to_string(z.idx));
    if (m == rit->end()) continue;
    if (!m->is_number_integer() || m->get<std::int64_t>() <= 0 || m->get<std::int64_t>() > 255 ||
        !find_zone(snap.zones, static_cast<unsigned>(m->get<std::int64_t>())))
      return fail("缺少時段的替代對應無效");
    ch.mapping[z.idx] = static_cast<unsigned>(m->get<std::int64_t>());
  }
  // A number held by a person must exist in the snapshot or have a mapping; 0 needs neither.
  // Otherwise complete would retire the number and leave the person on a closed row.
  for (const auto& p : c.members)
    for (unsigned n : {static_cast<unsigned>(p.zone), static_cast<unsigned>(p.zone2)})
      if (n != 0 && !find_zone(snap.zones, n) && !ch.mapping.contains(n))
        return fail(fmt::format("時段 {} 仍被人員引用，請指定替代對應", n));
  for (const auto& z : snap.zones)
    if (auto r = c.ws.retired.find(z.idx); r != c.ws.retired.end() && !r->second)
      return fail(fmt::format("編號 {} 尚待卡機清理，不能覆蓋", z.idx));
  for (const auto& z : c.ws.zones) ch.changed.insert(z.idx);
  for (const auto& z : snap.zones) ch.changed.insert(z.idx);
  return ch;
}

// The signature shows that the editor was made for these rows, and the fresh compile shows that
// its document yields them. The second test matters for a snapshot, whose document and signature
// both come from the payload and need not agree.
bool editor_describes(const Editor& e, const std::vector<Zone>& zones) {
  if (e.slots.empty() || e.slots.front() != e.doc.root) return false;
  if (e.signature != editor_signature(zones, e.slots)) return false;
  auto compiled = compile_zone_document(e.doc, e.slots);
  if (!compiled) return false;
  for (const auto& z : *compiled) {
    const Zone* have = find_zone(zones, z.idx);
    if (have == nullptr || !same_rule(*have, z)) return false;
  }
  return true;
}

Result<std::string> complete(Context& c, Change ch, bool preview) {
  sort_zones(ch.zones);
  VEKO_TRY(validate_zone_rows(ch.zones));
  std::erase_if(ch.editors, [&](const Editor& e) { return !editor_describes(e, ch.zones); });

  // Which people and zones reach a changed number, walked over the set before the change.
  std::map<unsigned, bool> reaches;
  // Cached by start number, since many persons can share a zone. With 4 linked to 9 and 9 changed,
  // zone 4 walks {4, 9} and is a hit; zone 0 gives an empty chain and is not.
  auto reaches_changed = [&](unsigned start) {
    if (auto r = reaches.find(start); r != reaches.end()) return r->second;
    auto chain = zone_chain(c.ws.zones, start);
    bool hit =
        std::any_of(chain.begin(), chain.end(), [&](auto n) { return ch.changed.contains(n); });
    reaches[start] = hit;
    return hit;
  };
  ojson people = ojson::array(), moved = ojson::array(), linked = ojson::array(),
        removed = ojson::array();
  for (const auto& m : c.members) {
    if (reaches_changed(m.zone) || reaches_changed(m.zone2)) people.push_back(m.user_no);
    if (ch.mapping.contains(m.zone) || ch.mapping.contains(m.zone2)) moved.push_back(m.user_no);
  }
  std::vector<unsigned> gone;
  for (const auto& z : c.ws.zones) {
    if (!ch.changed.contains(z.idx) && reaches_changed(z.idx)) linked.push_back(z.idx);
    if (!find_zone(ch.zones, z.idx)) {
      removed.push_back(z.idx);
      gone.push_back(z.idx);
    }
  }
  ojson answer{
      {"ok", true},
      {"selected", ch.selected},
      {"snapshot", ojson{{"zones", zones_value(ch.zones)}, {"editors", editors_value(ch.editors)}}},
      {"people", people},
      {"linked", linked},
      {"removed", removed},
      {"changed", ojson(std::vector<unsigned>(ch.changed.begin(), ch.changed.end()))},
      {"moved", moved}};
  if (preview) return dump(answer);

  auto& conn = c.conn;
  // The full set is written, not just the changed rows, and each number in use is cleared from
  // both retired tables; otherwise load_workspace would keep hiding a reused number.
  for (const auto& z : ch.zones) {
    VEKO_TRY(save_time_zone_rows(conn, z.idx, z.name, to_time_zone(z)));
    VEKO_TRY(conn.execute("DELETE FROM timezone_retired WHERE idx=?1", static_cast<int>(z.idx)));
    VEKO_TRY(
        conn.execute("DELETE FROM timezone_retired_refs WHERE idx=?1", static_cast<int>(z.idx)));
  }
  // A removed number keeps its row, overwritten with the retired name and a link that ends the
  // chain, and is marked not reusable so that occupied holds it back. One reference per former
  // holder and configured device is recorded; the holders come from the member list read before
  // the update below.
  for (unsigned n : gone) {
    TimeZone shut;
    shut.link = 127;
    VEKO_TRY(save_time_zone_rows(conn, n, kRetiredName, shut));
    VEKO_TRY(
        conn.execute("INSERT INTO timezone_retired(idx,reusable) VALUES(?1,0) ON CONFLICT(idx) DO "
                     "UPDATE SET reusable=0",
                     n));
    for (const auto& m : c.members)
      if (m.zone == n || m.zone2 == n)
        VEKO_TRY(
            conn.execute("INSERT OR IGNORE INTO timezone_retired_refs(idx,user_no,device_key) "
                         "SELECT ?1,?2,device_key FROM "
                         "configured_devices WHERE retired_at IS NULL",
                         n, static_cast<int>(m.user_no)));
  }
  // A target is a zone of the new set and a source is not, so a person moved by one statement is
  // not caught by a later one, and the order of the mapping does not matter.
  for (const auto& [from, to] : ch.mapping)
    VEKO_TRY(
        conn.execute("UPDATE user_roveva SET zone=CASE WHEN zone=?1 THEN ?2 ELSE zone "
                     "END,zone2=CASE WHEN zone2=?1 THEN "
                     "?2 ELSE zone2 END WHERE zone=?1 OR zone2=?1",
                     from, to));
  // The table is rewritten as a whole, so stored rows that load_workspace dropped disappear and
  // recognised chains become stored editors.
  VEKO_TRY(conn.execute("DELETE FROM timezone_editors"));
  for (const auto& e : ch.editors)
    VEKO_TRY(conn.execute(
        "INSERT INTO timezone_editors(root,document,slots,signature) VALUES(?1,?2,?3,?4)",
        static_cast<int>(e.doc.root), dump(document_value(e.doc)), dump(ojson(e.slots)),
        e.signature));
  return dump(answer);
}

// Changes saved plans without touching the zones. plan_save stores the workspace as the database
// has it, not a draft from the payload. A missing id stays 0; a rename that matches no row is an
// error, while a delete that matches none still answers ok.
Result<std::string> plan_operation(Context& c, const std::string& op) {
  std::uint64_t id = 0;
  if (auto it = c.payload.find("id"); it != c.payload.end() && it->is_number_unsigned())
    id = it->get<std::uint64_t>();
  std::string name;
  if (op != "plan_delete") {
    auto it = c.payload.find("name");
    if (it != c.payload.end() && it->is_string()) name = std::string(trim(it->get<std::string>()));
    if (name.find(kReplacementChar) != std::string::npos)
      return fail("方案名稱含有無法辨識的字元，請重新輸入名稱。");
    if (name.empty() || utf8_chars(name) > 60) return fail("請填寫方案名稱（最多 60 字）");
  }
  if (op == "plan_save") {
    VEKO_TRY(c.conn.execute("INSERT INTO timezone_profiles(name,snapshot) VALUES(?1,?2)", name,
                            snapshot_json(Snapshot{c.ws.zones, c.ws.editors})));
  } else if (op == "plan_rename") {
    VEKO_TRY_ASSIGN(int n, c.conn.execute("UPDATE timezone_profiles SET name=?1 WHERE id=?2", name,
                                          static_cast<std::int64_t>(id)));
    if (n == 0) return fail("方案不存在");
  } else {
    VEKO_TRY(
        c.conn.execute("DELETE FROM timezone_profiles WHERE id=?1", static_cast<std::int64_t>(id)));
  }
  return dump(ojson{{"ok", true}, {"msg", "方案已更新"}});
}

}  // namespace

Result<std::string> timezone_plan_operation(db::Connection& conn, std::string_view payload) {
  // Immediate takes the write lock before the workspace is read, so no other connection can change
  // the tables between the token check and the writes. An early return leaves the transaction
  // uncommitted, and nothing is stored.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(ojson body, parse_json(payload, "時段操作"));
  if (!body.is_object()) return fail("時段操作資料格式無效");
  VEKO_TRY_ASSIGN(auto members, time_zone_usage(conn));
  VEKO_TRY_ASSIGN(auto ws, load_workspace(conn, members));
  Context c{conn, std::move(ws), std::move(members), std::move(body)};
  auto op_it = c.payload.find("op");
  if (op_it == c.payload.end() || !op_it->is_string()) return fail("缺少操作");
  const std::string op = op_it->get<std::string>();
  if (op == "plan_load") {
    auto id = c.payload.find("id");
    if (id == c.payload.end() || !id->is_number_unsigned()) return fail("方案編號無效");
    VEKO_TRY_ASSIGN(auto text, conn.query_value<std::string>(
                                   "SELECT snapshot FROM timezone_profiles WHERE id=?1",
                                   static_cast<std::int64_t>(id->get<std::uint64_t>())));
    VEKO_TRY_ASSIGN(ojson snap, parse_json(text, "時段方案"));
    return dump(ojson{{"ok", true}, {"snapshot", snap}});
  }
  // The hash is computed from what this transaction reads, so a token from before an edit to the
  // zones, the editors or a person's name or zones no longer fits, and the stale page is refused.
  auto token = c.payload.find("token");
  if (token == c.payload.end() || !token->is_string() ||
      token->get<std::string>() != workspace_token(c.ws, c.members))
    return fail("資料已在其他頁面變更，請重新載入再操作；草稿尚未覆蓋");
  std::string answer;
  if (op == "plan_save" || op == "plan_rename" || op == "plan_delete") {
    VEKO_TRY_ASSIGN(answer, plan_operation(c, op));
  } else {
    Result<Change> change = fail("不支援的時段操作");
    if (op == "save")
      change = op_save(c);
    else if (op == "copy")
      change = op_copy(c);
    else if (op == "delete")
      change = op_delete(c);
    else if (op == "replace")
      change = op_replace(c);
    if (!change) return fail(change.error());
    const bool preview = c.flag("preview");
    VEKO_TRY_ASSIGN(answer, complete(c, std::move(*change), preview));
    if (preview) return answer;  // the transaction rolls back: nothing written
  }
  // The release of retired numbers comes after the commit and its result is discarded, so a
  // failure there neither undoes the edit nor changes the answer.
  VEKO_TRY(tx.commit());
  (void)event::release_retired_zone_numbers(conn);
  return answer;
}

}  // namespace veko::timezones
