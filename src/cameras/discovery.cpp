/*
 * Finds ONVIF devices by sending WS-Discovery probes over UDP and turning the replies into a
 * sorted JSON list. scan_onvif_devices picks the network settings, sends from each usable
 * interface, then passes each datagram to read_discovery_reply until the listening time ends. That
 * function filters out other kinds of device and works out address and model from the reply's XML.
 * The settings override is shared state behind a mutex; the rest of a scan lives in local
 * variables. Socket trouble yields an empty list, not an error.
 */
#include "cameras/discovery.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cameras/camera_registry.h"
#include "cameras/onvif.h"
#include "core/address_policy.h"
#include "core/text_units.h"
#include "host_net/host_net.h"

namespace veko::cameras {
namespace {

constexpr std::string_view kNameScope = "onvif://www.onvif.org/name/";
constexpr std::string_view kHardwareScope = "onvif://www.onvif.org/hardware/";

std::mutex& network_mutex() {
  static std::mutex m;
  return m;
}
// Read and written only while network_mutex is held. Empty means that the environment or the
// defaults apply.
std::optional<DiscoveryNetwork>& network_override() {
  static std::optional<DiscoveryNetwork> n;
  return n;
}

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes stay
// intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> split_space(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const auto start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Puts a space between the texts of repeated elements, so that split_space can take the values
// apart again.
std::string joined(std::string_view xml, std::string_view name) {
  std::string out;
  for (const auto& t : xml_element_texts(xml, name)) out += (out.empty() ? "" : " ") + t;
  return out;
}

std::string uuid4() {
  unsigned char b[16];
  // Without random bytes the scan still goes on, with an id made of zeros apart from the version
  // and variant bits.
  if (RAND_bytes(b, sizeof b) != 1) std::fill(std::begin(b), std::end(b), 0);
  // Sets version 4 and the RFC variant: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) h += '-';
    h += fmt::format("{:02x}", b[i]);
  }
  return h;
}

std::vector<std::string> lan_interfaces() {
  std::vector<std::string> out;
  for (const auto& a : host_net::host_names_and_addresses().addresses) {
    if (a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] >= 224 && a[0] <= 239) ||
        (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0))
      continue;
    auto ip = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Asks for two device types, since a device may answer to just one of them. Each probe has its own
// message id, and a device that answers both is merged later by address and port. Send errors are
// ignored, so one bad interface does not stop the scan.
void send_probes(int fd, const sockaddr_in& target) {
  for (std::string_view type : {"dn:NetworkVideoTransmitter", "tds:Device"}) {
    const auto msg = ws_discovery_probe_message(type, "uuid:" + uuid4());
    (void)::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  }
}

}  // namespace

void set_discovery_network(std::optional<DiscoveryNetwork> network) {
  std::lock_guard lock(network_mutex());
  network_override() = std::move(network);
}

std::string ws_discovery_probe_message(std::string_view type, std::string_view message_id) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
      "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
      "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
      "<e:Header><w:MessageID>{}</w:MessageID>"
      "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
      "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>"
      "</e:Header><e:Body><d:Probe><d:Types>{}</d:Types></d:Probe></e:Body></e:Envelope>",
      message_id, type);
}

// Undoes percent escapes, then turns underscores into spaces: "Front%20Door_1" becomes "Front Door
// 1". An escape that is cut off or has no hex digits is copied as it stands.
std::string decode_scope_value(std::string_view rest) {
  std::string bytes;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      const int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += rest[i];
  }
  // Done on the whole byte string, because one UTF-8 character can be spread over several escapes,
  // as in %E9%96%80. Underscores are replaced afterwards, so an escaped %5F becomes a space too.
  std::string text = utf8_lossy(bytes);
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

std::optional<DiscoveredDevice> read_discovery_reply(std::string_view datagram, const std::string& source) {
  const auto addrs = split_space(joined(datagram, "XAddrs"));
  const auto scopes = joined(datagram, "Scopes");
  const auto types = lower(joined(datagram, "Types"));
  // The exclusions come first and win even if the reply also shows signs of ONVIF.
  for (auto no : {"printdevicetype", "scandevicetype", ":computer"})
    if (types.find(no) != std::string::npos) return std::nullopt;
  const bool onvif_path = std::any_of(addrs.begin(), addrs.end(),
                                      [](const std::string& a) { return lower(a).find("/onvif") != std::string::npos; });
  if (types.find("networkvideo") == std::string::npos && lower(scopes).find("onvif://") == std::string::npos &&
      !onvif_path)
    return std::nullopt;

  DiscoveredDevice d;
  bool placed = false;
  // A device may list several addresses; the first one that passes the camera URL rules gives ip,
  // port and xaddr.
  for (const auto& a : addrs)
    if (auto u = check_camera_url(a)) {
      d.ip = u->ip, d.port = u->port, d.xaddr = a, placed = true;
      break;
    }
  if (!placed) {
    // With no usable address in the reply, the sender's own address is used if the device address
    // policy allows it, with port 80 and the usual ONVIF service path.
    if (!check_device_address(source)) return std::nullopt;
    d.ip = source, d.port = 80;
    d.xaddr = source.find(':') != std::string::npos ? fmt::format("http://[{}]/onvif/device_service", source)
                                                    : fmt::format("http://{}/onvif/device_service", source);
  }
  std::string name, hardware;
  // If a scope kind is repeated, the last value wins.
  for (const auto& s : split_space(scopes)) {
    if (s.starts_with(kNameScope)) name = decode_scope_value(std::string_view(s).substr(kNameScope.size()));
    else if (s.starts_with(kHardwareScope)) hardware = decode_scope_value(std::string_view(s).substr(kHardwareScope.size()));
  }
  // Name "IPC" with hardware "X1" gives "IPC (X1)"; equal values are shown once, a single value
  // stands alone, and with neither the label is built from the IP.
  if (!name.empty() && !hardware.empty()) d.model = name == hardware ? name : fmt::format("{} ({})", name, hardware);
  else if (!name.empty() || !hardware.empty()) d.model = name.empty() ? hardware : name;
  else d.model = fmt::format("ONVIF 攝影機 ({})", d.ip);
  return d;
}

// VEKO_ROVEVA_CAMERA_DISCOVERY="127.x.y.z:port" sends the probes to a stand-in
// on this machine instead of the multicast group; other addresses are ignored.
std::optional<DiscoveryNetwork> loopback_discovery_from_environment() {
  const char* v = std::getenv("VEKO_ROVEVA_CAMERA_DISCOVERY");
  if (!v) return std::nullopt;
  const std::string_view text(v);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !text.starts_with("127.")) return std::nullopt;
  unsigned port = 0;
  const auto digits = text.substr(colon + 1);
  // The digits must run to the end of the text. An empty or overflowing number leaves port at 0
  // and is refused, as is 70000.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ptr != digits.data() + digits.size() ||
      port == 0 || port > 65535)
    return std::nullopt;
  DiscoveryNetwork net;
  net.target_ip = std::string(text.substr(0, colon));
  net.target_port = static_cast<std::uint16_t>(port);
  // An empty list, unlike an empty function, keeps the scan from using the LAN interfaces; the
  // probe goes out once by the default route.
  net.interfaces = [] { return std::vector<std::string>{}; };
  return net;
}

nlohmann::ordered_json scan_onvif_devices() {
  DiscoveryNetwork net;
  {
    // The settings are copied under the lock, so it is not held while the scan listens. An
    // override set in code wins over the environment.
    std::lock_guard lock(network_mutex());
    if (network_override()) net = *network_override();
    else if (auto env = loopback_discovery_from_environment()) net = *env;
  }
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  // Builds the reply when called, so an early return gives an empty list and the last line gives
  // the filled one.
  auto answer = [&] { return nlohmann::ordered_json{{"ok", true}, {"devices", devices}, {"count", devices.size()}}; };

  Socket s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port 0 lets the system choose a free port; devices send their replies back to it.
  if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return answer();
  const int one = 1;
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // Lets recvfrom give up after 200 ms so that the loop can look at the deadline. A quiet network
  // therefore overruns the listening time by about 200 ms at most.
  timeval tv{0, 200'000};
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(net.target_port);
  (void)inet_pton(AF_INET, net.target_ip.c_str(), &target.sin_addr);

  bool sent = false;
  for (const auto& ip : net.interfaces ? net.interfaces() : lan_interfaces()) {
    in_addr local{};
    if (inet_pton(AF_INET, ip.c_str(), &local) != 1) continue;
    // Selects the interface for the multicast probes that follow; one that cannot be selected is
    // skipped.
    if (::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0) continue;
    send_probes(s.fd, target);
    sent = true;
  }
  // No interface could be used or none was listed, so the system chooses the route.
  if (!sent) send_probes(s.fd, target);

  std::vector<DiscoveredDevice> found;
  std::set<std::pair<std::string, std::uint16_t>> seen;
  // The listening time starts after the last probe; replies that came in during sending wait in
  // the socket buffer.
  const auto until = std::chrono::steady_clock::now() + net.listen;
  std::string buf(16384, '\0');
  while (std::chrono::steady_clock::now() < until) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(s.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    auto d = read_discovery_reply(utf8_lossy(std::string_view(buf.data(), static_cast<std::size_t>(n))), text);
    // The first reply for an address and port is kept. One host with two ports stays as two
    // entries.
    if (d && seen.insert({d->ip, d->port}).second) found.push_back(std::move(*d));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.ip, a.port) < std::tie(b.ip, b.port);
  });
  for (const auto& d : found)
    devices.push_back({{"ip", d.ip}, {"port", d.port}, {"model", d.model}, {"xaddr", d.xaddr}});
  return answer();
}

}  // namespace veko::cameras
