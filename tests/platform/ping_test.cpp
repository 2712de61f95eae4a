/*
 * Sends one ping to the loopback address and expects the text "ttl=" in the returned output.
 */
#include <gtest/gtest.h>

#include "platform/ping.h"

namespace veko::platform {
namespace {

TEST(Ping, OneEchoToLoopbackPrintsATtlLine) {
  auto out = run_ping("127.0.0.1", std::chrono::milliseconds(1000));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_NE(out->find("ttl="), std::string::npos) << *out;
}

}  // namespace
}  // namespace veko::platform
