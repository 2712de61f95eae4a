/*
 * Hashes and checks passwords with Argon2 and checks the form of login names. Hashing and
 * verifying both pass through one process-wide gate, because a run holds a large block of memory.
 * A missing stored hash is checked against a dummy that is made on first use.
 */
#include "auth/password.h"

#include <argon2.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "auth/text.h"

namespace veko::auth {
namespace {

// These costs apply to new hashes only: the encoded text carries its own, so older hashes still
// verify after a change here.
constexpr std::uint32_t kIterations = 2;
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kParallelism = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Bounds the memory of parallel sign-ins: a run waits for a free place, and after
// kPasswordWorkWait runs anyway so that no request outlives its deadline unanswered.
class PasswordWorkGate {
 public:
  void enter() {
    std::unique_lock l(mu_);
    // After a timeout running_ can exceed the limit; at one above it, two runs must leave before
    // the next waiter gets a place.
    cv_.wait_for(l, kPasswordWorkWait, [&] { return running_ < kConcurrentPasswordWork; });
    ++running_;
    peak_ = std::max(peak_, running_);
  }
  void leave() {
    {
      std::lock_guard l(mu_);
      --running_;
    }
    cv_.notify_one();
  }
  int running() {
    std::lock_guard l(mu_);
    return running_;
  }
  int peak() {
    std::lock_guard l(mu_);
    return peak_;
  }
  void reset_peak() {
    std::lock_guard l(mu_);
    // Runs still under way stay in the new peak, so it never falls below running_.
    peak_ = running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int peak_ = 0;
};

PasswordWorkGate& gate() {
  static PasswordWorkGate g;
  return g;
}

// Holds a place in the gate for its scope, so early error returns give it back too.
struct PasswordWork {
  PasswordWork() { gate().enter(); }
  ~PasswordWork() { gate().leave(); }
  PasswordWork(const PasswordWork&) = delete;
  PasswordWork& operator=(const PasswordWork&) = delete;
};

const std::string& dummy_password_hash() {
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    auto h = hash_password("veko-dummy-password-2026");
    if (h) hash = std::move(*h);
  });
  return hash;
}

bool verify_encoded(std::string_view password, const std::string& encoded) {
  if (encoded.empty()) return false;
  // argon2_verify needs the variant that the prefix names; text with no known prefix fails to
  // decode and counts as a mismatch.
  argon2_type type = encoded.starts_with("$argon2id$")  ? Argon2_id
                     : encoded.starts_with("$argon2i$") ? Argon2_i
                     : encoded.starts_with("$argon2d$") ? Argon2_d
                                                        : Argon2_id;
  PasswordWork work;
  return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
  // The minimum counts characters, the maximum bytes: twelve three-byte characters are 36 bytes
  // and pass.
  if (utf8_length(password) < 12 || password.size() > kMaxPasswordBytes)
    return fail("登入密碼至少 12 個字元，最多 128 bytes");
  std::array<std::uint8_t, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return fail("無法取得安全亂數");
  std::size_t len =
      argon2_encodedlen(kIterations, kMemoryKiB, kParallelism, kSaltBytes, kHashBytes, Argon2_id);
  std::vector<char> encoded(len);
  PasswordWork work;
  int rc =
      argon2id_hash_encoded(kIterations, kMemoryKiB, kParallelism, password.data(), password.size(),
                            salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail("密碼雜湊失敗");
  // The encoded text ends at its NUL, for which argon2_encodedlen left room.
  return std::string(encoded.data());
}

bool verify_password(std::string_view password, const std::optional<std::string>& stored) {
  if (!stored) {
    // The dummy hash is made before verify_encoded enters the gate, so this thread never waits for
    // a place it holds itself. The result is dropped.
    verify_encoded(password.substr(0, kMaxPasswordBytes), dummy_password_hash());
    return false;
  }
  if (password.size() > kMaxPasswordBytes) return false;
  return verify_encoded(password, *stored);
}

int password_work_running() { return gate().running(); }
int password_work_peak() { return gate().peak(); }
void reset_password_work_peak() { gate().reset_peak(); }

Result<std::string> check_login_name(std::string_view name) {
  std::string_view t = trim_unicode(name);
  bool ok = !t.empty() && t.size() <= kMaxLoginNameBytes;
  for (char c : t) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-' || c == '@' || c == '+';
    // Allowed characters are all ASCII, so for an accepted name the byte limit is also a character
    // limit.
    ok = ok && allowed;
  }
  if (!ok) return fail("登入帳號須為 1～80 個英數字，可含 . _ - @ +（例如 Email 或員工編號）");
  return std::string(t);
}

}  // namespace veko::auth
