// Login passwords (Argon2id in PHC form) and login names.
// Thread-safe. Each Argon2 run takes about 19 MiB, so at most
// kConcurrentPasswordWork of them run at once; the others wait their turn (up to
// kPasswordWorkWait) and then still run their one Argon2.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::auth {

inline constexpr std::size_t kMaxPasswordBytes = 128;
inline constexpr std::size_t kMaxLoginNameBytes = 80;

inline constexpr int kConcurrentPasswordWork = 4;
inline constexpr std::chrono::seconds kPasswordWorkWait{10};

// Argon2id, v=19, m=19456 KiB, t=2, p=1, 16-byte salt, 32-byte hash.
Result<std::string> hash_password(std::string_view password);

// Verifies against the parameters the stored string names. Without a stored hash
// it spends the same time on the dummy hash and answers false.
bool verify_password(std::string_view password, const std::optional<std::string>& stored);

// Argon2 runs going on now, and the most seen at once since the last reset.
int password_work_running();
int password_work_peak();
void reset_password_work_peak();

// The trimmed login name, or the refusal text.
Result<std::string> check_login_name(std::string_view name);

}  // namespace veko::auth
