/*
 * Turns a JSON array of texts into sorted, distinct dates, dropping entries that parse_ymd
 * rejects.
 */
#include "clock/date_list.h"

#include <algorithm>

#include "clock/datetime_text.h"
#include "core/json_strict.h"
#include "core/text_units.h"

namespace veko {

std::vector<std::string> parse_date_list(std::string_view text) {
  text = trim_space(text);
  std::vector<std::string> out;
  if (text.empty()) return out;
  auto v = parse_json_strict(text);
  if (!v || !v->is_array()) return out;
  // One entry that is not a text empties the whole result, while a text such as "x" is merely
  // skipped below.
  for (const auto& e : *v)
    if (!e.is_string()) return {};
  for (const auto& e : *v) {
    const std::string_view d = trim_space(e.get_ref<const std::string&>());
    if (parse_ymd(d)) out.emplace_back(d);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace veko
