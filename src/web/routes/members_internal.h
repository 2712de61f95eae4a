// Shared pieces of the member route files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.h"
#include "core/error.h"
#include "core/json_strict.h"
#include "db/sqlite.h"
#include "web/http/text.h"

namespace veko::web {

inline std::string member_param(const QueryMap& params, const char* name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : std::string(trim(it->second));
}

// "會員編號無效" without a number, "#{} 不是會員" for a staff person.
Result<std::uint32_t> require_member_no(db::Connection& conn, std::optional<std::uint32_t> user_no);

// One apply job for these members: {"ok","user_no" (one member),"job","queued","offline","msg"};
// a job that cannot be made still answers success, since the change itself is stored.
OrderedJson apply_members_answer(db::Connection& conn, const std::vector<std::uint32_t>& user_nos, std::int64_t actor,
                                 std::string_view msg);
std::string apply_member_write(db::Connection& conn, std::uint32_t user_no, std::int64_t actor, std::string_view msg);

Result<std::string> member_issue(db::Connection& conn, const QueryMap& params, const auth::Session& session);
Result<std::string> member_recycle(db::Connection& conn, std::optional<std::uint32_t> user_no, std::string_view today,
                                   const auth::Session& session, const std::string& database_path);
Result<std::string> member_batch(db::Connection& conn, const QueryMap& params, const auth::Session& session,
                                 bool apply);

}  // namespace veko::web
