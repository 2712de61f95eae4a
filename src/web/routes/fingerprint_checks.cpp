/*
 * Turns the form's people and target lists into checked values, confirms that controllers report
 * fingerprint mode 1, and stores a job with one item per person and target. The preflight predicts
 * which pairs can run and creates no job, though its controller check may update the stored
 * biometric column. Job creation repeats neither the list limits nor the controller check, so
 * those belong before it; it does refuse pairs that are still open in another job.
 */
#include "web/routes/fingerprint_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "server/device_params.h"
#include "web/routes/device_params.h"

namespace veko::web {
namespace {

// Splits on commas, trims each piece and drops blank ones, so "3, ,5," yields "3" and "5".
std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string piece(trim(text.substr(0, comma)));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The lower bound rejects 0, which the card queries return for a null card; the upper bound leaves
// out the largest 32-bit value, 4294967295.
bool valid_card(std::int64_t card) { return card >= 1 && card <= 4294967294LL; }

// vault_card and template_bytes are filled together from one vault row, so a test of vault_card
// also covers template_bytes.
struct PersonState {
  std::optional<std::int64_t> card;  // none without a users row
  std::optional<std::int64_t> vault_card, template_bytes;
};

// A missing users row leaves card empty and a null card becomes 0; the preflight reports both as
// having no valid card.
Result<PersonState> person_state(db::Connection& conn, std::int64_t user_no) {
  PersonState p;
  VEKO_TRY_ASSIGN(p.card, conn.query_optional<std::int64_t>(
                              "SELECT COALESCE(card_tag,0) FROM users WHERE user_no=?1", user_no));
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT card_tag,length(template_blob) FROM biometric_vault WHERE user_no=?1"));
  st.bind_all(user_no);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (row) p.vault_card = st.int64(0), p.template_bytes = st.int64(1);
  return p;
}

}  // namespace

// Parsing into 32 unsigned bits makes "-1", "+5" and "4294967296" fail the whole list. Duplicates
// and an empty list still pass here and are caught by check_person_list.
Result<std::vector<std::int64_t>> person_list_of(const QueryMap& form) {
  auto it = form.find("users");
  if (it == form.end()) return fail("請選擇人員");
  std::vector<std::int64_t> out;
  for (const auto& piece : pieces(it->second)) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return fail("人員清單格式無效");
    out.push_back(v);
  }
  return out;
}

// A field that is present but blank gives an empty list, not an error; fingerprint_preflight
// checks the count and duplicates.
Result<std::vector<std::string>> target_list_of(const QueryMap& form) {
  auto it = form.find("targets");
  if (it == form.end()) return fail("請選擇目標卡機");
  return pieces(it->second);
}

Result<void> check_person_list(const std::vector<std::int64_t>& users) {
  if (users.empty() || users.size() > 10000) return fail("請選擇 1～10,000 位人員");
  // Sorting a copy keeps the caller's order and brings equal numbers together for adjacent_find:
  // 7,3,7 becomes 3,7,7.
  std::vector<std::int64_t> sorted = users;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return fail("人員清單有重複用戶位置");
  return {};
}

// Tries the controller up to three times and returns the first mode it reads; nullopt after three
// failures leaves the stored row untouched. A successful read also brings the biometric column
// into line, "fp" for mode 1 and "none" for any other, and the <> condition avoids rewriting an
// equal value. The update's result is ignored, so a database error does not hide the mode.
std::optional<unsigned> read_fingerprint_mode(db::Connection& conn, const std::string& key,
                                              const std::string& address, std::uint8_t node) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto options = server::read_device_params(address, node);
    if (!options) continue;
    const unsigned mode = options->uart2_mode;
    (void)conn.execute("UPDATE configured_devices SET biometric=?2 WHERE device_key=?1 AND biometric<>?2", key,
                       mode == 1 ? "fp" : "none");
    return mode;
  }
  return std::nullopt;
}

// The row lookup comes first, so a retired or unknown key fails without contacting a device. The
// mode is then read live instead of from the stored column.
Result<FingerprintController> check_fingerprint_controller(db::Connection& conn, const std::string& key) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT address,node FROM configured_devices WHERE retired_at IS NULL "
                                        "AND device_key=?1"));
  st.bind_all(key);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return fail("卡機已停用或不在使用清單");
  FingerprintController c{st.text(0), static_cast<std::uint8_t>(st.int64(1))};
  auto mode = read_fingerprint_mode(conn, key, c.address, c.node);
  if (!mode) return fail(fmt::format("無法讀取卡機 {} 能力", key));
  if (*mode != 1) return fail(fmt::format("卡機 {} 不是 Fingerprint 9000", key));
  return c;
}

// Best effort: a failed prepare returns an empty set, so an empty result does not prove that every
// controller is reachable.
std::set<std::string> offline_device_keys(db::Connection& conn) {
  std::set<std::string> out;
  auto st = conn.prepare("SELECT source_device FROM event_transport_health WHERE state='transport_error'");
  if (!st) return out;
  (void)st->each_row([&](db::Statement& s) { out.insert(s.text(0)); });
  return out;
}

Result<std::string> fingerprint_preflight(db::Connection& conn, const std::vector<std::string>& targets,
                                          const std::vector<std::int64_t>& users) {
  // List checks run before the controller loop because each controller may need up to three reads.
  // The first controller that fails ends the preflight.
  VEKO_TRY(check_person_list(users));
  if (targets.empty() || targets.size() > 32) return fail("請選擇 1～32 台目標卡機");
  std::set<std::string> seen(targets.begin(), targets.end());
  if (seen.size() != targets.size()) return fail("目標卡機清單有重複項目");
  for (const auto& t : targets) VEKO_TRY(check_fingerprint_controller(conn, t));
  // Totals count person and target pairs: with 3 people, 2 targets and one person lacking a card,
  // operations is 6, ready 4 and skipped 2.
  const std::int64_t per_person = static_cast<std::int64_t>(targets.size());
  std::int64_t ready = 0, skipped = 0;
  nlohmann::ordered_json issues = nlohmann::ordered_json::array();
  for (std::int64_t user_no : users) {
    VEKO_TRY_ASSIGN(PersonState p, person_state(conn, user_no));
    std::string_view issue;
    // The order of tests matters: each later one dereferences values that the earlier ones have
    // shown to be present, and only the first issue found is reported.
    if (!p.card || !valid_card(*p.card))
      issue = "人員沒有有效卡號";
    else if (!p.vault_card)
      issue = "尚未保存來源範本";
    else if (*p.vault_card != *p.card)
      issue = "卡號已變更，請重新讀取來源範本";
    else if (*p.template_bytes == 0)
      issue = "保存範本是空的";
    if (issue.empty()) {
      ready += per_person;
      continue;
    }
    skipped += per_person;
    // The list stops at 30 messages to bound the answer, while skipped goes on counting.
    if (issues.size() < 30) issues.push_back(fmt::format("位置 #{}：{}", user_no, issue));
  }
  const std::int64_t people = static_cast<std::int64_t>(users.size());
  return nlohmann::ordered_json{{"ok", true},           {"people", people}, {"targets", per_person},
                                {"operations", people * per_person}, {"ready", ready},
                                {"skipped", skipped},   {"issues", std::move(issues)}}
      .dump();
}

Result<std::int64_t> create_fingerprint_job(db::Connection& conn, std::string_view mode,
                                            std::string_view source, const std::vector<std::string>& targets,
                                            const std::vector<std::int64_t>& users, std::int64_t actor) {
  {
    // Open pairs are loaded once into a set, and the check runs before the first insert, so a
    // single conflict refuses the whole batch without leaving a job row.
    VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                                 "SELECT user_no,target_device FROM fingerprint_job_items WHERE state IN {}",
                                 kOpenItemStates)));
    std::set<std::pair<std::int64_t, std::string>> open;
    VEKO_TRY(st.each_row([&](db::Statement& s) { open.emplace(s.int64(0), s.text(1)); }));
    for (const auto& t : targets)
      for (std::int64_t u : users)
        if (open.count({u, t})) return fail(fmt::format("位置 #{} 在目標 {} 有未完成工作，請先處理既有批次", u, t));
  }
  const std::string label = fmt::format("{} · {} 位 × {} 台", mode == "capture" ? "讀取並保存" : "批次派送",
                                        users.size(), targets.size());
  VEKO_TRY(conn.execute("INSERT INTO fingerprint_jobs(mode,source_device,label,actor_id) VALUES(?1,?2,?3,?4)", mode,
                        source, label, actor));
  // Must be read before the item inserts below, which would replace the last row id.
  const std::int64_t job = conn.last_insert_rowid();
  // Cards are looked up once per person, not per pair: 100 people on 4 targets need 100 queries
  // for 400 items.
  std::map<std::int64_t, bool> has_card;
  for (std::int64_t u : users) {
    VEKO_TRY_ASSIGN(auto card, conn.query_optional<std::int64_t>(
                                   "SELECT COALESCE(card_tag,0) FROM users WHERE user_no=?1", u));
    has_card[u] = card && valid_card(*card);
  }
  // People without a valid card still get a row, marked skipped with its reason, so the job covers
  // every requested pair. Only the card decides the state here; the saved template is not
  // consulted.
  for (const auto& t : targets)
    for (std::int64_t u : users)
      VEKO_TRY(conn.execute("INSERT INTO fingerprint_job_items(job_id,user_no,target_device,state,msg) "
                            "VALUES(?1,?2,?3,?4,?5)",
                            job, u, t, has_card[u] ? "queued" : "skipped",
                            has_card[u] ? "" : "人員尚無有效卡號，未執行"));
  return job;
}

}  // namespace veko::web
