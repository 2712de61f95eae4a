// Account and permission-group administration: the lists of the accounts screen,
// group save and delete, account save, batch changes, logins for many staff at
// once, and the helpers the people pages use for single logins. Every change runs
// in one immediate transaction that ends with the role recomputation, the
// last-administrator guard and its audit row, so a refusal stores nothing.
// Refusals come back as errors with the text to show.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::auth {

// The fields of an account save after the route has read its form.
struct AccountInput {
  std::optional<std::int64_t> id;  // none: a new account
  std::string username;
  std::string password;  // empty keeps the stored hash of an existing account
  std::string current_password;
  std::string type;  // general, admin, viewer, employee, manager
  bool enabled = false;
  std::optional<std::string> email;  // given only when the form carried it
  std::optional<std::uint32_t> person_user_no;
  std::vector<std::int64_t> groups;
  std::vector<std::int64_t> included;  // people the manager approves
  std::vector<std::int64_t> departments;
  std::vector<std::int64_t> excluded;
  std::optional<std::int64_t> approver_override;
};

Result<nlohmann::json> list_accounts(db::Connection& conn);
Result<nlohmann::json> list_groups(db::Connection& conn);

Result<void> save_group(db::Connection& conn, const Session& session, std::optional<std::int64_t> id,
                        std::string_view name, std::string_view description,
                        const std::vector<std::string>& permissions,
                        const std::vector<std::string>& denied);
Result<void> delete_group(db::Connection& conn, const Session& session, std::int64_t id);

// True when a new account was created.
Result<bool> save_account(db::Connection& conn, const Session& session, const AccountInput& input);

// The message for the screen.
Result<std::string> batch_update_accounts(db::Connection& conn, const Session& session,
                                          std::string_view action,
                                          const std::vector<std::int64_t>& ids,
                                          std::optional<std::int64_t> group_id);

// {"ok","created":[..],"skipped":[..],"msg"}: the initial passwords appear only here.
Result<nlohmann::json> create_logins_for_people(db::Connection& conn, const Session& session,
                                                const std::vector<std::int64_t>& user_nos);

// Helpers of the people pages.
Result<void> check_account_editable(db::Connection& conn, const Session& session,
                                    std::int64_t account_id);
Result<std::string> person_employment_status(db::Connection& conn, std::int64_t user_no);
struct PersonLogin {
  std::int64_t id;
  std::string username;
  bool enabled;
};
Result<std::vector<PersonLogin>> person_login_accounts(db::Connection& conn, std::int64_t user_no);
// Whether another account has that name, letter case ignored.
Result<bool> username_taken(db::Connection& conn, std::string_view username,
                            std::optional<std::int64_t> own_id);
// 14 characters from an alphabet without look-alikes.
Result<std::string> random_initial_password();
Result<std::vector<std::int64_t>> approval_people_of(db::Connection& conn, std::int64_t account_id,
                                                     std::string_view mode);

}  // namespace veko::auth
