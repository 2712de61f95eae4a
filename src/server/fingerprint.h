// Fingerprint templates of E-series controllers with the Fingerprint 9000 module
// (extended frames, command 0x8F): the per-position count, the sensor pause
// around every transfer, block reads, the acknowledged write with its full read-
// back, and the one saved copy per person in biometric_vault.
// A write is never repeated: a template already at the target is never
// overwritten, and a block is sent at most once. Template bytes live only in
// WipedBuffer and never reach logs or answers. Thread-safe; each call blocks for
// its controller exchanges and manages device_lock as noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "server/wiped_buffer.h"

namespace veko::server {

// Error kinds of the fingerprint operations (Error::code); link errors keep theirs.
inline constexpr std::string_view kFpAlreadyExists = "already_exists";
inline constexpr std::string_view kFpInvalidInput = "invalid_input";
inline constexpr std::string_view kFpUnsupported = "unsupported";
inline constexpr std::string_view kFpInvalidData = "invalid_data";
inline constexpr std::string_view kFpOther = "other";

inline constexpr std::size_t kFmrBlock = 384;
inline constexpr std::uint32_t kAllPositions = 0xFFFFFFFF;

// The templates of one user position; the blob is wiped when released.
struct FingerprintTemplates {
  std::vector<std::uint32_t> record_lengths;
  WipedBuffer blob;  // one 384-byte block per template
  std::uint32_t user_addr = 0;
};

struct FingerprintCount {
  std::uint16_t user_count = 0;
  std::uint16_t device_total = 0;
};

// True for the refusals that send nothing (already exists, invalid input, unsupported).
bool fingerprint_refused_before_sending(const Error& e);

// Requires: the caller holds device_lock(address).
Result<FingerprintCount> fingerprint_capacity_check(const std::string& address, std::uint8_t node,
                                                    std::uint32_t position);
Result<FingerprintCount> fingerprint_count_locked(const std::string& address, std::uint8_t node,
                                                  std::uint32_t position);
// state is '0' (pause) or '1' (resume). Requires: the caller holds device_lock(address).
Result<void> fingerprint_sensor_pause(const std::string& address, std::uint8_t node, char state);
Result<FingerprintTemplates> read_fingerprint_templates(const std::string& address,
                                                        std::uint8_t node, std::uint32_t position);
Result<std::vector<std::uint32_t>> write_fingerprint_templates(
    const std::string& address, std::uint8_t node, std::uint32_t position,
    const FingerprintTemplates& templates);
Result<std::vector<std::uint32_t>> copy_fingerprint(
    const std::string& source_address, std::uint8_t source_node, std::uint32_t source_position,
    const std::string& target_address, std::uint8_t target_node, std::uint32_t target_position);

// Takes the blob; it is wiped on failure.
Result<FingerprintTemplates> validate_stored_templates(std::uint32_t position,
                                                       std::vector<std::uint32_t> record_lengths,
                                                       WipedBuffer blob);

struct VaultTemplates {
  std::uint32_t card_tag = 0;
  std::string source_device;
  std::vector<std::uint32_t> record_lengths;
  WipedBuffer blob;
};
Result<VaultTemplates> load_vault_templates(db::Connection& conn, std::int64_t user_no);
Result<void> store_vault_templates(db::Connection& conn, std::int64_t user_no,
                                   std::uint32_t card_tag, const std::string& source_device,
                                   const FingerprintTemplates& templates,
                                   std::optional<std::int64_t> actor_id);

// "[344, 360]": record lengths as the tools print them.
std::string record_lengths_text(const std::vector<std::uint32_t>& lengths);

}  // namespace veko::server
