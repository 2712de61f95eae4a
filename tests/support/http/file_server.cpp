/*
 * Serves one fixed content and varies the answer to a Range request by the mode the test has set.
 * answer() copies the mode and the break-off point under the lock and builds the reply after
 * releasing it, which works because the content is const.
 */
#include "support/http/file_server.h"

#include <cstdlib>

namespace veko::test {

FileServer::FileServer(std::string content)
    : content_(std::move(content)), peer_([this](const PeerRequest& r) { return answer(r); }) {}

void FileServer::set_mode(Mode mode, std::size_t break_after) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  break_after_ = break_after;
}

PeerReply FileServer::answer(const PeerRequest& request) {
  Mode mode;
  std::size_t break_after;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    break_after = break_after_;
  }
  const std::string range = request.header("Range");
  std::size_t from = 0;
  // Just the start offset is used: "bytes=100-" and "bytes=100-199" both give 100. Without such a
  // header it stays 0.
  if (range.starts_with("bytes=")) from = std::strtoull(range.c_str() + 6, nullptr, 10);
  auto partial = [&](std::size_t start) {
    // The clamp keeps substr() from throwing when the start lies past the end.
    const std::string body = content_.substr(std::min(start, content_.size()));
    return PeerReply::http(206, body, "application/octet-stream",
                           {{"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                  std::to_string(content_.size() - 1) + "/" +
                                                  std::to_string(content_.size())}});
  };
  switch (mode) {
    case Mode::honour_range:
      if (from > 0) return partial(from);
      return PeerReply::http(200, content_, "application/octet-stream");
    case Mode::ignore_range:
      return PeerReply::http(200, content_, "application/octet-stream");
    case Mode::wrong_range:
      // Starts one byte early, and Content-Range says so: a request from 100 is answered from 99.
      return partial(from > 0 ? from - 1 : 0);
    case Mode::refuse_416:
      return PeerReply::http(416, "", "text/plain");
    case Mode::one_byte_more:
      return PeerReply::http(200, content_ + "x", "application/octet-stream");
    case Mode::break_off: {
      // The head promises the whole file; the line closes after some bytes.
      PeerReply r = PeerReply::http(200, content_, "application/octet-stream");
      // Raw size minus content size is the length of the head. With a head of 150 bytes, 1000 of
      // content and a break after 200, 350 bytes remain.
      r.raw.resize(r.raw.size() - content_.size() + std::min(break_after, content_.size()));
      return r;
    }
  }
  return PeerReply{};
}

}  // namespace veko::test
