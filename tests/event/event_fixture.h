// Shared pieces of the event collection tests: a fresh database with controllers
// configured, event frames as a controller sends them, an in-process collector
// thread, and waits for conditions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/device_key.h"
#include "db/open.h"
#include "event/collector.h"
#include "protocol/frame.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"

namespace veko::test {

// Waits until `done` holds; fails the test after `limit` of real time.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // limit. Running out of time only returns false; the caller has to assert on the result, as
  // ASSERT_TRUE(wait_until(...)) does.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// The default user 12 and card 0x0012D687 match the person the crash tests add, so a test needs to
// change only what tells its events apart, such as second.
struct EventFields {
  std::uint8_t node = 1;
  std::uint8_t code = 11;
  std::uint16_t user = 12;
  std::uint32_t card = 0x0012D687;
  std::uint8_t year = 26, month = 3, day = 9, hour = 7, minute = 5, second = 0;
  std::uint8_t port = 1, extra = 0;
};

// The 21 data bytes of an event reply.
inline protocol::Bytes event_data(const EventFields& f) {
  // Bytes not set below stay zero. The user number goes in high byte first, so 12 becomes 0, 12.
  // f.code has no place in this data; sim_event and event_frame pass it separately.
  protocol::Bytes d(21, 0);
  d[0] = f.node;
  d[1] = f.second;
  d[2] = f.minute;
  d[3] = f.hour;
  d[4] = 2;
  d[5] = f.day;
  d[6] = f.month;
  d[7] = f.year;
  d[8] = f.port;
  d[9] = static_cast<std::uint8_t>(f.user >> 8);
  d[10] = static_cast<std::uint8_t>(f.user);
  d[12] = f.extra;
  // The card is split into two pairs, each high byte first: 0x0012D687 puts 00 12 at 15 and 16,
  // and D6 87 at 19 and 20.
  d[15] = static_cast<std::uint8_t>(f.card >> 24);
  d[16] = static_cast<std::uint8_t>(f.card >> 16);
  d[19] = static_cast<std::uint8_t>(f.card >> 8);
  d[20] = static_cast<std::uint8_t>(f.card);
  return d;
}

inline sim::SimEvent sim_event(const EventFields& f) { return sim::SimEvent{f.code, event_data(f)}; }

// The whole reply frame a controller sends for the event (destination 0).
inline protocol::Bytes event_frame(const EventFields& f) {
  protocol::Bytes frame = protocol::build_frame(0, f.code, event_data(f));
  return frame;
}

inline db::Connection open_db(const std::string& path) {
  auto conn = db::open_database(path);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
  return std::move(*conn);
}

// A failed query marks the test as failed and yields T{}, so a later comparison with 0 or an empty
// string may still hold.
template <class T, class... A>
T value_of(db::Connection& conn, std::string_view sql, const A&... args) {
  auto v = conn.query_value<T>(sql, args...);
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
  return v ? *v : T{};
}

inline void add_device(db::Connection& conn, const std::string& address, std::uint8_t node, std::string_view model = "E") {
  auto r = conn.execute("INSERT INTO configured_devices(device_key,address,node,name,model) VALUES(?1,?2,?3,?4,?5)",
                        device_key(address, node), address, static_cast<int>(node), "門口 " + std::to_string(node), model);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
}

inline void add_person(db::Connection& conn, std::int64_t user_no, std::string_view name, std::int64_t card) {
  auto r = conn.execute("INSERT INTO users(user_no,card_tag,name) VALUES(?1,?2,?3)", user_no, card, name);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
}

inline std::size_t removals(sim::ControllerSim& s) {
  std::size_t n = 0;
  // The comparison adds 1 for each matching command the simulator received, so a removal sent
  // twice counts twice.
  for (auto c : s.received_commands()) n += c == 0x37;
  return n;
}

// A collector thread on `address`; stops by retiring the address's controllers.
class CollectorThread {
 public:
  CollectorThread(std::string path, std::string address)
      : path_(std::move(path)), address_(std::move(address)), registry_(std::make_shared<event::CollectorRegistry>()) {
    // Registered before the thread starts, so collect_events begins with its address already in
    // the registry.
    registry_->add(address_);
    thread_ = std::thread(event::collect_events, path_, address_, registry_);
  }
  ~CollectorThread() { stop(); }

  // Retiring comes before the join, because the join waits for collect_events to return and
  // retirement is what ends it. After the join the thread is no longer joinable, so a second call,
  // such as the destructor's after an explicit stop(), does nothing.
  void stop() {
    if (!thread_.joinable()) return;
    auto conn = open_db(path_);
    (void)conn.execute("UPDATE configured_devices SET retired_at=datetime('now') WHERE address=?1", address_);
    thread_.join();
  }

 private:
  std::string path_, address_;
  std::shared_ptr<event::CollectorRegistry> registry_;
  std::thread thread_;
};

}  // namespace veko::test
