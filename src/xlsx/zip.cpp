#include "xlsx/zip.h"

#include <zlib.h>

namespace veko::xlsx {
namespace {

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

void zip_write_header(std::string& out, ZipHeaderKind kind, std::uint32_t crc, std::uint32_t compressed_size,
                      std::uint32_t size, std::uint16_t name_length) {
  if (kind == ZipHeaderKind::local) {
    out.append("PK\x03\x04", 4);
  } else {
    out.append("PK\x01\x02", 4);
    put16(out, 20);  // version made by
  }
  put16(out, 20);      // version needed
  put16(out, 0x0800);  // names are UTF-8
  put16(out, 8);       // deflate
  put16(out, 0);       // 00:00:00
  put16(out, 0x0021);  // 1980-01-01
  put32(out, crc);
  put32(out, compressed_size);
  put32(out, size);
  put16(out, name_length);
  put16(out, 0);  // extra field length
}

std::uint32_t crc32_of(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const uInt n = static_cast<uInt>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + done), n);
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

std::string raw_deflate(std::string_view bytes) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);  // the bound guarantees one call finishes
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string write_zip_archive(const std::vector<ZipEntry>& entries) {
  std::string archive, central;
  for (const auto& e : entries) {
    const std::uint32_t crc = crc32_of(e.bytes);
    const std::string packed = raw_deflate(e.bytes);
    const auto offset = static_cast<std::uint32_t>(archive.size());
    const auto name_length = static_cast<std::uint16_t>(e.name.size());
    zip_write_header(archive, ZipHeaderKind::local, crc, static_cast<std::uint32_t>(packed.size()),
                     static_cast<std::uint32_t>(e.bytes.size()), name_length);
    archive += e.name;
    archive += packed;
    zip_write_header(central, ZipHeaderKind::central, crc, static_cast<std::uint32_t>(packed.size()),
                     static_cast<std::uint32_t>(e.bytes.size()), name_length);
    central.append(10, '\0');  // comment length, disk number, internal and external attributes
    put32(central, offset);
    central += e.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(archive.size());
  archive += central;
  archive.append("PK\x05\x06", 4);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put32(archive, static_cast<std::uint32_t>(central.size()));
  put32(archive, central_offset);
  put16(archive, 0);
  return archive;
}

}  // namespace veko::xlsx
