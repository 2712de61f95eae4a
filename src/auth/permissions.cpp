/*
 * Holds the catalogue of permission keys and of the finer items that can be denied within them,
 * with their display labels, and the list helpers the rights code builds on. A denied item names
 * its parent permissions in one '|'-separated text, which accepted_denied_items uses to decide
 * which submitted items are kept. The tables are constant, so the functions share no changing
 * state.
 */
#include "auth/permissions.h"

#include <algorithm>

namespace veko::auth {
namespace {

// is_permission_key checks kPermissionKeys, not this table, so a new key has to be added to both.
constexpr PermissionInfo kPermissions[] = {
    {"system", "系統設定"}, {"people", "人員"},      {"attendance", "考勤"},
    {"roveva", "門禁"},     {"payroll", "薪資"},     {"devices", "門禁設定"},
    {"remote", "遠端開門"}, {"members", "會員通行"},
};

// The second field lists the parent permissions, any one of which makes the item relevant. It is
// empty for "log.all", which therefore applies whatever the account holds.
constexpr DeniedItem kDeniedItems[] = {
    {"log.all", "", "查看所有人的進出紀錄"},
    {"log.export", "roveva|attendance|system", "匯出刷卡紀錄"},
    {"people.list", "people", "人員名單與資料"},
    {"people.enroll", "people", "連續感應建卡"},
    {"people.io", "people", "匯入匯出"},
    {"people.org", "people", "部門與職務"},
    {"people.settings", "people", "人員設定"},
    {"roveva.groups", "roveva", "門組"},
    {"roveva.times", "roveva", "時段"},
    {"roveva.holidays", "roveva", "假日"},
    {"roveva.lifts", "roveva", "樓層控制"},
    {"roveva.fingerprints", "roveva", "複製指紋"},
    {"roveva.sync", "roveva", "同步卡機"},
    {"attendance.daily", "attendance", "每日出勤"},
    {"attendance.review", "attendance", "申請與覆核"},
    {"attendance.schedule", "attendance", "班表管理"},
    {"attendance.close", "attendance", "月度核對"},
    {"attendance.reports", "attendance", "考勤報表"},
    {"attendance.settings", "attendance", "考勤設定"},
    {"payroll.profiles", "payroll", "人員薪資"},
    {"payroll.calculate", "payroll", "月薪試算與定稿"},
    {"payroll.settings", "payroll", "薪資設定"},
    {"system.accounts", "system", "帳號與權限"},
    {"system.modules", "system", "使用情境與功能"},
    {"system.lan", "system", "內網存取"},
    {"system.cloud", "system", "雲端服務"},
    {"system.backup", "system", "備份與還原"},
    {"system.audit", "system", "操作紀錄"},
    {"system.updates", "system", "版本與更新"},
    {"system.migration", "system", "舊系統匯入"},
};

// Empty parents give false here, so the caller has to test for that case first. Pieces are
// compared as they stand, so the table must not put spaces around '|'.
bool holds_any_parent(std::string_view parents, const std::vector<std::string>& permissions) {
  while (!parents.empty()) {
    auto bar = parents.find('|');
    std::string_view one = parents.substr(0, bar);
    if (contains(permissions, one)) return true;
    if (bar == std::string_view::npos) break;
    parents.remove_prefix(bar + 1);
  }
  return false;
}

}  // namespace

// The span points at static data and stays valid for the whole run.
std::span<const PermissionInfo> permission_table() {
  return kPermissions;
}
std::span<const DeniedItem> denied_item_table() {
  return kDeniedItems;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool is_permission_key(std::string_view key) {
  return std::find(kPermissionKeys.begin(), kPermissionKeys.end(), key) != kPermissionKeys.end();
}

// "attendance", "payroll" and "members" do not require an address by themselves.
bool permissions_need_email(const std::vector<std::string>& permissions) {
  for (std::string_view k : {"roveva", "people", "system", "devices", "remote"})
    if (contains(permissions, k)) return true;
  return false;
}

// Sorting comes first because std::unique only removes equal neighbours. "b,a,,b" gives the pieces
// b, a, b, then a, b, b, and finally a, b. Spaces are not trimmed, so "a, b" keeps " b" as a
// piece.
std::vector<std::string> split_sorted_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An unknown item fails the whole list, while a known one whose parents are not held is silently
// left out. With only "people" held, "payroll.settings" and "log.all" reduce to "log.all". Input
// order and repeats are kept.
Result<std::vector<std::string>> accepted_denied_items(
    const std::vector<std::string>& items, const std::vector<std::string>& permissions) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    auto row = std::find_if(std::begin(kDeniedItems), std::end(kDeniedItems),
                            [&](const DeniedItem& d) { return d.item == item; });
    if (row == std::end(kDeniedItems)) return fail("權限設定包含無效項目");
    if (row->parents.empty() || holds_any_parent(row->parents, permissions)) out.push_back(item);
  }
  return out;
}

}  // namespace veko::auth
