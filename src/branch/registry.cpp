/*
 * Pairs branches with the head office through short-lived codes and recognises them afterwards by
 * a token. A new code is stored as a hash with an expiry time; pairing looks that hash up, swaps
 * it for the hash of the branch's token and ends the link still open. The branch list joins the
 * stored rows with the table of live links.
 */
#include "branch/registry.h"

#include <openssl/rand.h>

#include <cctype>

#include "branch/links.h"
#include "core/sha256.h"

namespace veko::branch {

// Lets a code be typed in any case and with any separators: "ab2c-3d4e" and "AB2C 3D4E" both
// become "AB2C3D4E". Bytes from 0x80 up are dropped before isalnum sees them, so the locale cannot
// let them in.
std::string normalize_pairing_code(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) out.push_back(static_cast<char>(std::toupper(u)));
  }
  return out;
}

// Each byte picks one character by its remainder, so eight bytes give nine characters with the
// hyphen in the middle.
std::string pairing_code_of(const std::array<std::uint8_t, 8>& bytes) {
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) code.push_back('-');
    code.push_back(kPairAlphabet[bytes[i] % kPairAlphabet.size()]);
  }
  return code;
}

Result<std::string> new_pairing_code(db::Connection& conn, std::int64_t branch_id, std::int64_t now) {
  std::array<std::uint8_t, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("無法取得安全亂數");
  const std::string code = pairing_code_of(bytes);
  // The hash is taken over the normalized code, without its hyphen, because pairing hashes the
  // same form. The plain code is not stored, so the return value is the one chance to show it, and
  // a new code overwrites the branch's earlier one.
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE branches SET pair_hash=?1, pair_expires=?2 WHERE id=?3",
                                            sha256_hex(normalize_pairing_code(code)), now + kPairSeconds, branch_id));
  if (changed == 0) return fail("找不到這家分店");
  return code;
}

std::string pairing_text(std::string_view remote_host, std::string_view code) {
  if (remote_host.empty()) return std::string(code);
  return std::string(remote_host) + "/" + std::string(code);
}

Result<PairedBranch> pair_branch(db::Connection& conn, std::string_view code, std::string_view token,
                                 std::int64_t now, std::optional<std::int64_t>& tried) {
  const std::string normalized = normalize_pairing_code(code);
  if (normalized.size() != 8) return fail("配對碼錯誤或已過期");
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id, name, enabled FROM branches WHERE pair_hash=?1 AND pair_expires>=?2"));
  // The expiry second itself still counts: a code with pair_expires 1000 is accepted at 1000 and
  // refused at 1001.
  st.bind_all(sha256_hex(normalized), now);
  VEKO_TRY_ASSIGN(bool found, st.step());
  if (!found) return fail("配對碼錯誤或已過期");
  PairedBranch b{st.int64(0), st.text(1)};
  // Set before the enabled check, so the caller learns which branch the code belonged to even when
  // pairing is then refused. It stays untouched when no branch matched.
  tried = b.id;
  if (st.int64(2) == 0) return fail("這家分店已停用，請總公司先啟用");
  // Clearing pair_hash makes the code work once, and the new token hash replaces the previous one,
  // so the former token no longer matches.
  VEKO_TRY(conn.execute("UPDATE branches SET token_hash=?1, pair_hash='', pair_expires=0, paired_at=?2 WHERE id=?3",
                        sha256_hex(token), now, b.id));
  // A link opened with the former token would otherwise stay up; this asks it to end.
  kick_branch_link(b.id);
  return b;
}

// A database error and an unknown token look the same to the caller: both give nothing.
std::optional<PairedBranch> branch_of_token(db::Connection& conn, std::string_view token) {
  auto st = conn.prepare("SELECT id, name FROM branches WHERE token_hash=?1 AND enabled=1");
  if (!st) return std::nullopt;
  st->bind_all(sha256_hex(token));
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return PairedBranch{st->int64(0), st->text(1)};
}

void record_branch_seen(db::Connection& conn, std::int64_t branch_id, std::string_view app_version, std::int64_t now) {
  (void)conn.execute("UPDATE branches SET app_version=?1, last_seen=?2 WHERE id=?3", app_version, now, branch_id);
}

Result<OrderedJson> branch_list_items(db::Connection& conn, std::int64_t now) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id, name, enabled, token_hash<>'', paired_at, last_seen, app_version, "
                                        "pair_expires FROM branches ORDER BY id"));
  OrderedJson items = OrderedJson::array();
  VEKO_TRY(st.each_row([&](db::Statement& row) -> Result<void> {
    const std::int64_t id = row.int64(0);
    // For a linked branch the live entry wins over the row, which may lag behind: last_seen
    // becomes `now` and the version comes from the link. A code that has run out is listed as 0.
    const auto link = find_branch_link(id);
    const std::int64_t expires = row.int64(7);
    items.push_back(OrderedJson{{"id", id},
                                {"name", row.text(1)},
                                {"enabled", row.int64(2) != 0},
                                {"paired", row.int64(3) != 0},
                                {"paired_at", row.int64(4)},
                                {"last_seen", link ? now : row.int64(5)},
                                {"app_version", link ? link->app_version : row.text(6)},
                                {"online", link.has_value()},
                                {"online_since", link ? link->online_since : 0},
                                {"pair_code_valid_until", expires > now ? expires : 0}});
    return {};
  }));
  return items;
}

Result<std::optional<std::string>> branch_name(db::Connection& conn, std::int64_t branch_id) {
  return conn.query_optional<std::string>("SELECT name FROM branches WHERE id=?1", branch_id);
}

}  // namespace veko::branch
