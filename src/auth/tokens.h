// Random tokens, e-mailed codes and the digests under which they are stored.
// No token or code is ever stored in clear: tables keep the 32-byte SHA-256
// digests made here, and comparisons look at every byte.
// Thread-safe: stateless; randomness comes from OpenSSL's CSPRNG.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sha256.h"

namespace veko::auth {

// The purpose mixed into a stored token digest.
enum class TokenKind { session = 0, remote_password = 1, remote_verified = 2, support = 3 };

std::string_view token_kind_name(TokenKind kind);

// 32 random bytes as 64 lowercase hexadecimal digits.
Result<std::string> random_token_hex();

// Six decimal digits, every code equally likely.
Result<std::string> six_digit_code();

// SHA-256 of text.
Digest text_digest(std::string_view data);
Digest hash_token(TokenKind kind, std::string_view token);
Digest code_hash(std::string_view token, std::string_view code);
Digest account_state_hash(std::string_view binding, std::string_view username,
                          std::string_view password_hash, std::string_view contact_email);

// Compares the digests of both texts over all bytes, without early exit.
bool tokens_equal(std::string_view a, std::string_view b);

// A token as it may appear in a cookie: 64 hexadecimal digits, either case.
bool is_token_shape(std::string_view s);

}  // namespace veko::auth
