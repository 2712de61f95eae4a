// Challenge choice, Digest parameters and the Authorization header bytes.
#include <gtest/gtest.h>

#include "cameras/http_auth.h"

namespace veko::cameras {
namespace {

// Tests the text side of HTTP authentication: building Digest headers, choosing between offered
// schemes and splitting a challenge into parameters. The client nonce and request count are passed
// in where the result must be repeatable, which lets the published RFC examples be compared
// directly. The variant without a client nonce argument makes a random one, so just its length is
// checked.
TEST(DigestHeader, PublishedExamplesGiveTheirResponses) {
  // RFC 2617 section 3.5.
  auto h = digest_authorization_with_cnonce(
      R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")",
      "GET", "/dir/index.html", "Mufasa", "Circle Of Life", 1, "0a4f113b");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h,
            R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
            R"(uri="/dir/index.html", response="6629fae49393a05397450978507c4ef1", algorithm=MD5, )"
            R"(opaque="5ccc069c403ebaf9f0171e9517f40e41", qop=auth, nc=00000001, cnonce="0a4f113b")");

  // RFC 7616 section 3.9.1, SHA-256.
  auto s = digest_authorization_with_cnonce(
      R"(Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=SHA-256, nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")",
      "GET", "/dir/index.html", "Mufasa", "Circle of Life", 1, "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
  ASSERT_TRUE(s);
  EXPECT_NE(s->find(R"(response="753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1")"),
            std::string::npos)
      << *s;
  EXPECT_NE(s->find(", algorithm=SHA-256, "), std::string::npos);
}

TEST(DigestHeader, QopAlgorithmAndQuotingForms) {
  // If auth-int is the one quality offered, the header falls back to the old form without qop, nc
  // and cnonce. The algorithm is repeated in the camera's own spelling, such as md5, and a count
  // of 7 is written as eight digits, 00000007.
  struct Case {
    const char* challenge;
    const char* must_contain;
    const char* must_lack;
  } cases[] = {
      {R"(Digest realm="r", nonce="n", qop="auth-int")", R"(response=")", "qop="},
      {R"(Digest realm="r", nonce="n", qop="auth-int")", "algorithm=MD5", "cnonce="},
      {R"(Digest realm="r", nonce="n", algorithm=md5)", "algorithm=md5", "qop="},
      {R"(Digest realm="r", nonce="n", qop=auth, algorithm=SHA-256-sess)", "qop=auth, nc=00000007, cnonce=\"c\"",
       "opaque="},
      {R"(Digest realm="a\"b", nonce="n")", R"(realm="a\"b")", "qop="},
  };
  for (const auto& c : cases) {
    // The username holds one backslash, which must appear doubled inside the quoted value.
    auto h = digest_authorization_with_cnonce(c.challenge, "GET", "/x", "u\\1", "p", 7, "c");
    ASSERT_TRUE(h) << c.challenge;
    EXPECT_NE(h->find(c.must_contain), std::string::npos) << *h;
    EXPECT_EQ(h->find(c.must_lack), std::string::npos) << *h;
    EXPECT_NE(h->find(R"(username="u\\1")"), std::string::npos) << *h;
  }
  // Realm and nonce both go into the digest, so without either one no header is made.
  EXPECT_FALSE(digest_authorization(R"(Digest nonce="n")", "GET", "/", "u", "p", 1));
  EXPECT_FALSE(digest_authorization(R"(Digest realm="r")", "GET", "/", "u", "p", 1));
  auto random = digest_authorization(R"(Digest realm="r", nonce="n", qop="auth")", "GET", "/", "u", "p", 1);
  ASSERT_TRUE(random);
  const auto at = random->find("cnonce=\"");
  ASSERT_NE(at, std::string::npos);
  // The client nonce is the last parameter, so the text from here to the end must be exactly
  // sixteen characters plus the name and quotes.
  EXPECT_EQ(random->size() - at, std::string("cnonce=\"0123456789abcdef\"").size());
}

TEST(AuthChallenge, DigestPreferredExceptForTpLinkRealms) {
  using K = AuthChoice::Kind;
  // Digest wins whether the schemes share one header value or come in separate ones, and in either
  // order. For TP-Link realms Basic wins, but only when it is offered too; with Digest alone,
  // Digest is still used.
  struct Case {
    std::vector<std::string> values;
    K kind;
  } cases[] = {
      {{R"(Basic realm="cam", Digest realm="cam", nonce="1")"}, K::digest},
      {{R"(Basic realm="cam")", R"(Digest realm="cam", nonce="1")"}, K::digest},
      {{R"(Digest realm="TP-Link IP-Camera", nonce="1")", R"(Basic realm="TP-Link IP-Camera")"}, K::basic},
      {{R"(Digest realm="TP-Link IP-Camera", nonce="1")"}, K::digest},
      {{R"(Basic realm="x")"}, K::basic},
      {{"Negotiate"}, K::none},
      {{}, K::none},
  };
  for (const auto& c : cases) {
    const auto choice = choose_auth_challenge(c.values);
    EXPECT_EQ(choice.kind, c.kind) << (c.values.empty() ? "" : c.values[0]);
    if (choice.kind == K::digest) {
      EXPECT_TRUE(choice.challenge.starts_with("Digest realm="));
    }
  }
  // One header value can hold several challenges separated by commas, just as parameters are. The
  // chosen one must come out without the Basic part before it and without the trailing comma.
  auto split = choose_auth_challenge({R"(Basic realm="cam", Digest realm="cam", nonce="1",)"});
  EXPECT_EQ(split.challenge, R"(Digest realm="cam", nonce="1")");
}

TEST(AuthChallenge, ParametersAsCamerasWriteThem) {
  // Names are stored in lower case, and spaces around the equals sign are dropped. A comma inside
  // quotes does not split the value, an escaped quote is unescaped, and of two nonces the later
  // one counts. A bare word such as flag is left out.
  auto p = parse_auth_params(R"(Digest Realm="a\"b" , nonce = xyz , stale=TRUE,flag, ,qop="auth,auth-int",nonce=late)");
  EXPECT_EQ(p["realm"], "a\"b");
  EXPECT_EQ(p["nonce"], "late");
  EXPECT_EQ(p["stale"], "TRUE");
  EXPECT_EQ(p["qop"], "auth,auth-int");
  EXPECT_FALSE(p.contains("flag"));
}

}  // namespace
}  // namespace veko::cameras
