/*
 * Plays an access controller of the E or H series on a TCP port, answering from a state held in
 * memory. The thread begun by start() takes one connection at a time; handle() passes each request
 * frame to answer(), which logs it and applies the faults that concern a whole reply.
 * answer_locked() checks the frame and acts on its command byte, and answer_8f() does so for
 * extended frames. The test's calls and the serving thread share the state, clock, faults and log
 * under mu_. stop() joins the thread before it closes the listening socket.
 */
#include "support/simulator/controller_sim.h"

#include "support/simulator/listener.h"

#include <algorithm>
#include <thread>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace veko::sim {
namespace {

using wire::be16;
using wire::put24;

// Command bytes of a request, and the reply codes.
constexpr std::uint8_t kReadParams = 0x12;
constexpr std::uint8_t kPoll = 0x18;
constexpr std::uint8_t kWriteParams = 0x20;
constexpr std::uint8_t kSetClock = 0x23;
constexpr std::uint8_t kReadClock = 0x24;
constexpr std::uint8_t kEvent = 0x25;
constexpr std::uint8_t kTimeZone = 0x2A;
constexpr std::uint8_t kHolidays = 0x2C;
constexpr std::uint8_t kNames = 0x2E;
constexpr std::uint8_t kAdvance = 0x37;
constexpr std::uint8_t kWritePersons = 0x83;
constexpr std::uint8_t kReadPersons = 0x87;
constexpr std::uint8_t kDoor = 0x21;
constexpr std::uint8_t kLetterR = 0x52;  // closes the E table reads
constexpr std::uint8_t kData = 3;
constexpr std::uint8_t kAck = 4;
constexpr std::uint8_t kRefused = 5;

// The settings a new controller starts with. Numbers are big-endian, and times count hundredths of
// a second: 0x01, 0xF4 is 500, or 5.0 s.
SimState default_state() {
  SimState s;
  s.options.assign(64, 0);
  auto& o = s.options;
  o[0] = 0xC2;
  o[1] = 1;
  o[2] = 2;
  o[3] = 0x00, o[4] = 0x01, o[5] = 0xE2, o[6] = 0x40;  // edit password 123456
  o[15] = 0x04, o[16] = 0xD2;                          // general password 1234
  o[17] = 0x00, o[18] = 0x63;                          // duress 99
  o[23] = 0x00, o[24] = 0x64;                          // same card 1.0 s
  o[25] = 0x01, o[26] = 0xF4;                          // relays 5.0 s, 5.0 s, 10.0 s
  o[27] = 0x01, o[28] = 0xF4;
  o[29] = 0x03, o[30] = 0xE8;
  o[31] = 0x90;  // anti-passback and egress on the main door
  o[35] = 3, o[36] = 3;
  o[38] = 8;
  o[40] = 10, o[41] = 20;
  o[45] = 9;
  // Block 22 is stored apart from block 0. The first three pairs equal options 25 to 30 at the
  // start, but a write to one block does not change the other.
  s.relay = {0x01, 0xF4, 0x01, 0xF4, 0x03, 0xE8, 0x01, 0x2C};
  // Filled with FF like the holiday table, where FF FF marks an unused entry.
  s.master.fill(0xFF);
  s.holidays_e.fill(0xFF);
  // The H series reads its settings from this flat memory. Bytes 14 to 17 hold 123456 again; the
  // pairs at 18, 20 and 28 hold 500, 1000 and 100.
  auto& m = s.memory;
  m[11] = 2;
  m[14] = 0x00, m[15] = 0x01, m[16] = 0xE2, m[17] = 0x40;
  m[18] = 0x01, m[19] = 0xF4;
  m[20] = 0x03, m[21] = 0xE8;
  m[28] = 0x00, m[29] = 0x64;
  return s;
}

std::chrono::system_clock::time_point real_now() { return std::chrono::system_clock::now(); }

}  // namespace

ControllerSim::ControllerSim(Series series, std::uint8_t node, std::string ip)
    : series_(series), node_(node), ip_(std::move(ip)), state_(default_state()) {
  clock_.set(state_.clock, real_now());
}

ControllerSim::~ControllerSim() { stop(); }

// A listener that cannot be opened ends the call before the thread exists. The port is taken from
// the listener, so address() gives the one really in use. Call it once per object: assigning over
// a running std::thread ends the process, and stopping_ is not cleared here.
Result<void> ControllerSim::start(std::uint16_t port) {
  VEKO_TRY_ASSIGN(Listener l, open_listener(ip_, port));
  listen_fd_ = l.fd;
  port_ = l.port;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "ctrl-sim");
    serve();
  });
  return {};
}

// The order matters: the flag lets serve() leave its loop, the join waits for that, and only then
// is the descriptor closed, so the thread cannot poll a number that was closed or reused. A second
// call, such as the destructor's after a test's own, finds nothing left to do.
void ControllerSim::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::string ControllerSim::address() const { return fmt::format("{}:{}", ip_, port_); }

// Gives f the state with its clock brought up to the present, then carries a clock that f assigned
// back into clock_. f runs with mu_ held, so no request is answered halfway through its changes.
void ControllerSim::with_state(const std::function<void(SimState&)>& f) {
  std::lock_guard lock(mu_);
  // Only the ClockReading part is overwritten, and the flag is cleared before f runs, so this
  // refresh is not mistaken for an assignment by f.
  static_cast<ClockReading&>(state_.clock) = clock_.read(real_now());
  state_.clock.assigned = false;
  f(state_);
  // Without an assignment the running clock is left alone; otherwise merely looking at the state
  // would set it anew.
  if (state_.clock.assigned) clock_.set(state_.clock, real_now());
  state_.clock.assigned = false;
}

void ControllerSim::set_faults(const Faults& f) {
  std::lock_guard lock(mu_);
  faults_ = f;
}

Faults ControllerSim::faults() {
  std::lock_guard lock(mu_);
  return faults_;
}

ClockReading ControllerSim::clock_now() {
  std::lock_guard lock(mu_);
  return clock_.read(real_now());
}

void ControllerSim::set_clock(const ClockReading& c) {
  std::lock_guard lock(mu_);
  clock_.set(c, real_now());
}

// `ahead` is counted from the host time given, or from the present when there is none. The present
// is read once, so both uses of it agree.
void ControllerSim::set_clock_offset(std::chrono::nanoseconds ahead, std::optional<std::int64_t> host_unix_ms) {
  std::lock_guard lock(mu_);
  const auto now = real_now();
  const auto host = host_unix_ms ? std::chrono::system_clock::time_point(std::chrono::milliseconds(*host_unix_ms)) : now;
  clock_.set_ahead(ahead, host, now);
}

// Returns a copy, so the caller can walk it while the thread goes on logging.
std::vector<Bytes> ControllerSim::received() {
  std::lock_guard lock(mu_);
  return log_;
}

// One byte per logged frame: the command at index 3 of a frame with the usual start byte, and 0x8F
// for any other. received() does the locking.
std::vector<std::uint8_t> ControllerSim::received_commands() {
  std::vector<std::uint8_t> out;
  for (const auto& f : received()) out.push_back(f.size() > 3 && f[0] == wire::kStart ? f[3] : 0x8F);
  return out;
}

void ControllerSim::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// Appends an event and moves the write position, which wraps: from ptr_wrap - 1 it goes to 0.
void ControllerSim::push_event(const SimEvent& e) {
  std::lock_guard lock(mu_);
  state_.events.push_back(e);
  state_.in_ptr = (state_.in_ptr + 1) % state_.ptr_wrap;
}

// Sends n bytes that answer no request, to test how a client treats leftovers on the line. Gives
// false when no connection is open. Holding mu_ keeps serve() from closing the descriptor
// meanwhile.
bool ControllerSim::send_stale(std::size_t n) {
  std::lock_guard lock(mu_);
  if (active_fd_ < 0 || !send_all(active_fd_, Bytes(n, 0xA5))) return false;
  // Returns once the peer's stack holds the bytes, so its next read finds them.
  for (int i = 0; i < 1'000'000; ++i) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(active_fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    // tcpi_unacked counts segments the peer has not acknowledged yet; zero means its stack has
    // them all.
    if (info.tcpi_unacked == 0) return true;
    std::this_thread::yield();
  }
  // The loop is bounded, so a peer that stops acknowledging gives false and not a hang.
  return false;
}

// Connections are handled one after another; a second client waits in the listen queue until the
// first is done.
void ControllerSim::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit bounds how long an idle thread takes to notice stopping_.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    {
      std::lock_guard lock(mu_);
      active_fd_ = fd;
    }
    handle(fd);
    {
      std::lock_guard lock(mu_);
      // Cleared under the lock before the close, so send_stale() cannot write to a descriptor
      // number that is closed or belongs to something else.
      active_fd_ = -1;
    }
    ::close(fd);
  }
}

// The callback gives false for a close fault or a failed send. An empty answer gives true, so a
// request left unanswered is not treated as a reason to hang up.
void ControllerSim::handle(int fd) {
  read_frames(fd, stopping_, [&](const Bytes& req) {
    bool close_after = false;
    Bytes out = answer(req, close_after);
    if (close_after) return false;
    return out.empty() || send_all(fd, out);
  });
}

// Applies the faults around the real answer. The request is logged before any of them, so
// received() also shows requests that got no reply.
Bytes ControllerSim::answer(const Bytes& request, bool& close_after) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    delay = faults_.reply_delay;
  }
  // The sleep happens without the lock, so a test can still change state or faults during a delay.
  // The faults used below are those in force after it.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  log_.push_back(request);
  if (faults_.close_without_reply) {
    close_after = true;
    return {};
  }
  if (faults_.silent) return {};
  Bytes out = answer_locked(request, close_after);
  if (out.empty()) return out;
  // Flips the lowest bit of the last byte. This comes before the doubling, so with both faults on,
  // both copies are damaged; the trailing zeros then follow the second copy.
  if (faults_.bad_checksum) out.back() ^= 0x01;
  if (faults_.two_frames) {
    Bytes twice = out;
    out.insert(out.end(), twice.begin(), twice.end());
  }
  if (faults_.trailing_bytes) out.insert(out.end(), {0x00, 0x00});
  return out;
}

// Every reply of a controller goes to destination 0.
Bytes ControllerSim::reply(std::uint8_t code, const Bytes& data) { return wire::short_frame(0x00, code, data); }

// The acknowledgement carries the node as its data. Faults can replace the destination, the code
// and the node; node 255 plus one wraps to 0.
Bytes ControllerSim::ack() {
  const std::uint8_t src = faults_.wrong_node ? static_cast<std::uint8_t>(node_ + 1) : node_;
  return wire::short_frame(faults_.ack_dest.value_or(0x00), faults_.write_reply_code.value_or(kAck), Bytes{src});
}

// The argument is not looked at, so a write dropped under ignore_writes is still acknowledged like
// a stored one. Under no_ack the reply has the data code, whether or not the write was stored.
Bytes ControllerSim::write_reply(bool) {
  if (faults_.no_ack) return reply(kData, Bytes{node_});
  return ack();
}

// Finds the answer to one request; the caller holds mu_. An empty result means that nothing is
// sent. The cases below check lengths and ranges before they store, so a refused write leaves
// their tables as they were.
Bytes ControllerSim::answer_locked(const Bytes& req, bool&) {
  auto parsed = wire::parse(req);
  if (!parsed) return {};                // a frame that fails its checks is not answered
  if (parsed->first != node_) return {};  // other stations on the line stay quiet
  const std::uint8_t src = faults_.wrong_node ? static_cast<std::uint8_t>(node_ + 1) : node_;
  const Bytes refused{src};
  if (parsed->extended) return parsed->second == 0x8F ? answer_8f(parsed->data) : Bytes{};
  const std::uint8_t c = parsed->second;
  const Bytes& d = parsed->data;
  SimState& s = state_;
  // When false, a write passes the same checks and gets the same reply, but the state stays as it
  // is.
  const bool store = !faults_.ignore_writes;
  const bool e = series_ == Series::E;
  auto data_reply = [&](const Bytes& body) {
    Bytes all{src};
    all.insert(all.end(), body.begin(), body.end());
    return reply(kData, all);
  };
  // The table reads of the E series answer without a source byte.
  auto table_reply = [&](auto first, auto last) { return reply(kData, Bytes(first, last)); };

  switch (c) {
    // The reply holds the source byte and nothing more.
    case kPoll: return data_reply({});
    case kDoor: return answer_door(s, e, node_, src, d);
    case kReadParams: {
      // Tested before the memory read, which is also three bytes long. On the E series 03 02 01
      // therefore means the duty periods of weekday 2, not one byte from address 0x0302.
      if (d.size() == 3 && e && d[0] == 0x03) {  // duty periods: 0x03, weekday, 0x01
        if (d[1] > 6 || d[2] != 0x01) return reply(kRefused, refused);
        return data_reply(Bytes(s.duty[d[1]].begin(), s.duty[d[1]].end()));
      }
      if (d.size() == 3) {
        const std::uint16_t at = be16(d, 0);
        const std::size_t len = d[2];
        if (len < 1 || len > 32) return reply(kRefused, refused);
        Bytes body;
        // Addresses wrap at 64 KiB: two bytes from 0xFFFF are those at 0xFFFF and 0x0000.
        for (std::size_t i = 0; i < len; ++i) body.push_back(s.memory[(at + i) & 0xFFFF]);
        return data_reply(body);
      }
      if (d.size() != 1) return reply(kRefused, refused);
      // Tested before the series, so this fault also works on an H controller.
      if (std::find(faults_.refused_blocks.begin(), faults_.refused_blocks.end(), d[0]) !=
          faults_.refused_blocks.end())
        return reply(kRefused, refused);
      if (!e) return ack();  // the H series keeps no parameter blocks
      switch (d[0]) {
        case 0: return data_reply(s.options);
        case 22: return data_reply(Bytes(s.relay.begin(), s.relay.end()));
        case 4: return data_reply(Bytes(s.master.begin(), s.master.end()));
        case 25: return data_reply(Bytes(s.mode_flags.begin(), s.mode_flags.end()));
        // The edit password has no copy of its own; it is bytes 3 to 6 of block 0, so a write to
        // either block is seen through both.
        case 0x18: return data_reply(Bytes(s.options.begin() + 3, s.options.begin() + 7));
        case 1: return data_reply(Bytes(s.auto_open.begin(), s.auto_open.end()));
        case 2: return data_reply(Bytes(s.bell.begin(), s.bell.end()));
        // Other block numbers read as eight zeros and are not refused.
        default: return data_reply(Bytes(8, 0));
      }
    }
    case kWriteParams: {
      if (!e) {
        // Memory address, length 1..32, the bytes.
        if (d.size() < 4 || d[2] < 1 || d[2] > 32 || d.size() != std::size_t{d[2]} + 3) return reply(kRefused, refused);
        // The length check above counts three header bytes: four bytes of data need a request of
        // seven. The address wraps here just as it does for reads.
        if (store)
          for (std::size_t i = 0; i < d[2]; ++i) s.memory[(be16(d, 0) + i) & 0xFFFF] = d[3 + i];
        return write_reply(store);
      }
      if (d.empty()) return reply(kRefused, refused);
      if (d[0] == 0) {
        // Block 0 goes back with the node in place of its type byte.
        if (d.size() < 2 || d[1] != node_) return reply(kRefused, refused);
        // Request byte i goes to option i - 1, so d[2] lands in options[1]. The type byte at
        // options[0] is never overwritten, and bytes beyond the end of the block are dropped.
        if (store)
          for (std::size_t i = 2; i < d.size() && i - 1 < s.options.size(); ++i) s.options[i - 1] = d[i];
      } else if (d[0] == 22) {
        // The block number and its 8 bytes. The fixed sizes of the other blocks below are built
        // the same way, for example 97 for 96 bytes.
        if (d.size() != 9) return reply(kRefused, refused);
        if (store) std::copy_n(d.begin() + 1, 8, s.relay.begin());
      } else if (d[0] == 4) {  // three 8-byte master card records
        if (d.size() != 25) return reply(kRefused, refused);
        if (store) std::copy_n(d.begin() + 1, 24, s.master.begin());
      } else if (d[0] == 0x18) {  // Edit password, big-endian, kept at bytes 3..6 of block 0
        if (d.size() != 5) return reply(kRefused, refused);
        if (store) std::copy_n(d.begin() + 1, 4, s.options.begin() + 3);
      } else if (d[0] == 1) {
        if (d.size() != 97) return reply(kRefused, refused);
        if (store) std::copy_n(d.begin() + 1, 96, s.auto_open.begin());
      } else if (d[0] == 2) {
        if (d.size() != 81) return reply(kRefused, refused);
        if (store) std::copy_n(d.begin() + 1, 80, s.bell.begin());
      } else if (d[0] == 3) {  // weekday, 0x01, the 40-byte record
        if (d.size() != 43 || d[1] > 6 || d[2] != 0x01) return reply(kRefused, refused);
        if (store) std::copy_n(d.begin() + 3, 40, s.duty[d[1]].begin());
      } else if (d[0] == 25) {  // free main, free WG, black list, capacity mode, PIN mode
        if (d.size() != 6) return reply(kRefused, refused);
        if (store) std::copy_n(d.begin() + 1, 5, s.mode_flags.begin());
      }
      // A block number that matches no branch above also gets here: the usual reply, with nothing
      // stored.
      return write_reply(store);
    }
    case kSetClock: {
      if (d.size() != 7) return reply(kRefused, refused);
      if (store) {
        const auto written = ClockReading::from_wire(std::span<const std::uint8_t, 7>(d.data(), 7));
        const auto now = real_now();
        clock_.set(written, now);
        // A skew moves the clock off the time just written: with 2, a write of 12:00:00 leaves
        // 12:00:02. A reading that gives no valid seconds keeps the value as written.
        if (auto secs = written.local_seconds(); secs && faults_.clock_write_skew)
          clock_.set(ClockReading::at(*secs + faults_.clock_write_skew), now);
      }
      return write_reply(store);
    }
    case kReadClock: {
      if (!d.empty()) return reply(kRefused, refused);
      const auto w = clock_.read(real_now()).wire();
      Bytes body(w.begin(), w.end());
      // Up to five further bytes can follow the clock, to test a client against longer replies.
      body.insert(body.end(), s.clock_extra.begin(),
                  s.clock_extra.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(s.clock_extra_len, 5)));
      return data_reply(body);
    }
    case kEvent: {
      // Three FF bytes ask for the queue's counters; an empty request asks for the oldest event.
      if (d.size() == 3 && d[0] == 0xFF && d[1] == 0xFF && d[2] == 0xFF) {
        // Events waiting, write position, read position (24 bits each), six more bytes.
        Bytes body;
        put24(body, static_cast<std::uint32_t>(s.events.size()));
        put24(body, s.in_ptr);
        put24(body, s.out_ptr);
        body.insert(body.end(), 6, 0);
        return reply(kData, body);
      }
      if (!d.empty()) return reply(kRefused, refused);
      // An empty queue is reported by the ack code with the source byte.
      if (s.events.empty()) return reply(kAck, refused);
      // The event's own code takes the place of the reply code. The event stays in the queue, so a
      // repeated read gives the same one until kAdvance removes it.
      return reply(s.events.front().code, s.events.front().data);
    }
    case kAdvance: {
      if (!d.empty()) return reply(kRefused, refused);
      if (!faults_.ack_without_removal) {
        // Limited by the queue's length, so on an empty queue nothing moves and the ack is still
        // sent. With two removed, a read position of ptr_wrap - 1 becomes 1.
        const std::size_t n = std::min<std::size_t>(faults_.remove_two ? 2 : 1, s.events.size());
        for (std::size_t i = 0; i < n; ++i) s.events.pop_front();
        s.out_ptr = static_cast<std::uint32_t>((s.out_ptr + n) % s.ptr_wrap);
      }
      return ack();
    }
    case kTimeZone: {
      // Zone index, 0x01, then R for an E read or the record for a write.
      if (d.size() < 3 || d[1] != 0x01) return reply(kRefused, refused);
      if (e && d.size() == 3 && d[2] == kLetterR) {
        // A zone never written reads as 30 zeros. find() is used because indexing the map would
        // create the zone.
        auto it = s.zones_e.find(d[0]);
        std::array<std::uint8_t, 30> rec{};
        if (it != s.zones_e.end()) rec = it->second;
        return table_reply(rec.begin(), rec.end());
      }
      if (e && d.size() == 32) {
        if (store) std::copy_n(d.begin() + 2, 30, s.zones_e[d[0]].begin());
        return write_reply(store);
      }
      // H zones 1 to 11 lie in the flat memory, 32 bytes each: zone 2 starts 64 bytes after
      // kZoneBaseH. The request is 34 bytes, the index and 0x01 before the record.
      if (!e && d.size() == 34 && d[0] >= 1 && d[0] <= 11) {
        if (store) std::copy_n(d.begin() + 2, 32, s.memory.begin() + kZoneBaseH + 32 * d[0]);
        return write_reply(store);
      }
      return reply(kRefused, refused);
    }
    case kHolidays: {
      if (e) {
        if (d.size() < 3 || d[0] != 0x00) return reply(kRefused, refused);
        if (d.size() == 3 && d[2] == kLetterR) {
          // A count above 120 is cut to the table's size: asking for 200 gives 120 entries, 240
          // bytes.
          const std::size_t n = std::min<std::size_t>(d[1], 120);
          return table_reply(s.holidays_e.begin(), s.holidays_e.begin() + static_cast<std::ptrdiff_t>(n * 2));
        }
        // All 120 pairs at once, unused ones FF FF.
        if (d.size() == 242 && d[1] == 120) {
          if (store) std::copy_n(d.begin() + 2, 240, s.holidays_e.begin());
          return write_reply(store);
        }
        return reply(kRefused, refused);
      }
      // One 32-byte chunk of the 240-byte block (the last one 16 bytes): first entry
      // (chunk x 16), the chunk's entry count, two bytes each.
      if (d.size() < 2 || d[0] % 16 != 0 || d[0] > 112 || d[1] != (d[0] == 112 ? 8 : 16) ||
          d.size() != std::size_t{d[1]} * 2 + 2)
        return reply(kRefused, refused);
      // The first entry is also the place, at two bytes an entry: the last chunk starts at entry
      // 112 and fills bytes 224 to 239.
      if (store) std::copy(d.begin() + 2, d.end(), s.memory.begin() + kHolidayBlockH + d[0] * 2);
      return write_reply(store);
    }
    case kNames: {
      // 0x00, start (16 bits), count: a read of 1..10, or a write of 1..15 names.
      if (!e || d.size() < 4 || d[0] != 0x00 || d[3] < 1) return reply(kRefused, refused);
      const std::uint16_t start = be16(d, 1);
      const unsigned count = d[3];
      // The length alone tells a read from a write, since a write of even one name has 20 bytes.
      if (d.size() == 4) {
        if (count > 10) return reply(kRefused, refused);
        Bytes body;
        for (unsigned i = 0; i < count; ++i) {
          auto it = s.names.find(static_cast<std::uint16_t>(start + i));
          Name16 n;
          // A name never written reads as 16 spaces, not zeros.
          n.fill(0x20);
          if (it != s.names.end()) n = it->second;
          body.insert(body.end(), n.begin(), n.end());
        }
        // Sent without the source byte, unlike the person reads below.
        return reply(kData, body);
      }
      if (count > 15 || d.size() != 4 + std::size_t{count} * 16) return reply(kRefused, refused);
      // Positions are 16 bits wide and wrap, so the name after 0xFFFF goes to 0.
      if (store)
        for (unsigned i = 0; i < count; ++i)
          std::copy_n(d.begin() + 4 + i * 16, 16, s.names[static_cast<std::uint16_t>(start + i)].begin());
      return write_reply(store);
    }
    case kWritePersons: {
      if (!e) {
        // User address, then the 8 bytes kept: card, PIN, two option bytes.
        if (d.size() != 10) return reply(kRefused, refused);
        if (store) std::copy_n(d.begin() + 2, 8, s.users_h[be16(d, 0)].begin());
        return write_reply(store);
      }
      // Count 1..9, then 26 bytes each: user address and the 24 bytes kept.
      if (d.empty() || d[0] < 1 || d[0] > 9 || d.size() != 1 + std::size_t{d[0]} * 26) return reply(kRefused, refused);
      if (store)
        for (unsigned i = 0; i < d[0]; ++i) {
          // Record i starts after the count byte: the second is at 27, its address in 27 and 28
          // and its kept bytes from 29 to 52.
          const auto at = 1 + i * 26;
          std::copy_n(d.begin() + at + 2, 24, s.users_e[be16(d, at)].begin());
        }
      return write_reply(store);
    }
    case kReadPersons: {
      if (d.size() != 3) return reply(kRefused, refused);
      const std::uint16_t start = be16(d, 0);
      const unsigned count = d[2];
      // One request reads at most ten persons on the E series and four on the H series.
      if (count < 1 || count > (e ? 10u : 4u)) return reply(kRefused, refused);
      Bytes body;
      if (!e) {
        // Under this fault a read of several H persons gives a single blank record; a read of one
        // still works, so a client can fall back to that.
        if (count > 1 && faults_.h_multi_read_bad) return data_reply(Bytes(8, 0));
        for (unsigned i = 0; i < count; ++i) {
          // An unknown position reads as zeros and is not refused, so it looks the same as a
          // record stored as all zeros. The E branch does likewise.
          auto it = s.users_h.find(static_cast<std::uint16_t>(start + i));
          std::array<std::uint8_t, 8> rec{};
          if (it != s.users_h.end()) rec = it->second;
          body.insert(body.end(), rec.begin(), rec.end());
        }
      } else {
        for (unsigned i = 0; i < count; ++i) {
          auto it = s.users_e.find(static_cast<std::uint16_t>(start + i));
          std::array<std::uint8_t, 24> rec{};
          if (it != s.users_e.end()) rec = it->second;
          body.insert(body.end(), rec.begin(), rec.end());
        }
      }
      return data_reply(body);
    }
    default: return reply(kRefused, refused);
  }
}

// The first entry that fits wins, so a narrow fault must be listed before a general one for the
// same sub-command. An entry without a block fits any block. The pointer leads into faults_, so it
// is good only while mu_ is held.
const SubFault* ControllerSim::sub_fault(std::uint8_t sub, std::optional<std::uint32_t> block) const {
  for (const auto& f : faults_.sub_faults)
    if (f.sub == sub && (!f.block || f.block == block)) return &f;
  return nullptr;
}

// Sub-commands of 0x8F; all numbers big-endian, every reply an extended frame to
// destination 0 whose data starts with the node.
Bytes ControllerSim::answer_8f(const Bytes& d) {
  using K = SubFault::Kind;
  SimState& s = state_;
  if (series_ != Series::E || d.empty()) return wire::extended_reply(kRefused, Bytes{node_});
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 | std::uint32_t{d[at + 2]} << 8 | d[at + 3];
  };
  const std::uint8_t sub = d[0];
  std::optional<std::uint32_t> block;
  if ((sub == 0x23 || sub == 0x24) && d.size() >= 7) block = be16(d, sub == 0x23 ? 5 : 7) / kFmrBlockSize;
  // For faces the "block" is the byte offset itself, while for fingerprints it is the offset
  // divided by the block size: 768 is block 2.
  if ((sub == 0x33 || sub == 0x34) && d.size() >= 9) block = be16(d, sub == 0x33 ? 5 : 7);
  // For the sensor it is 1 for a resume and 0 for anything else, so a fault can hit the resume
  // alone.
  if (sub == 0x25 && d.size() == 2) block = d[1] == '1' ? 1u : 0u;
  const SubFault* fault = sub_fault(sub, block);
  auto has = [&](K k) { return fault && fault->kind == k; };
  const std::uint8_t src = has(K::WrongNode) || faults_.wrong_node ? static_cast<std::uint8_t>(node_ + 1) : node_;
  auto out = [&](std::uint8_t code, const Bytes& body) {
    Bytes all{src};
    all.insert(all.end(), body.begin(), body.end());
    return wire::extended_reply(code, all);
  };
  const Bytes none;
  const Bytes refused = wire::extended_reply(kRefused, Bytes{src});
  // An acknowledged write: the ack, or code 3 under a no-ack fault.
  auto write_ack = [&] { return has(K::NoAck) || has(K::StoredNoAck) ? out(kData, none) : out(kAck, none); };
  // NoAck and StoredNoAck look the same in the reply; the difference is that the first drops the
  // write and the second keeps it. A client has to read back to tell which happened.
  const bool store = !has(K::NoAck) && !faults_.ignore_writes;
  // Gives null for a position without a face. The NoFaceData fault hides a face that is stored,
  // though the total in the status reply still counts it.
  auto face_of = [&](std::uint32_t pos) -> std::array<std::uint8_t, 784>* {
    auto it = s.faces.find(pos);
    return it == s.faces.end() || has(K::NoFaceData) ? nullptr : &it->second;
  };

  switch (sub) {
    case 0x21: {  // count: position
      if (d.size() != 5) return refused;
      const std::uint32_t pos = be32(1);
      std::size_t total = 0;
      for (const auto& [p, t] : s.fingerprints) total += t.size();
      std::size_t here = total;
      // Position 0xFFFFFFFF stands for all positions, so both words of the reply then hold the
      // total.
      if (pos != 0xFFFFFFFF) {
        auto it = s.fingerprints.find(pos);
        here = it == s.fingerprints.end() ? 0 : it->second.size();
      }
      // The fault changes only the count for the position asked about, not the total.
      if (has(K::ThreeTemplates)) here = 3;
      Bytes body;
      wire::put16(body, static_cast<std::uint32_t>(here));
      wire::put16(body, static_cast<std::uint32_t>(total));
      return out(kData, body);
    }
    case 0x22: {  // delete: first, last
      if (d.size() != 9) return refused;
      // Both ends are included. erase() gives the next entry, which keeps the walk valid. When
      // first is above last, the loop ends at once and the request is still acknowledged.
      if (store)
        for (auto it = s.fingerprints.lower_bound(be32(1)); it != s.fingerprints.end() && it->first <= be32(5);)
          it = s.fingerprints.erase(it);
      return write_ack();
    }
    case 0x23: {  // read block: position, offset, length 384
      // Only whole blocks can be read, at offsets that are multiples of the block size.
      if (d.size() != 9 || be16(d, 7) != kFmrBlockSize || be16(d, 5) % kFmrBlockSize) return refused;
      auto it = s.fingerprints.find(be32(1));
      if (it == s.fingerprints.end() || *block >= it->second.size()) return refused;
      // A copy, so the BadMarker fault spoils the reply and leaves the stored block intact.
      Bytes b = it->second[*block];
      if (has(K::BadMarker)) b[0] ^= 0xFF;
      return out(kData, b);
    }
    case 0x24: {  // write block: position, total, offset, length, bytes
      if (d.size() < 11 || d.size() != 11 + std::size_t{be16(d, 9)} || be16(d, 7) % kFmrBlockSize) return refused;
      if (store) {
        auto& blocks = s.fingerprints[be32(1)];
        // Blocks may arrive in any order: block 2 written first makes blocks 0 and 1 as zeros, and
        // the position then counts three.
        if (blocks.size() <= *block) blocks.resize(*block + 1, Bytes(kFmrBlockSize, 0));
        Bytes b(d.begin() + 11, d.end());
        // A short block is filled up with zeros, 200 bytes getting 184 more; anything beyond 384
        // is cut off.
        b.resize(kFmrBlockSize, 0);
        blocks[*block] = std::move(b);
      }
      return write_ack();
    }
    case 0x25: {  // sensor: "0" pauses, "1" resumes
      if (d.size() != 2 || (d[1] != '0' && d[1] != '1')) return refused;
      // Logged even when the change itself is dropped, so a test can check the order of pauses and
      // resumes under a fault.
      s.sensor_log.push_back(static_cast<char>(d[1]));
      if (store) s.sensor_paused = d[1] == '0';
      return write_ack();
    }
    case 0x31: {  // face status: position; two words, face present and faces kept
      if (d.size() != 5) return refused;
      Bytes body;
      wire::put16(body, face_of(be32(1)) ? 1 : 0);
      wire::put16(body, static_cast<std::uint32_t>(s.faces.size()));
      return out(kData, body);
    }
    case 0x32: {  // face delete: first, last
      if (d.size() != 9) return refused;
      if (store)
        for (auto it = s.faces.lower_bound(be32(1)); it != s.faces.end() && it->first <= be32(5);)
          it = s.faces.erase(it);
      return write_ack();
    }
    case 0x33: {  // face read: position, offset, length
      // The sum is taken as size_t, so offset and length cannot wrap past the 784 limit.
      if (d.size() != 9 || be16(d, 7) < 1 || std::size_t{be16(d, 5)} + be16(d, 7) > 784) return refused;
      auto* f = face_of(be32(1));
      if (!f) return refused;
      return out(kData, Bytes(f->begin() + be16(d, 5), f->begin() + be16(d, 5) + be16(d, 7)));
    }
    case 0x34: {  // face write: position, total 784, offset, length, bytes
      if (d.size() < 11 || be16(d, 5) != 784 || d.size() != 11 + std::size_t{be16(d, 9)} ||
          std::size_t{be16(d, 7)} + be16(d, 9) > 784)
        return refused;
      if (store) {
        // Parts are laid into one record, and a new one starts as zeros. The face counts as
        // present from its first part on, even while the others are still to come.
        auto [it, added] = s.faces.try_emplace(be32(1));
        if (added) it->second.fill(0);
        std::copy(d.begin() + 11, d.end(), it->second.begin() + be16(d, 7));
      }
      return write_ack();
    }
    default: return refused;
  }
}

}  // namespace veko::sim
