/*
 * Publishes the address the server is bound to, in memory and on disk. write_runtime_file sets the
 * shared endpoint under its lock first and writes the JSON beside the database afterwards, so a
 * failed disk write still leaves local_http_endpoint with the new address. The port setting goes
 * its own way through app_settings and does not touch the endpoint.
 */
#include "web/http/local_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "db/settings.h"
#include "web/http/text.h"
#include "web/http/version.h"

namespace veko::web {
namespace {
std::shared_mutex endpoint_mutex;
std::optional<SocketAddress> endpoint;
}  // namespace

Result<void> save_local_http_setting(db::Connection& conn, std::string_view key, std::string_view value) {
  VEKO_TRY(conn.execute(
      "INSERT INTO app_settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      key, value));
  return {};
}

std::optional<std::uint16_t> read_local_http_port(db::Connection& conn) {
  auto v = db::read_setting(conn, "local_http_port");
  if (!v || !*v) return std::nullopt;
  const std::string_view text = trim(**v);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end check refuses trailing text such as "8080x". The range test must come before the cast
  // to 16 bits: 70000 parses, but would be cut to 4464.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1024 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<SocketAddress> local_http_endpoint() {
  std::shared_lock lock(endpoint_mutex);
  return endpoint;
}

std::string runtime_json(const SocketAddress& bound) {
  return fmt::format("{{\"pid\":{},\"port\":{},\"url\":{},\"version\":{}}}", ::getpid(), bound.port(),
                     json_string(fmt::format("http://{}/", bound.text())), json_string(kProgramVersion));
}

void write_runtime_file(const std::string& database_path, const SocketAddress& bound) {
  {
    std::unique_lock lock(endpoint_mutex);
    endpoint = bound;
  }
  std::filesystem::path folder = std::filesystem::path(database_path).parent_path();
  // A bare file name such as "app.db" has an empty parent path.
  if (folder.empty()) folder = ".";
  const auto target = folder / "runtime.json";
  const auto temporary = folder / "runtime.json.tmp";
  {
    // The file names the live page address: readable by the service's user only.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    const std::string text = runtime_json(bound);
    // A short write counts as a failure and returns before the rename, which leaves the earlier
    // runtime.json in place.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !written) return;
  }
  std::error_code ignored;
  // Both names are in one folder, so a reader finds either the old text or the new one.
  std::filesystem::rename(temporary, target, ignored);
}

}  // namespace veko::web
