/*
 * Loads each person's grants, deductions and comp_off leave, and replays them against the granted
 * batches to find what is left, expired or uncovered. allocate_comp_off_usage is the core: the
 * consumption check runs it before and after a change and compares the shortfalls, and the expiry
 * report runs it up to a cut-off day. Allocation works on copies, so a loaded ledger can be
 * replayed repeatedly. Amounts are whole minutes, and dates are compared as text, which orders
 * them correctly only in one fixed-width year-month-day form.
 */
#include "comp_off/ledger.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "clock/datetime.h"
#include "clock/datetime_text.h"

namespace veko::comp_off {
namespace {

// The cut-off day itself is included; without a cut-off every date passes.
bool within(const std::string& date, const std::optional<std::string>& cut_off) { return !cut_off || date <= *cut_off; }

// Thirty days on, for example 2026-01-10 gives 2026-02-09. If the date cannot be parsed or moved,
// as_of itself is returned, and only batches expiring that very day count as expiring soon.
std::string soon_date(const std::string& as_of) {
  auto d = parse_ymd(as_of);
  if (!d) return as_of;
  auto later = date_plus_days(*d, 30);
  return later ? write_date(*later) : as_of;
}

// One demand on the batches. On the same day leave (rank 0) is served before untargeted deductions
// (1) and extra uses (2); order then holds the request id, the row id or the position in the list.
// The full key makes the replay give the same result whatever order the entries arrive in.
struct Consumption {
  std::string date;
  int rank = 0;
  std::int64_t order = 0, minutes = 0;
  auto key() const { return std::tie(date, rank, order, minutes); }
};

}  // namespace

Result<std::map<std::int64_t, CompOffLedger>> load_comp_off_ledger(db::Connection& conn,
                                                                   std::optional<std::int64_t> person,
                                                                   std::optional<std::int64_t> excluded_request,
                                                                   std::int64_t leave_day_minutes, bool approved_only) {
  std::map<std::int64_t, CompOffLedger> out;
  // A person asked for by id gets an entry even without rows. When loading everyone, only people
  // with grant or deduction rows get one.
  if (person) out[*person];
  {
    // A null person binds as NULL and selects everybody. The order by id matters because
    // allocation takes the first row's date as the start of the ledger.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,person_id,kind,minutes,granted_on,expires_on,pay_class,"
                                          "target_grant_id,reason,on_expiry='void' FROM attendance_comp_grants WHERE "
                                          "(?1 IS NULL OR person_id=?1) ORDER BY id"));
    st.bind_all(person);
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      out[r.int64(1)].grants.push_back(CompGrant{r.int64(0), r.int64(1), r.text(2), r.int64(3), r.text(4), r.text(5),
                                                 r.text(6), r.opt_int64(7), r.text(8), r.int64(9) != 0});
    }));
  }
  if (out.empty()) return out;
  // A leave day without a person id is matched through its user number to the unretired identity,
  // but only if no retired identity has that number, since the day could then belong to the
  // earlier holder. Pending requests count as well unless approved_only is set, and units of
  // 0.0001 or less are ignored.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT COALESCE(d.person_id,(SELECT id FROM person_identity p WHERE p.user_no=d.user_no "
                               "AND p.retired_at IS NULL)) AS pid,d.work_date,d.request_id,d.units FROM "
                               "attendance_leave_days d JOIN attendance_leave_requests r ON r.id=d.request_id WHERE "
                               "d.leave_type='comp_off' AND r.status IN ('pending','approved') AND d.units>0.0001 AND "
                               "(?2 IS NULL OR r.id<>?2) AND (?3=0 OR r.status='approved') AND (d.person_id IS NOT NULL "
                               "OR NOT EXISTS(SELECT 1 FROM person_identity q WHERE q.user_no=d.user_no AND "
                               "q.retired_at IS NOT NULL)) AND pid IS NOT NULL AND (?1 IS NULL OR pid=?1) "
                               "ORDER BY d.work_date,d.request_id"));
  st.bind_all(person, excluded_request, approved_only);
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    auto it = out.find(r.int64(0));
    // Leave of someone without an entry is dropped here, so it never becomes a shortfall.
    if (it == out.end()) return;
    // Units are fractions of a day: 0.5 with a 480-minute day gives 240 minutes.
    it->second.uses.push_back(
        CompOffUse{r.text(1), r.int64(2), std::llround(r.real(3) * static_cast<double>(leave_day_minutes))});
  }));
  return out;
}

std::vector<CompOffBatch> ledger_grants(const std::vector<CompGrant>& rows) {
  std::vector<CompOffBatch> out;
  for (const auto& g : rows)
    if (g.kind == "grant")
      out.push_back({g.granted_on, g.expires_on, g.pay_class, g.reason, g.id, g.minutes, g.minutes, g.on_expiry_void});
  return out;
}

// Works in three passes: targeted deductions, then all other consumption by date, then the totals
// as of as_of. The cut-off limits consumption only; batches granted after it stay in the result,
// so callers that use one must filter them.
CompOffAllocation allocate_comp_off_usage(const CompOffLedger& ledger,
                                          const std::vector<std::pair<std::string, std::int64_t>>& extra_uses,
                                          const std::string& as_of, const std::optional<std::string>& cut_off) {
  CompOffAllocation a;
  a.batches = ledger_grants(ledger.grants);
  // The id breaks ties between batches expiring on the same day, which keeps the allocation
  // repeatable.
  std::sort(a.batches.begin(), a.batches.end(), [](const CompOffBatch& x, const CompOffBatch& y) {
    return std::tie(x.expires_on, x.id) < std::tie(y.expires_on, y.id);
  });
  // Targeted deductions come off their batch before any leave is placed, whatever the dates.
  // Taking 120 from a batch of 90 empties it and adds 30 to the shortfall; an unknown batch sends
  // all 120 there.
  for (const auto& g : ledger.grants) {
    if (g.kind != "deduct" || !g.target_grant_id || !within(g.granted_on, cut_off)) continue;
    auto t = std::find_if(a.batches.begin(), a.batches.end(), [&](const CompOffBatch& b) { return b.id == *g.target_grant_id; });
    const std::int64_t take = t == a.batches.end() ? 0 : std::min(g.minutes, t->remaining);
    if (t != a.batches.end()) t->remaining -= take;
    a.shortfall += g.minutes - take;
  }
  std::vector<Consumption> list;
  // Leave dated before the row with the lowest id is not charged. With no rows the empty string
  // lets every date through, so all the leave ends up as shortfall.
  const std::string first_row = ledger.grants.empty() ? std::string() : ledger.grants.front().granted_on;
  for (const auto& u : ledger.uses)
    if (u.work_date >= first_row && within(u.work_date, cut_off)) list.push_back({u.work_date, 0, u.request_id, u.minutes});
  for (const auto& g : ledger.grants)
    if (g.kind == "deduct" && !g.target_grant_id && within(g.granted_on, cut_off))
      list.push_back({g.granted_on, 1, g.id, g.minutes});
  for (std::size_t i = 0; i < extra_uses.size(); ++i)
    if (within(extra_uses[i].first, cut_off))
      list.push_back({extra_uses[i].first, 2, static_cast<std::int64_t>(i), extra_uses[i].second});
  std::sort(list.begin(), list.end(), [](const Consumption& x, const Consumption& y) { return x.key() < y.key(); });
  // Each demand walks the batches by expiry and skips those not valid on its day. With 60 minutes
  // expiring 03-31 and 120 expiring 06-30, 90 minutes on 03-10 take 60 and 30; on 04-10 all 90
  // come from the second batch.
  for (const auto& c : list) {
    std::int64_t need = c.minutes;
    for (auto& b : a.batches) {
      if (need <= 0) break;
      if (b.remaining <= 0 || b.granted_on > c.date || c.date > b.expires_on) continue;
      const std::int64_t take = std::min(need, b.remaining);
      b.remaining -= take;
      need -= take;
    }
    a.shortfall += std::max<std::int64_t>(0, need);
  }
  const std::string soon = soon_date(as_of);
  for (const auto& b : a.batches) {
    if (b.remaining <= 0) continue;
    // A batch is still usable on its expiry day and counts as expired from the day after.
    if (b.expires_on < as_of) {
      a.expired_unused += b.remaining;
      continue;
    }
    a.usable += b.remaining;
    if (b.expires_on <= soon) a.expiring_soon += b.remaining;
    if (!a.earliest_expires_on || b.expires_on < *a.earliest_expires_on) a.earliest_expires_on = b.expires_on;
  }
  return a;
}

Result<bool> has_comp_grants(db::Connection& conn, std::int64_t person_id) {
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_comp_grants WHERE person_id=?1)", person_id);
}

// 120 minutes give "2"; 90 give "1.50", trimmed to "1.5"; 50 give "0.83".
std::string comp_off_hours_text(std::int64_t minutes) {
  const double hours = static_cast<double>(minutes) / 60.0;
  if (std::abs(hours - std::round(hours)) < 1e-9) return fmt::format("{}", std::llround(hours));
  std::string text = fmt::format("{:.2f}", hours);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

Result<CompOffAllocation> comp_off_consumption_check(const CompOffLedger& ledger,
                                                     const std::vector<std::pair<std::string, std::int64_t>>& extra_uses,
                                                     const std::string& as_of,
                                                     const std::optional<CompGrant>& new_row) {
  // No cut-off is passed, so leave booked after as_of already holds its minutes against a new
  // request.
  const auto before = allocate_comp_off_usage(ledger, {}, as_of, std::nullopt);
  CompOffLedger changed = ledger;
  if (new_row) {
    // Checked on its own because the replay serves targeted deductions first: it could push
    // existing leave onto other batches and show no new shortfall although this batch was already
    // spent.
    if (new_row->kind == "deduct" && new_row->target_grant_id) {
      auto t = std::ranges::find_if(before.batches, [&](const CompOffBatch& b) { return b.id == *new_row->target_grant_id; });
      const std::int64_t left = t == before.batches.end() ? 0 : t->remaining;
      if (new_row->minutes > left) return fail(fmt::format("指定沖銷的批次只剩 {} 小時可沖銷", comp_off_hours_text(left)));
    }
    // Appending keeps the first row, and with it the start date of the ledger, unless there were
    // no rows before.
    changed.grants.push_back(*new_row);
  }
  auto after = allocate_comp_off_usage(changed, extra_uses, as_of, std::nullopt);
  // Shortfalls are compared instead of required to be zero, so a person already 60 minutes short
  // can still make a change that leaves 60, while one that leads to 90 is refused.
  if (after.shortfall > before.shortfall)
    return fail(fmt::format("{}：目前可用 {} 小時", "可用補休不足（含部分補休已過期）", comp_off_hours_text(before.usable)));
  return after;
}

Result<void> check_comp_off_minutes(const CompOffLedger& ledger,
                                    const std::vector<std::pair<std::string, std::int64_t>>& minutes,
                                    const std::string& today) {
  VEKO_TRY(comp_off_consumption_check(ledger, minutes, today, std::nullopt));
  return {};
}

Result<std::vector<nlohmann::json>> expired_comp_off(db::Connection& conn, const std::string& from,
                                                     const std::string& to, std::int64_t leave_day_minutes) {
  // Only approved leave is loaded, so minutes held by pending requests still count as left over.
  VEKO_TRY_ASSIGN(auto ledgers, load_comp_off_ledger(conn, std::nullopt, std::nullopt, leave_day_minutes, true));
  std::vector<nlohmann::json> out;
  if (ledgers.empty()) return out;
  // The left join keeps people without a users row; their empty end date means still employed.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT p.id,p.user_no,COALESCE(u.employment_end,'') FROM person_identity p "
                                        "LEFT JOIN users u ON u.user_no=p.user_no WHERE p.retired_at IS NULL ORDER BY "
                                        "p.user_no,p.id"));
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> people;
  VEKO_TRY(st.each_row([&](db::Statement& r) { people.emplace_back(r.int64(0), r.int64(1), r.text(2)); }));
  for (const auto& [person, user_no, end] : people) {
    auto it = ledgers.find(person);
    if (it == ledgers.end()) continue;
    // Someone who left before the range starts is passed over entirely.
    if (!end.empty() && end < from) continue;
    const bool left = !end.empty() && end <= to;
    const std::string at = left ? end : to;
    // The same day serves as as_of and cut-off, so consumption dated after it does not lower what
    // was left.
    const auto a = allocate_comp_off_usage(it->second, {}, at, at);
    for (const auto& b : a.batches) {
      // For someone leaving in the range, unexpired batches lapse too. For March, with an end date
      // of 03-15, a batch expiring 06-30 is reported; for someone staying it is not.
      const bool report = left ? b.remaining >= 1 && b.expires_on >= from && b.granted_on <= end
                               : b.remaining >= 1 && b.expires_on >= from && b.expires_on <= to;
      if (!report) continue;
      nlohmann::json o = {{"user_no", user_no}, {"person_id", person},        {"grant_id", b.id},
                          {"expires_on", b.expires_on}, {"remaining_minutes", b.remaining}, {"pay_class", b.pay_class}};
      if (b.on_expiry_void) o["on_expiry"] = "void";
      out.push_back(std::move(o));
    }
  }
  return out;
}

}  // namespace veko::comp_off
