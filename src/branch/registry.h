// The head office's branch list (table `branches`): pairing codes, the pairing
// that turns a code into a link token, link-token lookup and the list items the
// pages show. Only digests of codes and tokens are stored.
// Thread-safety: works on the caller's connection; the caller owns the
// transaction and the audit row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_strict.h"
#include "db/sqlite.h"

namespace veko::branch {

inline constexpr std::string_view kPairAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::int64_t kPairSeconds = 1800;

// ASCII letters and digits only, upper-cased.
std::string normalize_pairing_code(std::string_view text);

// Each byte modulo 31 picks a letter; shown as "ABCD-EFGH".
std::string pairing_code_of(const std::array<std::uint8_t, 8>& bytes);

// A fresh code for the branch (the previous one stops working); "找不到這家分店".
Result<std::string> new_pairing_code(db::Connection& conn, std::int64_t branch_id, std::int64_t now);

// "{remote host}/{code}", or the code alone without a remote host.
std::string pairing_text(std::string_view remote_host, std::string_view code);

struct PairedBranch {
  std::int64_t id = 0;
  std::string name;
};

// Redeems a code for `token` (stored as its digest). Refusals: "配對碼錯誤或已過期",
// "這家分店已停用，請總公司先啟用", or the statement's error; the branch id is
// set in `tried` once a row matched.
Result<PairedBranch> pair_branch(db::Connection& conn, std::string_view code, std::string_view token,
                                 std::int64_t now, std::optional<std::int64_t>& tried);

// The enabled branch whose token this is.
std::optional<PairedBranch> branch_of_token(db::Connection& conn, std::string_view token);

void record_branch_seen(db::Connection& conn, std::int64_t branch_id, std::string_view app_version, std::int64_t now);

// The rows ordered by id as list items (with the live link state).
Result<OrderedJson> branch_list_items(db::Connection& conn, std::int64_t now);

// The name of a branch, or none.
Result<std::optional<std::string>> branch_name(db::Connection& conn, std::int64_t branch_id);

}  // namespace veko::branch
