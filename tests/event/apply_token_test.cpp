#include "event/apply_token.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

namespace veko::event {
namespace {

TEST(ApplyToken, SipHashMatchesTheReferenceVector) {
  // The published SipHash-2-4 vector: key 00..0f, message 00..0e.
  std::array<std::uint8_t, 16> key{};
  std::iota(key.begin(), key.end(), 0);
  std::array<std::uint8_t, 15> msg{};
  std::iota(msg.begin(), msg.end(), 0);
  EXPECT_EQ(siphash(msg, key, 2, 4), 0xa129ca6149be45e5ull);
}

TEST(ApplyToken, TypedValuesAreFramedSoNeighboursCannotBlend) {
  // "ab"+"c" and "a"+"bc" differ because every text ends with 0xFF.
  EXPECT_NE(ChangeToken().text("ab").text("c").hex(), ChangeToken().text("a").text("bc").hex());
  // Widths count: a 1 in 2 bytes is not a 1 in 4 bytes.
  EXPECT_NE(ChangeToken().u16(1).hex(), ChangeToken().u32(1).hex());
  EXPECT_EQ(ChangeToken().u64(7).text("x").flag(true).hex(),
            ChangeToken().u64(7).text("x").flag(true).hex());
  std::string h = ChangeToken().hex();
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace veko::event
