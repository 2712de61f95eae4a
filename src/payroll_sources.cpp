/*
 * Imports official payroll tables from the government catalogue and manages their versions in
 * payroll_source_versions. sync_official_source chooses a resource, downloads and validates it,
 * and stores it as pending; activate_official_source makes a version active and the previous one
 * superseded; revoke_official_source withdraws one unless an approved run used it. Calculations
 * read through approved_source_for_month, which accepts reviewed active and superseded versions
 * and checks the stored digest first. Each change and its audit entry share one transaction.
 */
#include "payroll_sources.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "auth/audit.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "core/sha256.h"
#include "official_source.h"
#include "payroll/tables_parse.h"

#ifndef VEKO_CATALOGUE_URL
// Default catalogue root, replaceable at build time. catalogue_base_url returns it unless a valid
// loopback override is set.
#define VEKO_CATALOGUE_URL "https://data.gov.tw"
#endif

namespace veko::payroll {
namespace {

using nlohmann::json;

// Given to each of the two requests of a sync, the catalogue lookup and the download, so it does
// not bound the two together.
constexpr int kFetchSeconds = 25;
// Doubles as a marker: a validator returns this text when it takes no date from the data, and
// sync_official_source then stores the resource description instead. The comparison is by value.
constexpr std::string_view kByCatalogue = "依政府資料目錄版本說明";

// For JSON tables these are exact member names of a row; for CSV tables each one only has to occur
// inside some header cell.
constexpr std::string_view kDisasterColumns[] = {"費率編號", "行業類別", "災保費率%"};
constexpr std::string_view kPensionColumns[] = {"實際工資/執行業務所得", "月提繳工資金額/月提繳執行業務所得金額",
                                                "生效日"};
constexpr std::string_view kHealthGradeColumns[] = {"組別級距", "投保等級", "月投保金額", "實際薪資月額"};
constexpr std::string_view kHealthShareColumns[] = {"投保金額等級", "月投保金額", "投保單位負擔金額"};
constexpr std::string_view kWithholdingColumns[] = {"每月薪資所得", "配偶及受扶養親屬計0人"};

// The keys are stored as source_key and also select special branches, such as "withholding_table"
// and "labor_pension_grade", so they cannot be renamed here alone. The two API kinds carry a
// minimum of 0 because validate_json applies its own limit of 10 rows to them.
const OfficialSourceDef kSourceDefs[] = {
    {ParserKind::labor_grade_api, 0, {}, "labor_grade", "labor_grade", "勞保投保薪資分級表", "勞保級距", "6258",
     "勞工保險投保薪資分級表", "JSON"},
    {ParserKind::labor_share_api, 0, {}, "labor_share", "labor_share", "勞就保保險費分擔金額表", "勞就保分擔",
     "6259", "勞工保險普通事故及就業保險合計之保險費分擔金額表", "JSON"},
    {ParserKind::json_table, 50, kDisasterColumns, "labor_disaster_rate", "labor_disaster",
     "職災保險行業別基礎費率表", "職災費率", "6262", "勞工職業災害保險適用行業別及費率表", "JSON"},
    {ParserKind::json_table, 50, kPensionColumns, "labor_pension_grade", "labor_pension", "勞工退休金月提繳分級表",
     "勞退級距", "6274", "勞工退休金月提繳分級表", "JSON"},
    {ParserKind::csv_table, 20, kHealthGradeColumns, "health_grade", "health_grade", "健保投保金額分級表", "健保級距",
     "20251", "全民健康保險投保金額分級表", "CSV"},
    {ParserKind::csv_table, 50, kHealthShareColumns, "health_share", "health_share",
     "有一定雇主受僱者健保費負擔金額表", "健保分擔", "20246", "有一定雇主受僱者健保費負擔金額表", "CSV"},
    {ParserKind::csv_table, 20, kWithholdingColumns, "withholding_table", "withholding", "薪資所得扣繳稅額表",
     "薪資扣繳表", "25627", "薪資所得扣繳稅額表", "CSV"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool blank(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Returns 0 for an empty, partly numeric or overflowing text, so 0 means "no number" to the
// callers.
std::int32_t small_number(std::string_view digits) {
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && end == digits.data() + digits.size() ? v : 0;
}

// Year and month of a resource description such as "114年3月起適用".
std::pair<std::int32_t, std::int32_t> description_year_month(std::string_view d) {
  const auto nian = d.find("年");
  if (nian == std::string_view::npos) return {0, 0};
  std::string_view before = d.substr(0, nian);
  // Walks back over the digits directly in front of the first "年", so text before the year does
  // not matter: "自114年3月起" gives {114, 3}.
  std::size_t start = before.size();
  while (start > 0 && is_digit(before[start - 1])) --start;
  const std::int32_t year = small_number(before.substr(start));
  std::string_view after = d.substr(nian + std::string_view("年").size());
  const auto yue = after.find("月");
  std::int32_t month = 0;
  if (yue != std::string_view::npos) {
    // The month's digits must follow "年" directly. "114年度3月" leaves "度3", which starts with no
    // digit, and the month stays 0.
    after = after.substr(0, yue);
    std::size_t end = 0;
    while (end < after.size() && is_digit(after[end])) ++end;
    month = small_number(after.substr(0, end));
  }
  return {year, month};
}

// Empty when the clock cannot be read. The fixed-width form sorts as text in time order, which the
// reviewed_at ordering in approved_source_for_month relies on.
std::string local_now_text() {
  auto now = now_utc();
  if (!now) return {};
  return render_to_string(renderable(to_local(*now)), "%Y-%m-%d %H:%M:%S");
}

// Converts to the Republic of China calendar used in the descriptions: 2025 - 1911 = 114. Without
// a clock the result is 0, and choose_resource then rejects each dated resource it filters by
// year.
int current_roc_year() {
  auto now = now_utc();
  return now ? local_year_of(*now) - 1911 : 0;
}

// The whole text has to be the number; nothing is trimmed, so "12 " and an empty text are errors.
Result<std::int64_t> version_id(std::string_view text) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fail("資料版本編號無效");
  return id;
}

// The span points into the caller's bytes without copying them, so they must stay alive while it
// is in use.
db::Blob blob_of(std::string_view bytes) {
  return db::Blob{std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Validated {
  std::size_t count = 0;
  std::string effective;
};

Result<Validated> validate_json(const OfficialSourceDef& def, std::string_view text) {
  VEKO_TRY_ASSIGN(const auto rows, parse_official_json(def, text));
  Validated out;
  // Keeps the first non-blank text only; later rows with another date do not replace it.
  auto first_text = [&](const json& row, std::string_view member) {
    if (!out.effective.empty()) return;
    const auto it = row.find(member);
    if (it != row.end() && it->is_string() && !blank(it->get_ref<const std::string&>()))
      out.effective = it->get<std::string>();
  };
  switch (def.kind) {
    case ParserKind::labor_grade_api:
      for (const auto& row : rows) {
        // Rows without a start date or with no positive wage are skipped, and the import fails
        // only if fewer than ten good ones remain.
        if (!row.contains("適用起日") || json_member_amount(row, "月投保薪資") < 1) continue;
        ++out.count;
        first_text(row, "適用起日");
      }
      if (out.count < 10) return fail("勞保 API 有效級距資料筆數不足或欄位不符；未匯入");
      return out;
    case ParserKind::labor_share_api:
      for (const auto& row : rows) {
        if (row.contains("勞保普通費率") && row.contains("就保費率") && row.contains("單位應負擔保費金額") &&
            json_member_amount(row, "投保薪資") >= 1)
          ++out.count;
      }
      if (out.count < 10) return fail("勞就保 API 有效分擔資料筆數不足或欄位不符；未匯入");
      out.effective = kByCatalogue;
      return out;
    default:
      break;
  }
  const bool pension = def.key == "labor_pension_grade";
  bool any_wage = false;
  for (const auto& row : rows) {
    // A row lacking a required member is passed over, so renamed columns show up as too few rows
    // and not as an error of their own.
    if (!std::ranges::all_of(def.required, [&](std::string_view c) { return row.contains(c); })) continue;
    ++out.count;
    if (pension) {
      any_wage = any_wage || json_member_amount(row, "月提繳工資金額/月提繳執行業務所得金額") >= 1;
      first_text(row, "生效日");
    }
  }
  if (out.count < def.min_rows) return fail(fmt::format("官方 JSON 有效筆數不足或欄位不符（{}）；未匯入", def.title));
  if (pension) {
    if (!any_wage) return fail("勞退級距表缺少有效提繳工資金額；未匯入");
    // This phrase differs from kByCatalogue on purpose of the comparison in sync_official_source:
    // it is stored as it stands and not replaced by the resource description.
    if (out.effective.empty()) out.effective = "依官方版本說明";
  } else {
    out.effective = kByCatalogue;
  }
  return out;
}

Result<Validated> validate_csv(const OfficialSourceDef& def, std::string_view text) {
  const std::string_view body = strip_byte_order_marks(text);
  CsvReader reader(body);
  auto header = reader.next();
  if (!header) return fail(fmt::format("官方 CSV 標頭無法解析（{}）；未匯入", def.title));
  // An empty text has no header record. It becomes an empty list here and fails on the first
  // required column.
  const std::vector<std::string> cells = header->value_or(std::vector<std::string>{});
  for (std::string_view column : def.required) {
    // Matching by substring lets a heading carry extra words such as a unit, the same way
    // table_cell finds its column later.
    if (std::ranges::none_of(cells, [&](const std::string& h) { return h.find(column) != std::string::npos; }))
      return fail(fmt::format("官方 CSV 欄位改變（{}）；未匯入", def.title));
  }
  Validated out;
  for (;;) {
    auto record = reader.next();
    if (!record) return fail(fmt::format("官方 CSV 資料列格式錯誤（{}）；未匯入", def.title));
    if (!*record) break;
    // Records made only of blank cells are read but not counted, so padding at the end of a table
    // cannot satisfy the minimum.
    if (std::ranges::any_of(**record, [](const std::string& c) { return !blank(c); })) ++out.count;
  }
  if (out.count < def.min_rows) return fail(fmt::format("官方 CSV 資料筆數不足（{}）；未匯入", def.title));
  // Column names and row counts do not show whether the brackets can be read. Deriving the
  // threshold here rejects an unreadable withholding table at import and not in the middle of a
  // payroll run.
  if (def.key == "withholding_table") {
    auto table = parse_official_csv(text);
    Result<std::int64_t> threshold =
        table ? withholding_start_threshold(*table) : Result<std::int64_t>(std::unexpected(table.error()));
    if (!threshold) return fail(fmt::format("扣繳稅額表內容無法判讀（{}）；未匯入", threshold.error().message));
  }
  out.effective = kByCatalogue;
  return out;
}

Result<CatalogueResource> choose_resource(const OfficialSourceDef& def) {
  VEKO_TRY_ASSIGN(const std::string answer,
                  fetch_official_source(catalogue_base_url() + "/api/v2/rest/dataset/" + std::string(def.dataset),
                                        kFetchSeconds));
  // Parsing without exceptions gives a discarded value for bad JSON, which is turned into an
  // ordinary error.
  const json doc = json::parse(answer, nullptr, false);
  if (doc.is_discarded()) return fail("政府資料目錄格式無法辨識；未匯入");
  // Points into `doc` and stays null unless result.distribution exists as an array; each level is
  // checked because the answer comes from outside.
  const json* dist = nullptr;
  if (doc.is_object()) {
    const auto result = doc.find("result");
    if (result != doc.end() && result->is_object()) {
      const auto d = result->find("distribution");
      if (d != result->end() && d->is_array()) dist = &*d;
    }
  }
  if (dist == nullptr) return fail("政府資料目錄缺少下載資源；未匯入");
  auto resources = read_catalogue_resources(*dist, def);
  if (resources.empty()) return fail(fmt::format("政府資料目錄找不到「{}」下載資源；未匯入", def.title));
  // The withholding table skips the year filter, so its dated and undated resources all stay
  // candidates.
  if (def.key != "withholding_table") {
    const int this_year = current_roc_year();
    const bool undated_ok = def.key == "labor_pension_grade";
    // Resources for future years are dropped while past years stay. An undated one, year 0, is
    // kept for the pension table only: in year 114, a resource of 115 goes and one of 113 remains.
    std::erase_if(resources, [&](const CatalogueResource& r) {
      if (r.year == 0) return !undated_ok;
      return r.year < 1 || r.year > this_year;
    });
  }
  if (resources.empty()) return fail(fmt::format("{} 尚無本年度或較新的官方版本；未匯入", def.title));
  // Newest year and month first. A missing month is 0 and sorts behind the dated ones of its year,
  // undated resources come last, and the stable sort keeps catalogue order among equals.
  std::ranges::stable_sort(resources, [](const CatalogueResource& a, const CatalogueResource& b) {
    return std::pair(a.year, a.month) > std::pair(b.year, b.month);
  });
  return resources.front();
}

}  // namespace

std::span<const OfficialSourceDef> source_defs() { return kSourceDefs; }

// Null for an unknown key. Otherwise the pointer refers to the static table and stays valid for
// the whole program.
const OfficialSourceDef* find_source_def(std::string_view key) {
  for (const auto& d : kSourceDefs)
    if (d.key == key) return &d;
  return nullptr;
}

std::vector<CatalogueResource> read_catalogue_resources(const json& entries, const OfficialSourceDef& def) {
  std::vector<CatalogueResource> out;
  if (!entries.is_array()) return out;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    const auto desc = e.find("resourceDescription");
    const auto format = e.find("resourceFormat");
    const auto url = e.find("resourceDownloadUrl");
    // The types are checked first because get_ref throws on a value that is not a string; an
    // incomplete entry is skipped and the others are still read.
    if (desc == e.end() || !desc->is_string() || format == e.end() || !format->is_string() || url == e.end() ||
        !url->is_string())
      continue;
    const auto& d = desc->get_ref<const std::string&>();
    // The name may appear anywhere in the description, while the format has to match exactly,
    // including letter case.
    if (d.find(def.resource_name) == std::string::npos || format->get_ref<const std::string&>() != def.format)
      continue;
    const auto [year, month] = description_year_month(d);
    out.push_back({d, year, month, url->get<std::string>()});
  }
  return out;
}

// Elements that are not objects are dropped without an error, so the returned rows can be fewer
// than the array's elements. Callers can look up members on each row without checking its type.
Result<std::vector<json>> parse_official_json(const OfficialSourceDef& def, std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r')))
    text.remove_suffix(1);
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return fail(fmt::format("官方 JSON 格式無法解析（{}）；未匯入", def.title));
  if (!doc.is_array()) return fail(fmt::format("官方 JSON 頂層不是陣列（{}）；未匯入", def.title));
  std::vector<json> rows;
  for (const auto& e : doc)
    if (e.is_object()) rows.push_back(e);
  return rows;
}

std::string catalogue_base_url() {
  // Only a loopback port may stand in for the national catalogue.
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (const char* env = std::getenv("VEKO_ROVEVA_CATALOGUE_URL")) {
    // Surrounding blanks and trailing slashes are removed first, since callers append a path that
    // begins with a slash.
    std::string_view v = env;
    while (!v.empty() && (v.front() == ' ' || (v.front() >= '\t' && v.front() <= '\r'))) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || (v.back() >= '\t' && v.back() <= '\r'))) v.remove_suffix(1);
    while (v.ends_with('/')) v.remove_suffix(1);
    // After the prefix only digits may follow, so a value with a path or host name is ignored and
    // the default used. The size check is needed because all_of is true for an empty port.
    if (is_utf8(env) && v.starts_with(kLoopback) && v.size() > kLoopback.size() &&
        std::ranges::all_of(v.substr(kLoopback.size()), is_digit))
      return std::string(v);
  }
  return VEKO_CATALOGUE_URL;
}

// Both downloads and the validation finish before the transaction begins, so the database is not
// locked while waiting for the network. Validation failures therefore leave no trace in the table.
Result<std::string> sync_official_source(db::Connection& conn, std::string_view key, std::int64_t actor) {
  const OfficialSourceDef* def = find_source_def(key);
  if (def == nullptr) return fail("薪資資料來源無效");
  VEKO_TRY_ASSIGN(const CatalogueResource resource, choose_resource(*def));
  VEKO_TRY_ASSIGN(const std::string bytes, fetch_official_source(resource.url, kFetchSeconds));
  if (!is_utf8(bytes)) return fail("官方資料不是 UTF-8；未匯入");
  std::string_view text = bytes;
  // Only the view used for validation loses the mark. The digest and the stored payload both cover
  // the bytes as downloaded, which is what later digest checks compare.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  VEKO_TRY_ASSIGN(Validated valid,
                  def->kind == ParserKind::csv_table ? validate_csv(*def, text) : validate_json(*def, text));
  const std::string effective = valid.effective == kByCatalogue ? resource.description : valid.effective;
  const std::string digest = sha256_hex(std::string_view(bytes));
  const std::string now = local_now_text();

  // Immediate mode takes SQLite's write lock at the start, so no other writer can add the same
  // version between the lookup and the insert.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // A version is the same only if content, address and validity text all match. Identical bytes
  // under a changed description become a new version.
  VEKO_TRY_ASSIGN(const auto same,
                  conn.query_optional<std::int64_t>(
                      "SELECT id FROM payroll_source_versions WHERE source_key=?1 AND sha256=?2 AND source_url=?3 "
                      "AND effective_from=?4 ORDER BY id DESC LIMIT 1",
                      def->key, digest, resource.url, effective));
  std::string answer;
  if (same) {
    // For an unchanged table only the retrieval time moves; status, review and applicable month
    // stay as they were.
    VEKO_TRY(conn.execute("UPDATE payroll_source_versions SET retrieved_at=?1 WHERE id=?2", now, *same));
    VEKO_TRY(auth::write_audit(conn, actor, "payroll_source_sync", fmt::format("{};version={}", def->key, *same),
                               "unchanged"));
    answer = fmt::format("官方資料未變更；沿用版本 #{}，{} 筆，SHA-256 {}", *same, valid.count, digest);
  } else {
    // Stored as pending, which approved_source_for_month does not accept, so an import changes no
    // calculation until somebody activates it.
    VEKO_TRY(conn.execute(
        "INSERT INTO payroll_source_versions(source_key,source_title,source_url,payload,sha256,record_count,"
        "effective_from,status,retrieved_at) VALUES(?1,?2,?3,?4,?5,?6,?7,'pending',?8)",
        def->key, def->title, resource.url, blob_of(bytes), digest, static_cast<std::int64_t>(valid.count),
        effective, now));
    const std::int64_t id = conn.last_insert_rowid();
    VEKO_TRY(auth::write_audit(conn, actor, "payroll_source_sync",
                               fmt::format("{};version={};sha256={}", def->key, id, digest), "pending_review"));
    answer = fmt::format("已匯入官方資料為待確認版本 #{}：{} 筆；未自動套用", id, valid.count);
  }
  VEKO_TRY(tx.commit());
  return answer;
}

// Puts a reviewed version into use from a given month. The status change of the old version, that
// of the new one and the audit entry are committed together or not at all.
Result<std::string> activate_official_source(db::Connection& conn, std::string_view id_text,
                                             std::string_view applicable_from, std::int64_t actor) {
  VEKO_TRY_ASSIGN(const std::int64_t id, version_id(id_text));
  // Only the first day of a month is accepted, because approved_source_for_month refuses a month
  // in which a version starts after the 1st.
  if (applicable_from.size() != 10 || !check_iso_date(applicable_from) || !applicable_from.ends_with("-01"))
    return fail("請輸入有效的計薪適用起日，且必須是每月 1 日（YYYY-MM-01）");
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  std::optional<std::string> key;
  std::string payload, digest, status;
  {
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare("SELECT source_key,payload,sha256,status FROM payroll_source_versions WHERE id=?1"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(const bool row, st.step());
    if (row) {
      key = st.text(0);
      payload = text_of(st.blob(1));
      digest = st.text(2);
      status = st.text(3);
    }
  }
  if (!key) return fail("找不到此官方資料版本");
  if (status == "revoked") return fail("已撤銷的官方資料版本不能再啟用");
  // Checked before any status is touched, so a damaged payload cannot displace the version
  // currently in use.
  if (!verify_payload_sha256(payload, digest)) return fail("官方資料版本完整性驗證失敗；未啟用");
  // Superseded versions remain usable for earlier months. If one applies from 2025-01-01 and its
  // successor from 2025-07-01, March still reads the first and August the second.
  VEKO_TRY(conn.execute(
      "UPDATE payroll_source_versions SET status='superseded' WHERE source_key=?1 AND status='active'", *key));
  // "superseded" has to be allowed here: re-activating the active version, for example with
  // another start date, has just demoted that very row in the statement above.
  VEKO_TRY_ASSIGN(const int changed,
                  conn.execute("UPDATE payroll_source_versions SET status='active',applicable_from=?1,"
                               "reviewed_by=?2,reviewed_at=?3 WHERE id=?4 AND status IN "
                               "('pending','active','superseded')",
                               applicable_from, actor, local_now_text(), id));
  if (changed == 0) return fail("資料版本狀態已變更，未套用");
  VEKO_TRY(auth::write_audit(conn, actor, "payroll_source_activate",
                             fmt::format("{};version={};applicable_from={}", *key, id, applicable_from), "ok"));
  VEKO_TRY(tx.commit());
  return std::string("已將此官方資料版本設為待薪資計算使用；舊版本保留");
}

// Withdraws a version for good: activation rejects the revoked status. It is refused while an
// approved payroll run lists the version, since that run's figures were based on it.
Result<std::string> revoke_official_source(db::Connection& conn, std::string_view id_text, std::string_view reason,
                                           std::int64_t actor) {
  VEKO_TRY_ASSIGN(const std::int64_t id, version_id(id_text));
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  std::optional<std::string> key;
  std::string status;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT source_key,status FROM payroll_source_versions WHERE id=?1"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(const bool row, st.step());
    if (row) {
      key = st.text(0);
      status = st.text(1);
    }
  }
  if (!key) return fail("找不到此官方資料版本");
  if (status == "revoked") return fail("此官方資料版本已撤銷");
  // The write lock is already held while the approved runs are read, so no run can be approved
  // between this check and the update.
  std::vector<std::pair<std::string, std::string>> approved;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT month,snapshot_json FROM payroll_runs WHERE status='approved' "
                                          "ORDER BY month,id"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { approved.emplace_back(r.text(0), r.text(1)); }));
  }
  for (const auto& [month, snapshot] : approved) {
    const json doc = json::parse(snapshot, nullptr, false);
    // A snapshot that does not parse or names no source versions cannot be matched to this id and
    // does not block the revocation.
    if (!doc.is_object() || !doc.contains("source_versions")) continue;
    const json& versions = doc["source_versions"];
    if (!versions.is_object() && !versions.is_array()) continue;
    // Iterating a JSON object yields its values, so the same loop serves snapshots that hold the
    // versions as an object or as an array.
    for (const auto& entry : versions) {
      if (!entry.is_object()) continue;
      const auto it = entry.find("id");
      if (it != entry.end() && it->is_number_integer() && it->get<std::int64_t>() == id)
        return fail(fmt::format("{} 已定稿薪資用到此官方版本，不能撤銷", month));
    }
  }
  // The new status takes the version out of both queries in approved_source_for_month; a
  // superseded version for an earlier month may then be found in its place.
  VEKO_TRY(conn.execute("UPDATE payroll_source_versions SET status='revoked',reviewed_by=?1,reviewed_at=?2 "
                        "WHERE id=?3",
                        actor, local_now_text(), id));
  VEKO_TRY(auth::write_audit(conn, actor, "payroll_source_revoke",
                             fmt::format("{};version={};reason={}", *key, id, reason), "revoked"));
  VEKO_TRY(tx.commit());
  return std::string("已撤銷此官方資料版本；未定稿月份不再使用此版本");
}

Result<std::string> official_sources_json(db::Connection& conn) {
  json meta = json::array();
  for (const auto& d : kSourceDefs)
    meta.push_back({{"key", d.key}, {"snapshot_key", d.snapshot_key}, {"title", d.title},
                    {"short_title", d.short_title}});
  json sources = json::array();
  // Up to 20 versions per source are listed. Ranking the active one first and then the pending
  // ones keeps the version in use on the list even after many newer imports; the outer ordering
  // then shows the chosen rows newest first.
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT id,source_key,source_title,source_url,sha256,record_count,effective_from,"
                               "applicable_from,status,retrieved_at,COALESCE(reviewed_at,'') FROM ("
                               "SELECT *,ROW_NUMBER() OVER (PARTITION BY source_key ORDER BY CASE status "
                               "WHEN 'active' THEN 0 WHEN 'pending' THEN 1 WHEN 'superseded' THEN 2 ELSE 3 END,"
                               "id DESC) AS place FROM payroll_source_versions) WHERE place<=20 "
                               "ORDER BY source_key,id DESC"));
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    const std::string effective = r.text(6);
    sources.push_back({{"id", r.int64(0)},
                       {"key", r.text(1)},
                       {"title", r.text(2)},
                       {"url", r.text(3)},
                       {"sha256", r.text(4)},
                       {"count", r.int64(5)},
                       {"effective", effective},
                       {"applicable_from", r.text(7)},
                       {"suggested_applicable_from", suggested_applicable_from(effective)},
                       {"status", r.text(8)},
                       {"retrieved", r.text(9)},
                       {"reviewed", r.text(10)}});
  }));
  return json{{"ok", true}, {"meta", std::move(meta)}, {"sources", std::move(sources)}}.dump();
}

// The comparison is exact text, so the stored digest must have the form sha256_hex produces.
bool verify_payload_sha256(std::string_view payload, std::string_view stored) {
  return sha256_hex(payload) == stored;
}

// Finds the one version that governs a whole month. It fails when a version starts inside the
// month, when none is approved for it, or when the payload no longer matches its digest.
Result<ApprovedSource> approved_source_for_month(db::Connection& conn, std::string_view key,
                                                 std::string_view month) {
  VEKO_TRY_ASSIGN(const auto bounds, month_bounds(month));
  const auto& [first, last] = bounds;
  // Looks for a start after the first day and up to the last. For 2025-07, a start on 2025-07-15
  // stops the calculation, while 2025-07-01 is an ordinary change of version.
  VEKO_TRY_ASSIGN(const std::int64_t split,
                  conn.query_value<std::int64_t>(
                      "SELECT EXISTS(SELECT 1 FROM payroll_source_versions WHERE source_key=?1 AND status IN "
                      "('active','superseded') AND reviewed_by IS NOT NULL AND applicable_from>?2 AND "
                      "applicable_from<=?3)",
                      key, first, last));
  // A month is never split between two versions.
  if (split != 0)
    return fail(fmt::format("官方資料「{}」於 {} 月中有新版本；本版不會套用未核定的月中拆算，已停止試算", key, month));
  std::optional<ApprovedSource> found;
  {
    // The latest start on or before the first of the month wins. If several versions share that
    // start, the active one comes before superseded ones, then the latest review, then the highest
    // id, so the choice is always definite.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,payload,sha256 FROM payroll_source_versions WHERE "
                                          "source_key=?1 AND status IN ('active','superseded') AND reviewed_by IS "
                                          "NOT NULL AND applicable_from<>'' AND applicable_from<=?2 ORDER BY "
                                          "applicable_from DESC,status='active' DESC,COALESCE(reviewed_at,'') DESC,"
                                          "id DESC LIMIT 1"));
    st.bind_all(key, first);
    VEKO_TRY_ASSIGN(const bool row, st.step());
    if (row) found = ApprovedSource{st.int64(0), text_of(st.blob(1)), st.text(2)};
  }
  if (!found)
    return fail(
        fmt::format("官方資料「{}」尚無已核准且適用於 {} 的版本；請確認版本適用起日並核准", key, month));
  // Repeated at each read and not only at activation, so a payload altered in the database
  // afterwards stops the calculation.
  if (!verify_payload_sha256(found->payload, found->sha256))
    return fail(fmt::format("官方資料「{}」完整性驗證失敗；已停止試算", key));
  return std::move(*found);
}

}  // namespace veko::payroll
