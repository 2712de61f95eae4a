#include <gtest/gtest.h>

#include "main/commands.h"
#include "support/process.h"

namespace veko {
namespace {

TEST(Cli, UnknownOrMissingWordPrintsUsageWithStatus2) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"service"},
                    std::vector<std::string>{"Serve"}}) {
    auto r = test::run_veko(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.err, std::string(cli::kUsage) + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, TooFewArgumentsIsAnErrorWithUsage) {
  auto r = test::run_veko({"show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "錯誤: 參數不足\n" + std::string(cli::kUsage) + "\n");
}

TEST(Cli, Version) {
  auto r = test::run_veko({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.2.271\n");
}

}  // namespace
}  // namespace veko
