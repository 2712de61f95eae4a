// The ZIP pieces: standard tools must open and test what write_zip_archive builds.
#include "xlsx/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "support/temp_dir.h"

namespace veko::xlsx {
namespace {

// Collects what the command prints; the exit status is dropped, so callers judge by the text and
// add 2>&1 to see errors. Each piece is appended as a C string, so this suits only output without
// zero bytes.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof(buf), p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

TEST(Zip, ArchivePassesUnzipTestAndKeepsTheOrder) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "0001,2027-01-01 08:00:00,入\r\n";
  // The explicit length 3 keeps the leading zero byte from ending the literal, and README.txt
  // covers an empty entry.
  const std::vector<ZipEntry> files{{"701Vuzodo/Default.usr", big},
                                   {"701Savelo/20270101.txt", std::string("\x00\x01\xff", 3)},
                                   {"README.txt", ""},
                                   {"manifest.json", "{\"ok\":true}"}};
  const auto archive = std::optional<std::string>(write_zip_archive(files));
  // The 20000 equal lines of 30 bytes make 600000 bytes, so the archive must stay below 60000.
  EXPECT_LT(archive->size(), big.size() / 10);
  test::TempDir dir;
  const std::string path = dir.file("export.zip");
  { std::ofstream(path, std::ios::binary) << *archive; }
  const std::string tested = run("unzip -t '" + path + "' 2>&1");
  EXPECT_NE(tested.find("No errors detected in compressed data"), std::string::npos) << tested;
  const std::string listed = run("unzip -Z1 '" + path + "' 2>&1");
  // Sorting would put 701Savelo first; the entries must come in the order given.
  EXPECT_EQ(listed, "701Vuzodo/Default.usr\n701Savelo/20270101.txt\nREADME.txt\nmanifest.json\n");
  EXPECT_EQ(run("unzip -p '" + path + "' 701Vuzodo/Default.usr"), big);
}

TEST(Zip, DeflateAndCrcMatchZlib) {
  const std::string data = "Veko Roveva 門禁 deflate test, deflate test, deflate test";
  auto packed = std::optional<std::string>(raw_deflate(data));
  std::string back(data.size(), '\0');
  z_stream z{};
  // Negative window bits make zlib expect a bare deflate stream, without the zlib or gzip wrapper.
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(packed->data());
  z.avail_in = static_cast<uInt>(packed->size());
  z.next_out = reinterpret_cast<Bytef*>(back.data());
  z.avail_out = static_cast<uInt>(back.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflateEnd(&z);
  EXPECT_EQ(back, data);
  // This is the standard check value of CRC-32.
  EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32_of(""), 0u);
}

}  // namespace
}  // namespace veko::xlsx
