// One read of a legacy 701 installation (client folder 701Vuzodo, server folder
// 701Savelo) for an optional date range: persons, time zones, holidays, door
// groups, controllers, daily punches and history events, the legacy files not
// carried over, every skipped item, and a fingerprint of all inputs that binds a
// preview to its apply. Reads files only; writes nothing, talks to no controller.
// Every item can be replaced by a text the browser built from a picked folder.
// Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "legacy/savelo.h"
#include "legacy/vuzodo.h"
#include "protocol/events.h"

namespace veko::legacy {

struct LegacyImportSource {
  std::string client_dir, server_dir;
  std::optional<std::string> users_override, punches_override, zones_override, holidays_override,
      special_holidays_override, messages_override;
  std::optional<std::string> date_from, date_to;
};

struct LegacyController {
  std::string address{};
  unsigned node = 0;
  std::string name{};
  unsigned area = 0;
};

struct LegacyUnboundController {
  unsigned area = 0, node = 0;
  std::string name;
};

struct LegacyDoorGroup {
  unsigned number = 0;
  std::string name;
  std::vector<std::pair<unsigned, std::string>> doors;
};

struct LegacyImportData {
  std::string client_dir, server_dir;
  std::optional<std::string> users_csv;
  std::optional<std::vector<LegacyZone>> zones;
  std::optional<std::set<MonthDay>> holidays, special_holidays;
  std::map<unsigned, std::string> door_names;
  std::map<unsigned, std::string> alias_only;
  std::optional<std::vector<LegacyDoorGroup>> door_groups;
  std::vector<LegacyController> controllers;
  std::vector<LegacyUnboundController> unbound;
  std::string punch_csv;
  std::vector<std::string> days;
  std::vector<protocol::EventRecord> events;
  std::map<EventKey, std::string> received;
  std::size_t message_records = 0;
  std::vector<std::string> other_files, empty_settings, skipped;
  std::optional<std::string> date_from, date_to;
  std::string fingerprint;
};

enum class DateRangeError { bad_start, bad_end, start_after_end, too_long };

// Dates YYYY-MM-DD of years 1900..2200; empty texts mean no limit.
std::expected<std::pair<std::optional<std::string>, std::optional<std::string>>, DateRangeError>
parse_legacy_date_range(const std::optional<std::string>& from, const std::optional<std::string>& to, bool limit_366);

// The only errors are the three date refusals.
Result<LegacyImportData> import_701_range(const LegacyImportSource& source);

}  // namespace veko::legacy
