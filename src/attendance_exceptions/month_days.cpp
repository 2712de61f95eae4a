#include "attendance_exceptions/month_days.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "attendance_exceptions/exceptions.h"
#include "attendance_exceptions/month_rows.h"
#include "attendance_workbench/eval_context.h"
#include "clock/datetime_text.h"
#include "db/request_caches.h"

namespace veko::attendance_exceptions {

using Ordered = nlohmann::ordered_json;
using DayItems = Result<std::vector<Ordered>>;

DayItems date_exception_items(db::Connection& conn, attendance_workbench::EvalContext& ctx, NaiveDate date) {
  VEKO_TRY_ASSIGN(auto rows, daily_rows_in(conn, ctx, write_date(date), ""));
  VEKO_TRY_ASSIGN(auto day_items, month_exception_rows(conn, rows));
  std::vector<Ordered> out;
  for (Ordered& i : day_items)
    if (i["kind"] != "pending" || i["status"] == "班別待確認") out.push_back(std::move(i));
  return out;
}

std::size_t month_worker_count(db::Connection& conn, std::size_t dates, std::size_t max_workers) {
  if (!conn.is_autocommit() || !db::is_poolable_path(db::connection_path(conn))) return 1;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({max_workers, cores, dates});
}

Result<PinnedWorkers> pin_month_workers(db::Connection& conn, std::size_t count) {
  const std::string path = db::connection_path(conn);
  PinnedWorkers out;
  std::vector<db::Connection*> pinned{&conn};
  for (std::size_t i = 0; i < count; ++i) {
    VEKO_TRY_ASSIGN(auto c, db::checkout_connection(path));
    out.conns.push_back(std::move(c));
  }
  for (auto& c : out.conns) pinned.push_back(&c.get());
  VEKO_TRY_ASSIGN(auto snapshots, db::ReadSnapshots::pin(path, pinned));
  out.snapshots.emplace(std::move(snapshots));
  return out;
}

namespace {

// One worker: its own context over the whole range (the caches are read once
// per worker), dates taken in order until none is left or one has failed.
void run_worker(db::Connection& conn, NaiveDate from, NaiveDate through, const std::vector<NaiveDate>& dates,
                std::vector<std::optional<DayItems>>& out, std::atomic<std::size_t>& next,
                std::atomic<bool>& failed) {
  attendance_workbench::EvalScope scope;
  auto ctx = attendance_workbench::new_eval_context(conn, from, through);
  ctx.summary_rows = true;
  while (!failed.load()) {
    const std::size_t k = next.fetch_add(1);
    if (k >= dates.size()) return;
    out[k] = date_exception_items(conn, ctx, dates[k]);
    if (!*out[k]) failed = true;
  }
}

}  // namespace

DayItems month_items_on_workers(PinnedWorkers& workers, NaiveDate from, NaiveDate through) {
  std::vector<NaiveDate> dates;
  for (NaiveDate d = from; d.days <= through.days;) {
    dates.push_back(d);
    auto next = date_succ(d);
    if (!next) return fail("月份日期超出範圍");
    d = *next;
  }
  // Dates are handed out in order and a worker finishes the one it took, so
  // every date before a failed one has its items when the workers are joined.
  std::vector<std::optional<DayItems>> per_date(dates.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> threads;
    for (auto& c : workers.conns)
      threads.emplace_back([&, conn = &c.get()] { run_worker(*conn, from, through, dates, per_date, next, failed); });
  }
  std::vector<Ordered> items;
  for (auto& day : per_date) {
    if (!day) continue;  // not taken: only after a failed date
    if (!*day) return std::unexpected(std::move(*day).error());
    for (Ordered& i : **day) items.push_back(std::move(i));
  }
  return items;
}

}  // namespace veko::attendance_exceptions
