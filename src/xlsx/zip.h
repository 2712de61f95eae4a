// The pieces of a ZIP archive that the XLSX writer and the 701 export share: the
// raw deflate stream, CRC-32, the local and central entry headers, and an
// in-memory archive of named files. Numbers are little-endian as the format wants.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veko::xlsx {

// Raw deflate (no zlib or gzip wrapper) at the given level.
Result<std::string> deflate_raw(std::string_view data, int level = 6);
std::uint32_t crc32(std::string_view data);

struct ZipEntry {
  std::string name;
  std::uint32_t crc = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
};

enum class ZipHeaderKind { local = 0, central = 1 };

// Appends the local header (50 4B 03 04) or the central header (50 4B 01 02) up to
// and including the extra-field length; the caller appends the rest.
void zip_write_header(std::string& buffer, const ZipEntry& entry, ZipHeaderKind kind);

struct ZipFile {
  std::string path;  // inside the archive
  std::string bytes;
};

// The whole archive, deflated entries in list order, no data descriptors.
Result<std::string> write_zip_archive(const std::vector<ZipFile>& files);

}  // namespace veko::xlsx
