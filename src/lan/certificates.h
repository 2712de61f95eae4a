// The system's own small certificate authority for the LAN HTTPS listener: a root
// that devices install once, and a server certificate for the host's current
// names and addresses, signed by that root and renewed when they change. All
// files live in the folder "lan-https" beside the database.
// Thread-safety: renewals are serialised by one process-wide mutex (taken after
// the LAN listener state lock when the server thread renews); reading the status
// takes no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host_net/host_net.h"

namespace veko::lan {

struct LanCertStatus {
  std::string fingerprint;   // SHA-256 of ca.der, "AB:CD:..." (95 characters)
  std::string server_names;  // server-names.txt as stored, or ""
  bool current = false;      // stored names equal today's and server.der exists
};

// "lan-https" in the folder of the database file ("." when it has none).
std::string lan_cert_folder(const std::string& database_path);

bool file_exists(const std::string& path);

// "office-mac,10.0.0.5,192.168.1.20".
std::string server_names_text(std::string_view host_name, const std::vector<host_net::Ipv4>& addresses);

// "讀取 {} 失敗：{}" with the bare file name.
Result<std::string> read_lan_cert_file(const std::string& folder, std::string_view name);

// Through "{stem}.tmp{pid}" beside the target, mode 0600, synced; the folder is
// set to 0700 first.
Result<void> write_file_atomic(const std::string& path, std::string_view bytes);

// "尚未產生憑證" when ca.der cannot be read.
Result<LanCertStatus> load_server_names(const std::string& database_path);

// Makes a root when ca-key.der or ca.der is missing, issues a new server key and
// certificate, reloads the TLS configuration and gives the new status.
Result<LanCertStatus> ensure_lan_certificates(const std::string& database_path);

}  // namespace veko::lan
