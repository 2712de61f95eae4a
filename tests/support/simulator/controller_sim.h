// A door controller on loopback for tests and for tools/controller-sim: an
// in-process TCP server on 127.0.0.x with an ephemeral port that answers the
// controller frames as an E-series or H-series controller would, with switches
// for each misbehaviour and a log of every frame it received. Its frames, records
// and clock are its own (wire.h, records.h, running_clock.h) and share nothing
// with the server's protocol code, so a wrong byte on either side fails a test.
// Thread-safe: the server runs on its own thread; state, faults and the log are
// guarded by one mutex (use with_state / set_faults).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/simulator/door.h"
#include "support/simulator/records.h"
#include "support/simulator/running_clock.h"
#include "support/simulator/wire.h"

namespace veko::sim {

enum class Series { E, H };

// A fault of the 0x8F (fingerprint and face) requests, aimed at one sub-command
// and, when `block` is set, only at that block: the block index (offset / 384) of
// 0x23 and 0x24, the offset of 0x33 and 0x34, the state (0 pause, 1 resume) of 0x25.
struct SubFault {
  enum class Kind {
    NoAck,          // answered with code 3 and not stored
    StoredNoAck,    // stored, but answered with code 3
    WrongNode,      // the reply carries another source node
    BadMarker,      // a 0x23 block whose FMR marker is broken
    ThreeTemplates, // a 0x21 count of 3 at the position
    NoFaceData,     // 0x31/0x33 answer as if the position held no face
  };
  std::uint8_t sub = 0;
  std::optional<std::uint32_t> block;
  Kind kind = Kind::NoAck;
};

struct Faults {
  bool silent = false;               // reads requests, never answers
  bool close_without_reply = false;  // closes the connection on the first request
  bool bad_checksum = false;         // last byte of each reply flipped
  bool trailing_bytes = false;       // two zero bytes after each reply
  bool two_frames = false;           // each reply sent twice at once
  std::optional<std::uint8_t> write_reply_code;  // e.g. 5 NACK, 6 AUTHERR instead of the ack
  bool no_ack = false;               // writes are stored but answered with code 3
  bool ignore_writes = false;        // writes are acknowledged but not stored
  bool ack_without_removal = false;  // 0x37 acknowledged, queue unchanged
  bool remove_two = false;           // 0x37 removes two events
  bool wrong_node = false;           // answers carry another source node
  std::optional<std::uint8_t> ack_dest;          // acknowledges carry this destination instead of 0
  bool h_multi_read_bad = false;     // H multi-record person reads answered in a wrong format
  std::vector<std::uint8_t> refused_blocks;  // parameter block reads refused for these blocks
  std::chrono::milliseconds reply_delay{0};  // waited before each answer
  int clock_write_skew = 0;          // seconds the clock reads ahead after a clock write
  std::vector<SubFault> sub_faults;
};

struct SimEvent {
  std::uint8_t code = 11;
  Bytes data;  // 21 bytes or more

  static SimEvent of(const EventRecord& e) { return SimEvent{e.code, event_data(e)}; }
};

// SimState::clock: inside with_state it reads as the running clock, and any
// assignment sets the clock, even to the second it already shows (which restarts
// that second, so the reading holds for a whole second from then).
struct ClockField : ClockReading {
  bool assigned = false;

  explicit ClockField(const ClockReading& c) : ClockReading(c) {}
  ClockField(const ClockField&) = default;
  ClockField& operator=(const ClockReading& c) {
    static_cast<ClockReading&>(*this) = c;
    assigned = true;
    return *this;
  }
  ClockField& operator=(const ClockField& c) { return *this = static_cast<const ClockReading&>(c); }
};

struct SimState {
  Bytes options;                                       // parameter block 0
  std::array<std::uint8_t, 8> relay{};                 // block 22
  std::array<std::uint8_t, 24> master{};               // block 4
  std::array<std::uint8_t, 5> mode_flags{};            // block 25
  std::array<std::uint8_t, 96> auto_open{};            // block 1
  std::array<std::uint8_t, 80> bell{};                 // block 2
  std::array<std::array<std::uint8_t, 40>, 7> duty = [] {  // table 3, per weekday
    std::array<std::array<std::uint8_t, 40>, 7> d{};
    for (auto& day : d) day.fill(0xFF);
    return d;
  }();
  std::map<std::uint16_t, std::array<std::uint8_t, 24>> users_e;  // decode_person_e
  std::map<std::uint16_t, Name16> names;
  std::map<std::uint8_t, std::array<std::uint8_t, 30>> zones_e;   // decode_zone
  std::array<std::uint8_t, 240> holidays_e{};                     // holidays_of_table
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(65536, 0);
  std::map<std::uint16_t, std::array<std::uint8_t, 8>> users_h;   // decode_person_h
  ClockField clock{ClockReading{26, 3, 1, 8, 0, 0, 1}};
  std::array<std::uint8_t, 5> clock_extra{0x12, 0x00, 0x00, 0x34, 0xC2};
  std::size_t clock_extra_len = 5;  // fewer firmware bytes after the clock
  std::deque<SimEvent> events;
  std::uint32_t in_ptr = 0;
  std::uint32_t out_ptr = 0;
  std::uint32_t ptr_wrap = 0x10000;  // queue positions wrap here
  // 8F memory of the biometric module (its kind in options[42], the capacity in options[48]).
  std::map<std::uint32_t, std::vector<Bytes>> fingerprints;  // per position, 384-byte blocks
  std::map<std::uint32_t, std::array<std::uint8_t, 784>> faces;
  bool sensor_paused = false;
  std::vector<char> sensor_log;  // every 0x25 state received, '0' or '1'
  DoorState door;                // command 0x21 (door.h)
};

// Block 0 with a biometric module: `uart2` in the low bits of byte 42 (1 Fingerprint
// 9000, 0 3DO-1500), `capacity` 0..2 (16,384 / 32,768 / 65,536 positions) in byte 48.
inline void set_biometric(SimState& s, std::uint8_t uart2, std::uint8_t capacity) {
  s.options[42] = static_cast<std::uint8_t>((s.options[42] & 0xFC) | (uart2 & 3));
  s.options[48] = capacity;
}

// Where the H series keeps its tables in memory.
inline constexpr std::uint16_t kZoneBaseH = 0x2280;  // zone i at 0x2280 + 32 x i, i 1..11
inline constexpr std::uint16_t kHolidayBlockH = 0x2400;

class ControllerSim {
 public:
  explicit ControllerSim(Series series, std::uint8_t node = 1, std::string ip = "127.0.0.1");
  ~ControllerSim();
  ControllerSim(const ControllerSim&) = delete;
  ControllerSim& operator=(const ControllerSim&) = delete;

  // Binds an ephemeral port (or `port`) and starts serving.
  Result<void> start(std::uint16_t port = 0);
  void stop();

  std::string address() const;
  std::uint16_t port() const { return port_; }
  std::uint8_t node() const { return node_; }
  Series series() const { return series_; }

  void with_state(const std::function<void(SimState&)>& f);
  void set_faults(const Faults& f);
  Faults faults();

  // The clock as a 0x24 read would show it now.
  ClockReading clock_now();
  // Shows `c` from now on, at the start of its second.
  void set_clock(const ClockReading& c);
  // Runs `ahead` of the host's local time (UTC+8), by default the real one; with
  // `host_unix_ms` (a fake clock's now) as if the host stood there at this moment.
  // The fraction of a second carries over as the clock's phase, so the reading may
  // tick soon after; set_clock gives a reading that holds for a whole second.
  void set_clock_offset(std::chrono::nanoseconds ahead, std::optional<std::int64_t> host_unix_ms = std::nullopt);

  // Every complete frame received, in order.
  std::vector<Bytes> received();
  std::vector<std::uint8_t> received_commands();
  void clear_log();
  std::size_t connections() const { return connections_.load(); }

  void push_event(const SimEvent& e);
  // Writes junk bytes on the open connection now, as a late reply would leave them.
  bool send_stale(std::size_t n);

  // The reply bytes for one request; public so benchmarks can compare.
  Bytes answer(const Bytes& request, bool& close_after);

 private:
  void serve();
  void handle(int fd);
  Bytes reply(std::uint8_t code, const Bytes& data);
  Bytes ack();
  Bytes write_reply(bool stored);
  Bytes answer_locked(const Bytes& req, bool& close_after);
  Bytes answer_8f(const Bytes& data);
  const SubFault* sub_fault(std::uint8_t sub, std::optional<std::uint32_t> block) const;

  Series series_;
  std::uint8_t node_;
  std::string ip_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  int active_fd_ = -1;  // guarded by mu_
  std::thread thread_;
  std::mutex mu_;
  SimState state_;
  RunningClock clock_;  // guarded by mu_; state_.clock mirrors it only inside with_state
  Faults faults_;
  std::vector<Bytes> log_;
};

}  // namespace veko::sim
