// The controller record of a person: for one person and a list of controllers it
// reads the person's rows once, refuses persons whose data cannot be written, and
// works out per controller the doors the access group opens there, whether the
// access mode is kept and which lift floors apply. The plan is the one source of
// every person write; its token changes whenever anything it was built from does.
// Reads only; uses only the connection it is given.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "protocol/commands.h"
#include "server/registry.h"

namespace veko::event {

using protocol::CtrlUser;

// (address, node) of a controller, as the registry lists the active ones.
using ControllerRef = server::ActiveDevice;

struct PersonDeviceEntry {
  std::string address;
  bool has_lift = false;
  std::uint32_t lift_mask = 0;
  CtrlUser user;
  bool allowed = false;
  std::uint8_t node = 0;

  std::string key() const;
};

struct PersonApplyPlan {
  std::string name;
  std::string alias;
  std::string group_name;
  std::vector<PersonDeviceEntry> devices;
  std::string preview_token;
  std::uint32_t user_no = 0;

  // The entry of a controller, or null.
  const PersonDeviceEntry* entry_for(std::string_view device_key) const;
};

// Requires: the caller keeps one snapshot (runs inside a transaction) when it
// needs consistent reads.
Result<PersonApplyPlan> build_person_device_record(db::Connection& conn,
                                                   const std::vector<ControllerRef>& controllers,
                                                   std::uint32_t user_no);
// The same inside a transaction of its own, rolled back afterwards.
// Requires: the connection is in autocommit mode.
Result<PersonApplyPlan> build_person_apply(db::Connection& conn,
                                           const std::vector<ControllerRef>& controllers,
                                           std::uint32_t user_no);

std::uint16_t group_door_bits(db::Connection& conn, std::int64_t group_id,
                              std::string_view device_key);

}  // namespace veko::event
