#include "todos/attendance/attendance_todos.h"

#include <fmt/format.h>

#include <algorithm>

#include "attendance_ip/networks.h"
#include "core/text_units.h"
#include "todos/json_read.h"

namespace veko::todos {

using nlohmann::json;

namespace {

// Upper bound on the paging loop, so an answer whose total is never reached cannot keep it
// running. On reaching the bound, all_pages returns the rows gathered so far.
constexpr std::int64_t kMaxPages = 200;

// Only a zero-length text is replaced; a text of blanks is kept as it is.
std::string or_text(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

// The four string_view parameters sit side by side, so a swapped pair still compiles. Keep the
// order kind, domain, state, route at each call.
TodoItem attendance_item(std::string key, std::string_view kind, std::string_view domain, std::string_view state,
                         std::string_view route) {
  TodoItem item = make_todo(std::move(key), kind, domain, state);
  item.route = route;
  return item;
}

std::string person_subject(const json& row) {
  return fmt::format("{} · #{}", or_text(json_text_member(row, "name"), "未命名"), json_integer_member(row, "user_no"));
}

// Every row of a paged input; none when any page fails.
std::optional<std::vector<json>> all_pages(TodoContext& ctx, TodoInput input, std::string_view label,
                                           std::vector<std::string>& failures) {
  // The input parameter is a by-value copy, so setting the page here does not alter the caller's
  // input.
  std::vector<json> rows;
  for (std::int64_t page = 1; page <= kMaxPages; ++page) {
    input.page = page;
    auto answer = accept_input(failures, label, load_todo_inputs(ctx, input));
    // A later page that fails discards the earlier ones too, so callers never show a partial list
    // as if it were complete.
    if (!answer) return std::nullopt;
    const auto page_rows = json_array_member(*answer, "rows");
    // Raising the size to at least 1 makes an empty page count as short, which ends the loop even
    // when the answer gives a size of 0.
    const std::int64_t page_size = std::max<std::int64_t>(1, json_integer_member(*answer, "page_size"));
    rows.insert(rows.end(), page_rows.begin(), page_rows.end());
    // Rows are appended before this test, so the total is compared with a count that includes the
    // current page. With a page size of 50 and a total of 120, page 2 leaves 100 rows and goes on;
    // page 3 brings 20, which is below 50, and stops.
    if (static_cast<std::int64_t>(page_rows.size()) < page_size ||
        json_integer_member(*answer, "total") <= static_cast<std::int64_t>(rows.size()))
      break;
  }
  return rows;
}

void team_requests(TodoContext& ctx, std::vector<TodoItem>& items, std::vector<std::string>& failures) {
  auto rows = all_pages(ctx, {InputKind::approval_queue}, "團隊待覆核", failures);
  if (!rows) return;
  for (const json& row : *rows) {
    const std::string kind = json_text_member(row, "kind");
    // The kind is part of the key because the id is only combined with it, never used alone. The
    // prefix differs from the request_review one, so a user with both manager and attendance scope
    // can see a team card and a staff card for the same request.
    TodoItem item = attendance_item(fmt::format("team_request:{}:{}", kind, json_integer_member(row, "id")),
                                    "attendance", "team", "action", "self/approvals");
    item.title = fmt::format("待覆核{}", request_kind_label(kind));
    item.subject = person_subject(row);
    item.reason = fmt::format("{} · {} · {}", json_text_member(row, "date"), json_text_member(row, "detail"),
                              or_text(json_text_member(row, "reason"), "未填申請原因"));
    item.meta = "由你負責的團隊申請";
    item.target = json{{"user_no", json_integer_member(row, "user_no")}, {"request_kind", kind}};
    items.push_back(std::move(item));
  }
}

void team_review(TodoContext& ctx, std::vector<TodoItem>& items, std::vector<std::string>& failures) {
  TodoInput input{InputKind::attendance_review};
  // Uses attendance_day, not today, and the same value goes into the key, the meta text and the
  // target, so the card opens the day that was queried.
  input.date = ctx.attendance_day;
  auto rows = all_pages(ctx, input, "團隊出勤核對", failures);
  if (!rows) return;
  for (const json& row : *rows) {
    const std::int64_t user_no = json_integer_member(row, "user_no");
    std::string status = json_text_member(row, "status");
    // Zero minutes adds nothing. A row with 12 late minutes and 0 early minutes gets only " · 遲到
    // 12 分" after its status.
    if (auto late = json_integer_member(row, "late_minutes")) status += fmt::format(" · 遲到 {} 分", late);
    if (auto early = json_integer_member(row, "early_minutes")) status += fmt::format(" · 早退 {} 分", early);
    // The contains check is required: operator[] on a const json object must not be given a
    // missing key.
    const json shift = row.contains("shift") ? row["shift"] : json();
    // Falls back in two steps, from the shift name to the day type and then to the fixed text.
    const std::string shift_text =
        or_text(or_text(json_text_member(shift, "name"), json_text_member(row, "day_type")), "未安排");
    TodoItem item = attendance_item(fmt::format("attendance_review:{}:{}", ctx.attendance_day, user_no), "attendance",
                                    "team", "action", "attendance/manager");
    item.title = "今日出勤異常待核對";
    item.subject = person_subject(row);
    item.reason = std::move(status);
    item.meta = fmt::format("{} · {} · {}", ctx.attendance_day, shift_text,
                            or_text(json_text_member(row, "first"), "尚無打卡"));
    item.target = json{{"user_no", user_no}, {"date", ctx.attendance_day}};
    items.push_back(std::move(item));
  }
}

void own_requests(TodoContext& ctx, std::vector<TodoItem>& items, std::vector<std::string>& failures) {
  auto lists = accept_input(failures, "本人申請進度", load_todo_inputs(ctx, {InputKind::own_requests}));
  if (!lists) return;
  for (const json& row : json_array_member(*lists, "pending")) {
    const std::string kind = json_text_member(row, "kind");
    TodoItem item = attendance_item(fmt::format("my_request:{}:{}", kind, json_integer_member(row, "id")), "request",
                                    "self", "waiting", "self/attendance");
    item.title = fmt::format("{}申請等待覆核", request_kind_label(kind));
    // Trimming removes the separating blank that is left over when the date or the detail is
    // empty.
    item.subject = std::string(
        trim_space(fmt::format("{} {}", json_text_member(row, "date"), json_text_member(row, "detail"))));
    item.reason = or_text(json_text_member(row, "reason"), "已送出，等待主管處理。");
    item.meta = or_text(json_text_member(row, "waiting"), "處理完成後會在這裡更新狀態");
    items.push_back(std::move(item));
  }
}

// Returns the card title and the detail text for one stuck request, chosen by its attention value.
// Any value not matched below, including an empty one, is worded as overdue.
std::pair<std::string, std::string> stuck_texts(const json& row, std::string_view label, std::int64_t overdue_days) {
  std::vector<std::string> approvers;
  for (const json& a : json_array_member(row, "approvers"))
    if (a.is_string()) approvers.push_back(a.get<std::string>());
  // Non-string approver entries were skipped above, so names can be empty even when the array is
  // not; the overdue wording then uses a fixed text instead.
  const std::string names = fmt::format("{}", fmt::join(approvers, "、"));
  const std::string step = json_text_member(row, "step_name"), attention = json_text_member(row, "attention");
  if (attention == "stage2") return {fmt::format("{}申請待最後審核", label), "主管已核准，等待考勤人員最後審核"};
  if (attention == "unassigned") return {fmt::format("{}申請沒有主管", label), "沒有可審核的主管，由考勤人員審核"};
  if (attention == "step_unassigned")
    return {fmt::format("{}申請關卡沒有簽核人", label), fmt::format("「{}」目前找不到簽核人，請轉派", step)};
  if (attention == "step_disabled")
    return {fmt::format("{}申請待簽核人已停用", label),
            fmt::format("「{}」指定的簽核人帳號已停用或離職，請轉派", step)};
  if (attention == "approver_on_leave")
    return {fmt::format("{}申請的簽核人請假中", label),
            fmt::format("第「{}」關簽核人（{}）今日請假中，可一鍵轉派", step, names)};
  const std::string who = names.empty() ? std::string("尚無指定簽核人") : names;
  // With overdue_days 3, step A and approvers B and C, the detail becomes "已等超過 3
  // 個工作天未審（卡在「A」（B、C））". Without a step name, only the approvers are given.
  const std::string where = step.empty() ? fmt::format("卡在：{}", who) : fmt::format("卡在「{}」（{}）", step, who);
  return {fmt::format("{}申請逾期未審", label), fmt::format("已等超過 {} 個工作天未審（{}）", overdue_days, where)};
}

void stuck_requests(TodoContext& ctx, std::vector<TodoItem>& items, std::vector<std::string>& failures) {
  auto answer = accept_input(failures, "待審申請", load_todo_inputs(ctx, {InputKind::stuck_requests}));
  if (!answer) return;
  const std::int64_t overdue_days = json_integer_member(*answer, "overdue_days");
  for (const json& row : json_array_member(*answer, "rows")) {
    const std::string kind = json_text_member(row, "kind"), attention = json_text_member(row, "attention");
    const std::int64_t id = json_integer_member(row, "id");
    auto [title, detail] = stuck_texts(row, request_kind_label(kind), overdue_days);
    // staff_pending builds its keys in this same format to recognise requests already listed here.
    // Change both together, or its duplicate check stops matching.
    TodoItem item = attendance_item(fmt::format("request_review:{}:{}", kind, id), "attendance", "attendance",
                                    "action", "attendance/requests");
    item.title = std::move(title);
    item.subject = person_subject(row);
    item.reason = fmt::format("{} · {}", or_text(json_text_member(row, "reason"), "未填原因"), json_text_member(row, "date"));
    item.meta = fmt::format("{} · 送出 {}", detail, json_text_member(row, "created_at"));
    item.target = json{{"user_no", json_integer_member(row, "user_no")},
                       {"date", json_text_member(row, "date")},
                       {"request_kind", kind},
                       {"attention", attention}};
    // Only these three cases, where the current step lacks an available approver, carry the
    // request id and the reassign flag. The stage2, unassigned and overdue cards open without
    // them.
    if (attention == "approver_on_leave" || attention == "step_unassigned" || attention == "step_disabled") {
      item.target["request_id"] = id;
      item.target["reassign"] = true;
    }
    items.push_back(std::move(item));
  }
}

void network_rejections(TodoContext& ctx, std::vector<TodoItem>& items) {
  TodoInput input{InputKind::network_rejections};
  input.date = ctx.today;
  std::vector<std::string> ignored;  // this input fails silently
  auto answer = accept_input(ignored, "", load_todo_inputs(ctx, input));
  if (!answer) return;
  for (const json& row : json_array_member(*answer, "rows")) {
    const std::string ip = json_text_member(row, "ip");
    const std::int64_t accounts = json_integer_member(row, "accounts");
    // A source needs at least 3 accounts to produce a card; rows without an address are dropped.
    if (ip.empty() || accounts < 3) continue;
    // Drops a prefix length such as "/64" before parsing. When there is no slash, find returns
    // npos and substr keeps the whole text.
    const std::string address = ip.substr(0, ip.find('/'));
    auto parsed = attendance_ip::parse_ip_address(address);
    // Text that does not parse counts as not v4, so it gets the second wording and an empty
    // prefill_kind.
    const bool v4 = parsed && !attendance_ip::canonical_address(*parsed).v6;
    TodoItem item = attendance_item(fmt::format("attendance_ip_rejected:{}:{}", ctx.today, ip), "attendance",
                                    "attendance", "action", "attendance/settings/groups");
    item.title = fmt::format("今天有 {} 位員工因網路不符被拒（來源 {}）", accounts, ip);
    item.subject = fmt::format("來源 IP：{}", ip);
    item.reason = v4 ? "可能是單位對外 IP 變更，也可能是員工當時用行動網路（4G／5G）：行動網路的 IPv4 "
                       "是電信業者多人共用的位址，加入後同一家電信的人在家也能打卡。確定是單位網路才點「加入允許網路」。"
                     : "可能是單位網路變更或新的 Wi-Fi 網段。點「加入允許網路」會開啟打卡地點並預填這個網段，請確認後按"
                       "「儲存打卡地點」。";
    item.meta = fmt::format("今日 {} 位不同帳號打卡被拒", accounts);
    // The account count is in the signature but not in the key. Going from 3 to 4 accounts keeps
    // the same key and changes the signature.
    item.signature = fmt::format("{}:{}:{}", ctx.today, ip, accounts);
    item.target = json{{"prefill_ip", ip}, {"prefill_kind", v4 ? "public_v4" : ""}};
    items.push_back(std::move(item));
  }
}

// Lists pending requests kind by kind. A kind whose input is not accepted is skipped and the
// remaining kinds are still tried.
void staff_pending(TodoContext& ctx, std::vector<TodoItem>& items, std::vector<std::string>& failures) {
  for (const char* kind : {"correction", "overtime", "leave"}) {
    const std::string label = request_kind_label(kind);
    TodoInput input{InputKind::request_list};
    input.date = ctx.today;
    input.request_kind = kind;
    auto answer = accept_input(failures, fmt::format("{}待覆核", label), load_todo_inputs(ctx, input));
    if (!answer) continue;
    // Must stay a named variable, because next_pending_row returns pointers into it.
    const auto rows = json_array_member(*answer, "rows");
    std::size_t at = 0;
    while (const json* row = next_pending_row(rows, at)) {
      const std::string key = fmt::format("request_review:{}:{}", kind, json_integer_member(*row, "id"));
      // Skipping is safe for the loop because next_pending_row has already moved the position past
      // this row. The scan also covers cards added earlier in this function, so a repeated id of
      // one kind appears once.
      if (std::any_of(items.begin(), items.end(), [&](const TodoItem& i) { return i.key == key; })) continue;
      // The kinds store their date and time under different member names; the first non-empty one
      // in the given order is used, or an empty text if none is set.
      auto first_of = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
          if (auto t = json_text_member(*row, n); !t.empty()) return t;
        return std::string();
      };
      TodoItem item = attendance_item(key, "attendance", "attendance", "action", "attendance/requests");
      item.title = fmt::format("待覆核{}申請", label);
      item.subject = person_subject(*row);
      item.reason = fmt::format("{} · {} {}", or_text(json_text_member(*row, "reason"), "未填原因"),
                                first_of({"punch_date", "start_date", "work_date"}), first_of({"time", "start_time"}));
      item.meta = fmt::format("{} · 申請人 {}", ctx.today, or_text(json_text_member(*row, "requester"), "—"));
      item.target = json{{"user_no", json_integer_member(*row, "user_no")}, {"date", ctx.today}, {"request_kind", kind}};
      items.push_back(std::move(item));
    }
  }
}

}  // namespace

// Kinds outside the table get a generic label instead of an error.
std::string request_kind_label(std::string_view kind) {
  constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"leave", "請假"}, {"overtime", "加班"}, {"correction", "補登"},
      {"outing", "外出"}, {"ot_exempt", "免延長加班"}, {"leave_cancel", "銷假"}};
  for (const auto& [k, label] : kLabels)
    if (k == kind) return std::string(label);
  return "申請";
}

// Resumes at from and leaves it one past the returned row. For statuses approved, pending, pending
// and from 0, the first call returns row 1 and sets from to 2. The pointer is valid only while the
// vector lives unchanged; null means no pending row is left.
const json* next_pending_row(const std::vector<json>& rows, std::size_t& from) {
  while (from < rows.size()) {
    const json& row = rows[from++];
    if (json_text_member(row, "status") == "pending") return &row;
  }
  return nullptr;
}

void collect_attendance_todos(TodoContext& ctx, std::vector<TodoItem>& items, std::vector<std::string>& failures) {
  const TodoScope& s = ctx.scope;
  if (s.manager) {
    team_requests(ctx, items, failures);
    team_review(ctx, items, failures);
  }
  if (s.person) own_requests(ctx, items, failures);
  if (!s.attendance) return;
  stuck_requests(ctx, items, failures);
  network_rejections(ctx, items);
  // Runs only for an attendance scope that is neither a person nor a manager.
  if (!s.person && !s.manager) staff_pending(ctx, items, failures);
}

}  // namespace veko::todos
