/*
 * Derives a stable digest for this computer from the first raw identifier it can find, and a short
 * code from that digest. A lookup takes an override from the environment if one applies, then the
 * identifier kept in the identity folder, and only then searches the host's own sources and keeps
 * what it finds. Each later source is tried only when those before it gave nothing usable, so the
 * order of the search decides the identity.
 */
#include "branch/machine_identity.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "branch/cloud_url.h"
#include "core/sha256.h"
#include "core/text_units.h"
#include "platform/program_output.h"

namespace veko::branch {
namespace {

// 17 printable characters and a line feed; changing it changes every identity.
constexpr std::string_view kIdentityPrefix = "veko-machine-id-1\n";
static_assert(kIdentityPrefix.size() == 18);

std::mutex sources_mutex;
IdentitySources sources;

// Returns a copy, so the mutex is not held while files are read or a program runs.
IdentitySources current_sources() {
  std::lock_guard lock(sources_mutex);
  return sources;
}

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// report a size of 0. An empty file gives an empty string, not a failure.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// A blank file counts as a missing one, so the caller moves on to its next source.
std::optional<std::string> trimmed_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  const std::string_view t = trim_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Takes off one surrounding pair of quotes at most; the size check keeps a lone quote from being
// counted as both ends.
std::string_view unquote(std::string_view s) {
  s = trim_space(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// Looks for a line of the form "IOPlatformUUID" = "value", split at its first equals sign. The
// value must have at least 32 characters, all hex digits or hyphens; a matching line with a value
// that fails this is passed over and the scan goes on.
std::optional<std::string> platform_uuid(const std::string& ioreg) {
  auto out = platform::run_program_output(ioreg, {"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"});
  if (!out) return std::nullopt;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || unquote(std::string_view(line).substr(0, eq)) != "IOPlatformUUID") continue;
    const std::string_view value = trim_space(unquote(std::string_view(line).substr(eq + 1)));
    if (value.size() >= 32 && value.find_first_not_of("0123456789abcdefABCDEF-") == std::string_view::npos)
      return std::string(value);
  }
  return std::nullopt;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::optional<std::string> cpu_serial(const std::string& root) {
  auto text = read_file(root + "/proc/cpuinfo");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = trim_space(std::string_view(line).substr(0, colon));
    const std::string_view value = trim_space(std::string_view(line).substr(colon + 1));
    // A serial made up only of zeros is skipped, because boards without one would otherwise all
    // share an identity.
    if (iequals_ascii(key, "serial") && !value.empty() && value.find_first_not_of('0') != std::string_view::npos)
      return std::string(value);
  }
  return std::nullopt;
}

// The sources of the host itself, in order; the first that gives a value wins.
std::optional<std::string> host_identifier(const IdentitySources& src) {
  if (auto uuid = platform_uuid(src.ioreg)) return uuid;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id", "/sys/firmware/devicetree/base/serial-number"})
    if (auto id = trimmed_file(src.root + path)) return id;
  if (auto serial = cpu_serial(src.root)) return serial;
  // An all-zero address stands for none.
  if (auto mac = trimmed_file(src.root + "/sys/class/net/eth0/address");
      mac && mac->find_first_of("123456789abcdefABCDEF") != std::string::npos)
    return mac;
  return std::nullopt;
}

// Stores the raw identifier, not its digest, because the reader hashes what it finds. The added
// line feed is trimmed on reading, so the digest stays the same. Errors are ignored: if the file
// cannot be written, the next call simply searches again.
void keep_identifier(const std::string& raw) {
  std::error_code ec;
  const std::string folder = machine_identity_folder();
  std::filesystem::create_directories(folder, ec);
  std::ofstream(folder + "/.machine-id", std::ios::binary | std::ios::trunc) << raw << "\n";
}

}  // namespace

void set_identity_sources(IdentitySources s) {
  std::lock_guard lock(sources_mutex);
  sources = std::move(s);
}

Result<std::string> machine_identity() {
  auto digest = [](std::string_view raw) { return sha256_hex(std::string(kIdentityPrefix) + std::string(raw)); };
  // A test identity is honoured only against a test service on this host.
  if (cloud_base_url() != builtin_cloud_url()) {
    if (const char* test = std::getenv("VEKO_ROVEVA_TEST_MACHINE"); test && !trim_space(test).empty())
      return digest(trim_space(test));
  }
  // The kept identifier goes before the live sources, so the identity does not change when a
  // source later appears, disappears or gives another value, such as after a network card is
  // replaced.
  if (auto stored = trimmed_file(machine_identity_folder() + "/.machine-id")) return digest(*stored);
  if (auto raw = host_identifier(current_sources())) {
    keep_identifier(*raw);
    return digest(*raw);
  }
  return fail("無法取得這台電腦的識別資料");
}

std::string format_hw_code(std::string_view identity) {
  if (identity.size() < 8) return {};
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    // The character functions need an unsigned value; a negative char would be undefined
    // behaviour.
    const auto c = static_cast<unsigned char>(identity[i]);
    if (!std::isxdigit(c)) return {};
    code += static_cast<char>(std::toupper(c));
    // The hyphen follows the fourth digit: "1a2b3c4d" becomes "1A2B-3C4D".
    if (i == 3) code += '-';
  }
  return code;
}

std::string host_hw_code() {
  auto id = machine_identity();
  return id ? format_hw_code(*id) : std::string();
}

std::string machine_identity_folder() {
  if (const char* dir = std::getenv("VEKO_ROVEVA_DATA_DIR"); dir && !trim_space(dir).empty())
    return std::string(trim_space(dir));
  return "/Library/Application Support/Veko Roveva";
}

}  // namespace veko::branch
