/*
 * Feeds raw controller replies to store_receipt and checks what becomes of them in the database. A
 * reply is kept as a receipt first; if it parses, it becomes an event, and an allowed card read
 * also gives a punch and a link between the two. The boolean result tells whether a new event was
 * made, so a repeated or refused reply succeeds with false. ingest_receipt does the second half
 * alone, on a receipt that is already stored.
 */
#include "event/receipts.h"

#include <gtest/gtest.h>

#include "event/roveva_events.h"
#include "event_fixture.h"
#include "support/temp_dir.h"

namespace veko::event {
namespace {

using test::EventFields;
using test::event_frame;
using test::value_of;

// Each test gets its own database with one device, asked as node 1, and one person, number 12,
// whose card is the one in the default EventFields.
class ReceiptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(test::open_db(dir_.file("veko.db")));
    test::add_device(*conn_, kAddress, 1);
    test::add_person(*conn_, 12, "王小明", 0x0012D687);
  }
  db::Connection& conn() { return *conn_; }

  static constexpr const char* kAddress = "127.0.0.1:4001";
  test::TempDir dir_;
  // Declared after dir_, so the connection closes before the temporary directory goes.
  std::optional<db::Connection> conn_;
};

TEST_F(ReceiptsTest, AllowedCardReadBecomesEventPunchAndLink) {
  auto inserted = store_receipt(conn(), kAddress, 1, event_frame(EventFields{}));
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_TRUE(*inserted);
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT state FROM event_receipts"), "parsed");
  // The card display splits the number into two 16-bit halves: 0x0012D687 gives 0x0012 = 18 and
  // 0xD687 = 54919. The names are snapshots stored with the event.
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT name_snapshot||'|'||event_time||'|'||event_name||'|'||card_display "
                                          "||'|'||device_name_snapshot FROM roveva_events"),
            "王小明|2026-03-09 07:05:00|允許｜刷卡|18:54919|門口 1");
  // A punch keeps the time to the minute, so 07:05:00 is stored as 07:05.
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT user_no||' '||date||' '||time||' '||source FROM punches"),
            "12 2026-03-09 07:05 live");
  // Walks from the link through the event to its receipt, so a count of one shows that the whole
  // chain is joined up.
  EXPECT_EQ(value_of<std::int64_t>(conn(), "SELECT COUNT(*) FROM event_punch_links l JOIN roveva_events e "
                                           "ON e.id=l.event_id JOIN event_receipts r ON r.event_id=e.id"),
            1);
}

TEST_F(ReceiptsTest, TheSameReplyTwiceIsOneReceiptAndOneEvent) {
  const auto frame = event_frame(EventFields{});
  ASSERT_TRUE(store_receipt(conn(), kAddress, 1, frame));
  auto again = store_receipt(conn(), kAddress, 1, frame);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // An identical frame adds no row; it raises the counter of the receipt already there.
  EXPECT_EQ(value_of<std::int64_t>(conn(), "SELECT seen_count FROM event_receipts"), 2);
  EXPECT_EQ(value_of<std::int64_t>(conn(), "SELECT COUNT(*) FROM roveva_events"), 1);
}

TEST_F(ReceiptsTest, SameFieldsInAnotherReplyCollideWithTheFirstEvent) {
  EventFields f;
  ASSERT_TRUE(store_receipt(conn(), kAddress, 1, event_frame(f)));
  auto data = test::event_data(f);
  // The raw frame now differs while the decoded fields stay equal. The frame is built again from
  // the changed data, so its checksum is valid and the reply gets as far as the comparison of
  // fields.
  data[13] ^= 0x55;  // a byte that is not decoded differs
  const auto other = protocol::build_frame(0, f.code, data);
  ASSERT_TRUE(store_receipt(conn(), kAddress, 1, other));
  // The second receipt has no event of its own: it is marked as a collision and points to event 1.
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT group_concat(state||':'||event_id,',') FROM event_receipts"),
            "parsed:1,collision:1");
  auto reason = receipt_state(conn(), 2);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->value_or(""), "duplicate_fields");
}

TEST_F(ReceiptsTest, RefusedRepliesKeepTheirReasonAndWriteNoEvent) {
  // Takes the frame by value, so the caller's copy keeps its valid checksum.
  auto with_checksum_broken = [](protocol::Bytes b) {
    b.back() ^= 0xFF;
    return b;
  };
  EventFields from_node3;
  from_node3.node = 3;
  EventFields month13;
  month13.month = 13;
  EventFields feb29_25;
  feb29_25.year = 25, feb29_25.month = 2, feb29_25.day = 29;
  EventFields minute60;
  minute60.minute = 60;
  // The same 15 zero bytes are sent under codes 3 and 7. Code 3 is set aside as no event, while
  // code 7 counts as an event of the wrong length.
  const protocol::Bytes status_reply = protocol::build_frame(0, 3, protocol::Bytes(15, 0));
  const protocol::Bytes short_code7 = protocol::build_frame(0, 7, protocol::Bytes(15, 0));
  // Node 5 stands in the frame's destination here, whereas from_node3 changes the node inside the
  // event data. The two are refused with different reasons.
  const protocol::Bytes to_node5 = protocol::build_frame(5, 11, test::event_data(EventFields{}));
  struct Case {
    const char* name;
    protocol::Bytes frame;
    const char* state;
    const char* detail;
  } cases[] = {
      {"length byte", protocol::Bytes{0x7E, 0x09, 0x00}, "rejected", "frame_length"},
      {"checksum", with_checksum_broken(event_frame(EventFields{})), "rejected", "frame_invalid"},
      {"destination", to_node5, "rejected", "response_destination"},
      {"status reply", status_reply, "non_event", "not_event"},
      {"short code 7", short_code7, "rejected", "event_length"},
      {"other node", event_frame(from_node3), "rejected", "source_mismatch"},
      {"month 13", event_frame(month13), "rejected", "event_time_invalid"},
      {"29 Feb 2025", event_frame(feb29_25), "rejected", "event_time_invalid"},
      {"minute 60", event_frame(minute60), "rejected", "event_time_invalid"},
  };
  for (const auto& c : cases) {
    auto inserted = store_receipt(conn(), kAddress, 1, c.frame);
    // A refused reply is not a failed call: the receipt is stored with its reason, and only the
    // boolean is false.
    ASSERT_TRUE(inserted) << c.name << ": " << inserted.error().message;
    EXPECT_FALSE(*inserted) << c.name;
    // Receipts of earlier cases remain in the table, so the row is found by its frame, which
    // differs from case to case.
    EXPECT_EQ(value_of<std::string>(conn(), "SELECT state||'/'||detail FROM event_receipts WHERE raw_frame=?1",
                                     db::Blob{c.frame}),
              std::string(c.state) + "/" + c.detail)
        << c.name;
  }
  EXPECT_EQ(value_of<std::int64_t>(conn(), "SELECT COUNT(*) FROM roveva_events"), 0);
}

TEST_F(ReceiptsTest, LeapDayOf2024IsAValidEventTime) {
  EventFields f;
  f.year = 24, f.month = 2, f.day = 29;
  ASSERT_TRUE(store_receipt(conn(), kAddress, 1, event_frame(f)));
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT state FROM event_receipts"), "parsed");
}

TEST_F(ReceiptsTest, StoreRefusesBadInputWritingNothing) {
  const auto frame = event_frame(EventFields{});
  // These are errors of the call itself. A malformed frame of ordinary size would be stored as
  // rejected, but an unusable node, address or size leaves no receipt at all.
  struct Case {
    const char* name;
    std::string address;
    std::uint8_t node;
    protocol::Bytes frame;
  } cases[] = {
      {"node 0", kAddress, 0, frame},
      {"node 255", kAddress, 255, frame},
      {"empty address", "", 1, frame},
      {"4097 bytes", kAddress, 1, protocol::Bytes(4097, 0x7E)},
  };
  for (const auto& c : cases) {
    auto r = store_receipt(conn(), c.address, c.node, c.frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "Query is not read-only") << c.name;
  }
  EXPECT_EQ(value_of<std::int64_t>(conn(), "SELECT COUNT(*) FROM event_receipts"), 0);
}

TEST_F(ReceiptsTest, ReingestAfterRestartGivesThePunch) {
  const auto frame = event_frame(EventFields{});
  // Inserts a receipt that has not been parsed, as it would stand if the process stopped between
  // storing and parsing. It is the first row, hence id 1 below.
  ASSERT_TRUE(conn().execute("INSERT INTO event_receipts(source_device,requested_node,raw_frame,parser_version) "
                             "VALUES(?1,1,?2,1)",
                             device_key(kAddress, 1), db::Blob{frame}));
  auto inserted = ingest_receipt(conn(), 1, false);
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_TRUE(*inserted);
  EXPECT_EQ(value_of<std::int64_t>(conn(), "SELECT COUNT(*) FROM punches WHERE user_no=12"), 1);
  // Ingesting again finds the work done and reports no new event, so a restart may safely repeat
  // it.
  auto second = ingest_receipt(conn(), 1, false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

TEST_F(ReceiptsTest, TwoReadsInOneMinuteAreTwoEventsOnePunchTwoLinks) {
  EventFields first, second;
  // Only the second differs, 07:05:00 and 07:05:40, so the events are distinct but fall on the
  // same punch.
  second.second = 40;
  ASSERT_TRUE(store_receipt(conn(), kAddress, 1, event_frame(first)));
  ASSERT_TRUE(store_receipt(conn(), kAddress, 1, event_frame(second)));
  EXPECT_EQ(value_of<std::int64_t>(conn(), "SELECT COUNT(*) FROM roveva_events"), 2);
  EXPECT_EQ(value_of<std::int64_t>(conn(), "SELECT COUNT(*) FROM punches"), 1);
  // Both events link to the single punch, so neither read loses its trace.
  EXPECT_EQ(value_of<std::int64_t>(conn(), "SELECT COUNT(DISTINCT event_id) FROM event_punch_links "
                                           "WHERE date='2026-03-09' AND time='07:05'"),
            2);
}

}  // namespace
}  // namespace veko::event
