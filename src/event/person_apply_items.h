// Person apply jobs made from a list of user numbers: one item per controller
// record of each person, optionally only on chosen (person, controller) pairs and
// optionally pinned to the preview tokens a sync preview handed out, so that a
// job never rests on a stale comparison. All or nothing: any refusal leaves no
// job and no item. Runs in one immediate transaction on the given connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

using PersonDevicePairs = std::set<std::pair<std::uint32_t, std::string>>;
using PreviewTokens = std::map<std::uint32_t, std::string>;

// Requires: no transaction open on conn.
Result<std::int64_t> create_person_apply_items(db::Connection& conn, std::string_view label,
                                               std::optional<std::int64_t> actor,
                                               const std::vector<std::uint32_t>& user_numbers,
                                               const std::optional<PersonDevicePairs>& filter,
                                               const std::optional<PreviewTokens>& tokens);

// True when the person has an item in queued, running, paused or review there.
Result<bool> has_unfinished_item(db::Connection& conn, std::uint32_t user_no,
                                 std::string_view device_key);

}  // namespace veko::event
