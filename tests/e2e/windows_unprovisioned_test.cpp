// The Windows program as its build makes it, no trust root provisioned, run
// under Wine: the same refusals as the POSIX program, with CR LF line ends.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

class WindowsUnprovisioned : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!windows) GTEST_SKIP() << "BETA_WIN_BUILD_DIR names no Windows build";
  }
  test::ProcessResult run(const std::vector<std::string>& args) const { return windows->run("beta-guard", args); }

  const std::optional<test::WindowsBuild> windows = test::WindowsBuild::from_environment();
};

TEST_F(WindowsUnprovisioned, EveryActionStopsBeforeTouchingTheClient) {
  const test::WineTempDir t(*windows);
  for (const char* action : {"verify", "repair", "stage", "activate", "handoff"}) {
    SCOPED_TRACE(action);
    const auto r = run({action, "--client", t.windows("client"), "--state", t.windows("state")});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, test::unprovisioned_error("\r\n"));
    EXPECT_FALSE(fs::exists(t / "client"));
    EXPECT_FALSE(fs::exists(t / "state"));
  }
}

TEST_F(WindowsUnprovisioned, CommandLineErrorsComeFirstWithTheUsage) {
  const auto r = run({"verify", "--client", "c"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, test::missing_state_error("\r\n"));
}

}  // namespace
}  // namespace beta
