/*
 * Runs one table of query texts through audit_limit and audit_offset.
 */
#include "auth/audit_log.h"

#include <gtest/gtest.h>

namespace veko::auth {
namespace {

TEST(AuditLog, PagingBounds) {
  // The limit is held to 1..500 and the offset to 0..1000000; missing, negative, non-numeric or
  // overflowing text gives 100 and 0.
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t limit, offset;
  } cases[] = {
      {std::nullopt, 100, 0},
      {"0", 1, 0},
      {"9999", 500, 9999},
      {"-1", 100, 0},
      {"abc", 100, 0},
      {"2000000", 500, 1000000},
      {"7", 7, 7},
      {"", 100, 0},
      {"99999999999999999999999", 100, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audit_limit(c.text), c.limit) << c.text.value_or("<none>");
    EXPECT_EQ(audit_offset(c.text), c.offset) << c.text.value_or("<none>");
  }
}

}  // namespace
}  // namespace veko::auth
