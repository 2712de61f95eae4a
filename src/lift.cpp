#include "lift.h"

#include <fmt/format.h>

#include <algorithm>

namespace veko {
namespace {

std::string_view trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::vector<std::string>> lift_floor_names(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT name FROM lift_floors WHERE relay IS NOT NULL "
                                        "GROUP BY name ORDER BY MIN(seq),name"));
  std::vector<std::string> names;
  VEKO_TRY(st.each_row([&](db::Statement& row) { names.push_back(row.text(0)); }));
  return names;
}

Result<std::string> check_lift_floor_name(db::Connection& conn, std::string_view names) {
  VEKO_TRY_ASSIGN(auto known, lift_floor_names(conn));
  std::vector<bool> given(known.size(), false);
  std::size_t at = 0;
  while (at <= names.size()) {
    std::size_t comma = names.find(',', at);
    if (comma == std::string_view::npos) comma = names.size();
    std::string_view piece = trimmed(names.substr(at, comma - at));
    at = comma + 1;
    if (piece.empty()) continue;
    auto it = std::find(known.begin(), known.end(), piece);
    if (it == known.end())
      return fail(fmt::format("沒有「{}」這個受控樓層；請先到「門禁 → 電梯」設定", piece));
    given[static_cast<std::size_t>(it - known.begin())] = true;
  }
  std::string out;
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (!given[i]) continue;
    if (!out.empty()) out += ',';
    out += known[i];
  }
  return out;
}

}  // namespace veko
