// Signs as the maker's signing service does (support tickets, connector lists,
// update manifests), with the key pair the test build made for itself (the
// build's public keys are its other half).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veko::test {

// hex(payload) "." hex(Ed25519 signature over context + payload).
std::string sign_central_token(std::string_view payload,
                               std::string_view context = "Veko-Roveva-support-v1\n");

// The 128 hexadecimal digits of the signature alone (connector lists, update
// manifests); the test build trusts this one pair for every key.
std::string signature_hex(std::string_view payload, std::string_view context);

// A ticket for the claims, serialised as JSON.
std::string support_ticket(const nlohmann::json& claims);

}  // namespace veko::test
