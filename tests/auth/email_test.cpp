/*
 * Checks the rule for saving an email address and the choice of the address at which an account is
 * reached.
 */
#include "auth/email.h"

#include <gtest/gtest.h>

namespace veko::auth {
namespace {

TEST(Email, ShapeRule) {
  // Outer blanks are trimmed and letter case is kept; blank input is valid and saved as empty. The
  // domain needs a dot and no empty part, so "a@example" and "a@b..c" are refused.
  struct Case {
    std::string input;
    std::string saved;  // "!" when refused
  } cases[] = {
      {"  Ann.Lee@Example.COM ", "Ann.Lee@Example.COM"},
      {"", ""},
      {"   ", ""},
      {"a@b.c", "a@b.c"},
      {"a@example", "!"},
      {"a@@b.c", "!"},
      {"a@b@c.d", "!"},
      {"@b.c", "!"},
      {"a@.b.c", "!"},
      {"a@b..c", "!"},
      {"a@b.c.", "!"},
      {"a b@c.d", "!"},
      {"阿@b.c", "!"},
      {std::string(250, 'a') + "@b.cd", "!"},  // 255 bytes
  };
  for (const auto& c : cases) {
    auto r = normalize_email(c.input);
    if (c.saved == "!") {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message, "Email 格式不正確");
    } else {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(*r, c.saved);
    }
  }
}

TEST(Email, ContactFallsBackToAnAddressShapedLoginName) {
  EXPECT_EQ(account_contact_email("ann", "ann@x.tw"), "ann@x.tw");
  EXPECT_EQ(account_contact_email("ann@x.tw", ""), "ann@x.tw");
  // A saved address that breaks the shape rule is passed over, as an empty one is.
  EXPECT_EQ(account_contact_email("ann@x.tw", "broken"), "ann@x.tw");
  EXPECT_EQ(account_contact_email("ann", ""), std::nullopt);
}

}  // namespace
}  // namespace veko::auth
