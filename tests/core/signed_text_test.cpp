// Ed25519 checks of signed texts with the test build's own key pair.
#include "core/signed_text.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/trusted_keys.h"
#include "support/central_signer.h"

namespace veko {
namespace {

// Malformed means the signature text itself has the wrong shape; invalid means it is well formed
// but no key confirms it for this payload and context.
TEST(SignedText, ShapeContextAndPayload) {
  auto key = parse_public_key_hex(connector_key_hex());
  ASSERT_TRUE(key) << "the test build trusts its own pair";
  const std::vector<PublicKey> keys{*key};
  const std::string payload = "format=1\nversion=2024.1.0\n";
  const std::string sig = test::signature_hex(payload, kConnectorContext);
  // An Ed25519 signature is 64 bytes, hence 128 hex digits.
  ASSERT_EQ(sig.size(), 128u);

  struct Case {
    const char* name;
    std::string signature, payload;
    std::string_view context;
    SignedCheck want;
  } cases[] = {
      {"good", sig, payload, kConnectorContext, SignedCheck::accepted},
      {"trailing newline", sig + "\n", payload, kConnectorContext, SignedCheck::accepted},
      {"capital digits", [&] {
         // The cast to unsigned char is needed because toupper is undefined for negative char
         // values. Upper-case digits must verify just like lower-case ones.
         std::string up = sig;
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }(), payload, kConnectorContext, SignedCheck::accepted},
      {"127 digits", sig.substr(0, 127), payload, kConnectorContext, SignedCheck::malformed},
      {"129 digits", sig + "0", payload, kConnectorContext, SignedCheck::malformed},
      {"130 digits", sig + "00", payload, kConnectorContext, SignedCheck::malformed},
      {"not hex", "zz" + sig.substr(2), payload, kConnectorContext, SignedCheck::malformed},
      {"update context", sig, payload, kUpdateContext, SignedCheck::invalid},
      {"one payload byte", sig, "format=1\nversion=2024.1.1\n", kConnectorContext, SignedCheck::invalid},
  };
  // The context is part of what is signed, so a signature made for one purpose does not pass for
  // another, even with the same payload and key.
  for (const auto& c : cases) EXPECT_EQ(verify_signed(c.signature, c.payload, c.context, keys), c.want) << c.name;

  // A key that is no curve point is skipped; the next one still counts.
  PublicKey bogus{};
  bogus.fill(0xFF);
  const std::vector<PublicKey> two{bogus, *key};
  EXPECT_EQ(verify_signed(sig, payload, kConnectorContext, two), SignedCheck::accepted);
  // With no keys to try, a good signature is invalid, not malformed.
  EXPECT_EQ(verify_signed(sig, payload, kConnectorContext, {}), SignedCheck::invalid);
}

TEST(SignedText, HexCodec) {
  // The explicit length keeps the leading zero byte, which would otherwise end the literal.
  // Decoding takes mixed case but refuses an odd digit count.
  EXPECT_EQ(hex_decode("00fFa1"), std::string("\x00\xff\xa1", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_EQ(hex_encode(std::string("\x00\xff", 2)), "00ff");
  // These are valid hex digits but make 31 bytes, one short of a 32-byte Ed25519 key, so the
  // length alone causes the refusal.
  EXPECT_FALSE(parse_public_key_hex(std::string(62, 'a')));
}

}  // namespace
}  // namespace veko
