// Conversion of the legacy 701 person file "Default.usr" (576-byte records,
// UTF-16LE texts) and its code-name tables into the CSV text of the people
// import, so those persons go through the same rows, preview and apply as any
// other file. Reads only; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veko::people_import {

inline constexpr std::size_t kUsrRecordBytes = 576;
inline constexpr std::size_t kNameEntryBytes = 64;
inline constexpr std::size_t kNameTableEntries = 500;
// The folder of the local 701 installation read by the people import.
inline constexpr std::string_view kDefaultUsrFolderSetting = "people_import_701_folder";
inline constexpr std::string_view kDefault701Folder = "C:\\Program Files (x86)\\701Vuzodo";

// Names by code; nothing when the file does not exist.
Result<std::optional<std::vector<std::string>>> read_701_name_table(const std::filesystem::path& path);

// Reads "Default.usrdep", "Default.usrdep2" and "Default.wrk" from `folder`.
Result<std::string> default_usr_to_csv(const std::filesystem::path& folder, std::string_view usr);

// UTF-16LE up to the first NUL unit; invalid units become U+FFFD; trimmed.
std::string utf16le_field(std::string_view bytes);

}  // namespace veko::people_import
