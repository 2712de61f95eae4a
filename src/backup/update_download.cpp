/*
 * Downloads an update file so that an interrupted transfer can go on later. The body goes into a
 * partial file named after the target and the expected digest; a later call asks the server for
 * the bytes after those already held. Only a partial file whose size and SHA-256 match is renamed
 * to the target. Inside download_update the body sink writes the blocks and leaves its reason for
 * stopping in local flags, which are evaluated after the request returns.
 */
#include "backup/update_download.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/sha256.h"
#include "platform/http_client.h"

namespace veko::backup {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file counts as length 0, which makes the download start from the
// beginning.
std::uint64_t file_length(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// "staged.exe" -> "staged."
std::string stem_dot(const std::string& target_path) {
  const fs::path p(target_path);
  return p.stem().string() + ".";
}

// Removes partial files for the same target with another digest, so remains of earlier updates do
// not pile up. For "staged.exe" these are the names "staged.*.part".
void remove_stale_partials(const std::string& target_path, const std::string& current) {
  const fs::path folder = fs::path(target_path).parent_path();
  const std::string prefix = stem_dot(target_path);
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The file name is compared as well as the path, since listing "." gives "./name" while
    // `current` may be just "name".
    if (name.starts_with(prefix) && name.ends_with(".part") && it->path().string() != current &&
        fs::path(current).filename().string() != name)
      remove_quietly(it->path().string());
  }
}

// The open partial file while the body arrives.
class PartialFile {
 public:
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> open(const std::string& path, bool append) {
    // O_APPEND continues after the bytes already held; O_TRUNC discards them.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd_ < 0) return fail(fmt::format("無法寫入更新檔：{}", std::strerror(errno)));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  Result<void> write(std::string_view block) {
    for (std::size_t off = 0; off < block.size();) {
      const ssize_t n = ::write(fd_, block.data() + off, block.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("無法寫入更新檔：{}", std::strerror(errno)));
      off += static_cast<std::size_t>(n);
    }
    return {};
  }
  Result<void> sync_and_close() {
    // The member is cleared first, so the destructor cannot close the same number again. The first
    // error is kept, and close runs even when fsync failed.
    const int fd = std::exchange(fd_, -1);
    int err = ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return fail(fmt::format("無法保存更新檔：{}", std::strerror(err)));
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

Result<void> check_update_url(std::string_view url) {
  for (std::string_view prefix : {"https://", "http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                                  "http://localhost/"})
    if (url.starts_with(prefix)) return {};
  return fail("更新網址必須是 https://（本機測試可用 http://127.0.0.1）");
}

// The hex texts are compared exactly, so want.sha256 must use the same letter case as sha256_file.
Result<void> verify_update_file(const std::string& path, const DownloadTarget& want) {
  auto digest = sha256_file(path);
  if (!digest) return fail(fmt::format("無法讀取更新檔：{}", digest.error().message));
  if (digest->bytes != want.size || digest->hex != want.sha256) return fail("更新檔與簽章內容不符，已拒絕");
  return {};
}

// "staged.exe" with a digest starting "abcdef012345" gives "staged.abcdef012345.part". The digest
// in the name keeps bytes of two different updates from being joined, and the shared folder lets
// the final step be a plain rename.
std::string partial_file_path(const std::string& target_path, std::string_view sha256) {
  fs::path p(target_path);
  p.replace_extension(fmt::format("{}.part", sha256.substr(0, 12)));
  return p.string();
}

Result<void> download_update(const DownloadTarget& want, const std::string& target_path,
                             const std::optional<std::string>& authorization,
                             const std::function<void(unsigned)>& progress) {
  // A target that already matches ends the call without a request. One that does not match stays
  // in place until the rename replaces it.
  if (fs::exists(target_path) && verify_update_file(target_path, want)) return {};
  const std::string part = partial_file_path(target_path, want.sha256);
  remove_stale_partials(target_path, part);
  std::uint64_t offset = file_length(part);
  // A partial file of full length or more leaves nothing to ask for and was not accepted earlier,
  // so it is dropped and the download starts again.
  if (offset >= want.size) {
    remove_quietly(part);
    offset = 0;
  }

  platform::HttpRequest req;
  req.url = want.url;
  req.connect_timeout = std::chrono::seconds(20);
  req.timeout = std::chrono::hours(6);
  req.stall_timeout = std::chrono::seconds(60);
  // At most one byte more than the file: enough to tell a longer body apart.
  req.max_body = static_cast<std::size_t>(want.size + 1);
  req.reject_error_status = true;
  if (authorization) req.headers.emplace_back("Authorization", *authorization);
  if (offset > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));

  PartialFile file;
  std::optional<Error> stopped;  // why the sink ended the transfer
  bool bad_range = false;
  bool overflow = false;  // the body ran past the file's size
  std::uint64_t held = offset;
  req.body_sink = [&](long status, const platform::HttpHeaders& headers, std::string_view block) {
    // The body of an error answer must not reach the partial file, which stays usable for the next
    // try.
    if (status >= 400) return true;  // the status fails the request below
    if (!file.is_open()) {
      bool append = false;
      if (offset > 0 && status == 206) {
        std::string range;
        for (const auto& [k, v] : headers)
          if (strcasecmp(k.c_str(), "content-range") == 0) range = v;
        // Appending is right only if the answer starts exactly at `offset`; other bytes would
        // corrupt the file. For offset 500 the header must start with "bytes 500-".
        if (!range.starts_with(fmt::format("bytes {}-", offset))) {
          bad_range = true;
          return false;
        }
        append = true;
      }
      // A status such as 200 means the server ignored the range and sends the whole file, so the
      // old bytes are truncated and no longer counted.
      if (!append) held = 0;  // the server starts over from the first byte
      if (auto opened = file.open(part, append); !opened) {
        stopped = opened.error();
        return false;
      }
    }
    // With size 1000 and 990 held there is room for 11 bytes, so a block of 50 is cut to 11 and
    // sets `overflow`. The min keeps the unsigned subtraction from wrapping.
    const std::uint64_t room = want.size + 1 - std::min(held, want.size + 1);
    if (block.size() > room) {
      overflow = true;
      block = block.substr(0, room);
    }
    if (auto w = file.write(block); !w) {
      stopped = w.error();
      return false;
    }
    held += block.size();
    // The transfer reports at most 80: 500 of 1000 bytes gives 40.
    if (progress) progress(static_cast<unsigned>(std::min(held, want.size) * 80 / want.size));
    return !overflow;
  };
  auto answer = platform::http_request(req);
  if (bad_range) {
    remove_quietly(part);
    return fail("下載更新失敗：伺服器回的續傳範圍不對，下次從頭下載");
  }
  if (stopped) return fail(*stopped);
  // The sink itself ended the transfer, so the request's error is replaced by an empty answer. The
  // file now holds one byte too many, fails the check below and is removed there.
  if (overflow) answer = platform::HttpResponse{};
  if (!answer && answer.error().has_code("http_status")) {
    // Status 416 means the server cannot serve the requested range, so keeping the partial file
    // would repeat the error. Other statuses leave it for the next try.
    if (answer.error().message.ends_with("416")) remove_quietly(part);
    return fail(fmt::format("下載更新失敗：{}", answer.error().message));
  }
  // Nothing was written in this call, so the message speaks of no received bytes, and an older
  // partial file remains.
  if (!answer && !file.is_open()) return fail(fmt::format("下載更新失敗：{}", answer.error().message));
  if (!answer) {
    (void)file.sync_and_close();
    return fail(fmt::format("下載更新中斷（已收 {}／{} 位元組，下次接著下載）：{}", held, want.size,
                            answer.error().message));
  }
  if (!file.is_open()) {
    // An empty body still restarts the partial file.
    VEKO_TRY(file.open(part, offset > 0 && answer->status == 206));
    // Without status 206 the open above truncated the file, so the count must return to 0 as well.
    if (answer->status != 206) held = 0;
  }
  VEKO_TRY(file.sync_and_close());
  // A body can end early without a transfer error. The partial file stays, and the next call
  // continues from its length.
  if (held < want.size)
    return fail(fmt::format("下載更新中斷（已收 {}／{} 位元組，下次接著下載）", held, want.size));
  if (auto ok = verify_update_file(part, want); !ok) {
    // A complete file with wrong content cannot be mended by resuming, so the next call must start
    // from the first byte.
    remove_quietly(part);
    return ok;
  }
  std::error_code ec;
  // The data was synced and verified before this step, and rename replaces an existing target in
  // one step.
  fs::rename(part, target_path, ec);
  if (ec) return fail(fmt::format("無法保存更新檔：{}", ec.message()));
  return {};
}

}  // namespace veko::backup
