// Folder-path rules for every folder an administrator picks on the server machine
// (export folder, second backup folder, legacy 701 import folder, the folder
// browser). Text is parsed into a FolderPath; paths that lead to the network, to
// system, program or user folders, to the server's own data folder or to a root
// are refused with one Traditional Chinese message. Links are resolved so that a
// permitted-looking path cannot lead somewhere forbidden.
//
// On this host the parser yields only the empty form and absolute Unix paths;
// the drive and share forms exist for hosts with drive letters and shares, and
// the rules for them apply wherever such a value is built.
//
// Nothing here logs, writes or touches the database. The file system is reached
// through FolderFileSystem so tests can run the checks under a temporary root.
// Thread-safety: every function may be called from any thread at once; installing
// a FolderFileSystem is a test-only step done while no request runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace veko::platform {

inline constexpr std::size_t kMaxPathChars = 400;
inline constexpr std::size_t kMaxFolderNameChars = 120;

struct FolderPath {
  enum class Form { Empty, ShareHost, SharePath, Drive, Unix };

  Form form = Form::Empty;
  std::string host;                     // ShareHost, SharePath
  std::string share;                    // SharePath
  char letter = 0;                      // Drive: one ASCII upper-case letter
  std::vector<std::string> components;  // never empty, ".", or ".."

  static FolderPath empty() { return {}; }
  static FolderPath unix_path(std::vector<std::string> components);
  static FolderPath drive(char letter, std::vector<std::string> components);
  static FolderPath share_host(std::string host);
  static FolderPath share_path(std::string host, std::string share,
                               std::vector<std::string> components);

  bool is_root() const;  // Empty, ShareHost, or a Drive/Unix path without components
  bool operator==(const FolderPath&) const = default;
};

struct FolderPolicy {
  std::vector<std::string> allowed_hosts;  // host names or private LAN addresses
  std::optional<std::string> data_folder;  // folder holding the database file
};

// The file-system calls the checks need; tests install one rooted in a temp folder.
class FolderFileSystem {
 public:
  enum class Kind { Missing, File, Directory, Other };
  virtual ~FolderFileSystem() = default;
  // Missing when the status cannot be read.
  virtual Kind kind(const std::string& path) const = 0;
  // The real absolute path with every link followed, or the OS error text.
  virtual Result<std::string> real_path(const std::string& path) const = 0;
  // Whole file as text; nullopt when it cannot be read.
  virtual std::optional<std::string> read_text(const std::string& path) const = 0;
};

const FolderFileSystem& folder_file_system();

class ScopedFolderFileSystem {
 public:
  explicit ScopedFolderFileSystem(const FolderFileSystem& fs);
  ~ScopedFolderFileSystem();
  ScopedFolderFileSystem(const ScopedFolderFileSystem&) = delete;
  ScopedFolderFileSystem& operator=(const ScopedFolderFileSystem&) = delete;

 private:
  const FolderFileSystem* previous_;
};

Result<FolderPath> check_absolute_folder_path(std::string_view text);
std::string format_windows_path(const FolderPath& path);

// Never fails: unreadable sources leave the list or the data folder empty.
FolderPolicy allowed_unc_hosts(std::optional<std::string_view> database_path);

Result<void> check_browse_allowed(const FolderPath& path, const FolderPolicy& policy,
                                  bool creating);
Result<void> check_folder_allowed(const FolderPath& path, const FolderPolicy& policy,
                                  bool legacy_701);

// The full check of a folder chosen for output or import; returns its display text.
// Callers without a database path of their own pass the server's.
Result<std::string> validate_output_folder(std::optional<std::string_view> database_path,
                                           std::string_view text, bool legacy_701);

Result<std::string> validate_new_folder_name(std::string_view text);
Result<std::string> canonical_folder(std::string_view path);
bool path_within(std::string_view inner, std::string_view outer, bool drive_style);
bool is_protected_windows_folder(std::string_view component);
bool is_private_lan_address(std::string_view text);

// The trail of (label, path text) pairs from "此主機" down to the folder.
std::vector<std::pair<std::string, std::string>> list_drives(const FolderPath& path);

}  // namespace veko::platform
