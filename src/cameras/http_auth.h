// HTTP authentication towards cameras, shared by the HTTP capture, the ONVIF
// calls and the RTSP client: which challenge to answer, Digest parameters and
// the Digest Authorization value (MD5 or SHA-256, with or without -sess).
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veko::cameras {

struct AuthChoice {
  enum class Kind { none, basic, digest } kind = Kind::none;
  std::string challenge;  // the Digest challenge text when kind is digest
};

// Over the values of every WWW-Authenticate header.
AuthChoice choose_auth_challenge(const std::vector<std::string>& www_authenticate);
// Keys lower-cased; a later key replaces an earlier one.
std::map<std::string, std::string> parse_auth_params(std::string_view challenge);

// Nothing when the challenge lacks a realm or a nonce.
std::optional<std::string> digest_authorization(std::string_view challenge, std::string_view method,
                                                std::string_view uri, std::string_view username,
                                                std::string_view password, std::uint32_t counter);
// The same with a given client nonce (16 lowercase hex digits normally).
std::optional<std::string> digest_authorization_with_cnonce(std::string_view challenge, std::string_view method,
                                                            std::string_view uri, std::string_view username,
                                                            std::string_view password, std::uint32_t counter,
                                                            std::string_view cnonce);

std::string basic_authorization(std::string_view username, std::string_view password);

}  // namespace veko::cameras
