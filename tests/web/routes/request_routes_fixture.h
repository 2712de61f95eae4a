// Request route tests over the real local router: people with identities, login
// accounts of chosen permissions linked to them, and the approval steps of a
// request written as the test needs them.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http/route_fixture.h"

namespace veko::test {

class RequestRoutes : public RouteTest {
 protected:
  // A person in service; identity id 100 + user_no.
  void person(int user_no) {
    exec(fmt::format("INSERT INTO users(user_no,name) VALUES({0},'員工{0}');"
                     "INSERT INTO person_identity(id,user_no) VALUES({1},{0});",
                     user_no, 100 + user_no));
  }
  // A signed-in account; linked to `user_no` when given.
  SignedClient account(const std::string& name, const std::vector<std::string>& permissions,
                       std::optional<int> user_no = std::nullopt) {
    SignedClient c = sign_in_account(server_, name, permissions);
    if (user_no) link(name, *user_no);
    return c;
  }
  void link(const std::string& name, int user_no) {
    exec(fmt::format("INSERT INTO auth_account_people(account_id,user_no,person_id) "
                     "SELECT id,{0},{1} FROM auth_accounts WHERE username='{2}';",
                     user_no, 100 + user_no, name));
  }
  std::int64_t id_of(const std::string& name) {
    return std::stoll(one(fmt::format("SELECT id FROM auth_accounts WHERE username='{}'", name)));
  }
  static nlohmann::json body(const RawResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }
  static nlohmann::json send(const SignedClient& who, std::string_view path, const std::string& form) {
    auto r = who.post(path, form);
    EXPECT_EQ(r.status, "200 OK") << path << " " << r.body;
    return body(r);
  }
  // Replaces the steps of a request: (name, approver kind, assignee account).
  struct Step {
    Step(std::string n, std::string k, std::optional<std::int64_t> a = std::nullopt)
        : name(std::move(n)), kind(std::move(k)), assignee(a) {}
    std::string name, kind;
    std::optional<std::int64_t> assignee;
  };
  void steps(std::string_view kind, std::int64_t id, const std::vector<Step>& rows) {
    exec(fmt::format("DELETE FROM attendance_request_steps WHERE kind='{}' AND request_id={};", kind, id));
    for (std::size_t i = 0; i < rows.size(); ++i)
      exec(fmt::format("INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,"
                       "assignee_account_id,status) VALUES('{}',{},{},'{}','{}',{},'{}');",
                       kind, id, i + 1, rows[i].name, rows[i].kind,
                       rows[i].assignee ? std::to_string(*rows[i].assignee) : "NULL",
                       i == 0 ? "active" : "waiting"));
  }
  // A pending outing of `user_no` waiting for review.
  void outing(std::int64_t id, int user_no) {
    exec(fmt::format("INSERT INTO attendance_personal_outings(id,user_no,person_id,work_date,out_at,return_at,minutes,"
                     "reason,status) VALUES({},{},{},'2027-01-04','2027-01-04 10:00','2027-01-04 11:00',60,'辦事',"
                     "'pending');",
                     id, user_no, 100 + user_no));
  }
};

}  // namespace veko::test
