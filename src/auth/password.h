// Login passwords (Argon2id in PHC form) and login names.
// Thread-safe: stateless apart from the dummy hash, built once on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::auth {

inline constexpr std::size_t kMaxPasswordBytes = 128;
inline constexpr std::size_t kMaxLoginNameBytes = 80;

// Argon2id, v=19, m=19456 KiB, t=2, p=1, 16-byte salt, 32-byte hash.
Result<std::string> hash_password(std::string_view password);

// Verifies against the parameters the stored string names. Without a stored hash
// it spends the same time on the dummy hash and answers false.
bool verify_password(std::string_view password, const std::optional<std::string>& stored);

// The trimmed login name, or the refusal text.
Result<std::string> check_login_name(std::string_view name);

}  // namespace veko::auth
