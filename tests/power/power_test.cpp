// Power cuts during the real program's durable steps. The program runs once
// with the recorder preloaded; every state the persistence model of
// power/crash_states.h allows at every point of that run is then built on
// disk, and the next runs of the program must recover it: `verify` exits 0,
// the client holds one whole release byte for byte and every file of the
// player's, the sealed records open, and a second `verify` changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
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

#include "beta_guard/security_error.h"
#include "beta_install/activation_record.h"
#include "beta_install/manifest_id.h"
#include "beta_install/sealed_record.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "power/crash_states.h"
#include "support/client_tree.h"
#include "support/e2e.h"
#include "support/https_server.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSpec;
using test::noise;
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
    const Setenv options("ASAN_OPTIONS",
                         std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0");
    return run(args);
  }
  // Runs `args` with the recorder preloaded from the trees as they are and
  // returns the model's states of that run; `result`, when given, gets the
  // run's result.
  CrashStates trace_run(const std::vector<std::string>& args, test::ProcessResult* result = nullptr) {
    const test::power::Tree before = test::power::snapshot(tops);
    const fs::path trace = dir.path() / (args.front() + ".trace");
    fs::remove(trace);
    const auto r = traced(args, trace);
    if (result != nullptr) *result = r;
    return CrashStates(before, test::power::read_trace(trace, tops), tops);
  }
  // Whether every state is to be tried, not only a test's stated sample.
  static bool full_run() { return std::getenv("BETA_TEST_POWER_FULL") != nullptr; }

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

  // Names the outcome of a first `verify` that exited non-zero when that
  // refusal is by design (starting with "!" when what it left is wrong);
  // empty when no refusal is.
  virtual std::string judge_refusal(const test::ProcessResult&) { return ""; }

  // Builds `s` on disk and runs the checks on it.
  Outcome recover(const CrashState& s) {
    test::power::materialise(s.tree, tops);
    const auto first = run({"verify"});
    Outcome outcome{first.exit_status == 0 ? judge() : judge_refusal(first), ""};
    if (outcome.name.empty()) return {"", "verify exited " + std::to_string(first.exit_status) + ": " + first.err};
    if (outcome.name.starts_with("!")) return {"", outcome.name.substr(1)};
    if (fs::is_directory(client() / ".launcher")) {
      for (const auto& e : fs::directory_iterator(client() / ".launcher")) {
        if (e.path().extension() != ".dat") continue;
        try {
          (void)read_sealed(client(), e.path().filename().string());
        } catch (const SecurityError& err) {
          return {"", e.path().filename().string() + " does not open: " + err.what()};
        }
      }
    }
    const test::power::Tree after_first = settled();
    const auto second = run({"verify"});
    if (second.exit_status != first.exit_status)
      return {"", "the second verify exited " + std::to_string(second.exit_status) + ": " + second.err};
    const test::power::Tree after_second = settled();
    if (after_second != after_first) {
      std::string changed;
      for (const auto& [path, entry] : after_first)
        if (!after_second.contains(path) || !(after_second.at(path) == entry)) changed += "\n  " + path;
      for (const auto& [path, entry] : after_second)
        if (!after_first.contains(path)) changed += "\n  new " + path;
      return {"", "the second verify changed:" + changed};
    }
    if (first.exit_status != 0) return outcome;
    const std::string next = follow_up();
    if (next.starts_with("!")) return {"", next.substr(1)};
    if (!next.empty()) outcome.name += ", " + next;
    return outcome;
  }

  // The trees with each sealed record's text in place of its bytes: a record
  // written again with the same text is sealed under a fresh nonce.
  test::power::Tree settled() const {
    test::power::Tree tree = test::power::snapshot(tops);
    const fs::path launcher = fs::weakly_canonical(client()) / ".launcher";
    for (auto& [path, entry] : tree) {
      const fs::path p(path);
      if (p.parent_path() != launcher || p.extension() != ".dat") continue;
      entry.content = read_sealed_text(client(), p.filename().string(), platform::Sealer()).value_or("");
    }
    return tree;
  }

  // What one or more enumerations tried and found.
  struct Tally {
    std::size_t runs = 0, operations = 0, tried = 0, most = 0;
    std::set<std::string> seen;  // the fingerprints of the trees recovered
    std::map<std::string, int> outcomes;
    std::vector<std::string> failures;

    void print() const {
      std::cout << (runs == 1 ? "" : std::to_string(runs) + " runs, ") << operations << " operations, " << tried
                << " crash states (at most " << most << " at one point), " << seen.size() << " distinct, "
                << failures.size() << " failed\n";
      for (const auto& [name, count] : outcomes) std::cout << "  " << count << " x " << name << "\n";
    }
  };

  // Every state of `states` at every point (or the sample of
  // CrashStates::at when `sampled`; only at the points `only` lists, when it
  // lists any) that `include` takes, each distinct tree
  // once over every run `tally` counts; stops at the first failure when
  // `stop_at_failure`.
  void enumerate_into(Tally& tally, const CrashStates& states, bool stop_at_failure, bool sampled = false,
                      const std::function<bool(const CrashState&)>& include = nullptr,
                      const std::vector<std::size_t>& only = {}) {
    ++tally.runs;
    tally.operations += states.trace().size();
    std::vector<std::size_t> points = only;
    for (std::size_t point = 0; only.empty() && point < states.points(); ++point) points.push_back(point);
    for (const std::size_t point : points) {
      std::size_t here = 0;
      for (const CrashState& s : states.at(point, sampled)) {
        if (include && !include(s)) continue;
        ++here;
        if (!tally.seen.insert(test::power::fingerprint(s.tree)).second) continue;
        const Outcome outcome = recover(s);
        if (!outcome.failure.empty()) {
          tally.failures.push_back(s.describe() + ": " + outcome.failure);
          if (stop_at_failure) return;
        }
        ++tally.outcomes[outcome.name.empty() ? "failed" : outcome.name];
      }
      tally.most = std::max(tally.most, here);
      tally.tried += here;
    }
  }
  // The same for one run, printing its tally; returns the failures.
  std::vector<std::string> enumerate(const CrashStates& states, bool stop_at_failure, bool sampled = false,
                                     const std::function<bool(const CrashState&)>& include = nullptr,
                                     const std::vector<std::size_t>& only = {}) {
    Tally tally;
    enumerate_into(tally, states, stop_at_failure, sampled, include, only);
    tally.print();
    return tally.failures;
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
    test::ProcessResult r;
    first_verify.emplace(trace_run({"verify"}, &r));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    repo.publish(new_release);
    staging.emplace(trace_run({"stage"}, &r));
    ASSERT_EQ(r.exit_status, 0) << r.err;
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
    test::ProcessResult r;
    CrashStates states = trace_run({"activate", "--staged", candidate.string()}, &r);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(test::client_files(client()), with_player(new_release));
    return states;
  }
  // Whether recovery has work to do in the client as it is: an activation
  // not finished, or the rollback folder a committed one leaves until its
  // cleanup. A record that does not open counts, so that the checks see it.
  bool recovery_has_work() const {
    if (fs::exists(client() / ".launcher/rollback")) return true;
    try {
      const auto text = read_sealed_text(client(), kActivationRecord, platform::Sealer());
      const auto record = text ? parse_sealed_text(*text) : std::nullopt;
      return record && record->at("phase") == json::Value("prepared");
    } catch (const SecurityError&) {
      return true;
    }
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
  // The traced runs of the set-up: release 1's first verify and the staging
  // of release 2.
  std::optional<CrashStates> first_verify;
  std::optional<CrashStates> staging;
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

// A cut during recovery: every state of the activation's cut in which
// recovery has work to do is recovered by a traced verify, and every state of
// a cut of that run, built on top of it, must recover in its turn. The
// sample (the test's default) takes every twenty-fourth such state, the
// first included, and of each recovery's cut none of the unforced entry
// operations; BETA_TEST_POWER_FULL=1 runs every state of both.
TEST_F(ActivationPowerLoss, EveryStateOfACutDuringRecoveryRecoversToOneWholeRelease) {
  const CrashStates activation = trace_activation();
  ASSERT_FALSE(HasFailure());
  constexpr std::size_t kEvery = 24;
  std::set<std::string> crashed;
  std::size_t with_work = 0;
  Tally tally;
  for (std::size_t point = 0; point < activation.points(); ++point) {
    for (const CrashState& s : activation.at(point)) {
      if (!crashed.insert(test::power::fingerprint(s.tree)).second) continue;
      test::power::materialise(s.tree, tops);
      if (!recovery_has_work()) continue;
      if (!full_run() && with_work++ % kEvery != 0) continue;
      test::ProcessResult r;
      const CrashStates again = trace_run({"verify"}, &r);
      EXPECT_EQ(r.exit_status, 0) << s.describe() << ": " << r.err;
      const std::size_t earlier = tally.failures.size();
      enumerate_into(tally, again, false, !full_run());
      for (std::size_t i = earlier; i < tally.failures.size(); ++i)
        tally.failures[i] = "recovering the state " + s.describe() + ", cut " + tally.failures[i];
      if (full_run())
        std::cout << "  recovery " << tally.runs << ": " << tally.seen.size() << " distinct so far" << std::endl;
    }
  }
  tally.print();
  EXPECT_GT(tally.runs, 0u);
  for (const std::string& f : tally.failures) ADD_FAILURE() << f;
}

// The sealed records and the integrity cache through every state of a cut of
// every run that writes them: release 1's first verify (installed.dat,
// integrity.dat), the staging of release 2, its activation (activation.dat,
// installed.dat) and the verify after it. In each state each of them opens
// or is absent, and `verify` passes (tried once for each set of their bytes).
TEST_F(ActivationPowerLoss, EveryStateOfACutLeavesEachRecordOpeningOrAbsent) {
  std::vector<std::pair<std::string, CrashStates>> runs{{"the first verify", *first_verify}, {"staging", *staging}};
  runs.emplace_back("the activation", trace_activation());
  runs.emplace_back("the verify after it", trace_run({"verify"}));
  ASSERT_FALSE(HasFailure());
  const fs::path launcher = fs::canonical(client()) / ".launcher";
  const char* const records[] = {"installed.dat", kActivationRecord, "integrity.dat"};
  std::set<std::string> seen;
  std::size_t tried = 0;
  for (const auto& [name, states] : runs) {
    for (std::size_t point = 0; point < states.points(); ++point) {
      for (const CrashState& s : states.at(point)) {
        ++tried;
        std::string bytes;
        for (const char* record : records) {
          const auto it = s.tree.find((launcher / record).string());
          bytes += it == s.tree.end() ? std::string("absent")
                                      : std::to_string(it->second.content.size()) + it->second.content;
          bytes += '\n';
        }
        if (!seen.insert(bytes).second) continue;
        test::power::materialise(s.tree, tops);
        for (const char* record : records) {
          try {
            (void)read_sealed(client(), record);
          } catch (const SecurityError& err) {
            ADD_FAILURE() << name << ", " << s.describe() << ": " << record << " does not open: " << err.what();
          }
        }
        const auto r = run({"verify"});
        EXPECT_EQ(r.exit_status, 0) << name << ", " << s.describe() << ": " << r.err;
      }
    }
  }
  std::cout << tried << " crash states, " << seen.size() << " distinct sets of the records' bytes\n";
}

// Release 1 installed and remembered beside the player's files; each test
// publishes its release 2 and stages it in the traced run. After any cut the
// client is release 1, and the staged candidate either installs release 2
// whole or is refused with the client untouched, after which staging again
// and activating installs release 2.
class StagingPowerLoss : public PowerLoss {
 protected:
  void SetUp() override {
    trace_trees({client(), state()});
    old_release = first_release();
    new_release = ReleaseSpec::standard();
    new_release.version = 2;
    repo.publish(old_release);
    old_release.write_client(client());
    for (const auto& [path, content] : kPlayerFiles) test::write_file(client() / path, content);
    ASSERT_EQ(run({"verify"}).exit_status, 0);
  }
  virtual ReleaseSpec first_release() const { return ReleaseSpec::standard(); }

  // Publishes `new_release`, under `document` when given.
  void publish_new(const std::optional<json::Value>& document = {}) {
    const json::Value doc = document ? *document : new_release.manifest();
    repo.publish(new_release, json::dump(doc, json::Separators::compact));
    candidate = client() / ".launcher/staging" / ("release-" + manifest_id(doc));
  }

  // Stages release 2 with the recorder preloaded.
  CrashStates trace_staging() {
    test::ProcessResult r;
    CrashStates states = trace_run({"stage"}, &r);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return states;
  }

  // The points of `states` inside the writes of the partial file whose name
  // ends with `suffix`: in the full run after its first write, every
  // `every`th one and the last of each run of its writes; in the sample (the
  // test's default) only after the first such run, where nothing of it is
  // forced yet.
  static std::vector<std::size_t> partial_points(const CrashStates& states, const std::string& suffix,
                                                 std::size_t every) {
    const std::vector<Op>& ops = states.trace();
    const auto writes = [&](std::size_t i) {
      return i < ops.size() && ops[i].kind == Op::Kind::write && ops[i].path.ends_with(suffix);
    };
    std::vector<std::size_t> points;
    std::size_t count = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (!writes(i)) continue;
      ++count;
      const bool last_of_run = !(writes(i + 1) && ops[i + 1].path == ops[i].path);
      if (last_of_run || (full_run() && (count == 1 || count % every == 0))) points.push_back(i + 1);
      if (!full_run() && !points.empty()) break;
    }
    return points;
  }

  // Every state at `points` that holds the partial file named by `suffix`;
  // the sample (the test's default) keeps, of those, the states that keep
  // every unforced entry operation and zero-fill the unforced data: a kill's
  // state with the data a power cut loses, its length kept.
  std::vector<std::string> enumerate_partial(const CrashStates& states, const std::vector<std::size_t>& points,
                                             const std::string& suffix) {
    const std::set<std::size_t> chosen(points.begin(), points.end());
    return enumerate(
        states, false, false,
        [&](const CrashState& s) {
          if (!chosen.contains(s.point)) return false;
          const bool partial =
              std::any_of(s.tree.begin(), s.tree.end(), [&](const auto& e) { return e.first.ends_with(suffix); });
          return partial && (full_run() || (s.data == "zeroed" && s.prefix == states.unforced(s.point)));
        },
        points);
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
    if (staged.exit_status != 0)
      return "!staging again exited " + std::to_string(staged.exit_status) + ": " + staged.err;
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
  for (auto& [path, content] : new_release.files) {
    if (path == "vto.exe") content = std::string(100000, 'v') + content;
    if (path == "Data/Pack03.hf") content = "changed " + content;
  }
  publish_new();
  const CrashStates states = trace_staging();
  ASSERT_FALSE(HasFailure());
  for (const std::string& f : enumerate(states, false, !full_run())) ADD_FAILURE() << f;
}

constexpr std::uint64_t kMiB = 1048576;

// A file large enough for the resumable fetcher, whose first response the
// server drops after 3 MiB: the fetcher forces those, resumes, and forces the
// rest at the end. A cut in between leaves the partial `.part` with its
// unforced bytes absent or zero; the next stage must not take them for the
// file's (it may resume only from what was forced, and must check the whole).
TEST_F(StagingPowerLoss, APartialDownloadIsTrustedNoFurtherThanWhatWasForced) {
  const std::string movie = "Data/Movies/intro.bik";
  new_release.files.emplace_back(movie, noise(9 * kMiB + 123, 2));
  publish_new();
  test::Fault drop;
  drop.drop_after = 3 * kMiB;
  repo.server().queue_faults("/" + repo.builder().target_file("client/" + movie), {drop});
  const CrashStates states = trace_staging();
  ASSERT_FALSE(HasFailure());
  repo.server().clear_faults();
  const std::vector<std::size_t> points = partial_points(states, ".part", 32);
  ASSERT_FALSE(points.empty());
  for (const std::string& f : enumerate_partial(states, points, ".part")) ADD_FAILURE() << f;
}

// A pack with a block map, three of its four blocks reused from release 1's
// pack and one fetched: every state of a cut while the blocks are written
// into the `.chunk-part` leaves a partial whose blocks the next stage checks
// again before it keeps any.
class PackStagingPowerLoss : public StagingPowerLoss {
 protected:
  static constexpr const char* kPack = "Data/Pack01.pf";
  ReleaseSpec first_release() const override {
    ReleaseSpec release = ReleaseSpec::standard();
    std::string damaged = pack;
    damaged[kMiB + 17] = static_cast<char>(damaged[kMiB + 17] ^ 0x5a);
    for (auto& [path, content] : release.files)
      if (path == kPack) content = damaged;
    return release;
  }
  // Release 2's document: its pack with the block map of 1 MiB blocks.
  json::Value chunked_document() const {
    json::Value doc = new_release.manifest();
    test::add_block_map(doc, kPack, pack);
    return doc;
  }

  const std::string pack = noise(3 * kMiB + 4321, 1);
};

TEST_F(PackStagingPowerLoss, APacksPartialIsTrustedNoFurtherThanWhatWasForced) {
  for (auto& [path, content] : new_release.files)
    if (path == kPack) content = pack;
  publish_new(chunked_document());
  const CrashStates states = trace_staging();
  ASSERT_FALSE(HasFailure());
  const std::vector<std::size_t> points = partial_points(states, ".chunk-part", 1);
  ASSERT_FALSE(points.empty());
  for (const std::string& f : enumerate_partial(states, points, ".chunk-part")) ADD_FAILURE() << f;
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
    test::write_file(games() / ".beta-activation.json", R"({"client": "client", "staged": ")" + marker +
                                                            R"(", "backup": ")" + kBackup +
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
    test::ProcessResult r;
    CrashStates states = trace_run({"verify"}, &r);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(judge(), "the release, the screenshot kept");
    EXPECT_FALSE(fs::exists(games() / kBackup));
    return states;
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
  for (const std::string& f : enumerate(states, false, !full_run())) ADD_FAILURE() << f;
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

// A client of release 1 beside the player's files, and release 2 published
// and staged whole in the sibling layout's `.beta-staging` beside the client.
// After any cut of its activation, `verify` finds one release whole with the
// player's files (kept in the backup or, after the clean verify of release 2,
// in the workspace), or refuses every action on an unfinished journal while
// the old client lies whole at the client's path or under the backup's name
// and release 2 whole in the candidate or at the client's path.
class SiblingActivationPowerLoss : public PowerLoss {
 protected:
  void SetUp() override {
    trace_trees({games(), state()});
    old_release = ReleaseSpec::standard();
    new_release = ReleaseSpec::standard();
    new_release.version = 2;
    for (auto& [path, content] : new_release.files) content = "v2 " + content;
    repo.publish(old_release);
    old_release.write_client(client());
    for (const auto& [path, content] : kPlayerFiles) test::write_file(client() / path, content);
    ASSERT_EQ(run({"verify"}).exit_status, 0);
    repo.publish(new_release);
    new_release.write_client(candidate());
  }
  fs::path games() const { return dir.path() / "games"; }
  fs::path client() const override { return games() / "client"; }
  fs::path candidate() const { return games() / ".beta-staging/release-2"; }

  // The backup folders beside the client.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(games()))
      if (e.path().filename().string().starts_with("client-backup-")) out.push_back(e.path());
    return out;
  }
  // Whether each file of the player's lies in a backup or in the copies a
  // clean verify recovered from one.
  bool players_files_kept() const {
    std::vector<fs::path> places = backups();
    const fs::path recovered = client() / ".launcher/recovered-user-files";
    if (fs::is_directory(recovered))
      for (const auto& e : fs::directory_iterator(recovered)) places.push_back(e.path());
    return std::all_of(kPlayerFiles.begin(), kPlayerFiles.end(), [&](const auto& file) {
      return std::any_of(places.begin(), places.end(), [&](const fs::path& place) {
        return fs::is_regular_file(place / file.first) && test::read_file(place / file.first) == file.second;
      });
    });
  }
  static bool holds(const fs::path& root, const test::Tree& files) {
    return fs::is_directory(root) && test::client_files(root) == files;
  }

  std::string judge() override {
    if (!fs::is_directory(client())) return "!verify passed without a client";
    const test::Tree files = test::client_files(client());
    if (files == with_player(old_release)) return "release 1";
    if (files == new_release.tree() && players_files_kept()) return "release 2, the player's files kept";
    return "!the client holds neither release whole with the player's files:" + listing(files);
  }

  std::string judge_refusal(const test::ProcessResult& r) override {
    if (r.exit_status != 2 || r.err != "Interrupted legacy activation: recover before retrying\n") return "";
    const std::vector<fs::path> kept = backups();
    const bool old_whole =
        holds(client(), with_player(old_release)) ||
        std::any_of(kept.begin(), kept.end(), [&](const fs::path& b) { return holds(b, with_player(old_release)); });
    if (!old_whole) return "!refused, and release 1 with the player's files is nowhere whole";
    if (!holds(candidate(), new_release.tree()) && !holds(client(), new_release.tree()))
      return "!refused, and release 2 is nowhere whole";
    return "refused on the unfinished journal, both releases whole";
  }

  CrashStates trace_activation(int expected_status) {
    test::ProcessResult r;
    CrashStates states = trace_run({"activate", "--staged", candidate().string()}, &r);
    EXPECT_EQ(r.exit_status, expected_status) << r.err;
    return states;
  }
  // The points to try: every one in the full run; in the sample (the test's
  // default) those after an operation on an entry directly beside the client
  // or a force of their folder (the journal's writes and the swap's renames
  // and forces), not those of the candidate's verification or the metadata
  // refresh, and of each of them the states that keep none of the unforced
  // entry operations.
  std::vector<std::size_t> swap_points(const CrashStates& states) const {
    if (full_run()) return {};
    const std::string beside = fs::canonical(games()).string();
    std::vector<std::size_t> points;
    for (std::size_t i = 0; i < states.trace().size(); ++i) {
      const Op& op = states.trace()[i];
      if (op.path == beside || fs::path(op.path).parent_path() == beside ||
          (!op.to.empty() && fs::path(op.to).parent_path() == beside))
        points.push_back(i + 1);
    }
    return points;
  }

  ReleaseSpec old_release;
  ReleaseSpec new_release;
};

TEST_F(SiblingActivationPowerLoss, EveryStateOfAPowerCutLeavesOneReleaseOrARefusalThatLosesNeither) {
  const CrashStates states = trace_activation(0);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(holds(client(), new_release.tree()));
  for (const std::string& f : enumerate(states, false, !full_run(), nullptr, swap_points(states))) ADD_FAILURE() << f;
}

// The swap's second rename refused: the old client is moved back to its
// name and the journal says "rolled-back". Every state of a cut during that
// undo leaves the same outcomes.
TEST_F(SiblingActivationPowerLoss, EveryStateOfAPowerCutDuringTheUndoLosesNeitherRelease) {
  const Setenv refuse("BETA_TEST_POWER_REFUSE_RENAME", fs::canonical(candidate()).string());
  const CrashStates states = trace_activation(2);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(holds(client(), with_player(old_release)));
  ASSERT_NE(test::read_file(games() / ".beta-activation.json").find("rolled-back"), std::string::npos);
  for (const std::string& f : enumerate(states, false, !full_run(), nullptr, swap_points(states))) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace beta
