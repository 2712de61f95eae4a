/*
 * Turns hold codes, link states and job counts into the wording that a to-do shows. The two reason
 * functions only pick a text, while the two job functions append finished items to the caller's
 * list. Both job functions build on job_item for key, title, subject and target, then add their
 * own reason, signature and route. The code keeps no state between calls.
 */
#include "todos/roveva/roveva_texts.h"

#include <fmt/format.h>

#include "todos/json_read.h"

namespace veko::todos {

using nlohmann::json;

namespace {

// Scanned from the top by hold_reason_text. A code without an entry is shown to the user as it is,
// so a new hold code needs a line here to get a readable text.
constexpr std::pair<std::string_view, std::string_view> kHoldReasons[] = {
    {"advance_not_proven", "送出移除後，佇列沒有剛好前進一筆（可能指標回繞或有其他程式在讀）"},
    {"response_not_verified_ack", "卡機回覆不是預期的確認"},
    {"send_result_unknown", "移除指令送出後沒有收到回覆"},
    {"postflight_read_failed", "移除後讀取佇列失敗；系統每幾秒會自動重新核對（只讀取、不重送），通過就恢復收取"},
    {"preflight_read_failed", "移除前重新讀取失敗"},
    {"head_changed", "移除前最舊事件已改變"},
    {"unknown_event_not_eligible", "舊版留下的未命名事件正在自動核對；成功後會略過並繼續收取"},
    {"receipt_not_verified", "異常事件正在自動核對；略過前會先確認卡機佇列已前進"},
    {"receipt_source_mismatch", "事件來源站號與設定不符；正在核對並略過，不會納入通行紀錄"},
    {"persisted_attendance_missing", "通行事件對應的打卡紀錄缺漏"},
    {"session_blocked", "先前的收取工作未完成，需要讀回確認"},
    {"model_mismatch_e",
     "設定為 E 系列，但卡機回應不是 E 系列格式；請到「門與卡機」確認型號（AR-721H／727H 請選 H 系列）"},
    {"queue_status_unrecognized", "卡機佇列狀態格式無法辨識"},
};

struct Part {
  const char* label;
  std::int64_t n;
};

// Drops counts of zero and joins the rest in the given order: {"結果待確認", 3}, {"未處理", 0}, {"執行中", 2}
// gives "結果待確認 3 · 執行中 2". With no positive count the result is empty.
std::string joined_parts(std::initializer_list<Part> parts) {
  std::vector<std::string> out;
  for (const Part& p : parts)
    if (p.n > 0) out.push_back(fmt::format("{} {}", p.label, p.n));
  return fmt::format("{}", fmt::join(out, " · "));
}

// The prefix and the job id form the item's key, so the two job types need different prefixes to
// keep equal ids apart: id 12 gives "job:12" and "fingerprint_job:12".
TodoItem job_item(const json& job, std::string_view prefix, std::string_view kind, std::string_view title,
                  std::string_view fallback_label, bool needs_action) {
  const std::int64_t id = json_integer_member(job, "id");
  TodoItem item = make_todo(fmt::format("{}:{}", prefix, id), kind, "roveva", needs_action ? "action" : "progress");
  item.title = fmt::format("{} #{}", title, id);
  const std::string label = json_text_member(job, "label");
  item.subject = label.empty() ? std::string(fallback_label) : label;
  item.meta = fmt::format("共 {} 項 · 建立於 {}", json_integer_member(job, "total"),
                          display_time(json_text_member(job, "created_at")));
  item.target = json{{"job_id", id}};
  return item;
}

}  // namespace

std::string hold_reason_text(std::string_view code) {
  for (const auto& [c, text] : kHoldReasons)
    if (c == code) return std::string(text);
  return std::string(code);
}

// The order of the tests is the priority. A connection held by other software explains the outage
// best and wins, then stale data, then a recent probe, and only then the last polled link value.
std::string link_reason(const json& c, std::string_view state, bool taken, bool probe) {
  if (taken)
    return "卡機同時間只服務一條連線，現在被別的程式佔住。①這台電腦的 701Savelo：按「停止」並關閉程式；②其他電腦的 "
           "701Savelo 或 Veko：請在那邊停用這台卡機；關掉後約 10 秒內 Veko "
           "會自動接手收取。若剛才這台電腦斷電、斷網或強制關機，卡機會認著舊連線約 2 分鐘，之後自動恢復，不必處理。";
  if (state == "stale") return "設備狀態超過 5 分鐘未更新，請確認主機監看服務。";
  if (probe)
    return json_text_member(c, "probe_state") == "response"
               ? "最近一次唯讀連線測試已收到卡機回應。"
               : "最近一次唯讀連線測試未收到指定站號回應。請確認卡機供電、網路與站號設定。";
  const std::string link = json_text_member(c, "link");
  if (link == "transport_error") return "最近輪詢無法連到卡機。請確認設備供電、網路及 IP／連接埠設定。";
  if (link == "response") return "最近一次連線成功；目前狀態需要重新確認。";
  return "目前連線狀態無法確認，請執行唯讀測試連線。";
}

// The loader keeps offline waits apart from the paused items, so "卡機待核對"
// counts only the paused ones, and a job that is only waiting for offline
// controllers may be snoozed.
void add_job_items(const json& apply_jobs, std::vector<TodoItem>& items) {
  for (const json& job : json_array_member(apply_jobs, "jobs")) {
    auto n = [&](const char* name) { return json_integer_member(job, name); };
    const std::int64_t review = n("review"), paused = n("paused"), failed = n("failed"), skipped = n("skipped"),
                       queued = n("queued"), running = n("running"), offline = n("offline_wait");
    if (review == 0 && paused == 0 && failed == 0 && skipped == 0 && queued == 0 && running == 0) continue;
    // Counts that need a person make the item an "action"; with only queued or running work it is
    // "progress".
    const bool stuck = review || paused || failed || skipped;
    TodoItem item = job_item(job, "job", "job", "套用工作", "人員卡機套用", stuck);
    item.reason = joined_parts({{"結果待確認", review}, {"卡機離線／待套用", offline}, {"卡機待核對", paused},
                                {"資料不符", failed}, {"未處理", skipped}, {"執行中", queued + running}});
    // Queued and running are left out, so the signature stays the same while work merely moves
    // from one to the other.
    item.signature = fmt::format("{};{};{};{};{}", review, paused, failed, skipped, offline);
    item.route = "roveva/sync";
    // An item that is not stuck got past the skip above through its queued or running count, so a
    // snoozable job still has work open.
    item.snoozable = offline > 0 && !stuck;
    items.push_back(std::move(item));
  }
}

void add_fingerprint_job_items(const json& fingerprint_jobs, std::vector<TodoItem>& items) {
  for (const json& job : json_array_member(fingerprint_jobs, "jobs")) {
    auto n = [&](const char* name) { return json_integer_member(job, name); };
    const std::int64_t review = n("review"), paused = n("paused"), failed = n("failed"), skipped = n("skipped"),
                       active = n("active");
    // Unlike an apply job, a fingerprint job with nothing but skipped entries gets no item; the
    // skipped count is only shown beside other counts.
    if (active == 0 && review == 0 && paused == 0 && failed == 0) continue;
    TodoItem item = job_item(job, "fingerprint_job", "fingerprint", "指紋工作", "指紋範本工作",
                             review || paused || failed);
    item.reason = joined_parts(
        {{"結果待確認", review}, {"卡機待核對", paused}, {"資料不符", failed}, {"略過", skipped}, {"執行中", active}});
    item.signature = fmt::format("{};{};{};{}", review, paused, failed, skipped);
    item.route = "roveva/fingerprints";
    items.push_back(std::move(item));
  }
}

}  // namespace veko::todos
