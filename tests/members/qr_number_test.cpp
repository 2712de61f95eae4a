// QR-only card numbers: the range, and numbers already held by a person or by a
// controller slot are never handed out.
#include <gtest/gtest.h>

#include <deque>

#include "db/open.h"
#include "members/members.h"
#include "support/temp_dir.h"

namespace veko::members {
namespace {

// Replaces the random source of allocate_qr_card_number with a fixed list of draws, so each test
// knows which number is tried next.
class QrNumber : public ::testing::Test {
 protected:
  test::TempDir dir;
  Result<db::Connection> conn = db::open_database(dir.file("t.sqlite"));

  // Hands out the given draws in order, then a free one that would betray a miss.
  std::function<Result<std::uint32_t>()> draws(std::deque<std::uint32_t> list) {
    // The lambda owns its copy of the list and shortens it with each call, hence mutable.
    return [list]() mutable -> Result<std::uint32_t> {
      if (list.empty()) return 0x00000001u;
      const std::uint32_t r = list.front();
      list.pop_front();
      return r;
    };
  }
};

// The low half of a draw is kept and the high half becomes 65000 + high % 536, which spans 65000
// to 65535. For the last row 65535 % 536 is 143, so the high half is 65143.
TEST_F(QrNumber, DrawsMapIntoTheQrRange) {
  ASSERT_TRUE(conn);
  struct Case {
    std::uint32_t draw;
    std::uint32_t card;
  } cases[] = {
      {0x00000101u, 65000u << 16 | 0x0101u},
      {0x02170005u, (65000u + 535u) << 16 | 5u},   // high 535 stays
      {0x02180005u, 65000u << 16 | 5u},            // high 536 wraps to 65000
      {0xFFFFFFFEu, (65000u + 0xFFFFu % 536u) << 16 | 0xFFFEu},
  };
  for (const auto& c : cases) {
    auto got = allocate_qr_card_number(*conn, draws({c.draw}));
    ASSERT_TRUE(got) << c.draw;
    EXPECT_EQ(*got, c.card) << std::hex << c.draw;
  }
}

TEST_F(QrNumber, SkipsNumbersHeldInUsersOrSlotsAndLowHalvesZeroOrFull) {
  ASSERT_TRUE(conn);
  const std::uint32_t held_user = 65000u << 16 | 7u, held_slot = 65000u << 16 | 8u;
  ASSERT_TRUE(conn->execute("INSERT INTO users(user_no,card_tag,name) VALUES(1,?1,'甲')", std::int64_t{held_user}));
  ASSERT_TRUE(conn->execute("INSERT INTO device_slots(scan_id,user_no,card_tag,pin,mode,zone,doors,expire_y,expire_m,"
                            "expire_d,level,option) VALUES(1,2,?1,0,1,0,1,0,0,0,0,0)",
                            std::int64_t{held_slot}));
  // The first four draws are each refused: held by a user, held by a slot, low half 0, low half
  // 0xFFFF. The fifth gives the card.
  auto got = allocate_qr_card_number(*conn, draws({0x00000007u, 0x00000008u, 0x00010000u, 0x0001FFFFu, 0x00000009u}));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 65000u << 16 | 9u);
}

TEST_F(QrNumber, SixtyFourTakenTriesAskToPressAgain) {
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute("INSERT INTO users(user_no,card_tag,name) VALUES(1,?1,'甲')",
                            std::int64_t{65000u << 16 | 7u}));
  // Exactly 64 taken draws: a 65th try would get the free number from draws() and succeed, so this
  // pins the limit.
  std::deque<std::uint32_t> taken(64, 0x00000007u);
  auto got = allocate_qr_card_number(*conn, draws(taken));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "找不到可用的 QR 專用卡號，請再按一次");
}

}  // namespace
}  // namespace veko::members
