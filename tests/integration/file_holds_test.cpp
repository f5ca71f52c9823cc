// The in-use probe against real processes: a file another process has open,
// a program running from a copied executable, and this process's own holds.
#include "platform/file_holds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/utf8_path.h"
#include "support/client_tree.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

const fs::path kHolder = test::built_program("tests/programs/file_holder");

// Starts `program` with `args` (the file holder opens the file they name, or
// nothing) and returns once it holds what it was given.
std::unique_ptr<test::ChildProcess> holder(const fs::path& program, const std::vector<std::string>& args) {
  auto child = std::make_unique<test::ChildProcess>(program, args);
  EXPECT_EQ(child->read_line(), "ready");
  return child;
}

TEST(FileHolds, AFileIsInUseWhileAnotherProcessHasItOpen) {
  test::TempDir dir;
  const fs::path pack = dir / "Data/Pack01.pf";
  test::write_file(pack, "pack\n");
  struct Case {
    const char* label;
    std::vector<std::string> args;  // what the holder opens before it is ready
    bool in_use;
  };
  const Case cases[] = {
      {"nobody holds it", {}, false},
      {"open for reading", {"read", platform::utf8_of(pack)}, true},
      {"open for writing", {"write", platform::utf8_of(pack)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto other = holder(kHolder, c.args);
    platform::FileHolds held;
    EXPECT_EQ(held.hold(pack), !c.in_use);
    other->kill_and_wait(test::kKillSignal);
  }
}

TEST(FileHolds, ARunningCopyOfAProgramIsInUse) {
  test::TempDir dir;
  const fs::path exe = dir / "VTO.exe";
  fs::copy_file(kHolder, exe);
  {
    auto running = holder(exe, {});  // ready once the copy runs: its image is then mapped
    platform::FileHolds held;
    EXPECT_FALSE(held.hold(exe));
    running->kill_and_wait(test::kKillSignal);
  }
  platform::FileHolds held;
  EXPECT_TRUE(held.hold(exe));
}

TEST(FileHolds, AFileIsFreeAgainOnceItsHolderEnds) {
  test::TempDir dir;
  const fs::path file = dir / "VTO Launcher.exe";
  test::write_file(file, "launcher\n");
  auto other = holder(kHolder, {"read", platform::utf8_of(file)});
  platform::FileHolds held;
  EXPECT_FALSE(held.hold(file));
  other->kill_and_wait(test::kKillSignal);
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
  test::plant_link(dir / "target.dll", dir / "link.dll");
  platform::FileHolds held;
  EXPECT_THROW(held.hold(dir / "missing.dll"), std::system_error);
  EXPECT_THROW(held.hold(dir / "link.dll"), std::system_error);
  EXPECT_TRUE(held.hold(dir / "target.dll"));
  EXPECT_TRUE(held.proven());
}

}  // namespace
}  // namespace beta
