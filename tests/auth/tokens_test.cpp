/*
 * Random tokens, digests and codes are checked first, then the cookie texts that carry a token to
 * the browser and back. Expected digests are built by hand from text_digest, which is itself tied
 * to a known SHA-256 value, so a change to a prefix or separator shows up here. Such a change
 * would stop stored digests from matching the tokens they were made from.
 */
#include "auth/tokens.h"

#include <gtest/gtest.h>

#include <set>

#include "auth/cookies.h"

namespace veko::auth {
namespace {

// Comparing hex text instead of raw digests makes a failed check readable.
std::string hex(const Digest& d) {
  return digest_hex(d);
}

TEST(Tokens, RandomTokensAreLowercaseHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = random_token_hex();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
    // A repeated token would not grow the set, so its size at the end tells whether all 50 differ.
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Tokens, DigestsCarryTheirPurpose) {
  const std::string t(64, 'a');
  // SHA-256 of the bare token for sessions; a prefix for every other kind.
  EXPECT_EQ(hex(hash_token(TokenKind::session, t)), hex(text_digest(t)));
  EXPECT_EQ(hex(hash_token(TokenKind::remote_password, t)),
            hex(text_digest("remote-password:" + t)));
  EXPECT_EQ(hex(hash_token(TokenKind::remote_verified, t)),
            hex(text_digest("remote-verified:" + t)));
  EXPECT_EQ(hex(hash_token(TokenKind::support, t)), hex(text_digest("support:" + t)));
  // The same token text gives unrelated digests for two kinds, so a token issued for one kind
  // cannot be found as another.
  EXPECT_NE(hash_token(TokenKind::remote_password, t), hash_token(TokenKind::remote_verified, t));
  // This is the well-known SHA-256 value of "abc". It shows that text_digest is the plain hash,
  // with no key or salt.
  EXPECT_EQ(hex(text_digest("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The code is hashed as text, so the leading zero of "012345" is part of the input.
  EXPECT_EQ(code_hash(t, "012345"), text_digest(t + ":012345"));
  // The four fields are joined by line feeds in this order. A change in any one of them gives
  // another digest.
  EXPECT_EQ(account_state_hash("host", "ann", "$h", "a@b.c"), text_digest("host\nann\n$h\na@b.c"));
}

TEST(Tokens, SixDigitCodesKeepLeadingZeros) {
  // A value below 100000 needs padding to reach six digits. If codes are evenly spread that is
  // about one in ten, so 200 draws are all but certain to include some.
  for (int i = 0; i < 200; ++i) {
    auto c = six_digit_code();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 6u);
    EXPECT_EQ(c->find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST(Tokens, EqualityComparesWholeTexts) {
  const std::string a(64, 'a');
  EXPECT_TRUE(tokens_equal(a, a));
  // The three unequal pairs differ in the last character, in having nothing to compare, and in one
  // extra character after an equal start.
  EXPECT_FALSE(tokens_equal(a, a.substr(0, 63) + "b"));
  EXPECT_FALSE(tokens_equal(a, ""));
  EXPECT_FALSE(tokens_equal(a, a + "a"));
}

TEST(Cookies, TokenIsTakenOnlyFromOneWellFormedCookie) {
  const std::string tok = std::string(32, 'a') + std::string(32, '0');
  const std::string upper = std::string(32, 'A') + std::string(32, '0');
  // A token is 64 hex digits in either case, under exactly the expected name. tok.substr(1) has 63
  // digits, and adding "g" restores the length but not the alphabet. Two cookies of the name give
  // no token even when they agree.
  struct Case {
    std::string header;
    std::optional<std::string> token;
  } cases[] = {
      {"veko_roveva_session=" + tok, tok},
      {"a=b; veko_roveva_session=" + tok + "; c=d", tok},
      {"  veko_roveva_session=" + tok + "  ", tok},
      {"veko_roveva_session=" + upper, upper},  // shape only; the digest will not match
      {"veko_roveva_session=" + tok + "; veko_roveva_session=" + tok, std::nullopt},
      {"veko_roveva_session=" + tok.substr(1), std::nullopt},
      {"veko_roveva_session=" + tok.substr(1) + "g", std::nullopt},
      {"xveko_roveva_session=" + tok, std::nullopt},
      {"__Host-veko_roveva_remote=" + tok, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_cookie_token(c.header, kLocalSessionCookie), c.token) << c.header;
}

TEST(Cookies, SetAndClearTexts) {
  EXPECT_EQ(session_cookie(session_cookie_name(TokenKind::session), "t"),
            "veko_roveva_session=t; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800");
  // Verified remote and support sessions share one cookie name, so a browser holds one of them at
  // a time.
  EXPECT_EQ(session_cookie_name(TokenKind::remote_verified), "__Host-veko_roveva_remote");
  EXPECT_EQ(session_cookie_name(TokenKind::support), "__Host-veko_roveva_remote");
  EXPECT_EQ(clearing_cookie("veko_roveva_session", false),
            "veko_roveva_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // Browsers accept a __Host- cookie only with Secure, Path=/ and no Domain, so the clearing text
  // must carry Secure too or the old cookie would stay.
  EXPECT_EQ(clearing_cookie("__Host-veko_roveva_remote", true),
            "__Host-veko_roveva_remote=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure");
}

}  // namespace
}  // namespace veko::auth
