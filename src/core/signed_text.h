// Texts signed with Ed25519 by the maker's signing service (connector lists,
// update manifests, support tickets). The signed message is a context line
// followed by the payload, so a signature made for one use never passes for
// another. Signatures travel as 128 hexadecimal digits.
// Pure functions over OpenSSL; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko {

inline constexpr std::string_view kConnectorContext = "Veko-Roveva-connector-v1\n";
inline constexpr std::string_view kUpdateContext = "Veko-Roveva-update-v1\n";
inline constexpr std::string_view kSupportContext = "Veko-Roveva-support-v1\n";

using PublicKey = std::array<std::uint8_t, 32>;

// Bytes of an even-length text of hexadecimal digits (either case), else none.
std::optional<std::string> hex_decode(std::string_view hex);
// Lowercase hexadecimal digits of the bytes.
std::string hex_encode(std::string_view bytes);

// A public key from exactly 64 hexadecimal digits, else none.
std::optional<PublicKey> parse_public_key_hex(std::string_view hex);

std::string signed_message(std::string_view context, std::string_view payload);

enum class SignedCheck { accepted, malformed, invalid };

// The signature text (white space around it ignored) must decode to 64 bytes,
// else malformed; accepted by the first key of the list that verifies it (keys
// that are no valid point are skipped), else invalid.
SignedCheck verify_signed(std::string_view signature_text, std::string_view payload, std::string_view context,
                          std::span<const PublicKey> keys);

// verify_signed against the one key of `key_hex` (none when it is not 64 hex
// digits), failing with the caller's text for a malformed or an invalid signature.
Result<void> check_signature(std::string_view signature_text, std::string_view payload, std::string_view context,
                             std::string_view key_hex, std::string_view malformed_text,
                             std::string_view invalid_text);

// One raw signature (64 bytes) over the bytes, by one key.
bool ed25519_verifies(const PublicKey& key, std::string_view signature, std::string_view message);

}  // namespace veko
