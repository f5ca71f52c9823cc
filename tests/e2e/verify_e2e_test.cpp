// The real program's verify and repair, its start-up checks and its guard,
// byte for byte on standard output and standard error.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSpec;

class VerifyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.publish(release);
    release.write_client(client());
  }
  test::ProcessResult run(const std::string& action) {
    return test::run_guard({action, "--client", client().string(), "--state", (dir / "state").string()});
  }
  fs::path client() const { return dir / "client"; }

  // Returns the exact line a run prints for `changed` rows and the metrics.
  std::string expected(const json::Array& changed, std::uint64_t hashed, std::uint64_t hits, std::uint64_t checked,
                       const json::Value& manifest) const {
    return test::verify_result(manifest, changed, hashed, hits, checked) + "\n";
  }

  test::E2eDir dir;
  test::E2eRepository repo;
  ReleaseSpec release = ReleaseSpec::standard();
};

TEST_F(VerifyE2e, CleanVerifyAndRepairPrintTheReleaseAndRememberIt) {
  for (const char* action : {"verify", "repair"}) {
    SCOPED_TRACE(action);
    const auto r = run(action);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The manifest as published; the non-ASCII path written as \u escapes.
    EXPECT_EQ(r.out, expected({}, release.total_size(), 0, release.files.size(), release.manifest()));
    EXPECT_NE(r.out.find("Op\\u00e7\\u00f5es.txt"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(client() / ".launcher/installed.dat"));
    EXPECT_EQ(test::read_file(client() / ".launcher/guard.lock"), "0");
  }
}

TEST_F(VerifyE2e, AClosedStandardStreamNeverBecomesAFileTheProgramOpens) {
  // Started with standard input and output closed, the program's first opens
  // would take their numbers: the result would land in the guard's lock file.
  const test::Command guard =
      test::guard_command({"verify", "--client", client().string(), "--state", (dir / "state").string()});
  std::vector<std::string> args = {"-c", "exec <&- >&- \"$0\" \"$@\"", guard.program.string()};
  args.insert(args.end(), guard.args.begin(), guard.args.end());
  const auto r = test::run_process("/bin/sh", args);
  EXPECT_EQ(r.exit_status, 0) << r.err;  // the result went to the null device
  EXPECT_EQ(test::read_file(client() / ".launcher/guard.lock"), "0");
}

TEST_F(VerifyE2e, ReportsDifferencesWithStatusZeroAndRemembersNothing) {
  const json::Array rows = release.manifest().at("Files").as_array();
  fs::remove(client() / "vto.exe");                           // missing: not checked
  test::write_file(client() / "Data/Pack01.hf", "short");     // wrong size: checked, not hashed
  std::string altered = release.files[3].second;                 // Data/Pack03.hf, same size
  altered[0] = 'X';
  test::write_file(client() / "Data/Pack03.hf", altered);

  std::uint64_t hashed = 0;
  for (const auto& [path, content] : release.files)
    if (path != "vto.exe" && path != "Data/Pack01.hf") hashed += content.size();
  const auto r = run("verify");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, expected({rows[1], rows[3], rows[4]}, hashed, 0, release.files.size() - 1, release.manifest()));
  EXPECT_FALSE(fs::exists(client() / ".launcher/installed.dat"));
}

TEST_F(VerifyE2e, ReportsAnObsoleteFileOfTheRememberedRelease) {
  ReleaseSpec old = release;
  old.files.emplace_back("Data/Old.dll", "old code");
  repo.publish(old);
  old.write_client(client());
  ASSERT_EQ(run("verify").exit_status, 0);  // remembers the old release

  release.version = 2;
  repo.publish(release);
  const auto r = run("verify");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const json::Value old_row = old.manifest().at("Files").as_array().back();
  // The leftover is reported after the release's rows and never read. Without
  // file stamps (POSIX) every present file of the release is hashed again;
  // with them (Windows, whose drive C: Wine gives as NTFS) only the
  // executables are, the others are the cache's hits.
  std::uint64_t hashed = release.total_size(), hits = 0;
  if (test::windows_target() != nullptr) {
    hashed = 0;
    for (const auto& [path, content] : release.files)
      if (path.ends_with(".exe"))
        hashed += content.size();
      else
        ++hits;
  }
  EXPECT_EQ(r.out, expected({old_row}, hashed, hits, release.files.size(), release.manifest()));
  EXPECT_NE(r.out.find("\"ChangedFiles\":[{\"Path\":\"Data/Old.dll\""), std::string::npos) << r.out;
}

TEST_F(VerifyE2e, RefusesALeftoverExecutableWithoutARememberedRelease) {
  test::write_file(client() / "Tools/helper.EXE", "planted");
  const auto r = run("verify");
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Unexpected executable or protected resource: Tools/helper.EXE\n");
}

TEST_F(VerifyE2e, ActivateWithoutACandidateIsRefusedAfterTheRefresh) {
  const auto r = run("activate");
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Missing staged candidate\n");
}

TEST_F(VerifyE2e, ASecondRunOnTheSameClientIsRefusedAtOnce) {
  test::ChildProcess holder(test::built_program("tests/programs/guard_holder"), {client().string()});
  ASSERT_EQ(holder.read_line(), "held");
  const auto r = run("verify");
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "Another beta verification/update is running\n");
  holder.kill_and_wait(SIGKILL);
  EXPECT_EQ(run("verify").exit_status, 0);
}

TEST_F(VerifyE2e, AResultNobodyReadsIsAFailureWithStatus2NotASignal) {
  const auto r = test::run_guard({"verify", "--client", client().string(), "--state", (dir / "state").string()},
                                 "e2e", {}, test::Stdout::closed_pipe);
  EXPECT_EQ(r.exit_status, 2);
  if (test::windows_target() != nullptr)  // the code is Wine's for a pipe without a reader
    EXPECT_TRUE(r.err.starts_with("WriteFile '<stdout>' failed (code ")) << r.err;
  else
    EXPECT_EQ(r.err, "write '<stdout>' failed (code 32): Broken pipe\n");
}

TEST_F(VerifyE2e, AnEmptyClientOrStateIsTheWorkingDirectory) {
  fs::create_directories(dir / "fresh-state");
  const struct {
    fs::path cwd;
    std::string client, state;
  } cases[] = {
      {client(), "", (dir / "state").string()},
      {dir / "fresh-state", client().string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    const auto r = test::run_guard({"verify", "--client", c.client, "--state", c.state}, "e2e", c.cwd);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "fresh-state/metadata/root.json"));
  EXPECT_TRUE(fs::is_regular_file(client() / ".launcher/installed.dat"));
}

TEST(StartUp, ARootThatBreaksThePolicyStopsEveryActionBeforeTheClient) {
  test::E2eDir dir;
  for (const char* action : {"verify", "handoff"}) {
    SCOPED_TRACE(action);
    const auto r = test::run_guard(
        {action, "--client", (dir / "client").string(), "--state", (dir / "state").string()}, "badroot");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Single owner requires separate recovery and consistent snapshots\n");
    EXPECT_FALSE(fs::exists(dir / "client"));
  }
}

}  // namespace
}  // namespace beta
