// Restore points as the upload and download routes meet them: the backups folder,
// the check that a file is a usable backup of this system, the import of an
// uploaded backup as a new restore point, the lookup of a point with its file
// proven against the recorded digest, the download names, and the conditions
// of a full restore (which lives in backup_restore).
// Thread-safety: every call works on the caller's connection and its own files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "backup/restore_point.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::backup {

inline constexpr std::uint64_t kMaxBackupUpload = 134217728;

// "backups/migration" in the folder of the database file.
std::string backups_folder(const std::string& database_path);

// Intact, not newer than this program, no foreign triggers, views or virtual
// tables, the required tables present, no broken foreign keys.
Result<void> check_backup_database(const std::string& path);

// Keeps the upload as a restore point of kind restored_point; gives its id. The
// running database is not changed.
Result<std::int64_t> import_backup_file(db::Connection& conn, const std::string& database_path,
                                        std::string_view bytes, std::string_view file_name);


// The point with its file inside the backups folder and matching its digest.
Result<RestorePoint> find_restore_point(db::Connection& conn, const std::string& database_path, std::int64_t id);

// No "." or ".." part, and the folder's parts come first.
bool path_in_backup_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Refuses while controller work is unfinished.
Result<void> restore_preconditions(db::Connection& conn);


// (plain ASCII name, UTF-8 name) of a restore point download.
std::pair<std::string, std::string> backup_download_name(db::Connection& conn, std::int64_t id);

// `company_name` with the characters a file name cannot hold replaced by "_".
std::string company_file_name(db::Connection& conn);

}  // namespace veko::backup
