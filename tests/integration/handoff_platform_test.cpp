// The platform pieces of the handoff on real processes and files: a process
// opened by id reads the start time the system keeps for it and sees its end;
// a held launcher keeps writers out until it is released; a start that cannot
// happen reports the system's reason.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/process.h"
#include "platform/sha256.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

std::int64_t stat_start_time(const std::string& stat_path) {
  const std::string stat = test::read_file(stat_path);
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int number = 3; fields >> field; ++number)
    if (number == 22) return std::stoll(field);
  return -1;
}

TEST(HandoffPlatform, AProcessOpenedByIdHasItsOwnStartTimeAndIsSeenToEnd) {
  EXPECT_EQ(platform::own_start_time(), stat_start_time("/proc/self/stat"));
  EXPECT_EQ(platform::own_process_id(), ::getpid());
  EXPECT_EQ(platform::own_executable(), fs::read_symlink("/proc/self/exe"));

  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto process = platform::WatchedProcess::open(child);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->start_time(), stat_start_time("/proc/" + std::to_string(child) + "/stat"));
  EXPECT_FALSE(process->wait(0));
  ::kill(child, SIGKILL);
  // Seen to end before anyone has collected it.
  EXPECT_TRUE(process->wait(600000));
  EXPECT_FALSE(process->start_time());
  ::waitpid(child, nullptr, 0);

  // Once it has ended, its id opens nothing.
  EXPECT_FALSE(platform::WatchedProcess::open(child));
  for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40})
    EXPECT_FALSE(platform::WatchedProcess::open(pid)) << pid;
}

TEST(HandoffPlatform, AHeldLauncherKeepsWritersOutUntilReleased) {
  test::TempDir dir;
  const fs::path launcher = dir / "launcher";
  test::write_file(launcher, "\x7f" "ELF a compiled launcher");
  {
    auto held = platform::HeldExecutable::hold(launcher);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->digest(), platform::sha256_hex("\x7f" "ELF a compiled launcher"));
    // A writer would have to wait for the holder; without waiting it is refused.
    const int writer = ::open(launcher.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(writer, -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    if (writer >= 0) ::close(writer);
  }
  const int writer = ::open(launcher.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(writer, 0) << "released: " << std::strerror(errno);
  // While someone has it open for writing, it cannot be held at all.
  EXPECT_FALSE(platform::HeldExecutable::hold(launcher));
  if (writer >= 0) ::close(writer);
  EXPECT_FALSE(platform::HeldExecutable::hold(dir / "missing"));
  EXPECT_FALSE(platform::HeldExecutable::hold(dir.path()));
}

TEST(HandoffPlatform, AHeldScriptIsASealedCopyThatLaterWritesDoNotReach) {
  // A script's interpreter opens it only after the start, when the file is
  // writable again: what is hashed and run is a copy taken while it was not.
  test::TempDir dir;
  const fs::path launcher = dir / "launcher";
  const fs::path ran = dir / "ran";
  const std::string approved = "#!/bin/sh\necho approved > '" + ran.string() + "'\n";
  test::write_file(launcher, approved);
  fs::permissions(launcher, fs::perms::owner_all);
  auto held = platform::HeldExecutable::hold(launcher);
  ASSERT_TRUE(held);
  test::write_file(launcher, "#!/bin/sh\necho replaced > '" + ran.string() + "'\n");
  EXPECT_EQ(held->digest(), platform::sha256_hex(approved));
  held->start(launcher, dir.path());
  for (int i = 0; i < 500 && (!fs::exists(ran) || fs::file_size(ran) == 0); ++i) ::usleep(10'000);
  EXPECT_EQ(test::read_file(ran), "approved\n");
}

TEST(HandoffPlatform, AStartThatCannotHappenReportsTheSystemsReason) {
  test::TempDir dir;
  const fs::path launcher = dir / "launcher";
  test::write_file(launcher, "#!/bin/sh\nexit 0\n");
  struct Case {
    const char* name;
    fs::perms mode;
    fs::path cwd;
    int code;
  };
  const Case cases[] = {
      {"not executable", fs::perms::owner_read | fs::perms::owner_write, dir.path(), EACCES},
      {"a working directory that is gone", fs::perms::owner_all, dir / "gone", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(launcher, c.mode);
    auto held = platform::HeldExecutable::hold(launcher);
    ASSERT_TRUE(held);
    try {
      held->start(launcher, c.cwd);
      ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.code) << e.what();
      EXPECT_NE(std::string(e.what()).find(launcher.string()), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace beta
