/*
 * Checks that a client root admits one guard at a time, whether the rival is another process or
 * another object in this one, and that the lock file is treated with care. Attempts go through a
 * helper that turns a refusal into its message, while a separate holder program keeps the guard
 * across a process boundary. That program reports "held" on its output, and reading this line
 * first is what makes the order of events certain.
 */
#include "beta_guard/exclusive_guard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "beta_guard/security_error.h"
#include "support/client_tree.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const fs::path kHolder = test::built_program("tests/programs/guard_holder");

// An empty result means the guard was obtained; it is already released again, because it is
// destroyed on return. Exceptions other than SecurityError pass through and fail the test.
std::string guard_refusal(const fs::path& client) {
  try {
    ExclusiveGuard guard(client);
    return "";
  } catch (const SecurityError& e) {
    return e.what();
  }
}

TEST(ExclusiveGuard, ASecondProcessIsRefusedAtOnceAndAKilledHolderReleases) {
  TempDir t;
  test::ChildProcess holder(kHolder, {(t / "client").string()});
  ASSERT_EQ(holder.read_line(), "held");

  EXPECT_EQ(guard_refusal(t / "client"), "Another beta verification/update is running");
  // The refused attempt changed nothing: one byte, still "0".
  EXPECT_EQ(test::read_file(t / "client/.launcher/guard.lock"), "0");
  // Another client root is not excluded.
  EXPECT_EQ(guard_refusal(t / "other"), "");

  holder.kill_and_wait(test::kKillSignal);
  // The lock file outlives the killed process, so its mere presence must not count as being held.
  EXPECT_EQ(guard_refusal(t / "client"), "");
}

TEST(ExclusiveGuard, ExcludesASecondHolderInTheSameProcess) {
  TempDir t;
  ExclusiveGuard first(t / "client");
  EXPECT_EQ(guard_refusal(t / "client"), "Another beta verification/update is running");
}

TEST(ExclusiveGuard, ReleasesOnLeavingTheScope) {
  TempDir t;
  { ExclusiveGuard first(t / "client"); }
  test::ChildProcess holder(kHolder, {(t / "client").string()});
  EXPECT_EQ(holder.read_line(), "held");
}

TEST(ExclusiveGuard, WritesTheFirstByteOnlyIntoAnEmptyLockFile) {
  TempDir t;
  const struct {
    const char* label;
    const char* before;  // nullptr: no lock file yet
    const char* after;
  } cases[] = {{"absent", nullptr, "0"}, {"empty", "", "0"}, {"other content", "xyz", "xyz"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path client = t / c.label;
    if (c.before != nullptr) test::write_file(client / ".launcher/guard.lock", c.before);
    { ExclusiveGuard guard(client); }
    EXPECT_EQ(test::read_file(client / ".launcher/guard.lock"), c.after);
  }
}

TEST(ExclusiveGuard, ChecksTheLockPathBeforeCreatingTheWorkspace) {
  TempDir t;
  fs::create_directories(t / "real");
  // The client root is itself a link to real, so a workspace created too early would show up as
  // real/.launcher.
  test::plant_link(t / "real", t / "client");
  EXPECT_EQ(guard_refusal(t / "client"), "Reparse point in client root");
  EXPECT_FALSE(fs::exists(t / "real/.launcher"));
}

}  // namespace
}  // namespace beta
