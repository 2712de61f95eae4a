/*
 * Works out the host's name and the IPv4 addresses under which others can reach it. Interface
 * entries come from the system list or an installed replacement and are filtered by state and
 * name; when none is left, the host name is resolved instead. The headless decision, read from
 * environment variables, adds one fixed address. The result is then filtered, sorted and made
 * unique, so two calls on an unchanged host give equal lists.
 */
#include "host_net/host_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace veko::host_net {
namespace {

std::mutex lister_mutex;
// Guarded by lister_mutex; an empty function means that the system list is read.
InterfaceLister lister_override;

std::optional<std::vector<InterfaceAddress>> system_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  // Frees the whole list on return, also when push_back throws. Names and addresses are therefore
  // copied out of it.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    InterfaceAddress a;
    a.name = p->ifa_name ? p->ifa_name : "";
    a.up = (p->ifa_flags & IFF_UP) != 0;
    a.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    a.has_address = p->ifa_addr != nullptr;
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      Ipv4 v;
      std::memcpy(v.data(), &in->sin_addr, 4);
      a.ipv4 = v;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::vector<InterfaceAddress>> interfaces() {
  {
    std::lock_guard lock(lister_mutex);
    // Runs with the mutex held, so a lister must not call set_interface_lister, which would lock
    // the same mutex again.
    if (lister_override) return lister_override();
  }
  return system_interfaces();
}

bool counted_interface(std::string_view name) {
  return name.starts_with("eth") || name.starts_with("en") || name.starts_with("wlan") || name.starts_with("wl");
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Name resolution gives IPv6 as well; only IPv4 can survive the LAN filter.
std::vector<Ipv4> resolve_name(const std::string& name) {
  // The zeroed hints leave the address family open; fixing the socket type keeps one address from
  // coming back once per type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<Ipv4> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    Ipv4 v;
    std::memcpy(v.data(), &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, 4);
    out.push_back(v);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

bool is_lan_ipv4(const Ipv4& a) {
  if (a == Ipv4{0, 0, 0, 0}) return false;
  if (a[0] == 127) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  return true;
}

std::string ipv4_text(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  in_addr in{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &in) != 1) return std::nullopt;
  Ipv4 v;
  std::memcpy(v.data(), &in, 4);
  return v;
}

bool running_as_service() {
  if (auto xpc = env("XPC_SERVICE_NAME"); xpc && *xpc == "com.kalo.veko-access") return true;
  auto svc = env("VEKO_ROVEVA_SERVICE");
  return svc && *svc == "1";
}

// An explicit setting wins over the service check: " TRUE " is trimmed and lowered to "true".
// Unset or unrecognised text such as "yes" falls back to running_as_service.
bool is_headless_host() {
  const auto v = env("VEKO_ROVEVA_HEADLESS");
  if (!v) return running_as_service();
  const std::string t = ascii_lower(std::string(trim(*v)));
  if (t == "1" || t == "true") return true;
  if (t == "0" || t == "false") return false;
  return running_as_service();
}

std::string host_name() {
  std::optional<std::string> name = env("COMPUTERNAME");
  if (!name) name = env("HOSTNAME");
  return ascii_lower(name.value_or("localhost"));
}

HostAddresses host_names_and_addresses() {
  HostAddresses out;
  out.name = host_name();

  std::vector<Ipv4> found;
  if (auto list = interfaces()) {
    for (const auto& a : *list) {
      if (!a.up || a.loopback || !a.has_address || a.name.empty() || !counted_interface(a.name) || !a.ipv4)
        continue;
      found.push_back(*a.ipv4);
    }
  }
  if (found.empty()) found = resolve_name(out.name);
  // Added after the fallback: placed earlier, this fixed address would make the list non-empty and
  // suppress name resolution.
  if (is_headless_host()) found.push_back(Ipv4{10, 77, 0, 1});
  std::erase_if(found, [](const Ipv4& a) { return !is_lan_ipv4(a); });
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  out.addresses = std::move(found);
  return out;
}

void set_interface_lister(InterfaceLister lister) {
  std::lock_guard lock(lister_mutex);
  lister_override = std::move(lister);
}

}  // namespace veko::host_net
