/*
 * Pins down the results and exact error texts of small core helpers: SHA-256 digests, device keys,
 * address checks, base64 decoding and the parsing of controller arguments. The tests are
 * independent and mostly run tables of inputs against expected values. The hashing test writes its
 * files to a temporary directory. The device address test changes a process-wide environment
 * variable, so it clears it both before its first check and at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "core/address_policy.h"
#include "core/base64.h"
#include "core/controller_args.h"
#include "core/device_key.h"
#include "core/sha256.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

// The SHA-256 of zero bytes, expected from both the text form and the file form.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, HexAndFileForms) {
  EXPECT_EQ(sha256_hex(std::string_view("")), kEmptyDigest);
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" and then "bc" must give the digest of "abc", so how the input is split has no
  // effect. The context is moved into the final call and is not used afterwards.
  Sha256 ctx = sha256_digest();
  ctx.update(std::string_view("a"));
  ctx.update(std::string_view("bc"));
  EXPECT_EQ(sha256_bytes_hex(std::move(ctx)), sha256_hex(std::string_view("abc")));

  test::TempDir dir;
  // The unnamed stream creates the file and closes it at the end of the statement, leaving it with
  // no bytes.
  std::ofstream(dir.file("empty"));
  {
    // The inner scope closes the stream, so the whole 1,048,576 bytes are flushed before the file
    // is hashed.
    std::ofstream big(dir.file("mib"), std::ios::binary);
    big << std::string(1 << 20, 'x');
  }
  auto empty = sha256_file(dir.file("empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->hex, kEmptyDigest);
  EXPECT_EQ(empty->bytes, 0u);
  auto mib = sha256_file(dir.file("mib"));
  ASSERT_TRUE(mib);
  EXPECT_EQ(mib->bytes, 1u << 20);
  EXPECT_EQ(mib->hex, sha256_hex(std::string(1 << 20, 'x')));
  // A file that cannot be opened gives an error, so it cannot be mistaken for an empty one.
  EXPECT_FALSE(sha256_file(dir.file("missing")));
}

// The key is the address text, "@" and the node. No default port is filled in, so the same host
// written with and without a port gives two different keys.
TEST(DeviceKey, KeepsTheAddressAsGiven) {
  EXPECT_EQ(device_key("10.0.0.5", 0), "10.0.0.5@0");
  EXPECT_EQ(device_key("10.0.0.5:4001", 255), "10.0.0.5:4001@255");
}

TEST(AddressPolicy, DeviceAddresses) {
  ::unsetenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES");
  // A null message means the address is accepted; otherwise the refusal must carry exactly this
  // text.
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.20", nullptr},
      {"10.1.2.3", nullptr},
      {"0.0.0.0", "不可使用未指定、廣播或多播位址"},
      {"224.0.0.1", "不可使用未指定、廣播或多播位址"},
      {"ff02::1", "不可使用未指定、廣播或多播位址"},
      {"169.254.3.4", "不可使用鏈路本地位址（169.254.x.x、fe80::）"},
      {"::ffff:169.254.1.1", "不可使用鏈路本地位址（169.254.x.x、fe80::）"},
      {"fe80::1", "不可使用鏈路本地位址（169.254.x.x、fe80::）"},
      {"::ffff:224.0.0.1", nullptr},
      {"127.0.0.1", "不可使用本機迴路位址（127.x.x.x、::1）"},
      {"::1", "不可使用本機迴路位址（127.x.x.x、::1）"},
  };
  for (const auto& [ip, msg] : cases) {
    auto r = check_device_address(ip);
    if (!msg) {
      EXPECT_TRUE(r) << ip;
    } else {
      ASSERT_FALSE(r) << ip;
      EXPECT_EQ(r.error().message, msg) << ip;
    }
  }
  // The switch is read again on each call, since loopback was refused above and passes now. Spaces
  // around the "1" are ignored.
  for (const char* v : {" 1 ", "1"}) {
    ::setenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", v, 1);
    EXPECT_TRUE(check_device_address("127.0.0.1")) << v;
  }
  // Other affirmative words do not turn the switch on; loopback stays refused.
  for (const char* v : {"true", "yes"}) {
    ::setenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", v, 1);
    EXPECT_FALSE(check_device_address("127.0.0.1")) << v;
  }
  ::unsetenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES");
}

TEST(AddressPolicy, PublicAddresses) {
  for (const char* ip : {"1.2.3.4", "100.128.0.1", "198.20.0.1", "64:ff9b::102:304", "2001:470::1"})
    EXPECT_TRUE(is_public_address(ip)) << ip;
  for (const char* ip : {"100.64.0.1", "100.127.255.255", "198.19.0.1", "192.0.0.8", "250.1.1.1", "::ffff:10.0.0.1",
                         "::10.0.0.1", "64:ff9b::a00:1", "64:ff9b:1::1", "fec0::1", "fd00::1", "2001:db8::1", "100::1",
                         "::", "::1", "not an ip"})
    EXPECT_FALSE(is_public_address(ip)) << ip;
}

TEST(Base64, TolerantDecoding) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // Whitespace and "=" are skipped wherever they stand, and missing padding is accepted. The
  // URL-safe "-" and "_" count as 62 and 63, so "-_-_" gives the bytes fb ff bf.
  const std::pair<const char*, std::string_view> cases[] = {
      {"TWFu", "Man"}, {"TWE=", "Ma"}, {"TWE", "Ma"}, {"TQ", "M"}, {"T W\nF=u", "Man"}, {"", ""}, {"-_-_", "\xfb\xff\xbf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_base64(in), bytes(want)) << in;
  // A lone character holds 6 bits, too few for one byte, so it is refused like a character outside
  // the alphabet.
  for (const char* bad : {"T", "TW*u"}) EXPECT_EQ(decode_base64(bad).error().message, "檔案內容編碼無效") << bad;
}

TEST(ControllerArgs, AddressAndNode) {
  // Port 1621 is added when the text names none; a given port is kept.
  EXPECT_EQ(parse_controller_address("10.0.0.5"), "10.0.0.5:1621");
  EXPECT_EQ(parse_controller_address("10.0.0.5:4001"), "10.0.0.5:4001");
  EXPECT_EQ(*parse_node_arg("255"), 255);
  EXPECT_EQ(parse_node_arg("256").error().message, "node 須為 0~255: number too large to fit in target type");
  EXPECT_EQ(parse_node_arg("a").error().message, "node 須為 0~255: invalid digit found in string");
  EXPECT_EQ(parse_node_arg("").error().message, "node 須為 0~255: cannot parse integer from empty string");
}

TEST(ControllerArgs, SignedAndUnsignedNumbers) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
    const char* error;
  } cases[] = {{"+5", 5, ""},
               {"-5", -5, ""},
               {"+-5", std::nullopt, "invalid digit found in string"},
               {"-+5", std::nullopt, "invalid digit found in string"},
               {"+", std::nullopt, "invalid digit found in string"},
               {"-", std::nullopt, "invalid digit found in string"},
               {"", std::nullopt, "cannot parse integer from empty string"},
               {"-2147483649", std::nullopt, "number too small to fit in target type"},
               {"2147483648", std::nullopt, "number too large to fit in target type"}};
  for (const auto& c : cases) {
    // One leading sign is allowed, and a second one is read as a bad digit. The limits are
    // inclusive, so 2147483648, one past INT32_MAX, is too large.
    auto v = parse_signed(c.text, INT32_MIN, INT32_MAX);
    if (c.value) {
      EXPECT_EQ(v, *c.value) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message, c.error) << c.text;
    }
  }
  EXPECT_EQ(parse_unsigned("+-0", 10).error().message, "invalid digit found in string");
  EXPECT_EQ(*parse_unsigned("+10", 10), 10u);
}

}  // namespace
}  // namespace veko
