// An ONVIF camera (or NVR) stand-in on 127.0.0.1: device and media services
// over SOAP 1.2 that check the WS-Security UsernameToken digest and its
// Created time against the camera's own clock, and a JPEG snapshot address.
// Written from the ONVIF messages, not from the server's client.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/http/scripted_peer.h"

namespace veko::test {

struct OnvifProfileSpec {
  std::string token, source, encoding;
  int width = 0;
};

class OnvifCamera {
 public:
  OnvifCamera(std::string username, std::string password);

  std::uint16_t port() const { return peer_.port(); }
  std::string device_url() const;
  // Seconds the camera's clock runs ahead of the host's (from unix_now()).
  void set_clock_ahead(long long seconds) { std::lock_guard l(mu_); ahead_ = seconds; }
  void set_profiles(std::vector<OnvifProfileSpec> p) { std::lock_guard l(mu_); profiles_ = std::move(p); }
  // The host part of the snapshot URI it hands out ("" = its own address).
  void set_snapshot_host(std::string host) { std::lock_guard l(mu_); snapshot_host_ = std::move(host); }
  void set_no_snapshot_uri(bool v) { std::lock_guard l(mu_); no_snapshot_ = v; }
  void set_host_unix_now(long long t) { std::lock_guard l(mu_); host_now_ = t; }

  // What the camera saw.
  std::vector<std::string> actions() const;         // body element names, in order
  std::vector<std::string> created_times() const;   // wsu:Created of signed requests
  std::vector<std::string> profile_tokens() const;  // ProfileToken texts as sent (raw XML)
  std::size_t snapshot_requests() const;

 private:
  PeerReply answer(const PeerRequest& r);
  bool signed_ok(const std::string& body);

  std::string user_, pass_;
  mutable std::mutex mu_;
  long long ahead_ = 0, host_now_ = 0;
  std::vector<OnvifProfileSpec> profiles_;
  std::string snapshot_host_;
  bool no_snapshot_ = false;
  std::vector<std::string> actions_, created_, tokens_;
  std::size_t snapshots_ = 0;
  ScriptedPeer peer_;
};

}  // namespace veko::test
