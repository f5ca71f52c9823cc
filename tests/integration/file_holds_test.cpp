// The in-use probe against real processes: a file another process has open,
// a program running from a copied executable, and this process's own holds.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_holds.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

// Starts a shell that opens `file` (or nothing) and then waits, and returns
// once the open has happened.
std::unique_ptr<test::ChildProcess> holder(const std::string& script) {
  auto child = std::make_unique<test::ChildProcess>("/bin/sh", std::vector<std::string>{"-c", script});
  EXPECT_EQ(child->read_line(), "ready");
  return child;
}

TEST(FileHolds, AFileIsInUseWhileAnotherProcessHasItOpenOrRunsIt) {
  test::TempDir dir;
  test::write_file(dir / "Data/Pack01.pf", "pack\n");
  fs::copy_file("/bin/sleep", dir / "VTO.exe");
  struct Case {
    const char* label;
    std::string script;  // what the other process does before it says "ready"
    fs::path probed;
    bool in_use;
  };
  const std::string pack = (dir / "Data/Pack01.pf").string();
  const std::string exe = (dir / "VTO.exe").string();
  const Case cases[] = {
      {"nobody holds it", "echo ready; exec sleep 60", pack, false},
      {"open for reading", "exec 3<'" + pack + "'; echo ready; exec sleep 60", pack, true},
      {"open for writing", "exec 3>>'" + pack + "'; echo ready; exec sleep 60", pack, true},
      // Ready once the copy has replaced the shell's child image; ended with it.
      {"a running copy of a program",
       "'" + exe + "' 60 & p=$!; trap 'kill $p; exit' TERM; " + "while [ \"$(readlink /proc/$p/exe)\" != '" + exe +
           "' ]; do :; done; echo ready; wait",
       exe, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto other = holder(c.script);
    platform::FileHolds held;
    EXPECT_EQ(held.hold(c.probed), !c.in_use);
    other->kill_and_wait(SIGTERM);
  }
}

TEST(FileHolds, AFileIsFreeAgainOnceItsHolderEnds) {
  test::TempDir dir;
  const fs::path file = dir / "VTO Launcher.exe";
  test::write_file(file, "launcher\n");
  auto other = holder("exec 3<'" + file.string() + "'; echo ready; exec sleep 60");
  platform::FileHolds held;
  EXPECT_FALSE(held.hold(file));
  other->kill_and_wait(SIGKILL);
  EXPECT_TRUE(held.hold(file));
}

TEST(FileHolds, AHeldFileIsInUseForEveryOtherHolderUntilReleased) {
  test::TempDir dir;
  const fs::path file = dir / "Data/Pack01.hf";
  test::write_file(file, "header\n");
  platform::FileHolds first;
  ASSERT_TRUE(first.hold(file));
  platform::FileHolds second;
  EXPECT_FALSE(second.hold(file));
  first.release();
  EXPECT_TRUE(second.hold(file));
}

TEST(FileHolds, AFileThatCannotBeOpenedIsAnErrorNotAFileInUse) {
  // Only another holder's lease proves use; a missing file, a link in its
  // place or a descriptor limit reached proves nothing, and says why.
  test::TempDir dir;
  test::write_file(dir / "target.dll", "dll\n");
  fs::create_symlink(dir / "target.dll", dir / "link.dll");
  platform::FileHolds held;
  EXPECT_THROW(held.hold(dir / "missing.dll"), std::system_error);
  EXPECT_THROW(held.hold(dir / "link.dll"), std::system_error);
  EXPECT_TRUE(held.hold(dir / "target.dll"));
  EXPECT_TRUE(held.proven());
}

}  // namespace
}  // namespace beta
