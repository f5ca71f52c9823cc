// The program as built by the test command itself: no trust root provisioned.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process and pins down how it stops early: status 2 with the
// unprovisioned error when client and state are both given, and a command-line error when the
// state is left out.
const fs::path kProgram = test::built_program("beta-guard");

TEST(Unprovisioned, EveryActionStopsBeforeTouchingTheClient) {
  test::TempDir t;
  for (const char* action : {"verify", "repair", "stage", "activate", "handoff"}) {
    SCOPED_TRACE(action);
    // handoff gets no --staged, --parent-pid, --parent-start or --ready here, and the
    // unprovisioned error is still expected for it.
    const auto r = test::run_process(kProgram, {action, "--client", (t / "client").string(), "--state",
                                                (t / "state").string()});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, test::unprovisioned_error("\n"));
    // The test itself creates neither path, so finding one would mean the program had made it.
    EXPECT_FALSE(fs::exists(t / "client"));
    EXPECT_FALSE(fs::exists(t / "state"));
  }
}

TEST(Unprovisioned, CommandLineErrorsComeFirstWithTheUsage) {
  // Only --state is missing, so this message rather than the unprovisioned one shows which check
  // runs first.
  const auto r = test::run_process(kProgram, {"verify", "--client", "c"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, test::missing_state_error("\n"));
  // handoff without --state is a command-line error too.
  EXPECT_EQ(test::run_process(kProgram, {"handoff", "--client", "c", "--staged", "s", "--parent-pid", "1",
                                         "--parent-start", "2", "--ready", "r"})
                .exit_status,
            2);
}

}  // namespace
}  // namespace beta
