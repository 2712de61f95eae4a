// Mobile keys: a secret link handed to one person that opens, from a phone, the
// doors the person's current access rights open, within the person's time zone.
// Only the SHA-256 of a key is stored; every use checks the holder's rights
// again, every open is a door command, and two process-wide maps limit abuse: a
// 3-second cooldown per door and 30 counted bad uses per client and minute.
// Thread-safe: each map sits behind its own mutex; the rest works on the
// caller's connection or opens its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::mobile_keys {

bool is_mobile_key_token(std::string_view text);
std::string mobile_key_token_hash(std::string_view token);
bool mobile_key_exists(db::Connection& conn, std::string_view token);

struct MobileKeyGrant {
  std::string name;
  std::string dept;
  std::int64_t key_id = 0;
  std::uint32_t user_no = 0;
  std::int64_t person_id = 0;
  std::int64_t group_id = 0;
  std::int64_t zone = 0;
};
std::optional<MobileKeyGrant> validate_mobile_key(db::Connection& conn, std::string_view token,
                                                  const NaiveDateTime& local_now);
bool key_may_open_door(db::Connection& conn, std::int64_t group_id, std::string_view device_key,
                       std::string_view model);

struct MobileKeyDoor {
  std::string device_key;
  std::string name;
  std::string area;
  bool open_now = false;
};
struct MobileKeyPage {
  std::string site;
  std::string dept;
  std::string name;
  MobileKeyGrant grant;
  std::vector<MobileKeyDoor> doors;
  std::string shortcut_url;  // the published iPhone shortcut, "" unless set
};
inline constexpr const char* kShortcutUrlSetting = "mobile_key_shortcut_url";
std::optional<MobileKeyPage> mobile_key_doors(db::Connection& conn, std::string_view token,
                                              const NaiveDateTime& local_now);

struct MobileKeyAnswer {
  bool ok = false;
  std::string msg;
  std::string status;  // "200 OK", "403 Forbidden", ...
  std::optional<std::string> code;
  std::optional<std::string> state;
};
MobileKeyAnswer mobile_key_open(db::Connection& conn, const std::string& database_path, std::string_view token,
                                std::string_view device_key, const std::string& client);

void count_key_use(const std::string& client);
bool key_use_limited(const std::string& client);

std::string door_display_name(db::Connection& conn, std::string_view device_key);

// The shareable address as the web server sees it.
struct ShareAddress {
  std::string mode;  // "remote", "lan" or ""
  std::string url;
  std::string reason;
};
// The base address ending in "/", or the refusal text.
Result<std::string> mobile_key_base_url(const ShareAddress& share);

struct IssuedKey {
  std::uint32_t user_no = 0;
  std::string name, dept, url;
  bool replaced = false;
  std::string qr_svg;  // only when one key was issued
};
struct IssueResult {
  std::vector<IssuedKey> items;
  std::size_t replaced = 0;
  std::string message;
};
inline constexpr std::string_view kDatabaseUnavailable = "database_unavailable";
// All or nothing. An error whose code is kDatabaseUnavailable means the
// database could not be opened.
Result<IssueResult> issue_mobile_keys(const std::string& database_path, const std::vector<std::uint32_t>& user_numbers,
                                      std::int64_t admin_id, std::string_view admin_name, const ShareAddress& share);
// true when a live key was revoked; "找不到這位人員" when the position has no person.
Result<bool> revoke_mobile_key(const std::string& database_path, std::uint32_t user_no, std::int64_t admin_id);

// Live keys of the current holders: user number -> (created_at, last_used_at).
Result<std::vector<std::tuple<std::uint32_t, std::string, std::string>>> live_keys(db::Connection& conn);

// The local wall time of the process clock.
NaiveDateTime local_now();

}  // namespace veko::mobile_keys
