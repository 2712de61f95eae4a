/*
 * Covers password hashing, verification and the rule for login names. A password is first checked
 * for length, then hashed with Argon2id into a text that carries its own parameters and salt;
 * verification reads these back from the text and answers false for input it cannot use. Hashing
 * and verifying share process-wide counters of running work, which the last test reads after its
 * threads have joined.
 */
#include "auth/password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <string>

namespace veko::auth {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Password, LengthIsCountedInCharactersAndCappedInBytes) {
  // The lower limit counts characters and the upper one bytes. At three bytes each, 42 of the
  // Chinese characters (126 bytes) would still fit and 43 do not.
  struct Case {
    std::string password;
    bool accepted;
  } cases[] = {
      {repeat("a", 11), false},  {repeat("a", 12), true},
      {repeat("密", 12), true},   // 12 characters, 36 bytes
      {repeat("密", 43), false},  // 43 characters but 129 bytes
      {repeat("a", 128), true},  {repeat("a", 129), false},
  };
  for (const auto& c : cases) {
    auto h = hash_password(c.password);
    EXPECT_EQ(h.has_value(), c.accepted) << c.password;
    if (!h) {
      EXPECT_EQ(h.error().message, "登入密碼至少 12 個字元，最多 128 bytes");
    }
  }
}

TEST(Password, HashIsArgon2idPhcAndVerifies) {
  auto h = hash_password("correct horse battery");
  ASSERT_TRUE(h);
  // This prefix has 31 characters with its last "$" at index 30. The search for the salt starts
  // there, so a change of the cost parameters' digits also moves that index.
  EXPECT_TRUE(h->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *h;
  // 16 salt bytes and 32 hash bytes in unpadded Base64: 22 and 43 characters.
  auto salt_start = h->find('$', 30) + 1;
  auto hash_start = h->find('$', salt_start) + 1;
  // 128 bits at 6 per character need 22 characters, and 256 bits need 43; padding signs would make
  // both longer.
  EXPECT_EQ(hash_start - salt_start - 1, 22u);
  EXPECT_EQ(h->size() - hash_start, 43u);
  EXPECT_TRUE(verify_password("correct horse battery", *h));
  EXPECT_FALSE(verify_password("correct horse batterY", *h));
  auto again = hash_password("correct horse battery");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *h) << "salt must be fresh";
}

TEST(Password, VerifiesHashesMadeWithOtherParameters) {
  const std::string pw = "another long password";
  const char salt[] = "0123456789abcdef";
  char encoded[256];
  // Time cost 4 and 8192 KiB differ from the 2 and 19456 used by hash_password, so verification
  // succeeds only if it takes the parameters from the stored text. The salt length of 16 leaves
  // out the array's closing zero byte.
  ASSERT_EQ(argon2id_hash_encoded(4, 8192, 1, pw.data(), pw.size(), salt, 16, 32, encoded,
                                  sizeof encoded),
            ARGON2_OK);
  EXPECT_TRUE(verify_password(pw, std::string(encoded)));
  EXPECT_FALSE(verify_password("wrong password!!", std::string(encoded)));
}

TEST(Password, RefusesBrokenInputsWithoutThrowing) {
  auto h = hash_password("twelve chars");
  ASSERT_TRUE(h);
  EXPECT_FALSE(verify_password("twelve chars", std::string()));
  EXPECT_FALSE(verify_password("twelve chars", std::string("$argon2id$v=19$garbage")));
  // Over the 128-byte limit, so it is refused although the stored hash is valid.
  EXPECT_FALSE(verify_password(repeat("a", 129), *h));
  EXPECT_FALSE(verify_password("twelve chars", std::nullopt)) << "no account never verifies";
}

TEST(LoginName, TrimsAndAllowsOnlyTheLoginAlphabet) {
  // The ideographic space U+3000 is trimmed like ASCII blanks, but a space inside the name is
  // refused. The boundary is 80 characters accepted, 81 refused.
  struct Case {
    std::string input;
    std::string stored;  // empty: refused
  } cases[] = {
      {"  ann.lee  ", "ann.lee"},
      {"\u3000ann.lee\t", "ann.lee"},
      {"A-b_c+d@e.f", "A-b_c+d@e.f"},
      {repeat("x", 80), repeat("x", 80)},
      {"", ""},
      {"   ", ""},
      {repeat("x", 81), ""},
      {"ann lee", ""},
      {"ann,lee", ""},
      {"ann李", ""},
  };
  for (const auto& c : cases) {
    auto r = check_login_name(c.input);
    if (c.stored.empty()) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message,
                "登入帳號須為 1～80 個英數字，可含 . _ - @ +（例如 Email 或員工編號）");
    } else {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(*r, c.stored);
    }
  }
}

// Fault: Argon2 ran with no bound on how many at once: 64 parallel sign-ins took about 1.2 GiB.
TEST(Password, AtMostAFewChecksRunAtOnce) {
  const auto stored = hash_password("correct horse 1");
  ASSERT_TRUE(stored);
  // Must follow the hash above, which counts as work itself: without the reset, its peak of 1
  // would satisfy the lower bound below even if verification were not counted.
  reset_password_work_peak();
  std::vector<std::thread> threads;
  // Atomic because all 16 threads add to it.
  std::atomic<int> verified{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] { verified += verify_password("correct horse 1", *stored) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified.load(), 16) << "every check still runs its Argon2";
  EXPECT_LE(password_work_peak(), kConcurrentPasswordWork);
  EXPECT_GE(password_work_peak(), 1);
  // Back to zero after the joins, so each check gave its place back.
  EXPECT_EQ(password_work_running(), 0);
}

}  // namespace
}  // namespace veko::auth
