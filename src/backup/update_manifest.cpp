/*
 * Turns manifest text into a checked UpdateManifest and ties that text to its signature.
 * manifest_value finds one line per key, parse_update_manifest passes the values through their
 * checks and stops at the first failure, and verify_manifest_signature works on the raw text
 * rather than on parsed members. stored_manifest joins the two over a pair of settings, so its
 * caller gets a manifest only when the text both parses and verifies.
 */
#include "backup/update_manifest.h"

#include <charconv>

#include <fmt/format.h>

#include "backup/update_download.h"
#include "core/signed_text.h"
#include "core/trusted_keys.h"
#include "db/settings.h"

namespace veko::backup {
namespace {

bool all_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos; }

// The whole text must be the number. from_chars takes no space or plus sign, and the pointer test
// refuses a tail: "12x" stops at the x and gives none, as does "300" for an 8-bit T.
template <class T>
std::optional<T> decimal(std::string_view s) {
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<void> check_download_digest(std::string_view sha256) {
  if (sha256.size() != 64 || !all_hex(sha256)) return fail("雜湊值格式錯誤");
  return {};
}

Result<std::uint64_t> parse_download_size(std::string_view text) {
  auto size = decimal<std::uint64_t>(text);
  if (!size) return fail("檔案大小格式錯誤");
  if (*size < 1 || *size > kMaxDownloadBytes) return fail("檔案大小超出允許範圍");
  return *size;
}

std::optional<std::string> manifest_value(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  // A final line feed leaves `at` equal to text.size(), which yields one empty line before the
  // loop ends; a last line without a line feed is still read.
  while (at <= text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The length test keeps line[key.size()] in range, and the "=" test stops a key from matching
    // a longer one. "notes=" gives an empty string, not none.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return std::string(line.substr(key.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  auto required = [&](std::string_view key) -> Result<std::string> {
    auto v = manifest_value(text, key);
    if (!v) return fail(fmt::format("版本資訊缺少 {}", key));
    return *v;
  };
  UpdateManifest m;
  VEKO_TRY_ASSIGN(m.format, required("format"));
  if (m.format != "1") return fail("版本資訊格式不支援，請先更新到較新的版本");
  VEKO_TRY_ASSIGN(m.product, required("product"));
  if (m.product != "veko-access") return fail("版本資訊不是這個產品的");
  // A manifest without this line counts as windows-x64, which the next test refuses.
  m.platform = manifest_value(text, "platform").value_or("windows-x64");
  if (m.platform != "macos-arm64") return fail("版本資訊不是這個平台的（Windows／Linux／macOS 不能互換），已拒絕");
  VEKO_TRY_ASSIGN(m.version_text, required("version"));
  auto version = parse_version(m.version_text);
  if (!version) return fail("版本號格式錯誤");
  m.version = *version;
  VEKO_TRY_ASSIGN(m.url, required("url"));
  VEKO_TRY(check_update_url(m.url));
  VEKO_TRY_ASSIGN(m.sha256, required("sha256"));
  VEKO_TRY(check_download_digest(m.sha256));
  VEKO_TRY_ASSIGN(const std::string size_text, required("size"));
  VEKO_TRY_ASSIGN(m.size, parse_download_size(size_text));
  // A rollout that is no 8-bit number counts as 0 (offered to nobody).
  if (auto rollout = manifest_value(text, "rollout")) {
    // "150" fits 8 bits and is refused below, "300" does not and becomes 0, and a manifest without
    // the line keeps the default of 100.
    m.rollout = decimal<std::uint8_t>(*rollout).value_or(0);
    if (m.rollout > 100) return fail("推送比例超出範圍");
  }
  m.notes = manifest_value(text, "notes").value_or("");
  return m;
}

Result<void> verify_manifest_signature(std::string_view text, std::string_view signature) {
  return check_signature(signature, text, kUpdateContext, update_key_hex(), "簽章格式錯誤", "版本資訊簽章無效，已拒絕");
}

Result<std::optional<StoredManifest>> stored_manifest(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto text, db::read_setting(conn, "update_manifest"));
  VEKO_TRY_ASSIGN(auto signature, db::read_setting(conn, "update_signature"));
  // A missing row is a success holding none, so callers can tell "nothing stored" from a stored
  // manifest that failed a check.
  if (!text || !signature) return std::optional<StoredManifest>{};
  VEKO_TRY_ASSIGN(UpdateManifest m, parse_update_manifest(*text));
  VEKO_TRY(verify_manifest_signature(*text, *signature));
  return std::optional<StoredManifest>{StoredManifest{std::move(m), std::move(*text), std::move(*signature)}};
}

}  // namespace veko::backup
