// A stand-in for the maker's cloud service on 127.0.0.1, for tests of the
// requests the server makes (registration, heartbeat, brand pictures, dealer
// look-up, mailed codes, the site e-mail check, contact, feedback, custom host,
// tunnel, notifications, support tickets). It names itself in
// VEKO_ROVEVA_CLOUD_URL while it lives, answers each API path as the test set
// it, and records every request. The test writes cloud.json itself
// (write_cloud_state) unless it registers.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http/scripted_peer.h"

namespace veko::test {

class CloudPeer {
 public:
  enum class Mode {
    accept,                       // 200 {"ok":true,"msg":...} and the extra members
    refuse,                       // 200 {"ok":false,"msg":...} and the extra members
    email_verification_required,  // 200 {"ok":false,"email_verification_required":true}
    server_error,                 // 500 with a body that is not JSON
    silence,                      // the connection closes without an answer
  };

  CloudPeer();
  ~CloudPeer();
  CloudPeer(const CloudPeer&) = delete;
  CloudPeer& operator=(const CloudPeer&) = delete;

  // How "/api/v1/<name>" is answered from now on; unset paths are accepted.
  // `extra` members are added to an accepted answer.
  void set(const std::string& path, Mode mode, std::string msg = {},
           nlohmann::json extra = nlohmann::json::object());

  // POST /api/v1/tunnel from now on: a token the fake connector reads
  // ("fake:{public port}:{the listener port the request names}"), the host name
  // and the connector's signed list. A DELETE is answered by the mode set for
  // "DELETE /api/v1/tunnel".
  void set_tunnel(std::string hostname, std::uint16_t public_port, nlohmann::json connector);

  // The exact answer to one target (path and query as sent), before any mode.
  void set_reply(const std::string& target, PeerReply reply);

  std::string base_url() const { return peer_.base_url(); }
  std::vector<PeerRequest> requests() const { return peer_.requests(); }
  // The JSON bodies that reached one path, in order.
  std::vector<nlohmann::json> bodies(const std::string& path) const;

 private:
  PeerReply answer(const PeerRequest& request);

  mutable std::mutex mu_;
  struct Script {
    Mode mode;
    std::string msg;
    nlohmann::json extra;
  };
  std::map<std::string, Script> modes_;
  std::map<std::string, PeerReply> replies_;
  struct Tunnel {
    std::string hostname;
    std::uint16_t public_port = 0;
    nlohmann::json connector;
  };
  std::optional<Tunnel> tunnel_;
  ScriptedPeer peer_;
};

// A registered site with remote access on, unless the test changes members.
nlohmann::json registered_cloud_state();
// Writes cloud.json beside the database.
void write_cloud_state(const std::string& database_path, const nlohmann::json& state);

}  // namespace veko::test
