/*
 * Packs named byte strings into a ZIP archive held in memory. Each file is deflated and
 * checksummed first, then its local header, path and data go to the archive while a matching
 * central record grows in a second buffer. That buffer follows the last file, and the end record
 * closes the archive by pointing back to it.
 */
#include "xlsx/zip.h"

#include <zlib.h>

#include <limits>

namespace veko::xlsx {
namespace {

void put16(std::string& b, std::uint32_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Low half first: 0x04034B50 becomes the bytes 50 4B 03 04.
void put32(std::string& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

constexpr std::uint32_t kVersion = 20;
constexpr std::uint32_t kDeflate = 8;
// Names are UTF-8 (general purpose bit 11), so archive tools show Chinese names.
constexpr std::uint32_t kUtf8Names = 1u << 11;

}  // namespace

Result<std::string> deflate_raw(std::string_view data, int level) {
  z_stream z{};
  // Negative window bits ask zlib for a raw stream without its header and checksum, the form ZIP
  // entries hold.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("無法壓縮資料");
  std::string out;
  // The bound is large enough for one deflate call with Z_FINISH to reach the end, so no output
  // loop is needed.
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const auto written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("無法壓縮資料");
  out.resize(written);
  return out;
}

std::uint32_t crc32(std::string_view data) {
  // The leading :: picks zlib's function, which this function's own name would otherwise hide.
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

void zip_write_header(std::string& b, const ZipEntry& e, ZipHeaderKind kind) {
  if (kind == ZipHeaderKind::local) {
    put32(b, 0x04034B50);
  } else {
    put32(b, 0x02014B50);
    put16(b, kVersion);  // made by
  }
  put16(b, kVersion);  // needed to extract
  put16(b, kUtf8Names);
  put16(b, kDeflate);
  put16(b, 0);  // time
  put16(b, 0x21);  // date 1980-01-01
  put32(b, e.crc);
  put32(b, e.compressed_size);
  put32(b, e.size);
  put16(b, static_cast<std::uint32_t>(e.name.size()));
  put16(b, 0);  // extra field length
}

Result<std::string> write_zip_archive(const std::vector<ZipFile>& files) {
  if (files.size() > 0xFFFF) return fail("壓縮檔的檔案太多");
  std::string archive, central;
  for (const ZipFile& f : files) {
    // Compression comes before the header, because the local header stands ahead of the data and
    // already holds the packed size.
    VEKO_TRY_ASSIGN(std::string packed, deflate_raw(f.bytes, 6));
    // Offset and uncompressed size are 32-bit fields and the path length is 16-bit; failing here
    // keeps wrapped values out of the headers.
    if (f.bytes.size() > std::numeric_limits<std::uint32_t>::max() || archive.size() > 0xFFFFFFFFull ||
        f.path.size() > 0xFFFF)
      return fail("壓縮檔太大");
    const ZipEntry e{f.path, crc32(f.bytes), static_cast<std::uint32_t>(packed.size()),
                     static_cast<std::uint32_t>(f.bytes.size())};
    const auto offset = static_cast<std::uint32_t>(archive.size());
    zip_write_header(archive, e, ZipHeaderKind::local);
    archive += f.path;
    archive += packed;
    zip_write_header(central, e, ZipHeaderKind::central);
    central.append(10, '\0');  // comment length, disk, internal and external attributes
    put32(central, offset);
    central += f.path;
  }
  if (archive.size() > 0xFFFFFFFFull || central.size() > 0xFFFFFFFFull) return fail("壓縮檔太大");
  const auto central_offset = static_cast<std::uint32_t>(archive.size());
  archive += central;
  put32(archive, 0x06054B50);
  // Two 16-bit disk numbers, both zero, written as one value.
  put32(archive, 0);
  put16(archive, static_cast<std::uint32_t>(files.size()));
  put16(archive, static_cast<std::uint32_t>(files.size()));
  put32(archive, static_cast<std::uint32_t>(central.size()));
  put32(archive, central_offset);
  put16(archive, 0);
  return archive;
}

}  // namespace veko::xlsx
