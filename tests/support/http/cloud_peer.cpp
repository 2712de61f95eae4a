/*
 * Plays a cloud API whose answers the test scripts by path. For each request answer() tries an
 * exact reply first, then the tunnel answer, then the mode stored for the path, and accepts when
 * nothing is set. The setters and answer() share one mutex. The peer's address is published in an
 * environment variable for the lifetime of the object, so the program under test must read it
 * within that time.
 */
#include "support/http/cloud_peer.h"

#include <stdlib.h>

#include <fstream>

namespace veko::test {

using nlohmann::json;

CloudPeer::CloudPeer() : peer_([this](const PeerRequest& r) { return answer(r); }) {
  ::setenv("VEKO_ROVEVA_CLOUD_URL", peer_.base_url().c_str(), 1);
}

// The variable is removed, not put back to a value it had before.
CloudPeer::~CloudPeer() { ::unsetenv("VEKO_ROVEVA_CLOUD_URL"); }

void CloudPeer::set(const std::string& path, Mode mode, std::string msg, json extra) {
  std::lock_guard lock(mu_);
  modes_[path] = {mode, std::move(msg), std::move(extra)};
}

void CloudPeer::set_tunnel(std::string hostname, std::uint16_t public_port, json connector) {
  std::lock_guard lock(mu_);
  tunnel_ = Tunnel{std::move(hostname), public_port, std::move(connector)};
}

void CloudPeer::set_reply(const std::string& target, PeerReply reply) {
  std::lock_guard lock(mu_);
  replies_[target] = std::move(reply);
}

std::vector<json> CloudPeer::bodies(const std::string& path) const {
  std::vector<json> out;
  // The target must match in full, query included, whatever the method. A body that does not parse
  // becomes a discarded JSON value and throws nothing.
  for (const auto& r : peer_.requests())
    if (r.target == path) out.push_back(json::parse(r.body, nullptr, false));
  return out;
}

PeerReply CloudPeer::answer(const PeerRequest& request) {
  Mode mode = Mode::accept;
  std::string msg;
  json extra = json::object();
  {
    std::lock_guard lock(mu_);
    // The key holds no method, so an exact reply covers a DELETE of the same target too.
    if (auto it = replies_.find(request.target); it != replies_.end()) return it->second;
    // The prefix lets a test script the DELETE of a path separately from its other methods.
    const std::string key = request.method == "DELETE" ? "DELETE " + request.target : request.target;
    // A mode set for this path takes precedence over the tunnel data.
    if (tunnel_ && key == "/api/v1/tunnel" && !modes_.contains(key)) {
      const json asked = json::parse(request.body, nullptr, false);
      // A missing port counts as 0. With public port 8443 and a requested port of 9000 the token
      // is "fake:8443:9000".
      const int port = asked.is_object() && asked.contains("port") ? asked["port"].get<int>() : 0;
      return PeerReply::http(200, json{{"ok", true},
                                       {"token", "fake:" + std::to_string(tunnel_->public_port) + ":" +
                                                     std::to_string(port)},
                                       {"hostname", tunnel_->hostname},
                                       {"connector", tunnel_->connector}}
                                      .dump());
    }
    if (auto it = modes_.find(key); it != modes_.end()) {
      mode = it->second.mode;
      msg = it->second.msg;
      extra = it->second.extra;
    }
  }
  switch (mode) {
    case Mode::accept: {
      json body = extra;
      // Written after extra is copied, so ok and msg override members of the same name in it.
      body["ok"] = true;
      body["msg"] = msg.empty() ? "已完成" : msg;
      return PeerReply::http(200, body.dump());
    }
    case Mode::refuse: {
      json body = extra;
      body["ok"] = false;
      body["msg"] = msg;
      return PeerReply::http(200, body.dump());
    }
    case Mode::email_verification_required:
      return PeerReply::http(
          200, json{{"ok", false}, {"email_verification_required", true}, {"msg", msg}}.dump());
    case Mode::server_error:
      return PeerReply::http(500, "internal error", "text/plain");
    case Mode::silence:
      return PeerReply{};
  }
  return PeerReply{};
}

json registered_cloud_state() {
  return json{{"site_id", "site-7"},   {"secret", "s3cret"},         {"status", "active"},
              {"remote_enabled", true}, {"email", "site@example.com"}, {"contact", "王小明"},
              {"phone", "02-1234"}};
}

void write_cloud_state(const std::string& database_path, const json& state) {
  // "/tmp/a/site.db" gives "/tmp/a/cloud.json"; a path without a slash gives "cloud.json" in the
  // working directory.
  const auto slash = database_path.rfind('/');
  const std::string path =
      (slash == std::string::npos ? std::string() : database_path.substr(0, slash + 1)) + "cloud.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << state.dump(2);
}

}  // namespace veko::test
