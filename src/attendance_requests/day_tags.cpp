/*
 * Reads the configured day tag kinds from a JSON setting and the tags given to people from the
 * database. Parsing is strict and reports the first problem it meets, while loading the stored
 * setting turns a parse failure into an empty list. The tag query does not consult the kinds, so a
 * caller has to match the two itself.
 */
#include "attendance_requests/day_tags.h"

#include <fmt/format.h>

#include "core/json_strict.h"
#include "db/person_link.h"
#include "db/settings.h"

namespace veko::attendance_requests {
namespace {

Result<std::string> required_text(const OrderedJson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return fail(fmt::format("invalid type for `{}`, expected a string", key));
  return it->get<std::string>();
}

}  // namespace

Result<std::vector<DayTagKind>> parse_day_tag_kinds(std::string_view text) {
  VEKO_TRY_ASSIGN(OrderedJson value, parse_json_strict(text));
  if (!value.is_array()) return fail("invalid type, expected a sequence");
  std::vector<DayTagKind> kinds;
  // One bad entry fails the whole list. Unknown keys are ignored, the action text is not checked
  // against a list, and repeated codes stay in order.
  for (const auto& o : value) {
    if (!o.is_object()) return fail("invalid type, expected struct DayTagKind");
    DayTagKind k;
    VEKO_TRY_ASSIGN(k.code, required_text(o, "code"));
    VEKO_TRY_ASSIGN(k.label, required_text(o, "label"));
    VEKO_TRY_ASSIGN(k.action, required_text(o, "action"));
    // Without the key the default 0 stays; a present null or 1.5 is an error.
    if (auto m = o.find("minutes"); m != o.end()) {
      if (!m->is_number_integer()) return fail("invalid type for `minutes`, expected i64");
      k.minutes = m->get<std::int64_t>();
    }
    if (auto e = o.find("enabled"); e != o.end()) {
      if (!e->is_boolean()) return fail("invalid type for `enabled`, expected a boolean");
      k.enabled = e->get<bool>();
    }
    kinds.push_back(std::move(k));
  }
  return kinds;
}

Result<std::vector<DayTagKind>> load_day_tag_kinds(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto text, db::read_setting(conn, "attendance_day_tag_kinds"));
  if (!text) return std::vector<DayTagKind>{};
  // Only the parse error is dropped here; a failed read of the setting has already been returned.
  auto kinds = parse_day_tag_kinds(*text);
  if (!kinds) return std::vector<DayTagKind>{};
  return kinds;
}

Result<DayTagMap> day_tags_in_range(db::Connection& conn, std::string_view first, std::string_view last,
                                    std::optional<std::uint32_t> user_no) {
  // An empty user_no binds as NULL, which switches the person condition off.
  const std::string sql = fmt::format(
      "SELECT t.user_no,t.work_date,t.tag FROM attendance_day_tags t WHERE t.work_date BETWEEN ?1 AND ?2 AND "
      "(?3 IS NULL OR t.user_no=?3) AND {} ORDER BY t.user_no,t.work_date,t.tag",
      db::active_person_row_filter("t"));
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  st.bind_all(first, last, user_no);
  DayTagMap tags;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    // Rows arrive sorted by tag, so each vector is ascending; a day without tags has no key.
    tags[{static_cast<std::uint32_t>(r.int64(0)), r.text(1)}].push_back(r.text(2));
  }));
  return tags;
}

}  // namespace veko::attendance_requests
