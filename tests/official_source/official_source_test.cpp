/*
 * Checks fetch_official_source against a local scripted HTTP server: a body of exactly
 * kOfficialSourceMaxBytes comes back unchanged, and a failure message begins with the step that
 * failed, connecting or reading.
 */
#include "official_source.h"

#include <gtest/gtest.h>

#include "support/http/scripted_peer.h"
#include "support/ports.h"

namespace veko {
namespace {

using test::PeerReply;
using test::PeerRequest;
using test::ScriptedPeer;

TEST(OfficialSource, BodyUpToTheCapIsReturnedAsDownloaded) {
  // Starts with a UTF-8 byte order mark, which must survive the download.
  std::string bytes = "\xEF\xBB\xBFgrade,amount\n1,27470\n";
  bytes.resize(kOfficialSourceMaxBytes, 'x');
  ASSERT_EQ(bytes.size(), kOfficialSourceMaxBytes);
  ScriptedPeer peer([&](const PeerRequest&) { return PeerReply::http(200, bytes, "text/csv"); });
  auto got = fetch_official_source(peer.base_url() + "/file.csv", 5);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, bytes);
}

TEST(OfficialSource, FailuresNameTheirStep) {
  ScriptedPeer big([](const PeerRequest&) {
    // One byte over the cap fails while reading, although the server answered 200.
    return PeerReply::http(200, std::string(kOfficialSourceMaxBytes + 1, 'x'), "text/csv");
  });
  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {
      {big.base_url() + "/big.csv", "讀取官方來源失敗："},
      {"http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/", "官方來源連線失敗："},
      {"file:///etc/hostname", "官方來源連線失敗："},
  };
  for (const auto& c : cases) {
    auto got = fetch_official_source(c.url, 5);
    ASSERT_FALSE(got) << c.url;
    // Only the prefix is pinned; the detail after it may vary.
    EXPECT_TRUE(got.error().message.starts_with(c.prefix)) << c.url << ": " << got.error().message;
  }
}

}  // namespace
}  // namespace veko
