// Power cuts during the real program's durable steps. The program runs once
// with the recorder preloaded; every state the persistence model of
// power/crash_states.h allows at every point of that run is then built on
// disk, and the next runs of the program must recover it: `verify` exits 0,
// the client holds one whole release byte for byte and every file of the
// player's, the sealed records open, and a second `verify` changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "beta_install/manifest_id.h"
#include "beta_install/sealed_record.h"
#include "power/crash_states.h"
#include "beta_guard/security_error.h"
#include "support/client_tree.h"
#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSpec;
using test::power::CrashState;
using test::power::CrashStates;
using test::power::Op;

// Sets an environment variable for its lifetime, putting back what was there.
class Setenv {
 public:
  Setenv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~Setenv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  Setenv(const Setenv&) = delete;
  Setenv& operator=(const Setenv&) = delete;
  const std::optional<std::string>& old() const { return old_; }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The files of the player's that no release lists.
const std::vector<std::pair<std::string, std::string>> kPlayerFiles = {
    {"Saves/slot1.sav", "the player's first save\n"},
    {"Data/screenshot.png", "a screenshot the player keeps\n"},
};

class PowerLoss : public ::testing::Test {
 protected:
  // `tops` are the trees the run may change, made if missing.
  void trace_trees(const std::vector<fs::path>& trees) {
    for (const fs::path& t : trees) {
      fs::create_directories(t);
      tops.push_back(fs::canonical(t));
    }
  }

  test::ProcessResult run(const std::vector<std::string>& extra) {
    std::vector<std::string> args{extra.front(), "--client", client().string(), "--state", state().string()};
    args.insert(args.end(), extra.begin() + 1, extra.end());
    return test::run_guard(args);
  }
  // Runs the program with the recorder preloaded, writing the trace to
  // `trace`. The sanitizer's runtime then no longer comes first among the
  // libraries, which it checks unless told not to.
  test::ProcessResult traced(const std::vector<std::string>& args, const fs::path& trace) {
    const Setenv file("BETA_TEST_POWER_TRACE", trace.string());
    const Setenv preload("LD_PRELOAD", BETA_POWER_RECORDER);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const Setenv options("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0");
    return run(args);
  }
  virtual fs::path client() const { return dir.path() / "client"; }
  fs::path state() const { return dir.path() / "state"; }
  virtual ~PowerLoss() = default;

  // `files` listed with their sizes, for a failure.
  static std::string listing(const test::Tree& files) {
    std::string out;
    for (const auto& [path, content] : files) out += "\n  " + path + " (" + std::to_string(content.size()) + " bytes)";
    return out;
  }

  // What one crash state came to after recovery, or why it failed.
  struct Outcome {
    std::string name;     // which release the client holds
    std::string failure;  // empty when every check held
  };

  // Names what the client holds after the first recovery, or says why that
  // is wrong (a failure starts with "!").
  virtual std::string judge() = 0;

  // What the player does next, once the checks have held: names the outcome
  // or says why it is wrong (starting with "!"); empty when there is nothing.
  virtual std::string follow_up() { return ""; }

  // Builds `s` on disk and runs the checks on it.
  Outcome recover(const CrashState& s) {
    test::power::materialise(s.tree, tops);
    const auto first = run({"verify"});
    if (first.exit_status != 0) return {"", "verify exited " + std::to_string(first.exit_status) + ": " + first.err};
    Outcome outcome{judge(), ""};
    if (outcome.name.starts_with("!")) return {"", outcome.name.substr(1)};
    for (const auto& e : fs::directory_iterator(client() / ".launcher")) {
      if (e.path().extension() != ".dat") continue;
      try {
        (void)read_sealed(client(), e.path().filename().string());
      } catch (const SecurityError& err) {
        return {"", e.path().filename().string() + " does not open: " + err.what()};
      }
    }
    const test::power::Tree after_first = settled();
    const auto second = run({"verify"});
    if (second.exit_status != 0) return {"", "the second verify exited " + std::to_string(second.exit_status)};
    const test::power::Tree after_second = settled();
    if (after_second != after_first) {
      std::string changed;
      for (const auto& [path, entry] : after_first)
        if (!after_second.contains(path) || !(after_second.at(path) == entry)) changed += "\n  " + path;
      for (const auto& [path, entry] : after_second)
        if (!after_first.contains(path)) changed += "\n  new " + path;
      return {"", "the second verify changed:" + changed};
    }
    const std::string next = follow_up();
    if (next.starts_with("!")) return {"", next.substr(1)};
    if (!next.empty()) outcome.name += ", " + next;
    return outcome;
  }

  // The trees with each sealed record's text in place of its bytes: a record
  // written again with the same text is sealed under a fresh nonce.
  test::power::Tree settled() const {
    test::power::Tree tree = test::power::snapshot(tops);
    for (auto& [path, entry] : tree) {
      const fs::path p(path);
      if (p.parent_path() != fs::canonical(client()) / ".launcher" || p.extension() != ".dat") continue;
      entry.content = read_sealed_text(client(), p.filename().string(), platform::Sealer()).value_or("");
    }
    return tree;
  }

  // Every state of `states` at every point (or the sample of
  // CrashStates::at when `sampled`) that `include` takes, each distinct tree
  // once; stops at the first failure when `stop_at_failure`. Returns the
  // failures.
  std::vector<std::string> enumerate(const CrashStates& states, bool stop_at_failure, bool sampled = false,
                                     const std::function<bool(const CrashState&)>& include = nullptr) {
    std::set<std::string> seen;
    std::vector<std::string> failures;
    std::map<std::string, int> outcomes;
    std::size_t tried = 0, most = 0;
    for (std::size_t point = 0; point < states.points(); ++point) {
      std::size_t here = 0;
      for (const CrashState& s : states.at(point, sampled)) {
        if (include && !include(s)) continue;
        ++here;
        if (!seen.insert(test::power::fingerprint(s.tree)).second) continue;
        const Outcome outcome = recover(s);
        if (!outcome.failure.empty()) {
          failures.push_back(s.describe() + ": " + outcome.failure);
          if (stop_at_failure) return failures;
        }
        ++outcomes[outcome.name.empty() ? "failed" : outcome.name];
      }
      most = std::max(most, here);
      tried += here;
    }
    std::cout << states.trace().size() << " operations, " << tried << " crash states (at most " << most
              << " at one point), " << seen.size() << " distinct\n";
    for (const auto& [name, count] : outcomes) std::cout << "  " << count << " x " << name << "\n";
    return failures;
  }

  static test::Tree with_player(const ReleaseSpec& release) {
    test::Tree tree = release.tree();
    tree.insert(kPlayerFiles.begin(), kPlayerFiles.end());
    return tree;
  }

  test::TempDir dir;
  test::E2eRepository repo;
  std::vector<fs::path> tops;
};

// Release 1 installed and remembered, the player's files beside it, and
// release 2 (two files changed, one added, one dropped) staged.
class ActivationPowerLoss : public PowerLoss {
 protected:
  void SetUp() override {
    trace_trees({client(), state()});
    std::tie(old_release, new_release) = ReleaseSpec::transition();

    repo.publish(old_release);
    old_release.write_client(client());
    for (const auto& [path, content] : kPlayerFiles) test::write_file(client() / path, content);
    ASSERT_EQ(run({"verify"}).exit_status, 0);
    repo.publish(new_release);
    ASSERT_EQ(run({"stage"}).exit_status, 0);
    candidate = client() / ".launcher/staging" / ("release-" + manifest_id(new_release.manifest()));
    ASSERT_TRUE(fs::is_directory(candidate));
  }

  std::string judge() override {
    const test::Tree files = test::client_files(client());
    if (files == with_player(old_release)) return "release 1";
    if (files == with_player(new_release)) return "release 2";
    return "!the client holds neither release whole with the player's files:" + listing(files);
  }

  // Runs the traced activation from the trees as staging left them and
  // returns the model's states of it; the trees are then as before the run.
  CrashStates trace_activation() {
    const test::power::Tree before = test::power::snapshot(tops);
    const fs::path trace = dir.path() / "activate.trace";
    const auto r = traced({"activate", "--staged", candidate.string()}, trace);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(test::client_files(client()), with_player(new_release));
    return CrashStates(before, test::power::read_trace(trace, tops), tops);
  }
  // The same run as if the program had not forced the rollback folder after
  // moving the first old file into it.
  CrashStates without_rollback_force(const CrashStates& states) {
    std::vector<Op> ops = states.trace();
    for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
      if (ops[i].kind != Op::Kind::rename || ops[i].to.find("/.launcher/rollback/") == std::string::npos) continue;
      EXPECT_EQ(ops[i + 1].kind, Op::Kind::fsyncdir);
      EXPECT_EQ(ops[i + 1].path, fs::path(ops[i].to).parent_path().string());
      ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return CrashStates(states.before(), std::move(ops), tops);
    }
    ADD_FAILURE() << "no move into the rollback folder";
    return states;
  }

  fs::path candidate;
  ReleaseSpec old_release;
  ReleaseSpec new_release;
};

TEST_F(ActivationPowerLoss, EveryStateOfAPowerCutRecoversToOneWholeRelease) {
  const CrashStates states = trace_activation();
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> failures = enumerate(states, false);
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

// The enumeration finds the fault of a run that leaves out one directory
// force: the old file's move into the rollback folder may then be undone
// while the new file's move over it is on disk, and the old file is gone.
TEST_F(ActivationPowerLoss, ARunWithoutOneDirectoryForceFails) {
  const CrashStates broken = without_rollback_force(trace_activation());
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> failures = enumerate(broken, true);
  ASSERT_FALSE(failures.empty());
  std::cout << "found: " << failures.front() << "\n";
}

// Release 1 installed and remembered beside the player's files, release 2
// published with a file larger than one download buffer; the traced run
// stages it. After any cut the client is release 1, and the staged candidate
// either installs release 2 whole or is refused with the client untouched,
// after which staging again and activating installs release 2.
class StagingPowerLoss : public PowerLoss {
 protected:
  void SetUp() override {
    trace_trees({client(), state()});
    old_release = ReleaseSpec::standard();
    new_release = ReleaseSpec::standard();
    new_release.version = 2;
    for (auto& [path, content] : new_release.files) {
      if (path == "vto.exe") content = std::string(100000, 'v') + content;
      if (path == "Data/Pack03.hf") content = "changed " + content;
    }
    repo.publish(old_release);
    old_release.write_client(client());
    for (const auto& [path, content] : kPlayerFiles) test::write_file(client() / path, content);
    ASSERT_EQ(run({"verify"}).exit_status, 0);
    repo.publish(new_release);
    candidate = client() / ".launcher/staging" / ("release-" + manifest_id(new_release.manifest()));
  }

  std::string judge() override {
    const test::Tree files = test::client_files(client());
    return files == with_player(old_release) ? "release 1" : "!the client is not release 1:" + listing(files);
  }

  std::string follow_up() override {
    const auto activated = run({"activate", "--staged", candidate.string()});
    const test::Tree files = test::client_files(client());
    if (activated.exit_status == 0)
      return files == with_player(new_release) ? "the candidate installed"
                                               : "!the candidate installed, but not release 2:" + listing(files);
    if (files != with_player(old_release)) return "!a refused activation changed the client:" + listing(files);
    const auto staged = run({"stage"});
    if (staged.exit_status != 0) return "!staging again exited " + std::to_string(staged.exit_status) + ": " + staged.err;
    const auto retried = run({"activate", "--staged", candidate.string()});
    if (retried.exit_status != 0) return "!the restaged candidate was refused: " + retried.err;
    if (test::client_files(client()) != with_player(new_release)) return "!the restaged candidate is not release 2";
    return "the candidate refused, staged again and installed";
  }

  fs::path candidate;
  ReleaseSpec old_release;
  ReleaseSpec new_release;
};

// The sample, as for the migration: at every point none of the unforced entry
// operations survive; BETA_TEST_POWER_FULL=1 runs every state.
TEST_F(StagingPowerLoss, EveryStateOfAPowerCutLeavesACandidateThatInstallsWholeOrIsRefused) {
  const test::power::Tree before = test::power::snapshot(tops);
  const fs::path trace = dir.path() / "stage.trace";
  const auto r = traced({"stage"}, trace);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const CrashStates states(before, test::power::read_trace(trace, tops), tops);
  const bool full = std::getenv("BETA_TEST_POWER_FULL") != nullptr;
  for (const std::string& f : enumerate(states, false, !full)) ADD_FAILURE() << f;
}

// A client of the older sibling layout whose last activation finished: its
// backup beside it holds the player's screenshot, which the next clean verify
// copies into the workspace before it deletes the backup and the journal.
class LegacyMigrationPowerLoss : public PowerLoss {
 protected:
  static constexpr const char* kBackup = "client-backup-20240101120000-0a1b2c3d";

  void SetUp() override {
    trace_trees({games(), state()});
    repo.publish(release);
    release.write_client(client());
    release.write_client(games() / kBackup);
    test::write_file(games() / kBackup / "vto.exe", "the old vto.exe");
    test::write_file(games() / kBackup / "Screens/shot.png", "screenshot");
    const std::string marker = ".beta-staging/release-" + std::string(64, 'c');
    test::write_file(games() / ".beta-activation.json",
                     R"({"client": "client", "staged": ")" + marker + R"(", "backup": ")" + kBackup +
                         R"(", "phase": "activated", "version": 1})");
    test::write_file(games() / (marker + ".json"), "{}");
  }
  fs::path games() const { return dir.path() / "games"; }
  fs::path client() const override { return games() / "client"; }

  std::string judge() override {
    const test::Tree files = test::client_files(client());
    if (files != release.tree()) return "!the client is not the release:" + listing(files);
    for (const fs::path& copy : {games() / kBackup / "Screens/shot.png",
                                 client() / ".launcher/recovered-user-files" / kBackup / "Screens/shot.png"}) {
      if (fs::is_regular_file(copy) && test::read_file(copy) == "screenshot") return "the release, the screenshot kept";
    }
    return "!the player's screenshot is lost";
  }

  // Runs the traced verify that migrates and returns the model's states of it.
  CrashStates trace_verify() {
    const test::power::Tree before = test::power::snapshot(tops);
    const fs::path trace = dir.path() / "verify.trace";
    const auto r = traced({"verify"}, trace);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(judge(), "the release, the screenshot kept");
    EXPECT_FALSE(fs::exists(games() / kBackup));
    return CrashStates(before, test::power::read_trace(trace, tops), tops);
  }

  ReleaseSpec release = ReleaseSpec::standard();
};

// Whether `tree` holds a file under two names: a copy linked to its name while
// its temporary name is still there.
bool has_linked_copy(const CrashState& s) {
  std::set<std::size_t> files;
  for (const auto& [path, entry] : s.tree)
    if (!entry.dir && !files.insert(entry.file).second) return true;
  return false;
}

// The enumeration of the migration is long (85 operations, 381 distinct
// states, over five minutes here): the sample keeps, at every point, none of
// the unforced entry operations, the states only a power cut leaves;
// BETA_TEST_POWER_FULL=1 runs every state.
TEST_F(LegacyMigrationPowerLoss, EveryStateOfAPowerCutKeepsThePlayersFile) {
  const CrashStates states = trace_verify();
  ASSERT_FALSE(HasFailure());
  const bool full = std::getenv("BETA_TEST_POWER_FULL") != nullptr;
  for (const std::string& f : enumerate(states, false, !full)) ADD_FAILURE() << f;
}

// A copy made by linking it to its name and then removing its temporary name
// is, in between, one file under two names; a crash there (a kill as much as
// a power cut) left a workspace that every later verify refused with "Hard
// link". No state of the migration may hold a file under two names.
TEST_F(LegacyMigrationPowerLoss, NoStateHoldsACopyUnderTwoNames) {
  const CrashStates states = trace_verify();
  ASSERT_FALSE(HasFailure());
  for (std::size_t point = 0; point < states.points(); ++point)
    for (const CrashState& s : states.at(point)) EXPECT_FALSE(has_linked_copy(s)) << s.describe();
}

}  // namespace
}  // namespace beta
