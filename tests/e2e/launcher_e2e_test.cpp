// The reference launcher (tools/launcher) driving the real program: its own
// tests run on a real run's progress lines, its result and failure as a user
// sees them with the program's exit status, and one run in a real terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "beta_install/manifest_id.h"
#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

const fs::path kPython = "/usr/bin/python3";
const fs::path kLauncherDir = fs::path(BETA_SOURCE_DIR) / "tools/launcher";

class LauncherE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
    repo.publish(release);
    release.write_client(client());
    test::write_file(client() / "vto.exe", "drifted");
  }
  fs::path client() const { return dir / "client"; }
  std::vector<std::string> launcher_args() const {
    return {(kLauncherDir / "beta_launcher.py").string(), "stage",       "--program",
            guard().string(),                             "--client",    client().string(),
            "--state",                                    (dir / "state").string(), "--stage-only"};
  }
  static fs::path guard() { return test::built_program("tests/e2e/beta-guard"); }
  std::string candidate() const {
    return (client() / ".launcher/staging" / ("release-" + manifest_id(release.manifest()))).string();
  }

  test::TempDir dir;
  test::E2eRepository repo;
  test::ReleaseSpec release = test::ReleaseSpec::standard();
};

TEST_F(LauncherE2e, ItsOwnTestsPassOnTheProgressLinesOfARealRun) {
  const auto r = test::run_guard({"stage", "--client", client().string(), "--state", (dir / "state").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  test::write_file(dir / "stage.err", r.err);
  const auto py = test::run_process(kPython, {(kLauncherDir / "test_beta_launcher.py").string(),
                                              (dir / "stage.err").string()});
  EXPECT_EQ(py.exit_status, 0) << py.out << py.err;
  EXPECT_EQ(py.err.find("skipped"), std::string::npos) << py.err;
}

TEST_F(LauncherE2e, ShowsTheCandidateOrTheFailureAndExitsWithTheProgramsStatus) {
  auto r = test::run_process(kPython, launcher_args());
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Staged tangent-beta version 1: 1 file to install"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  vto.exe\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Candidate: " + candidate() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(test::read_file(fs::path(candidate()) / "vto.exe"), "content of vto.exe\n");

  test::write_file(client() / "evil.dll", "x");
  r = test::run_process(kPython, launcher_args());
  EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("Staging failed (status 2): Unexpected executable or protected resource: evil.dll"),
            std::string::npos)
      << r.out;
}

TEST_F(LauncherE2e, InstallsTheStagedReleaseWhenToldToWithoutAsking) {
  std::vector<std::string> args = launcher_args();
  args.back() = "--yes";
  const auto r = test::run_process(kPython, args);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Installed tangent-beta version 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(test::read_file(client() / "vto.exe"), "content of vto.exe\n");
  EXPECT_EQ(test::read_file(client() / ".launcher/last-update.json"),
            R"({"state": "installed", "changed": 1, "version": 1, "backupRetained": false})");
  EXPECT_FALSE(fs::exists(candidate()));
}

TEST_F(LauncherE2e, HandsTheInstallationToAWorkerWhenTheReleaseReplacesItAndReportsAfterTheRestart) {
  // The release installs this very launcher as the client's launcher.
  test::ReleaseSpec update = release;
  update.version = 2;
  for (auto& [path, content] : update.files)
    if (path == "VTO Launcher.exe") content = test::read_file(kLauncherDir / "beta_launcher.py");
  repo.publish(update);
  std::vector<std::string> args = launcher_args();
  args.back() = "--yes";

  const auto r = test::run_process(kPython, args);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Handing the installation to " + (client() / ".launcher/workers/worker-").string()),
            std::string::npos)
      << r.out;
  // The restarted launcher's report reaches the same output, after the worker's.
  EXPECT_NE(r.out.find("Update activated: version 2\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(test::read_file(client() / "VTO Launcher.exe"), test::read_file(kLauncherDir / "beta_launcher.py"));
  EXPECT_EQ(test::read_file(client() / "vto.exe"), "content of vto.exe\n");

  // Started again with no arguments, it reports the same result.
  const auto again = test::run_process(kPython, {(kLauncherDir / "beta_launcher.py").string()}, client());
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.out, "Update activated: version 2\n");
}

// The live bar in a terminal: tmux gives the launcher a real one, and its
// screen is read back once the launcher has ended.
TEST_F(LauncherE2e, DrawsItsProgressBarInARealTerminal) {
  const auto which = test::run_process("/usr/bin/env", {"sh", "-c", "command -v tmux"});
  if (which.exit_status != 0) GTEST_SKIP() << "tmux is not installed";
  const fs::path tmux = which.out.substr(0, which.out.find('\n'));
  const std::string socket = "beta-launcher-test-" + std::to_string(::getpid());
  std::string command = "'" + kPython.string() + "'";
  for (const auto& a : launcher_args()) command += " '" + a + "'";
  command += "; echo launcher-exit=$?; sleep 600";

  ASSERT_EQ(test::run_process(tmux, {"-L", socket, "new-session", "-d", "-x", "160", "-y", "40", command})
                .exit_status,
            0);
  std::string screen;
  for (int i = 0; i < 1200 && screen.find("launcher-exit=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    screen = test::run_process(tmux, {"-L", socket, "capture-pane", "-p", "-J"}).out;
  }
  test::run_process(tmux, {"-L", socket, "kill-server"});
  EXPECT_NE(screen.find("launcher-exit=0"), std::string::npos) << screen;
  // The bar's last state: the final phase, full, with its byte counts.
  EXPECT_NE(screen.find("Preparing installation and launcher restart..."), std::string::npos) << screen;
  EXPECT_NE(screen.find("100%"), std::string::npos) << screen;
  EXPECT_NE(screen.find("1/1 vto.exe"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Candidate: " + candidate()), std::string::npos) << screen;
}

}  // namespace
}  // namespace beta
