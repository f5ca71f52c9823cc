// The handoff with real Windows processes under Wine: the test launcher
// (tests/support/programs/windows_launcher.cpp) stages with the provisioned
// Windows program, copies it into a worker directory, starts the copy with
// its own process id and creation FILETIME as README.md shows, waits for
// ready.json and exits; the worker waits on the launcher's process handle,
// activates and restarts the release's launcher, which records that it ran.
// Then the refusals of a launcher that is not what it claims, a launcher that
// does not exit (the test build's shortened wait), and the error box of a
// failure after the wait: recorded through the test build's seam, and shown
// as a window where a display is given (DISPLAY, Xvfb in scripts/test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "beta_install/manifest_id.h"
#include "support/client_tree.h"
#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSpec;

const char kLauncher[] = "tests/programs/windows_launcher";
const char kProgram[] = "tests/e2e/beta-guard";

// Returns the content of `path` once it exists (a process nobody waits for
// writes it), or "<never written>".
std::string await_file(const fs::path& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(path) ? test::read_file(path) : std::string("<never written>");
}

// Returns the content of `path` once it is not empty (the worker writes its
// message at its end into a file that its launcher made), or "<never written>".
std::string await_text(const fs::path& path) {
  for (int i = 0; i < 3000 && (!fs::exists(path) || fs::file_size(path) == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(path) && fs::file_size(path) > 0 ? test::read_file(path) : std::string("<never written>");
}

// `text` with every character a regular expression treats specially escaped.
std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
}

class WindowsHandoff : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!windows) GTEST_SKIP() << "BETA_WIN_BUILD_DIR names no Windows build";
    dir.emplace(*windows);
    // Release 1 in the client; release 2 replaces the launcher by the test
    // launcher and changes one program and one data file.
    old_release.write_client(client());
    new_release.version = 2;
    for (auto& [path, content] : new_release.files) {
      if (path == "VTO Launcher.exe") content = test::read_file(windows_tree() / (std::string(kLauncher) + ".exe"));
      if (path == "vto.exe" || path == "Data/Pack03.hf") content = "changed " + content;
    }
    repo.publish(new_release);
  }
  fs::path windows_tree() const { return std::getenv("BETA_WIN_BUILD_DIR"); }
  fs::path client() const { return *dir / "client"; }
  fs::path record() const { return client() / ".launcher/launcher-ran.txt"; }
  fs::path log() const { return *dir / "worker.log"; }
  std::vector<std::string> hand_over(const std::string& scenario, bool stay = false) const {
    std::vector<std::string> args{"hand-over",           windows->program_path(kProgram), dir->windows("client"),
                                  dir->windows("state"), dir->windows("worker.log"),      scenario};
    if (stay) args.push_back("stay");
    return args;
  }
  // The worker's command line from the launcher's report, and its directory.
  struct Worker {
    fs::path directory;
    std::string pid, start;  // --parent-pid, --parent-start
  };
  Worker worker_of(const std::string& report) const {
    // Exactly what README.md shows a Windows launcher passing.
    const std::string workers = dir->windows("client") + "\\.launcher\\workers\\";
    const std::regex line("worker=" + literal(workers) + R"((worker-[0-9a-f]{32})\\beta-guard\.exe handoff --client )" +
                          literal(dir->windows("client")) + " --state " + literal(dir->windows("state")) +
                          " --staged " + literal(dir->windows("client") + "\\.launcher\\staging\\release-") +
                          R"([0-9a-f]{64} --parent-pid ([0-9]+) )" + R"(--parent-start ([0-9]+) --ready )" +
                          literal(workers) + R"(worker-[0-9a-f]{32}\\ready\.json\r)");
    const std::string first = report.substr(0, report.find('\n'));
    std::smatch parts;
    if (!std::regex_match(first, parts, line)) {
      ADD_FAILURE() << "not the command line a launcher passes: " << first;
      return {};
    }
    return {client() / ".launcher/workers" / parts[1].str(), parts[2].str(), parts[3].str()};
  }

  const std::optional<test::WindowsBuild> windows = test::WindowsBuild::from_environment();
  std::optional<test::WineTempDir> dir;
  test::E2eRepository repo;
  ReleaseSpec old_release = ReleaseSpec::standard();
  ReleaseSpec new_release = ReleaseSpec::standard();
};

TEST_F(WindowsHandoff, TheWorkerWaitsForItsLauncherInstallsAndRestartsIt) {
  const auto r = windows->run(kLauncher, hand_over("self"));
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  const Worker w = worker_of(r.out);
  ASSERT_FALSE(w.directory.empty());
  EXPECT_NE(r.out.find("\nready\r\n"), std::string::npos) << r.out;
  // The creation time is a FILETIME: 100 ns since 1601, so it names a moment
  // of the last hour.
  const double started = std::stod(w.start) / 1e7 - 11644473600.0;
  EXPECT_LT(std::abs(started - static_cast<double>(std::time(nullptr))), 3600.0) << w.start;

  // The restarted launcher runs in the client root with its path alone.
  const std::string ran = await_file(record());
  EXPECT_EQ(ran, "cwd=" + dir->windows("client") + "\ncmdline=\"" + dir->windows("client") + "\\VTO Launcher.exe\"\n");
  std::smatch pid;
  const std::string marker = test::read_file(w.directory / "ready.json");
  ASSERT_TRUE(std::regex_match(marker, pid, std::regex(R"(\{"state": "waiting-for-launcher", "pid": ([1-9][0-9]*)\})")))
      << marker;
  EXPECT_NE(pid[1].str(), w.pid);
  EXPECT_EQ(test::read_file(w.directory / "result.json"), R"({"state": "activated", "backup": "None", "version": 2})");
  EXPECT_EQ(test::client_files(client()), new_release.tree());
  EXPECT_EQ(test::read_file(log()), "");
}

// A launcher that is not the process it names, or that does not exit within
// the worker's wait (shortened to 1.5 s in the test build): refused before
// anything changes, with no result and no box.
TEST_F(WindowsHandoff, ALauncherNotProvedOrNotGoneIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::string scenario;
    bool stay;  // the launcher keeps running until the worker ends
    std::string error;
  };
  const Case cases[] = {
      {"creation time zero", "zero-start", false, "Missing parent identity"},
      {"a creation time not the launcher's", "wrong-start", false, "Parent PID identity mismatch"},
      {"a launcher that stays", "self", true, "Launcher did not exit; no files replaced"},
  };
  const fs::path box = *dir / "box.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    const auto r = windows->run_with({"BETA_TEST_WAIT_MS=1500", "BETA_TEST_ERROR_BOX=" + dir->windows("box.txt")},
                                     kLauncher, hand_over(c.scenario, c.stay));
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    const Worker w = worker_of(r.out);
    ASSERT_FALSE(w.directory.empty());
    EXPECT_NE(r.out.find(c.stay ? "\nready\r\nworker exited 2\r\n" : "\nworker ended\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(test::read_file(log()), c.error + "\r\n");
    EXPECT_EQ(fs::exists(w.directory / "ready.json"), c.stay);
    EXPECT_FALSE(fs::exists(w.directory / "result.json"));
    EXPECT_FALSE(fs::exists(box));
    EXPECT_EQ(test::client_files(client()), old_release.tree());
  }
}

// A process id that no process has: the worker cannot open it. (Wine opens
// a process that has ended, even once every handle to it is closed, so a
// launcher that has gone cannot show this refusal under Wine; the worker then
// finds it ended and goes on.)
TEST_F(WindowsHandoff, AProcessIdOfNoProcessIsRefusedBeforeAnythingIsWritten) {
  const fs::path worker = client() / ".launcher/workers/worker-0123456789abcdef0123456789abcdef";
  fs::create_directories(worker);
  fs::copy_file(windows_tree() / (std::string(kProgram) + ".exe"), worker / "beta-guard.exe");
  const std::string windows_worker = dir->windows("client/.launcher/workers/worker-0123456789abcdef0123456789abcdef");
  const auto r =
      windows->run_program(worker / "beta-guard.exe",
                           {"handoff", "--client", dir->windows("client"), "--state", dir->windows("state"), "--staged",
                            dir->windows("client/.launcher/staging/release-1"), "--parent-pid", "4294967292",
                            "--parent-start", "134421840557372672", "--ready", windows_worker + "\\ready.json"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Launcher already closed or inaccessible; retry from launcher\r\n");
  EXPECT_FALSE(fs::exists(worker / "ready.json"));
  EXPECT_FALSE(fs::exists(worker / "result.json"));
}

// A failure after the wait (a candidate of no release): result.json says
// "failed" before the box, the box carries the error under the fixed title
// and lead, the message follows on standard error, and nothing changes.
TEST_F(WindowsHandoff, AFailureAfterTheWaitIsRecordedThenBoxedAndTheLauncherNotRestarted) {
  const std::string error = "Wrong internal staged candidate";
  const auto r =
      windows->run_with({"BETA_TEST_ERROR_BOX=" + dir->windows("box.txt")}, kLauncher, hand_over("foreign-candidate"));
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  const Worker w = worker_of(r.out);
  ASSERT_FALSE(w.directory.empty());
  EXPECT_EQ(await_text(log()), error + "\r\n");
  EXPECT_EQ(test::read_file(*dir / "box.txt"), std::string("Vaskoru Tangent Beta\n") +
                                                   "A atualizacao nao foi concluida. O backup foi preservado.\n" +
                                                   error + "\n");
  EXPECT_EQ(test::read_file(w.directory / "result.json"), R"({"state": "failed", "error": ")" + error + R"("})");
  EXPECT_EQ(test::client_files(client()), old_release.tree());
  EXPECT_FALSE(fs::exists(record()));
}

// The same failure with the real MessageBoxW on a display (Xvfb in
// scripts/test): a top-level window titled as the box is, while the worker
// waits on it with its result already written. A screenshot of the screen
// goes into the build tree; the worker is then ended, as no one clicks OK.
TEST_F(WindowsHandoff, TheErrorBoxIsAWindowOnTheDisplay) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no DISPLAY to show the box on";
  const std::unique_ptr<test::ChildProcess> launcher = windows->start(kLauncher, hand_over("foreign-candidate"));
  const std::string report = launcher->read_line() + "\n";
  const Worker w = worker_of(report);
  ASSERT_FALSE(w.directory.empty());
  EXPECT_EQ(launcher->read_line(), "ready\r");
  const std::string result = await_file(w.directory / "result.json");
  EXPECT_EQ(result, R"({"state": "failed", "error": "Wrong internal staged candidate"})");

  bool shown = false;
  for (int i = 0; i < 300 && !shown; ++i) {
    const auto windows_now = test::run_process("/usr/bin/xwininfo", {"-root", "-tree"});
    shown = windows_now.out.find("\"Vaskoru Tangent Beta\"") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown) << "no window titled as the error box";
  const fs::path screenshot = fs::path(BETA_BINARY_DIR) / "tests/windows-error-box.xwd";
  const auto shot = test::run_process("/usr/bin/xwd", {"-root", "-silent", "-out", screenshot.string()});
  EXPECT_EQ(shot.exit_status, 0) << shot.err;
  std::cout << "screenshot of the error box: " << screenshot.string() << "\n";
  // Waiting on the box: the message is not on standard error yet.
  EXPECT_EQ(test::read_file(log()), "");

  std::smatch pid;
  const std::string marker = test::read_file(w.directory / "ready.json");
  ASSERT_TRUE(std::regex_search(marker, pid, std::regex(R"("pid": ([0-9]+))"))) << marker;
  windows->terminate(std::stoll(pid[1]));
  EXPECT_EQ(test::client_files(client()), old_release.tree());
  EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
}  // namespace beta
