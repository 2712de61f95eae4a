// Deadlines of the request reader (time from the injectable clock), the upload
// budget and the runtime file.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "web/http/local_http.h"
#include "web/http/request.h"

namespace veko {
namespace {

using namespace std::chrono_literals;

// A peer that sends scripted pieces; each read first lets the given time pass.
class ScriptedPeer final : public web::Stream {
 public:
  // after is the delay since the previous piece was used up, not a time from the start of the
  // script.
  struct Piece {
    std::chrono::milliseconds after;
    std::string bytes;
  };
  ScriptedPeer(test::FakeClock& clock, std::deque<Piece> pieces) : clock_(clock), pieces_(std::move(pieces)) {}

  Result<void> set_timeouts(std::chrono::milliseconds, std::chrono::milliseconds) override { return {}; }
  // One call delivers bytes from at most one piece, and an empty script returns 0, which stands
  // for a closed connection.
  Result<std::size_t> read_some(std::span<char> buf, std::chrono::milliseconds wait) override {
    if (pieces_.empty()) return 0;
    Piece& p = pieces_.front();
    if (p.after > wait) {  // the single wait runs out before the piece arrives
      clock_.advance(wait);
      // The time already waited is taken off, so a later read continues the same pause. With a
      // wait of 5 s and a piece due after 6 s, the clock moves 5 s, the read times out and 1 s
      // remains.
      p.after -= wait;
      return fail("timeout", std::string(web::kTimeout));
    }
    clock_.advance(p.after);
    // The delay is paid once. If buf is smaller than the piece, the remaining bytes come on the
    // next read with no further pause.
    p.after = 0ms;
    const std::size_t n = std::min(buf.size(), p.bytes.size());
    std::copy_n(p.bytes.begin(), n, buf.begin());
    p.bytes.erase(0, n);
    if (p.bytes.empty()) pieces_.pop_front();
    return n;
  }
  Result<void> write_all(std::string_view) override { return {}; }
  const web::SocketAddress& peer() const override { return address_; }
  const web::SocketAddress& local() const override { return address_; }

 private:
  // Held by reference, so the clock must outlive the peer. It also has to be the one installed
  // through ScopedClock, or the reader would not see the time pass.
  test::FakeClock& clock_;
  std::deque<Piece> pieces_;
  web::SocketAddress address_ = web::SocketAddress::ipv4("127.0.0.1", 1);
};

TEST(RequestDeadlines, SlowPeersLoseTheConnection) {
  const std::string head = "POST /api/x HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  struct Case {
    std::string name;
    std::deque<ScriptedPeer::Piece> pieces;
    bool served;
  } cases[] = {
      {"prompt request", {{0ms, head + "abcd"}}, true},
      {"head pauses 4 s twice", {{4000ms, "POST /api/x HTTP/1.1\r\n"}, {4000ms, "Content-Length: 4\r\n\r\nabcd"}}, true},
      {"head takes over 10 s", {{4000ms, "POST /api/x "}, {4000ms, "HTTP/1.1\r\n"}, {4000ms, "\r\n"}}, false},
      {"one head read waits over 5 s", {{6000ms, head + "abcd"}}, false},
      {"body pauses 4 s per byte", {{0ms, head}, {4000ms, "a"}, {4000ms, "b"}, {4000ms, "c"}, {4000ms, "d"}}, true},
      {"body takes over 30 s",
       {{0ms, "POST /api/x HTTP/1.1\r\nContent-Length: 8\r\n\r\n"}, {4000ms, "a"}, {4000ms, "b"}, {4000ms, "c"},
        {4000ms, "d"}, {4000ms, "e"}, {4000ms, "f"}, {4000ms, "g"}, {4000ms, "h"}},
       false},
  };
  // Each 4 s pause fits a single 5 s wait, so the totals decide. Two head pauses make 8 s, under
  // 10, and three make 12. Four body bytes take 16 s, under 30, and eight take 32. The 6 s case
  // fails on one wait alone.
  for (auto& c : cases) {
    test::FakeClock clock;
    ScopedClock use(clock);
    ScriptedPeer peer(clock, c.pieces);
    const auto out = web::read_request(peer, nullptr);
    EXPECT_EQ(out.kind == web::ReadOutcome::Kind::Request, c.served) << c.name;
  }
}

// The budget is shared by the whole process, so the test has to give back all it took or later
// tests would start with less.
TEST(UploadBudget, LargeBodiesShareSixHundredFortyMebibytes) {
  constexpr std::uint64_t k400 = 400 * web::kMiB;
  EXPECT_TRUE(web::reserve_upload_budget(k400));
  EXPECT_FALSE(web::reserve_upload_budget(k400));
  // The refused call must not have counted anything: 400 MiB held plus the remaining 240 fill the
  // 640 exactly, and then even one byte is refused.
  EXPECT_TRUE(web::reserve_upload_budget(web::kUploadBudget - k400));
  EXPECT_FALSE(web::reserve_upload_budget(1));
  web::release_upload_budget(web::kUploadBudget - k400);
  web::release_upload_budget(k400);
  EXPECT_FALSE(web::reserve_upload_budget(UINT64_MAX));
  ASSERT_TRUE(web::reserve_upload_budget(k400));
  {
    // The bytes were reserved just before; this object only takes over their release. Reserving
    // the full budget afterwards succeeds only if exactly those bytes came back.
    web::UploadReservation held(k400);  // gives the bytes back when the request ends
    EXPECT_FALSE(web::reserve_upload_budget(k400));
  }
  EXPECT_TRUE(web::reserve_upload_budget(web::kUploadBudget));
  web::release_upload_budget(web::kUploadBudget);
}

TEST(RuntimeFile, MissingFolderWritesNothingButKeepsTheAddress) {
  test::TempDir dir;
  const auto bound = web::SocketAddress::ipv4("127.0.0.1", 7011);
  web::write_runtime_file((dir.path() / "missing" / "veko.sqlite").string(), bound);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  // The address is kept in memory apart from the file, so it is known even when the file could not
  // be written.
  ASSERT_TRUE(web::local_http_endpoint().has_value());
  EXPECT_EQ(web::local_http_endpoint()->text(), "127.0.0.1:7011");

  web::write_runtime_file(dir.file("veko.sqlite"), web::SocketAddress::ipv4("127.0.0.1", 7012));
  std::ifstream in(dir.file("runtime.json"));
  std::stringstream text;
  text << in.rdbuf();
  // The fragment fixes the key order, the closing brace and the version text, so a new version
  // number has to be entered here too.
  EXPECT_NE(text.str().find(R"("port":7012,"url":"http://127.0.0.1:7012/","version":"0.2.271"})"), std::string::npos);
}

// Fault: runtime.json, with the live page address, was created readable by every local user.
TEST(RuntimeFile, OnlyTheServiceUserReadsIt) {
  test::TempDir dir;
  const auto runtime = dir.path() / "runtime.json";
  { std::ofstream(runtime) << "old"; }
  // The file exists beforehand with wider rights, because a mode given at creation does not change
  // an existing file. Setting 0644 explicitly makes the start independent of the umask.
  std::filesystem::permissions(runtime, std::filesystem::perms(0644));
  web::write_runtime_file(dir.file("veko.sqlite"), web::SocketAddress::ipv4("127.0.0.1", 7013));
  ASSERT_TRUE(std::filesystem::exists(runtime));
  // 0600 leaves reading and writing to the owner and nothing to group or others.
  EXPECT_EQ(std::filesystem::status(runtime).permissions(), std::filesystem::perms(0600));
}

}  // namespace
}  // namespace veko
