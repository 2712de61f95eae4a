// The consumption check of a change to a compensatory-leave ledger: a new
// leave's minutes or a new deduction may not raise the shortfall.
#include <gtest/gtest.h>

#include "comp_off/ledger.h"

namespace veko::comp_off {
namespace {

CompGrant grant(std::int64_t id, std::int64_t minutes, std::string from, std::string until) {
  return CompGrant{id, 1, "grant", minutes, std::move(from), std::move(until), "weekday", std::nullopt, "", false};
}

std::string refusal(const Result<CompOffAllocation>& r) { return r ? std::string() : r.error().message; }

TEST(CompOffConsumption, ExtraUsesMayNotRaiseTheShortfall) {
  CompOffLedger l;
  l.grants = {grant(1, 240, "2026-01-01", "2026-06-30"), grant(2, 60, "2026-01-01", "2026-02-28")};
  l.uses = {{"2026-02-02", 7, 120}};  // from the February batch first, then 60 of the first
  const struct {
    std::vector<std::pair<std::string, std::int64_t>> extra;
    const char* refusal;
  } cases[] = {
      {{{"2026-03-12", 180}}, ""},
      {{{"2026-03-12", 181}}, "可用補休不足（含部分補休已過期）：目前可用 3 小時"},
      {{{"2026-02-20", 100}, {"2026-07-01", 1}}, "可用補休不足（含部分補休已過期）：目前可用 3 小時"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(comp_off_consumption_check(l, c.extra, "2026-03-10", std::nullopt)), c.refusal);
  EXPECT_EQ(comp_off_consumption_check(l, {{"2026-03-12", 90}}, "2026-03-10", std::nullopt)->usable, 90);
  EXPECT_TRUE(check_comp_off_minutes(l, {{"2026-03-12", 180}}, "2026-03-10"));

  // A shortfall already there (a use no batch was valid for) does not refuse an unrelated change.
  l.uses.push_back({"2026-08-01", 8, 30});
  EXPECT_EQ(refusal(comp_off_consumption_check(l, {{"2026-03-12", 100}}, "2026-03-10", std::nullopt)), "");
}

TEST(CompOffConsumption, TargetedDeductionAndHoursText) {
  CompOffLedger l;
  l.grants = {grant(1, 240, "2026-01-01", "2026-06-30")};
  l.uses = {{"2026-02-02", 7, 140}};
  CompGrant deduct{9, 1, "deduct", 101, "2026-03-10", "", "", 1, "", false};
  EXPECT_EQ(refusal(comp_off_consumption_check(l, {}, "2026-03-10", deduct)), "指定沖銷的批次只剩 1.67 小時可沖銷");
  deduct.minutes = 100;
  auto ok = comp_off_consumption_check(l, {}, "2026-03-10", deduct);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->usable, 0);
  const struct {
    std::int64_t minutes;
    const char* text;
  } hours[] = {{120, "2"}, {90, "1.5"}, {100, "1.67"}, {0, "0"}, {1, "0.02"}};
  for (const auto& h : hours) EXPECT_EQ(comp_off_hours_text(h.minutes), h.text) << h.minutes;
}

}  // namespace
}  // namespace veko::comp_off
