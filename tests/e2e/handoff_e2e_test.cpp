// The handoff worker with real processes: a stand-in launcher that exits once
// the worker says it is waiting, the real program copied into a worker
// directory, a signed release served over HTTPS, and a test launcher that the
// worker restarts and that records how it was started. The checks that need a
// short wait or a change between activation and restart call the worker
// in-process with those seams.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "beta_guard/exclusive_guard.h"
#include "beta_guard/refresh.h"
#include "beta_guard/security_error.h"
#include "beta_handoff/handoff.h"
#include "beta_handoff/handoff_paths.h"
#include "beta_install/manifest_id.h"
#include "support/client_tree.h"
#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSpec;

constexpr const char* kWorkerName = "worker-0123456789abcdef0123456789abcdef";

// Returns field 22 of /proc/<pid>/stat: the start time a launcher passes.
std::int64_t start_time_of(pid_t pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int number = 3; fields >> field; ++number)
    if (number == 22) return std::stoll(field);
  throw std::runtime_error("no start time for " + std::to_string(pid));
}

// A process standing in for the launcher: it exits once `until` exists, or
// runs until killed when `until` is empty. Killed and reaped on destruction.
class StandIn {
 public:
  explicit StandIn(const fs::path& until = {}) {
    const std::string script =
        until.empty() ? std::string("exec sleep 1000") : "while [ ! -e \"$0\" ]; do sleep 0.02; done";
    const std::string target = until.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", script.c_str(), target.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    start_ = start_time_of(pid_);
  }
  ~StandIn() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  std::int64_t start() const { return start_; }

 private:
  pid_t pid_ = -1;
  std::int64_t start_ = 0;
};

// Returns the content of `path` once it exists (a process started without
// being waited for writes it).
std::string await_file(const fs::path& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(path) ? test::read_file(path) : std::string("<never written>");
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  return found;
}

class HandoffE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Failures show their box on standard error, never as a window.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }

  fs::path client() const { return dir / "client"; }
  fs::path state() const { return dir / "state"; }
  fs::path workers() const { return client() / ".launcher/workers"; }
  fs::path launcher() const { return client() / "VTO Launcher.exe"; }
  fs::path record() const { return client() / ".launcher/launcher-ran.txt"; }

  // Installs release 1 and stages release 2, which replaces the launcher by
  // the recording test launcher and changes one program and one data file.
  // Returns the staged candidate.
  fs::path stage_launcher_update(std::optional<std::string> launcher_bytes = std::nullopt) {
    ReleaseSpec old_release = ReleaseSpec::standard();
    old_release.write_client(client());
    repo.publish(old_release);
    new_release = ReleaseSpec::standard();
    new_release.version = 2;
    for (auto& [path, content] : new_release.files) {
      if (path == "VTO Launcher.exe")
        content = launcher_bytes ? *launcher_bytes : test::read_file(test::built_program("tests/programs/handoff_launcher"));
      if (path == "vto.exe" || path == "Data/Pack03.hf") content = "changed " + content;
    }
    repo.publish(new_release);
    const auto staged = test::run_guard({"stage", "--client", client().string(), "--state", state().string()});
    if (staged.exit_status != 0) throw std::runtime_error("stage failed: " + staged.err);
    return client() / ".launcher/staging" / ("release-" + manifest_id(new_release.manifest()));
  }

  // Puts a copy of the test build of the program into a worker directory;
  // returns the copy.
  fs::path make_worker(const std::string& name = kWorkerName, const std::string& program = "beta-guard") {
    fs::create_directories(workers() / name);
    const fs::path copy = workers() / name / program;
    fs::copy_file(test::built_program("tests/e2e/beta-guard"), copy);
    return copy;
  }

  // The handoff's command line; an absent value leaves its option out.
  std::vector<std::string> handoff_args(std::optional<std::string> pid, std::optional<std::string> start,
                                        std::optional<fs::path> ready, std::optional<fs::path> staged) const {
    std::vector<std::string> args{"handoff", "--client", client().string(), "--state", state().string()};
    auto add = [&args](const char* option, const std::optional<std::string>& value) {
      if (value) args.insert(args.end(), {option, *value});
    };
    add("--staged", staged ? std::optional(staged->string()) : std::nullopt);
    add("--parent-pid", pid);
    add("--parent-start", start);
    add("--ready", ready ? std::optional(ready->string()) : std::nullopt);
    return args;
  }
  std::vector<std::string> handoff_args(const StandIn& parent, const fs::path& ready, const fs::path& staged) const {
    return handoff_args(std::to_string(parent.pid()), std::to_string(parent.start()), ready, staged);
  }

  // Runs the worker in this process with a real stand-in launcher and the
  // release authenticated from the test repository.
  struct InProcess {
    HandoffServices services;
    std::vector<std::pair<std::string, std::string>> boxes;  // title, text
  };
  void fill_services(InProcess& run, const fs::path& program) {
    run.services.executable = program;
    run.services.pid = ::getpid();
    run.services.authenticate = [this](const fs::path& state_dir) {
      tuf::UpdaterSettings settings;
      settings.https.extra_ca_pem = repo.server().ca_pem();
      const std::string base = "https://127.0.0.1:" + std::to_string(BETA_E2E_PORT);
      return refresh(state_dir, test::read_file(fs::path(BETA_E2E_FIXTURE) / "root.json"), base + "/metadata/",
                     base + "/targets/", nullptr, std::move(settings))
          .manifest;
    };
    run.services.error_box = [&run](const std::string& title, const std::string& text) {
      run.boxes.emplace_back(title, text);
    };
  }
  CommandLine command_line(const StandIn& parent, const fs::path& ready, const fs::path& staged) const {
    CommandLine args;
    args.action = "handoff";
    args.client = client().string();
    args.state = state().string();
    args.staged = staged.string();
    args.parent_pid = parent.pid();
    args.parent_start = parent.start();
    args.ready = ready.string();
    return args;
  }

  test::TempDir dir;
  test::E2eRepository repo;
  ReleaseSpec new_release;
};

TEST_F(HandoffE2e, TheWorkerWaitsForItsLauncherInstallsAndRestartsIt) {
  const fs::path recorder = test::built_program("tests/programs/handoff_launcher");
  struct Case {
    const char* name;
    std::optional<std::string> launcher;  // the release's launcher; absent: the recorder itself
    std::vector<std::string> args;        // as the launcher sees them
    std::set<std::string> fds;
  };
  const Case cases[] = {
      // Its path as its only argument, and no descriptor beyond the standard three.
      {"a program", std::nullopt, {launcher().string()}, {"0", "1", "2"}},
      // The system hands a script started from a descriptor to its
      // interpreter as /dev/fd/3, which is then the one more descriptor open.
      {"a script", "#!/bin/sh\nexec '" + recorder.string() + "' \"$0\" \"$@\"\n",
       {recorder.string(), "/dev/fd/3"}, {"0", "1", "2", "3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(client());
    fs::remove_all(state());
    const fs::path staged = stage_launcher_update(c.launcher);
    const fs::path program = make_worker();
    const fs::path ready = program.parent_path() / "ready.json";
    StandIn parent(ready);

    // The worker inherits a descriptor on purpose, which the restarted
    // launcher must not see.
    const int inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    const auto r = test::run_process(program, handoff_args(parent, ready, staged));
    ::close(inherited);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    const std::string marker = test::read_file(ready);
    std::smatch pid;
    ASSERT_TRUE(
        std::regex_match(marker, pid, std::regex(R"(\{"state": "waiting-for-launcher", "pid": ([1-9][0-9]*)\})")))
        << marker;
    EXPECT_NE(std::stoll(pid[1]), parent.pid());
    EXPECT_EQ(test::read_file(program.parent_path() / "result.json"),
              R"({"state": "activated", "backup": "None", "version": 2})");
    EXPECT_EQ(test::client_files(client()), new_release.tree());

    // Programs are installed executable by their owner, other files not.
    for (const auto& [path, executable] : {std::pair{"VTO Launcher.exe", true}, {"vto.exe", true},
                                           {"Data/Pack03.hf", false}}) {
      SCOPED_TRACE(path);
      const auto perms = fs::status(client() / path).permissions();
      EXPECT_EQ((perms & fs::perms::owner_exec) != fs::perms::none, executable);
      EXPECT_EQ((perms & (fs::perms::group_exec | fs::perms::others_exec)), fs::perms::none);
    }

    // The restarted launcher runs in the client root.
    const std::string ran = await_file(record());
    EXPECT_EQ(lines_starting(ran, "cwd="), std::vector<std::string>{client().string()});
    EXPECT_EQ(lines_starting(ran, "arg="), c.args);
    std::set<std::string> fds;
    for (const auto& fd : lines_starting(ran, "fd=")) {
      const std::string number = fd.substr(0, fd.find(' '));
      fds.insert(number);
      if (number == "3") {
        // A script runs from a sealed copy taken while no writer could reach
        // the file, never from the file, which is writable again by then.
        EXPECT_EQ(fd.rfind("3 /memfd:launcher", 0), 0u) << fd;
      }
    }
    EXPECT_EQ(fds, c.fds) << ran;
  }
}

TEST_F(HandoffE2e, ALauncherNotProvedToBeTheCallerIsRefusedBeforeAnythingIsWritten) {
  StandIn other;  // alive, but started at another time than claimed
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  const std::int64_t gone_start = start_time_of(gone);
  ::waitpid(gone, nullptr, 0);

  struct Case {
    const char* name;
    std::optional<std::string> pid, start;
    std::string error;
  };
  const Case cases[] = {
      {"start time zero", std::to_string(other.pid()), "0", "Missing parent identity"},
      {"no process id", std::nullopt, std::to_string(other.start()), "Missing parent identity"},
      {"process id zero", "0", std::to_string(other.start()), "Missing parent identity"},
      {"a process id that belongs to another process", std::to_string(other.pid()),
       std::to_string(other.start() + 1), "Parent PID identity mismatch"},
      {"a process already gone", std::to_string(gone), std::to_string(gone_start),
       "Launcher already closed or inaccessible; retry from launcher"},
  };
  const fs::path staged = client() / ".launcher/staging/release-1";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = make_worker("worker-" + std::to_string(++n));
    const fs::path ready = program.parent_path() / "ready.json";
    const auto r = test::run_process(program, handoff_args(c.pid, c.start, ready, staged));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_FALSE(fs::exists(ready));
    EXPECT_FALSE(fs::exists(program.parent_path() / "result.json"));
  }
}

TEST_F(HandoffE2e, ASecondWorkerOnTheSameMarkerIsRefused) {
  StandIn parent;  // never exits, so the first worker keeps waiting
  const fs::path first = make_worker();
  const fs::path ready = first.parent_path() / "ready.json";
  const fs::path staged = client() / ".launcher/staging/release-1";
  test::ChildProcess waiting(first, handoff_args(parent, ready, staged));
  const std::string marker = await_file(ready);
  ASSERT_NE(marker, "<never written>");

  const fs::path second = make_worker(kWorkerName, "beta-guard-2");
  const auto r = test::run_process(second, handoff_args(parent, ready, staged));
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "Handoff marker already exists\n");
  EXPECT_EQ(test::read_file(ready), marker);
}

TEST_F(HandoffE2e, PathsWithDotSegmentsNameTheSameWorker) {
  // The program's own path comes from the system with "." and ".." resolved;
  // a launcher's paths may still hold them.
  const fs::path program = make_worker();
  const std::string worker = program.parent_path().filename().string();
  CommandLine args;
  args.action = "handoff";
  args.client = (dir / "." / "client").string();
  args.ready = (dir / "." / "client/.launcher/workers" / worker / "ready.json").string();
  args.staged = (client() / ".launcher/staging/release-1").string();
  const HandoffPaths paths = handoff_paths(args, program);
  EXPECT_EQ(paths.ready.lexically_normal(), program.parent_path() / "ready.json");
  // The candidate is handed on spelled under the client root as given, the
  // form in which activation recognises a candidate of its own workspace.
  EXPECT_EQ(paths.staged, fs::path(args.client) / ".launcher/staging/release-1");
  args.client = (dir / "client/../other").string();
  EXPECT_THROW(handoff_paths(args, program), SecurityError);
}

TEST_F(HandoffE2e, AWorkerOutsideItsPlaceOrWithAForeignCandidateIsRefused) {
  StandIn parent;
  const fs::path staging = client() / ".launcher/staging";
  struct Case {
    const char* name;
    fs::path program;  // under the client's workers directory, unless absolute
    fs::path ready;    // beside the program, unless absolute
    std::optional<fs::path> candidate;
    std::string error;
    bool hard_linked = false;
  };
  const std::string outside = "Updater must run in its dedicated internal worker directory";
  const std::string worker = kWorkerName;
  const Case cases[] = {
      {"directly in the workers directory", "beta-guard", "ready.json", staging / "release-1", outside},
      {"a directory not named worker-", "helper-1/beta-guard", "ready.json", staging / "release-1", outside},
      {"the workers directory of another client", dir / "other/.launcher/workers" / worker / "beta-guard",
       "ready.json", staging / "release-1", outside},
      {"a marker not beside the program", "worker-2/beta-guard", workers() / "worker-3/ready.json",
       staging / "release-1", outside},
      {"a marker of another name", "worker-4/beta-guard", "ready2.json", staging / "release-1", outside},
      {"the program a hard link", "worker-5/beta-guard", "ready.json", staging / "release-1",
       "Hard link: client/.launcher/workers/worker-5/beta-guard", true},
      {"a name the release-path rules refuse", "worker-6 /beta-guard", "ready.json", staging / "release-1",
       "Unsafe release path: client/.launcher/workers/worker-6 /beta-guard"},
      {"a candidate in the legacy staging directory", "worker-7/beta-guard", "ready.json",
       dir / ".beta-staging/release-1", "Invalid staged candidate"},
      {"no candidate", "worker-8/beta-guard", "ready.json", std::nullopt, "Invalid staged candidate"},
      {"a candidate not named release-", "worker-9/beta-guard", "ready.json", staging / "other-1",
       "Invalid staged candidate"},
      // Each would pass a normalised comparison and then miss the workspace's
      // staging directory when compared as given.
      {"a candidate with a dot segment", "worker-10/beta-guard", "ready.json",
       client() / ".launcher/./staging/release-1", "Invalid staged candidate"},
      {"a candidate with a dot-dot segment", "worker-11/beta-guard", "ready.json",
       client() / ".launcher/staging/../staging/release-1", "Invalid staged candidate"},
      {"a candidate with an empty segment", "worker-12/beta-guard", "ready.json",
       fs::path(client().string() + "/.launcher//staging/release-1"), "Invalid staged candidate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = workers() / c.program;
    fs::create_directories(program.parent_path());
    fs::copy_file(test::built_program("tests/e2e/beta-guard"), program);
    if (c.hard_linked) fs::create_hard_link(program, program.parent_path() / "spare");
    const fs::path ready = program.parent_path() / c.ready;
    const auto r = test::run_process(
        program, handoff_args(std::to_string(parent.pid()), std::to_string(parent.start()), ready, c.candidate));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_FALSE(fs::exists(ready));
  }
}

TEST_F(HandoffE2e, AFailedActivationIsRecordedAndShownAndTheLauncherNotRestarted) {
  stage_launcher_update();
  const test::Tree before = test::client_files(client());
  const fs::path program = make_worker();
  const fs::path ready = program.parent_path() / "ready.json";
  StandIn parent(ready);
  // A candidate of a release that is not the one authenticated.
  const fs::path foreign = client() / ".launcher/staging" / ("release-" + std::string(64, '0'));
  fs::create_directories(foreign);

  const auto r = test::run_process(program, handoff_args(parent, ready, foreign));
  EXPECT_EQ(r.exit_status, 2);
  const std::string error = "Wrong internal staged candidate";
  EXPECT_EQ(r.err, std::string(kErrorBoxTitle) + ": " + kErrorBoxLead + "\n" + error + "\n" + error + "\n");
  EXPECT_EQ(test::read_file(program.parent_path() / "result.json"),
            R"({"state": "failed", "error": ")" + error + R"("})");
  EXPECT_EQ(test::client_files(client()), before);
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(HandoffE2e, ALauncherThatDoesNotExitInTimeStopsTheWorkerBeforeAnyChange) {
  const fs::path program = make_worker();
  const fs::path ready = program.parent_path() / "ready.json";
  StandIn parent;  // never exits
  InProcess run;
  fill_services(run, program);
  run.services.authenticate = [](const fs::path&) -> ReleaseManifest { throw std::logic_error("not to be called"); };

  EXPECT_EQ(test::refusal([&] {
              run_handoff(command_line(parent, ready, client() / ".launcher/staging/release-1"), run.services, 50);
            }),
            "Launcher did not exit; no files replaced");
  EXPECT_EQ(test::read_file(ready), R"({"state": "waiting-for-launcher", "pid": )" + std::to_string(::getpid()) + "}");
  EXPECT_FALSE(fs::exists(program.parent_path() / "result.json"));
  EXPECT_TRUE(run.boxes.empty());
}

TEST_F(HandoffE2e, AFailureAfterTheWaitIsRecordedThenShownUnlessTheRecordItselfFails) {
  const fs::path staged = client() / ".launcher/staging/release-1";
  struct Case {
    const char* name;
    bool hold_guard;          // another run holds the client's guard
    bool result_unwritable;   // the result's temporary name is taken by a directory
    std::string error;        // what propagates
    bool recorded;            // result.json says "failed" and the box is shown
  };
  const Case cases[] = {
      {"the guard is busy", true, false, "Another beta verification/update is running", true},
      {"the release is refused", false, false, "Untrusted release", true},
      {"the result cannot be written", false, true, "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = make_worker("worker-" + std::to_string(++n));
    const fs::path ready = program.parent_path() / "ready.json";
    const fs::path result = program.parent_path() / "result.json";
    if (c.result_unwritable) fs::create_directories(program.parent_path() / "result.tmp");
    std::optional<ExclusiveGuard> other;
    if (c.hold_guard) other.emplace(client());
    StandIn parent(ready);
    InProcess run;
    fill_services(run, program);
    run.services.authenticate = [](const fs::path&) -> ReleaseManifest { throw SecurityError("Untrusted release"); };

    std::string error;
    try {
      run_handoff(command_line(parent, ready, staged), run.services);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.recorded) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(test::read_file(result), R"({"state": "failed", "error": ")" + c.error + R"("})");
      ASSERT_EQ(run.boxes.size(), 1u);
      EXPECT_EQ(run.boxes[0].second, std::string(kErrorBoxLead) + "\n" + c.error);
    } else {
      EXPECT_NE(error, "Untrusted release");
      EXPECT_FALSE(error.empty());
      EXPECT_FALSE(fs::exists(result));
      EXPECT_TRUE(run.boxes.empty());
    }
  }
}

TEST_F(HandoffE2e, TheInstalledLauncherMustStayTheApprovedOneUntilItIsStarted) {
  struct Case {
    const char* name;
    // Runs between activation and restart; returns what it left open.
    std::function<int(const fs::path& launcher)> interfere;
    std::string error;
    bool launcher_as_released;
  };
  const Case cases[] = {
      {"replaced after activation",
       [](const fs::path& path) {
         test::write_file_atomically(path, "#!/bin/sh\necho not approved\n");
         return -1;
       },
       "Launcher changed before restart", false},
      {"held open for writing",
       [](const fs::path& path) { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); },
       "Cannot lock approved launcher", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(client());
    fs::remove_all(state());
    const fs::path staged = stage_launcher_update();
    const fs::path program = make_worker();
    const fs::path ready = program.parent_path() / "ready.json";
    StandIn parent(ready);
    InProcess run;
    fill_services(run, program);
    int left_open = -1;
    run.services.before_restart = [&] { left_open = c.interfere(launcher()); };

    EXPECT_EQ(test::refusal([&] { run_handoff(command_line(parent, ready, staged), run.services); }), c.error);
    if (left_open >= 0) ::close(left_open);
    EXPECT_EQ(test::read_file(program.parent_path() / "result.json"),
              R"({"state": "failed", "error": ")" + c.error + R"("})");
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0].first, "Vaskoru Tangent Beta");
    EXPECT_EQ(run.boxes[0].second, "A atualizacao nao foi concluida. O backup foi preservado.\n" + c.error);
    // The new release stays installed; only the launcher may differ.
    test::Tree expected(new_release.files.begin(), new_release.files.end());
    if (!c.launcher_as_released) expected["VTO Launcher.exe"] = test::read_file(launcher());
    EXPECT_EQ(test::client_files(client()), expected);
    EXPECT_FALSE(fs::exists(record()));
  }
}

}  // namespace
}  // namespace beta
