// The member settings: the words of the member screens, the plans that can be
// issued, when expired members are recycled or anonymised, and whether share
// links work. One JSON document in app_settings under "member_settings_v1";
// readers get the built-in defaults on any problem, writers go through
// validate_member_settings. Works on the caller's connection; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_strict.h"
#include "db/sqlite.h"

namespace veko::members {

inline constexpr std::string_view kMemberSettingsKey = "member_settings_v1";

struct MemberTerms {
  std::string member, plan, join, expire;
};

struct MemberPlan {
  std::string id;
  std::string name;
  std::int64_t days = 1;
  std::int64_t hours = 0;  // 0: the pass runs by days
  std::int64_t group_id = 0;  // 0: the built-in group of all doors
  std::int64_t zone = 0;
  bool active = true;
};

struct MemberSettings {
  MemberTerms terms;
  std::int64_t recycle_days = 7;
  std::int64_t anonymize_days = 90;  // 0: never
  bool share_link = true;
  std::vector<MemberPlan> plans;
};

MemberSettings default_member_settings();

// The normalised document, or the first problem as the user's message. With
// `check_groups` false a plan whose access group is gone still passes (a later
// group deletion must not turn the stored document back into the defaults).
Result<MemberSettings> validate_member_settings(db::Connection& conn, const OrderedJson& doc,
                                                bool check_groups = true);

// Never fails: a missing, unreadable or invalid document gives the defaults.
MemberSettings load_member_settings(db::Connection& conn);

// The trimmed text, or the message naming `label` and `max`. A value that is not
// a JSON string counts as empty.
Result<std::string> check_member_text(const OrderedJson& value, std::size_t max, std::string_view label);

// The hours of the plan with that id in the loaded settings, 0 when there is none.
std::int64_t plan_hours(db::Connection& conn, std::string_view plan_id);

// The plan of that id, or nothing.
const MemberPlan* find_plan(const MemberSettings& s, std::string_view plan_id);

OrderedJson member_settings_json(const MemberSettings& s);

}  // namespace veko::members
