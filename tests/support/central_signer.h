// Signs support tickets as the central back office does, with the key pair the
// test build made for itself (the build's public key is its other half).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veko::test {

// hex(payload) "." hex(Ed25519 signature over context + payload).
std::string sign_central_token(std::string_view payload,
                               std::string_view context = "Veko-Roveva-support-v1\n");

// A ticket for the claims, serialised as JSON.
std::string support_ticket(const nlohmann::json& claims);

}  // namespace veko::test
