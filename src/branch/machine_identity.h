// The stable identity of this host: the SHA-256 digest (64 lowercase hex digits)
// of a fixed prefix and a raw identifier found on the machine, and the short
// hardware code shown for support. The raw identifier, once found, is kept in
// ".machine-id" in the identity folder so later calls need not look again.
// Thread-safety: safe from any thread; two first calls may both write the same
// identifier. The sources seam is for tests, installed while no call runs.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::branch {

// The machine identity, or "無法取得這台電腦的識別資料".
Result<std::string> machine_identity();

// "1A2B-3C4D" from the first eight characters; "" when fewer or not all hex.
std::string format_hw_code(std::string_view identity);

// format_hw_code of machine_identity; "" when it cannot be had.
std::string host_hw_code();

// The folder of the identity file and of the host's own keys:
// VEKO_ROVEVA_DATA_DIR when set and not blank, else the installation's folder.
std::string machine_identity_folder();

// Where the host's own sources are read: `root` is put before every system file
// path ("/etc/machine-id", "/proc/cpuinfo", ...), `ioreg` is the platform
// identity program.
struct IdentitySources {
  std::string root;
  std::string ioreg = "/usr/sbin/ioreg";
};
void set_identity_sources(IdentitySources sources);

}  // namespace veko::branch
