// Pairing codes at the head office: their letters, their lifetime and the token
// they are exchanged for.
#include "branch/registry.h"

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "db/open.h"

namespace veko::branch {
namespace {

// Checks how pairing codes are cleaned up and displayed, then takes codes through issue, exchange
// and refusal on an in-memory database. Issuing and exchanging both receive the current time as an
// argument, so expiry is tested without waiting. A successful exchange stores the token's SHA-256
// in the branch row, and later lookups by token go through that row and its enabled flag.
TEST(PairingCode, NormalizedAndShownForms) {
  EXPECT_EQ(normalize_pairing_code("abcd efgh"), "ABCDEFGH");
  EXPECT_EQ(normalize_pairing_code(" AB-CD/ef\tgh "), "ABCDEFGH");
  EXPECT_EQ(normalize_pairing_code("ＡＢ12"), "12") << "only ASCII letters and digits";
  // Each byte picks a letter modulo 31: 30 gives the last one, 31 wraps to A, and 255 leaves 7,
  // which is H.
  EXPECT_EQ(pairing_code_of({0, 30, 31, 255, 1, 2, 3, 4}), "A9AH-BCDE");
  EXPECT_EQ(pairing_text("hq.example.com", "ABCD-EFGH"), "hq.example.com/ABCD-EFGH");
  EXPECT_EQ(pairing_text("", "ABCD-EFGH"), "ABCD-EFGH");
}

TEST(PairingCode, LivesThirtyMinutesAndIsUsedOnce) {
  auto conn = db::open_database(":memory:");
  ASSERT_TRUE(conn);
  constexpr std::int64_t t = 1'800'000'000;
  ASSERT_TRUE(conn->execute("INSERT INTO branches(name, created_at) VALUES ('Taipei', ?1)", t));
  const std::int64_t id = conn->last_insert_rowid();
  std::optional<std::int64_t> tried;
  auto code = new_pairing_code(*conn, id, t);
  ASSERT_TRUE(code);
  // One second past the 1800 second lifetime. This refusal must not use the code up, because the
  // next call redeems it.
  EXPECT_EQ(pair_branch(*conn, *code, "tok", t + 1801, tried).error().message, "配對碼錯誤或已過期");
  auto paired = pair_branch(*conn, *code, std::string(64, 'a'), t + 1800, tried);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->name, "Taipei");
  EXPECT_EQ(branch_of_token(*conn, std::string(64, 'a'))->id, id);
  EXPECT_EQ(conn->query_value<std::string>("SELECT token_hash FROM branches").value(), sha256_hex(std::string(64, 'a')));
  // The time is still within the lifetime, so this refusal comes from the earlier use.
  EXPECT_EQ(pair_branch(*conn, *code, "tok", t + 1800, tried).error().message, "配對碼錯誤或已過期");

  code = new_pairing_code(*conn, id, t);
  ASSERT_TRUE(conn->execute("UPDATE branches SET enabled=0"));
  EXPECT_EQ(pair_branch(*conn, *code, "tok", t, tried).error().message, "這家分店已停用，請總公司先啟用");
  EXPECT_FALSE(branch_of_token(*conn, std::string(64, 'a'))) << "a disabled branch's token is refused";
  EXPECT_EQ(new_pairing_code(*conn, id + 1, t).error().message, "找不到這家分店");
}

}  // namespace
}  // namespace veko::branch
