// The ZIP container of every archive the system hands out (workbooks, punch
// export bundles, 701 exports): deflated entries with UTF-8 names, a fixed
// 1980-01-01 time stamp (so equal inputs give equal bytes), no ZIP64.
// Pure, in memory; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veko::xlsx {

struct ZipEntry {
  std::string name;  // forward slashes
  std::string bytes;  // uncompressed
};

enum class ZipHeaderKind { local, central };

// Appends the fixed part of a local file header (30 bytes) or of a central
// directory header (32 bytes), each up to and including the extra-field length.
void zip_write_header(std::string& out, ZipHeaderKind kind, std::uint32_t crc, std::uint32_t compressed_size,
                      std::uint32_t size, std::uint16_t name_length);

std::uint32_t crc32_of(std::string_view bytes);
// Raw deflate (no zlib header or trailer) at level 6.
std::string raw_deflate(std::string_view bytes);

std::string write_zip_archive(const std::vector<ZipEntry>& entries);

}  // namespace veko::xlsx
