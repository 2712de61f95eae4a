// A download server on 127.0.0.1 for one file, with the ways a server can get a
// resumed download wrong: it may honour "Range", ignore it (200 and the whole
// file), answer 206 from another offset, refuse with 416, send one byte too
// many, or break off after some bytes. Every request is logged.
#pragma once

#include <mutex>
#include <string>

#include "support/http/scripted_peer.h"

namespace veko::test {

class FileServer {
 public:
  enum class Mode { honour_range, ignore_range, wrong_range, refuse_416, one_byte_more, break_off };

  explicit FileServer(std::string content);

  void set_mode(Mode mode, std::size_t break_after = 0);
  std::string url(const std::string& path = "/file") const { return peer_.base_url() + path; }
  std::vector<PeerRequest> requests() const { return peer_.requests(); }

 private:
  PeerReply answer(const PeerRequest& request);

  const std::string content_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::honour_range;
  std::size_t break_after_ = 0;
  ScriptedPeer peer_;
};

}  // namespace veko::test
