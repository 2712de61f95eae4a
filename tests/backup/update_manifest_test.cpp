// The update manifest's checks and signature, and the resumable download
// against a loopback file server that gets ranges wrong in each way it can.
#include "backup/update_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "backup/update_download.h"
#include "core/sha256.h"
#include "core/signed_text.h"
#include "db/open.h"
#include "db/settings.h"
#include "support/central_signer.h"
#include "support/http/file_server.h"
#include "support/temp_dir.h"

namespace veko::backup {
namespace {

namespace fs = std::filesystem;

// Builds manifests as key=value text, damages them one field at a time and checks what parsing,
// signature verification and the stored copy make of them, then downloads a 5000-byte file through
// a server whose answers can be switched. A value in changes replaces a default or adds a key, and
// "<absent>" leaves a key out. Keys come out in a fixed order, so equal arguments give equal
// bytes, which the signature tests need. The download tests share a fixture holding the expected
// digest and size, the target path and the partial file's path.
std::string manifest(std::map<std::string, std::string> changes = {}, const std::string& eol = "\n") {
  std::map<std::string, std::string> v = {{"format", "1"},
                                          {"product", "veko-access"},
                                          {"platform", "macos-arm64"},
                                          {"version", "0.3.0"},
                                          {"url", "https://updates.example.com/veko"},
                                          {"sha256", std::string(64, 'a')},
                                          {"size", "1000"}};
  for (auto& [k, val] : changes) v[k] = val;
  std::string out;
  for (const char* key : {"format", "product", "platform", "version", "url", "sha256", "size", "rollout", "notes"})
    if (auto it = v.find(key); it != v.end() && it->second != "<absent>") out += std::string(key) + "=" + it->second + eol;
  return out;
}

// Two rows show more than their own fault. With format and product both wrong, the format error is
// the one reported, so format is checked before product. A missing platform gets the
// wrong-platform message, while a missing product is reported as a missing key.
TEST(UpdateManifest, ChecksInTableOrder) {
  struct Case {
    std::map<std::string, std::string> changes;
    std::string error;
  } cases[] = {
      {{{"platform", "<absent>"}}, "版本資訊不是這個平台的（Windows／Linux／macOS 不能互換），已拒絕"},
      {{{"format", "2"}, {"product", "x"}}, "版本資訊格式不支援，請先更新到較新的版本"},
      {{{"product", "<absent>"}}, "版本資訊缺少 product"},
      {{{"product", "veko-roveva"}}, "版本資訊不是這個產品的"},
      {{{"version", "1.2"}}, "版本號格式錯誤"},
      {{{"version", "1.2.3.4"}}, "版本號格式錯誤"},
      {{{"url", "http://10.0.0.1/x"}}, "更新網址必須是 https://（本機測試可用 http://127.0.0.1）"},
      {{{"sha256", std::string(63, 'a')}}, "雜湊值格式錯誤"},
      {{{"size", "0"}}, "檔案大小超出允許範圍"},
      {{{"size", "268435457"}}, "檔案大小超出允許範圍"},
      {{{"size", "12k"}}, "檔案大小格式錯誤"},
      {{{"rollout", "150"}}, "推送比例超出範圍"},
  };
  for (const auto& c : cases) {
    auto m = parse_update_manifest(manifest(c.changes));
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().message, c.error);
  }
  // An absent rollout means 100. "abc" and "300" still parse and give 0, whereas the 150 in the
  // table above is refused with an error, so the two outcomes must be kept apart.
  struct Rollout {
    std::string text;
    int want;
  } rollouts[] = {{"<absent>", 100}, {"100", 100}, {"abc", 0}, {"300", 0}, {"40", 40}};
  for (const auto& r : rollouts) {
    auto m = parse_update_manifest(manifest({{"rollout", r.text}}));
    ASSERT_TRUE(m) << r.text << ": " << m.error().message;
    EXPECT_EQ(m->rollout, r.want) << r.text;
  }
  // With CRLF line ends the carriage return must not end up in a value: notes has to compare equal
  // without it, and size must still read as a number.
  auto crlf = parse_update_manifest(manifest({{"notes", "修正"}}, "\r\n"));
  ASSERT_TRUE(crlf) << crlf.error().message;
  EXPECT_EQ(crlf->notes, "修正");
  EXPECT_EQ(crlf->size, 1000u);
  // Parts compare as numbers. As plain text "0.10.0" would sort before "0.9.9" and the newer
  // version would look older.
  EXPECT_LT(*parse_version("0.9.9"), *parse_version("0.10.0"));
}

TEST(UpdateManifest, SignatureOverTheTextAsSigned) {
  const std::string text = manifest({}, "\r\n");
  const std::string sig = test::signature_hex(text, kUpdateContext);
  EXPECT_TRUE(verify_manifest_signature(text, sig));
  // manifest() holds the same fields but ends its lines with LF. The signature was made over the
  // CRLF text, so this must fail: line ends may not be normalised before verifying.
  EXPECT_EQ(verify_manifest_signature(manifest(), sig).error().message, "版本資訊簽章無效，已拒絕");
  std::string changed = text;
  changed[0] = 'F';
  EXPECT_EQ(verify_manifest_signature(changed, sig).error().message, "版本資訊簽章無效，已拒絕");
  // The text is unchanged and the signature well formed, but it was made under another context, so
  // a signature issued for one purpose cannot serve for the other.
  EXPECT_EQ(verify_manifest_signature(text, test::signature_hex(text, kConnectorContext)).error().message,
            "版本資訊簽章無效，已拒絕");
  // Dropping two hex digits shortens the signature by one byte. That is reported as a format
  // error, distinct from a signature that does not match.
  EXPECT_EQ(verify_manifest_signature(text, sig.substr(2)).error().message, "簽章格式錯誤");
}

TEST(UpdateManifest, StoredPairIsCheckedAgain) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("s.db"));
  ASSERT_TRUE(conn);
  // An empty database is not an error: the outer result succeeds and the optional inside it is
  // empty. Callers have to test both levels, as the assertion on the stored pair does below.
  auto none = stored_manifest(*conn);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const std::string text = manifest();
  ASSERT_TRUE(db::write_setting(*conn, "update_manifest", text));
  ASSERT_TRUE(db::write_setting(*conn, "update_signature", test::signature_hex(text, kUpdateContext)));
  auto stored = stored_manifest(*conn);
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error().message);
  EXPECT_EQ((*stored)->manifest.version, (Version{0, 3, 0}));
  // Only the text is replaced and the old signature stays. The refusal shows that the signature is
  // verified at each read, not just when the pair is saved.
  ASSERT_TRUE(db::write_setting(*conn, "update_manifest", manifest({{"version", "0.3.1"}})));
  EXPECT_EQ(stored_manifest(*conn).error().message, "版本資訊簽章無效，已拒絕");
}

TEST(UpdateDownload, AddressRule) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"https://x.example/a", true},     {"http://127.0.0.1:8080/a", true}, {"http://127.0.0.1/a", true},
               {"http://localhost:1/a", true},    {"http://localhost/a", true},      {"http://127.0.0.10/a", false},
               {"http://example.com/a", false},   {"ftp://x/a", false}};
  for (const auto& c : cases) EXPECT_EQ(check_update_url(c.url).has_value(), c.ok) << c.url;
}

std::string file_content() {
  std::string c;
  // The alphabet repeats every 26 bytes, so a resume at the wrong offset shows up in the content:
  // byte 0 is 'a', byte 1200 is 'e' (1200 % 26 = 4) and byte 2000 is 'y' (2000 % 26 = 24).
  for (int i = 0; i < 5000; ++i) c.push_back(static_cast<char>('a' + i % 26));
  return c;
}

class Download : public ::testing::Test {
 protected:
  Download() {
    want_ = {server_.url(), sha256_hex(content_), content_.size()};
    target_ = dir_.file("staged.exe");
    // Needs target_ and the digest in want_, so it comes last. The partial file's name depends on
    // both.
    part_ = partial_file_path(target_, want_.sha256);
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // download looks for them.
  void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir dir_;
  const std::string content_ = file_content();
  test::FileServer server_{file_content()};
  DownloadTarget want_;
  std::string target_, part_;
};

TEST_F(Download, ResumesFromThePartialFile) {
  // The extension is replaced, not appended to: "staged.exe" becomes "staged.", the first 12
  // digits of the digest, then ".part". A partial file of another release therefore has another
  // name.
  EXPECT_EQ(fs::path(part_).filename().string(), "staged." + want_.sha256.substr(0, 12) + ".part");
  put(part_, content_.substr(0, 2000));
  // A leftover for a different digest must not be resumed, and the download is expected to delete
  // it.
  put(dir_.file("staged.0123456789ab.part"), "old digest");
  unsigned last = 0;
  auto ok = download_update(want_, target_, std::string("Bearer s.t"), [&](unsigned p) { last = p; });
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(read(target_), content_);
  // The last progress value reported is 80, not 100, although the file is complete by then.
  EXPECT_EQ(last, 80u);
  EXPECT_EQ(server_.requests().back().header("Range"), "bytes=2000-");
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer s.t");
  EXPECT_FALSE(fs::exists(dir_.file("staged.0123456789ab.part")));
  EXPECT_FALSE(fs::exists(part_));

  // A valid file in place: nothing is fetched.
  const std::size_t asked = server_.requests().size();
  ASSERT_TRUE(download_update(want_, target_));
  EXPECT_EQ(server_.requests().size(), asked);
}

// "ignores range" succeeds only if the 2000 held bytes are dropped when the whole file arrives;
// appending would give 7000 bytes. In the failing rows the partial file survives only when the
// connection breaks off, since those bytes can still be continued.
TEST_F(Download, WrongServerAnswers) {
  struct Case {
    const char* name;
    test::FileServer::Mode mode;
    std::size_t partial;       // bytes already held
    std::string error_prefix;  // empty: success
    bool part_kept;
  } cases[] = {
      {"ignores range", test::FileServer::Mode::ignore_range, 2000, "", false},
      {"wrong range", test::FileServer::Mode::wrong_range, 2000, "下載更新失敗：伺服器回的續傳範圍不對，下次從頭下載", false},
      {"416", test::FileServer::Mode::refuse_416, 2000, "下載更新失敗：", false},
      {"one byte more", test::FileServer::Mode::one_byte_more, 0, "更新檔與簽章內容不符，已拒絕", false},
      {"breaks off", test::FileServer::Mode::break_off, 0, "下載更新中斷（已收 1200／5000 位元組，下次接著下載）", true},
  };
  for (const auto& c : cases) {
    // Each row starts without a target or partial file. A valid target left by the first row would
    // otherwise satisfy the later ones without a request.
    fs::remove(target_);
    fs::remove(part_);
    if (c.partial) put(part_, content_.substr(0, c.partial));
    server_.set_mode(c.mode, 1200);
    auto r = download_update(want_, target_);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(read(target_), content_) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Compared as a prefix because the 416 row gives only the start of its message. Every string
      // starts with an empty prefix, which is why success is decided by a separate branch above.
      EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << c.name << ": " << r.error().message;
      EXPECT_FALSE(fs::exists(target_)) << c.name;
    }
    EXPECT_EQ(fs::exists(part_), c.part_kept) << c.name;
  }
  // The broken-off bytes are asked for again from where they end.
  server_.set_mode(test::FileServer::Mode::honour_range);
  // Relies on "breaks off" being the last row: its 1200 bytes are still in part_, and no row after
  // it removes them.
  ASSERT_TRUE(download_update(want_, target_));
  EXPECT_EQ(server_.requests().back().header("Range"), "bytes=1200-");
  EXPECT_EQ(read(target_), content_);
}

}  // namespace
}  // namespace veko::backup
