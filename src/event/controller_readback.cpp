/*
 * Reads settings back from a controller and compares them with records built from the wanted data.
 * Persons, zones and holidays take separate paths for the H and E series, whose layouts differ. A
 * person yields a status and the labels of differing fields; the other checks answer yes or no and
 * report a failed read as an error, so "could not tell" stays distinct from "different".
 */
#include "event/controller_readback.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "event/apply_runner.h"
#include "event/clock_sync.h"
#include "lift.h"
#include "server/device_params.h"
#include "server/operations.h"

namespace veko::event {

using protocol::MonthDay;
using protocol::TimeZone;

namespace {

PersonReading read_h(const PersonDeviceEntry& e, const HFieldLabels& labels) {
  PersonReading r;
  auto have = server::read_user_h_locked(e.address, e.node, e.user.user_addr);
  // The default status is ReadFailed, so an empty label list means "equal" only together with the
  // status Read.
  if (!have) return r;
  const protocol::CtrlUserH want = h_record_of(e.user);
  r.status = PersonReading::Status::Read;
  if (have->card_tag != want.card_tag) r.labels.emplace_back(labels[0]);
  if (have->pin != want.pin) r.labels.emplace_back(labels[1]);
  if (have->option1 != want.option1) r.labels.emplace_back(labels[2]);
  if (have->option2 != want.option2) r.labels.emplace_back(labels[3]);
  return r;
}

PersonReading read_e(const PersonApplyPlan& plan, const PersonDeviceEntry& e) {
  PersonReading r;
  auto records = server::read_users_e_locked(e.address, e.node, e.user.user_addr, 1);
  if (!records) return r;
  if (records->empty()) {
    r.status = PersonReading::Status::NoRecord;
    return r;
  }
  // Record differences are noted before the name is read, so a NameReadFailed result can still
  // carry labels.
  r.labels = server::person_field_name(e.user, records->front());
  auto names = server::read_names_e_locked(e.address, e.node, e.user.user_addr, 1);
  if (!names || names->empty()) {
    r.status = PersonReading::Status::NameReadFailed;
    return r;
  }
  r.status = PersonReading::Status::Read;
  if (names->front() != controller_name(plan)) r.labels.emplace_back(kNameLabel);
  return r;
}

}  // namespace

PersonReading read_person_differences(bool h_series, const PersonApplyPlan& plan,
                                      const PersonDeviceEntry& entry, const HFieldLabels& labels) {
  return h_series ? read_h(entry, labels) : read_e(plan, entry);
}

Result<bool> zone_matches(const ActiveController& dev, const TimeZone& want) {
  if (dev.h()) {
    // Each zone takes 32 bytes in the H memory, so zone 3 starts 96 bytes after the base.
    VEKO_TRY_ASSIGN(auto bytes,
                    server::read_eeprom_locked(
                        dev.address, dev.node,
                        static_cast<std::uint16_t>(server::kHTimeZoneBase + 32 * want.index), 32));
    auto record = protocol::build_timezone_record_h(want);
    return bytes.size() == record.size() && std::equal(record.begin(), record.end(), bytes.begin());
  }
  VEKO_TRY_ASSIGN(auto bytes, server::read_timezones_e_locked(
                                  dev.address, dev.node, static_cast<std::uint8_t>(want.index)));
  auto record = protocol::timezone_record_e(want);
  // An E reply may be longer than the built record; only its leading bytes are compared. The H
  // branch demands equal lengths.
  return bytes.size() >= record.size() && std::equal(record.begin(), record.end(), bytes.begin());
}

Result<bool> zones_match(const ActiveController& dev, const std::vector<TimeZone>& zones) {
  bool all = true;
  for (const auto& tz : zones) {
    if (dev.h() && tz.index > 11) continue;
    VEKO_TRY_ASSIGN(bool same, zone_matches(dev, tz));
    // The loop goes on after a mismatch, so a later read failure is still returned as an error
    // instead of being hidden behind false.
    all = all && same;
  }
  return all;
}

Result<std::vector<MonthDay>> read_holiday_pairs(const ActiveController& dev) {
  std::vector<MonthDay> pairs;
  if (dev.h()) {
    VEKO_TRY_ASSIGN(auto bytes,
                    server::read_eeprom_locked(dev.address, dev.node, server::kHHolidayBase, 240));
    if (bytes.size() < 240) return fail("假日表讀回長度不足");
    // The 240 bytes are 120 slots of month and day: slot 5 lies in bytes 10 and 11. A slot with
    // both bytes zero is empty here, whereas the E series marks one with 0xFF twice.
    for (std::size_t i = 0; i < 120; ++i)
      if (bytes[2 * i] != 0 || bytes[2 * i + 1] != 0)
        pairs.emplace_back(bytes[2 * i], bytes[2 * i + 1]);
  } else {
    VEKO_TRY_ASSIGN(pairs, server::read_holidays_e_locked(dev.address, dev.node, 120));
    std::erase(pairs, MonthDay{0xFF, 0xFF});
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

Result<bool> holidays_match(const ActiveController& dev, std::vector<MonthDay> want) {
  VEKO_TRY_ASSIGN(auto have, read_holiday_pairs(dev));
  // Sorting both sides ignores the slot order, but duplicates still count: a date listed twice
  // must be present twice.
  std::sort(want.begin(), want.end());
  return have == want;
}

Result<bool> lift_masks_match(db::Connection& conn, const ActiveController& dev,
                              std::string_view device_key) {
  VEKO_TRY_ASSIGN(auto bits, lift::lift_floor_bits(conn, device_key));
  std::map<std::uint32_t, std::vector<lift::PositionMask>> blocks;
  // Integer division rounds down to the block start, so position 13 belongs to the block at 8.
  // Without due masks no block is read and the result is true.
  for (const auto& pm : bits) blocks[pm.first / 8 * 8].push_back(pm);
  for (const auto& [start, pairs] : blocks) {
    VEKO_TRY_ASSIGN(std::uint16_t at, lift::lift_block_address(start));
    VEKO_TRY_ASSIGN(auto bytes, server::read_eeprom_locked(dev.address, dev.node, at,
                                                           lift::kLiftBlockBytes));
    if (bytes.size() != lift::kLiftBlockBytes) return fail("樓層讀回長度不足");
    std::array<std::uint8_t, lift::kLiftBlockBytes> read{};
    std::copy(bytes.begin(), bytes.end(), read.begin());
    // The bytes just read are the base for the payload; if applying the due masks leaves them
    // unchanged, the block already matches.
    if (lift::lift_block_payload(read, start, pairs) != read) return false;
  }
  return true;
}

Result<bool> clock_matches(const ActiveController& dev) {
  VEKO_TRY_ASSIGN(auto reading, server::read_clock_locked(dev.address, dev.node));
  auto drift = controller_clock_drift(reading);
  if (!drift) return fail("卡機時鐘無法讀回");
  // The limit is strict in both directions: a drift of 5 or -5 seconds passes, 6 or -6 does not.
  return std::llabs(*drift) < 6;
}

}  // namespace veko::event
