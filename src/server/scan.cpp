/*
 * Looks for controllers on one subnet with a pool of threads, and separately works out which
 * subnet this host is on. scan_subnet fills a shared list of 254 addresses before it starts a
 * thread; the workers then take addresses and add results under one mutex, and the results are
 * sorted only after the workers have been joined. host_subnet returns text in the form that
 * ScanRange::subnet takes.
 */
#include "server/scan.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "server/registry.h"
#include "server/transport.h"

namespace veko::server {
namespace {

// Any public address serves: connecting a UDP socket only picks the route.
constexpr const char* kRouteProbe = "8.8.8.8";

struct SharedList {
  std::mutex mu;
  std::vector<std::string> addresses;
  std::size_t next = 0;
  std::vector<std::pair<unsigned, ScanFound>> found;  // host number, result

  // Hands out each address once. Index 0 gives host number 1, because the list starts at host 1.
  std::optional<std::pair<unsigned, std::string>> take() {
    std::lock_guard lock(mu);
    if (next >= addresses.size()) return std::nullopt;
    const std::size_t at = next++;
    return std::pair{static_cast<unsigned>(at + 1), addresses[at]};
  }
  void add(unsigned host, ScanFound f) {
    std::lock_guard lock(mu);
    found.emplace_back(host, std::move(f));
  }
};

void scan_worker(SharedList& list, const ScanRange& range, const ScanLimits& limits) {
  while (auto item = list.take()) {
    const auto& [host, address] = *item;
    // The test for a kept link comes first, so that no second connection is opened to such an
    // address.
    if (!device_busy(address) && !probe_connect(address, limits.connect)) continue;
    unsigned misses = 0;
    // Only silences in a row count. With stations 1 to 8 and a limit of 4, an answer from station
    // 3 alone ends the walk after station 7.
    for (unsigned node = range.node_from; node <= range.node_to && misses < limits.misses; ++node) {
      auto info = detect_series_text(address, static_cast<std::uint8_t>(node), limits.detect);
      if (!info) {
        ++misses;
        continue;
      }
      misses = 0;
      list.add(host, ScanFound{address, node, info->series, info->model});
    }
  }
}

}  // namespace

std::vector<ScanFound> scan_subnet(const ScanRange& range, const ScanLimits& limits) {
  SharedList list;
  for (unsigned n = 1; n <= 254; ++n) list.addresses.push_back(fmt::format("{}.{}:{}", range.subnet, n, range.port));
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < limits.workers; ++i)
    workers.emplace_back([&] {
      pthread_setname_np(pthread_self(), "device-scan");
      scan_worker(list, range, limits);
    });
  for (auto& w : workers) w.join();
  // Workers finish in no fixed order. Sorting by host number puts host 2 before host 10, which
  // sorting the address text would not.
  std::stable_sort(list.found.begin(), list.found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.node < b.second.node;
  });
  std::vector<ScanFound> out;
  for (auto& [host, f] : list.found) out.push_back(std::move(f));
  return out;
}

Result<std::string> host_subnet() {
  const std::string kRefusal = "無法自動判斷網段，請手動輸入（例如 192.168.1）";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(kRefusal);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, kRouteProbe, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return fail(kRefusal);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
    return fail(kRefusal);
  // In host byte order the first octet is the top byte: octets 192, 168, 1, 20 make 0xC0A80114,
  // and the last one is dropped.
  const std::uint32_t a = ntohl(local.sin_addr.s_addr);
  return fmt::format("{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF);
}

}  // namespace veko::server
