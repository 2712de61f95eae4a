/*
 * Turns request parameters into a people query, runs the same list function as the page, and
 * reshapes its JSON answer into rows of text. Columns follow the order in the "cols" parameter,
 * and the scenario chooses both the labels and the words for people who are leaving or gone.
 * Permission to see access affects the reminder texts, not the choice of columns.
 */
#include "people_format/people_export.h"

#include <charconv>

#include "core/json_strict.h"
#include "core/text_units.h"
#include "db/people.h"

namespace veko::people_format {
namespace {

struct ExportColumn {
  std::string_view key;
  std::string_view company, community, lodging;
};

// The order matters: the first seven entries are the default selection when a request names no
// known column.
constexpr ExportColumn kColumns[] = {
    {"position", "用戶位置", "用戶位置", "用戶位置"},
    {"name", "姓名", "姓名", "姓名"},
    {"emp_id", "工號", "編號", "編號"},
    {"department", "部門", "戶別", "房號"},
    {"card", "卡號", "卡號", "卡號"},
    {"roveva", "通行", "通行", "通行"},
    {"reminder", "提醒", "提醒", "提醒"},
    {"alias", "別名", "別名", "別名"},
    {"title", "職稱", "身分", "身分"},
    {"group", "門組", "門組", "門組"},
    {"lift", "樓層", "樓層", "樓層"},
    {"start", "到職日", "到職日", "到職日"},
};

// A missing, null or non-string member gives an empty text, so one incomplete person does not stop
// the export.
std::string member_text(const OrderedJson& person, const char* key) {
  const auto it = person.find(key);
  return it != person.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string query_param_or(const QueryParams& params, std::string_view key, std::string_view fallback) {
  const auto it = params.find(key);
  return it == params.end() ? std::string(fallback) : it->second;
}

std::uint32_t query_param_u32(const QueryParams& params, std::string_view key) {
  const auto it = params.find(key);
  if (it == params.end()) return 0;
  std::string_view s = it->second;
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "+12" gives 12, while "12x", "+" and a number above 32
  // bits all give 0.
  return s.empty() || ec != std::errc() || end != s.data() + s.size() ? 0 : v;
}

Result<PeopleTable> export_people_list(db::Connection& conn, const QueryParams& params, bool may_see_access,
                                       std::string_view scenario) {
  db::PeopleQuery q;
  q.show_pin = false;
  q.search = query_param_or(params, "q", "");
  q.status = query_param_or(params, "employment", "active");
  q.access = query_param_or(params, "roveva", "all");
  q.user_no_from = query_param_u32(params, "from");
  q.user_no_to = query_param_u32(params, "to");
  {
    const std::string dept(trim_space(query_param_or(params, "dept", "")));
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(dept.data(), dept.data() + dept.size(), v);
    // Anything but a complete decimal number, including an empty parameter, becomes 0.
    q.department_id = ec == std::errc() && end == dept.data() + dept.size() ? v : 0;
  }
  q.department_ids = query_param_or(params, "depts", "");
  q.sort = query_param_or(params, "sort", "");
  q.descending = query_param_or(params, "desc", "") == "1";
  q.reminders = may_see_access;
  VEKO_TRY_ASSIGN(const std::string listed, db::list_people(conn, q));

  std::vector<const ExportColumn*> chosen;
  const std::string cols = query_param_or(params, "cols", "");
  // Running up to and including the size handles the last piece, which has no comma after it. With
  // empty text there is a single empty piece that matches no key. Unknown and repeated keys are
  // ignored, so "name,x,name" selects one column.
  for (std::size_t at = 0; at <= cols.size();) {
    const std::size_t comma = std::min(cols.find(',', at), cols.size());
    const std::string_view piece = std::string_view(cols).substr(at, comma - at);
    for (const auto& c : kColumns)
      if (c.key == piece && std::find(chosen.begin(), chosen.end(), &c) == chosen.end()) chosen.push_back(&c);
    at = comma + 1;
  }
  if (chosen.empty())
    for (std::size_t i = 0; i < 7; ++i) chosen.push_back(&kColumns[i]);

  const bool community = scenario == "community", lodging = scenario == "lodging";
  const std::string leave_word = community ? "待遷出" : lodging ? "待退房" : "待離職";
  const std::string gone_word = community ? "已遷出" : lodging ? "已退房" : "已離職";
  // The table starts with one row, which takes the labels; each person is appended after it.
  PeopleTable table(1);
  for (const auto* c : chosen) table[0].emplace_back(community ? c->community : lodging ? c->lodging : c->company);

  auto parsed = parse_json_strict(listed);
  if (!parsed || !parsed->contains("users") || !(*parsed)["users"].is_array()) return fail("無法讀取人員名單");
  for (const auto& p : (*parsed)["users"]) {
    std::vector<std::string> row;
    for (const auto* c : chosen) {
      const std::string_view k = c->key;
      // The column key "position" is the user number, whereas the JSON member named "position" is
      // the job title and is read under the key "title".
      if (k == "position") {
        row.push_back(p.contains("user_no") && p["user_no"].is_number() ? std::to_string(p["user_no"].get<std::int64_t>())
                                                                         : "");
      } else if (k == "card") {
        const std::string card = member_text(p, "card");
        // A card of "0:0" is shown as an empty cell.
        row.push_back(card == "0:0" ? "" : card);
      } else if (k == "roveva") {
        const auto it = p.find("roveva_mode");
        // A missing or null mode stays distinct from 0: the first reads as not set up, the second
        // as no passage, and any other number as passage.
        row.push_back(it == p.end() || it->is_null() || !it->is_number() ? "尚未設定"
                      : it->get<std::int64_t>() == 0                    ? "不可通行"
                                                                        : "可通行");
      } else if (k == "reminder") {
        const std::int64_t rem = p.contains("reminder") && p["reminder"].is_number() ? p["reminder"].get<std::int64_t>() : 0;
        std::string v;
        // Values 1 and 2 concern access and need permission. Without it they fall through to the
        // employment status, so the cell can still show that the person is leaving or gone.
        if (rem == 1 && may_see_access) v = "需處理";
        else if (rem == 2 && may_see_access) v = "待同步";
        else if (rem == 3) v = leave_word;
        else if (rem == 4) v = gone_word;
        else if (const std::string s = member_text(p, "employment_status"); s == "leave_pending") v = leave_word;
        else if (s == "inactive") v = gone_word;
        row.push_back(v);
      } else if (k == "title") {
        row.push_back(member_text(p, "position"));
      } else if (k == "group") {
        row.push_back(member_text(p, "group_name"));
      } else if (k == "lift") {
        const std::string floors = member_text(p, "lift_floors");
        std::string joined;
        // Empty pieces are skipped, so "1,,3" becomes "1 3". The commas are replaced by spaces
        // within the single cell.
        for (std::size_t at = 0; at <= floors.size();) {
          const std::size_t comma = std::min(floors.find(',', at), floors.size());
          if (comma > at) joined += (joined.empty() ? "" : " ") + floors.substr(at, comma - at);
          at = comma + 1;
        }
        row.push_back(joined);
      } else if (k == "start") {
        row.push_back(member_text(p, "employment_start"));
      } else {
        // The remaining keys, name, emp_id, department and alias, equal the names of their JSON
        // members.
        row.push_back(member_text(p, std::string(k).c_str()));
      }
    }
    table.push_back(std::move(row));
  }
  return table;
}

// Runs the statement as given, binding no parameters, and collects the first column of each row in
// result order.
Result<std::vector<std::string>> query_text_column(db::Connection& conn, std::string_view sql) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  std::vector<std::string> out;
  VEKO_TRY(st.each_row([&](db::Statement& s) { out.push_back(s.text(0)); }));
  return out;
}

}  // namespace veko::people_format
