// The reference launcher (tools/launcher) driving the real program: its own
// tests run on a real run's progress lines, its result and failure as a user
// sees them with the program's exit status, and one run in a real terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "beta_install/manifest_id.h"
#include "platform/sha256.h"
#include "support/e2e.h"
#include "support/https_server.h"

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
    return {(kLauncherDir / "beta_launcher.py").string(),
            "stage",
            "--program",
            guard().string(),
            "--client",
            client().string(),
            "--state",
            (dir / "state").string(),
            "--stage-only"};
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
  const auto py =
      test::run_process(kPython, {(kLauncherDir / "test_beta_launcher.py").string(), (dir / "stage.err").string()});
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

// A tmux server of its own, whose one window runs a command in a real
// terminal; killed when the object goes away.
class Tmux {
 public:
  static std::optional<fs::path> find() {
    const auto which = test::run_process("/usr/bin/env", {"sh", "-c", "command -v tmux"});
    if (which.exit_status != 0) return std::nullopt;
    return fs::path(which.out.substr(0, which.out.find('\n')));
  }
  // Runs `args` in the window, then prints its exit status as
  // "launcher-exit=N" and stays, so that the screen can be read.
  Tmux(fs::path tmux, const std::vector<std::string>& args) : tmux_(std::move(tmux)) {
    std::string command;
    for (const auto& a : args) command += " '" + a + "'";
    command += "; echo launcher-exit=$?; sleep 600";
    started_ =
        test::run_process(tmux_, {"-L", socket_, "new-session", "-d", "-x", "160", "-y", "40", command}).exit_status ==
        0;
  }
  ~Tmux() { test::run_process(tmux_, {"-L", socket_, "kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool started() const { return started_; }
  std::string screen() const { return test::run_process(tmux_, {"-L", socket_, "capture-pane", "-p", "-J"}).out; }
  // Returns the screen once it shows `text`, or after a minute.
  std::string wait_for(const std::string& text) const {
    std::string shown = screen();
    for (int i = 0; i < 1200 && shown.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      shown = screen();
    }
    return shown;
  }
  // Types Ctrl-C, as a user does: the terminal interrupts its foreground
  // processes.
  void interrupt() const { test::run_process(tmux_, {"-L", socket_, "send-keys", "C-c"}); }

 private:
  fs::path tmux_;
  std::string socket_ = "beta-launcher-test-" + std::to_string(::getpid());
  bool started_ = false;
};

std::vector<std::string> with_python(std::vector<std::string> args) {
  args.insert(args.begin(), kPython.string());
  return args;
}

// The live bar in a terminal: tmux gives the launcher a real one, and its
// screen is read back once the launcher has ended.
TEST_F(LauncherE2e, DrawsItsProgressBarInARealTerminal) {
  const auto tmux_program = Tmux::find();
  if (!tmux_program) GTEST_SKIP() << "tmux is not installed";
  const Tmux tmux(*tmux_program, with_python(launcher_args()));
  ASSERT_TRUE(tmux.started());
  const std::string screen = tmux.wait_for("launcher-exit=");
  EXPECT_NE(screen.find("launcher-exit=0"), std::string::npos) << screen;
  // The bar's last state: the final phase, full, with its byte counts.
  EXPECT_NE(screen.find("Preparing installation and launcher restart..."), std::string::npos) << screen;
  EXPECT_NE(screen.find("100%"), std::string::npos) << screen;
  EXPECT_NE(screen.find("1/1 vto.exe"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Candidate: " + candidate()), std::string::npos) << screen;
}

// Ctrl-C in the terminal while a large file downloads ends the launcher
// with its one line and status 130; run again, it resumes from the bytes
// already fetched and finishes.
TEST_F(LauncherE2e, ARunAfterCtrlCWhileStagingResumesTheDownload) {
  const auto tmux_program = Tmux::find();
  if (!tmux_program) GTEST_SKIP() << "tmux is not installed";
  // A file large enough to be fetched resumably, served slowly after its
  // first 4 MiB so that the interrupt comes in the middle of it.
  std::string big(12u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 253);
  test::ReleaseSpec update = release;
  update.version = 2;
  update.files.emplace_back("Data/Big.dat", big);
  repo.publish(update);
  const std::string served = "/targets/client/Data/" + platform::sha256_hex(big) + ".Big.dat";
  constexpr std::uint64_t kFast = 4u << 20;
  test::Fault slow;
  slow.drip = test::Drip{kFast, UINT64_MAX, std::chrono::milliseconds(20)};
  repo.server().set_fault(served, slow);
  // The bytes kept so far: the largest file under the client's state.
  const auto largest_kept = [&] {
    std::uintmax_t largest = 0;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(client() / ".launcher", ignored))
      if (entry.is_regular_file(ignored)) largest = std::max(largest, entry.file_size(ignored));
    return largest;
  };

  {
    const Tmux tmux(*tmux_program, with_python(launcher_args()));
    ASSERT_TRUE(tmux.started());
    for (int i = 0; i < 1200 && largest_kept() < kFast; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(largest_kept(), kFast) << tmux.screen();
    tmux.interrupt();
    const std::string screen = tmux.wait_for("launcher-exit=");
    EXPECT_NE(screen.find("Staging interrupted; run it again to resume"), std::string::npos) << screen;
    EXPECT_NE(screen.find("launcher-exit=130"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Traceback"), std::string::npos) << screen;
  }

  repo.server().clear_faults();
  const std::size_t before = repo.server().requests().size();
  const auto rerun = test::run_process(kPython, launcher_args());
  EXPECT_EQ(rerun.exit_status, 0) << rerun.out << rerun.err;
  const std::string staged = (client() / ".launcher/staging" / ("release-" + manifest_id(update.manifest()))).string();
  EXPECT_NE(rerun.out.find("Candidate: " + staged + "\n"), std::string::npos) << rerun.out;
  EXPECT_TRUE(test::read_file(fs::path(staged) / "Data" / "Big.dat") == big);
  // The rerun asked only for what the first run had not kept.
  const auto requests = repo.server().requests();
  std::vector<std::string> ranges;
  for (std::size_t i = before; i < requests.size(); ++i)
    if (requests[i].target == served) ranges.push_back(requests[i].header("Range").value_or("(whole file)"));
  ASSERT_FALSE(ranges.empty());
  EXPECT_TRUE(ranges.front().starts_with("bytes=") && !ranges.front().starts_with("bytes=0-")) << ranges.front();
}

}  // namespace
}  // namespace beta
