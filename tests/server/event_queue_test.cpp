/*
 * Checks the controller's event queue through real request frames, and the names shown for event
 * codes. The queue test fills a small ring, then sends the same advance request under different
 * simulator faults and reads the status after each. An acknowledgement alone does not prove that
 * one event was removed, so the count and the out pointer are compared every time.
 */
#include <gtest/gtest.h>

#include "branch/event_names.h"
#include "event/event_display.h"
#include "protocol/events.h"
#include "server/transport.h"
#include "support/simulator/controller_sim.h"

namespace veko::server {
namespace {

using protocol::build_frame;

protocol::QueueStatus status_of(const std::string& addr) {
  auto r = device_request(addr, build_frame(1, 0x25, Bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(r);
  auto f = protocol::parse_frame(*r);
  return *protocol::decode_queue_status(*f);
}

TEST(EventQueue, AdvanceFaultsAndPointerWrap) {
  sim::ControllerSim sim(sim::Series::E, 1);
  ASSERT_TRUE(sim.start());
  sim.with_state([](sim::SimState& s) {
    s.ptr_wrap = 4;
    s.in_ptr = s.out_ptr = 2;
  });
  for (int i = 0; i < 4; ++i) sim.push_event({11, Bytes(21, static_cast<std::uint8_t>(i))});
  // Four pushes go once round a ring of four, so both pointers are 2 again, as they were when it
  // was empty. Only the count tells full from empty.
  EXPECT_EQ(status_of(sim.address()), (protocol::QueueStatus{4, 2, 2, {}}));

  const Bytes advance = build_frame(1, 0x37);
  struct Step {
    const char* name;
    sim::Faults faults;
    std::uint32_t count, out_ptr;
  };
  sim::Faults keep, two;
  keep.ack_without_removal = true;
  two.remove_two = true;
  // The steps build on each other: the count goes 4, 4, 3, 1 and the out pointer 2, 2, 3, 1. The
  // last step moves two places on from 3 and wraps.
  const Step steps[] = {{"ack without removal", keep, 4, 2}, {"plain", {}, 3, 3}, {"removal of two wraps", two, 1, 1}};
  for (const auto& s : steps) {
    sim.set_faults(s.faults);
    auto r = device_request(sim.address(), advance);
    ASSERT_TRUE(r && protocol::is_ack_reply(*r)) << s.name;
    // Faults are cleared first so that the status request gets a normal answer.
    sim.set_faults({});
    const auto q = status_of(sim.address());
    EXPECT_EQ(q.event_count, s.count) << s.name;
    EXPECT_EQ(q.out_ptr, s.out_ptr) << s.name;
  }
}

// Codes 18 and 60 fall back to the general name. The second argument changes the name for code 49
// but not for code 11.
TEST(EventNames, TableAndPowerSaver) {
  const std::pair<unsigned, std::string_view> cases[] = {
      {0, "拒絕｜卡片代碼不符"}, {11, "允許｜刷卡"}, {18, "其他事件"}, {59, "拒絕｜門開啟時禁止刷卡"}, {60, "其他事件"}};
  for (auto [code, name] : cases) EXPECT_EQ(branch::event_name_of(code), name) << code;
  EXPECT_EQ(event::event_name_for(49, 0), "節電器｜關閉");
  EXPECT_EQ(event::event_name_for(49, 1), "節電器｜啟動");
  EXPECT_EQ(event::event_name_for(49, 7), "節電器｜插拔卡");
  EXPECT_EQ(event::event_name_for(11, 7), "允許｜刷卡");
}

}  // namespace
}  // namespace veko::server
