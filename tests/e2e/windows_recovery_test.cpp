// The Windows program killed under Wine at every crash point it passes, as
// the Linux program is: the test build ends itself with TerminateProcess at
// the Nth point (BETA_TEST_KILL_AT=N), for a delta activation and for a
// sibling activation in turn. After each kill the next run must leave the
// client exactly the old release or exactly the new one, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "beta_install/manifest_id.h"
#include "support/client_tree.h"
#include "support/crash_points.h"
#include "support/e2e.h"
#include "support/programs/crash_kill_status.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::client_files;
using test::ReleaseSpec;
using test::Tree;

class WindowsRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!windows) GTEST_SKIP() << "BETA_WIN_BUILD_DIR names no Windows build";
    dir.emplace(*windows);
  }
  // Runs the program on `client` (relative to the test's directory) with the
  // state directory "state".
  test::ProcessResult run(const std::string& action, const fs::path& client, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{action, "--client", dir->windows(client), "--state", dir->windows("state")};
    args.insert(args.end(), extra.begin(), extra.end());
    return windows->run_guard(args);
  }
  // Puts back the copy `saved` of the test directory's `what` and the copy
  // `saved_state` of the state directory (none: the state directory goes, so
  // the run refreshes from nothing), then runs `action` with the program set
  // to end itself at crash point `point`.
  test::ProcessResult killed_at(long point, const fs::path& what, const fs::path& saved, const fs::path& saved_state,
                                const std::function<test::ProcessResult()>& action) {
    for (const auto& [from, to] : {std::pair{saved, *dir / what}, std::pair{saved_state, *dir / "state"}}) {
      fs::remove_all(to);
      if (!from.empty()) fs::copy(from, to, fs::copy_options::recursive);
    }
    test::KillAt kill(point);
    return action();
  }

  const std::optional<test::WindowsBuild> windows = test::WindowsBuild::from_environment();
  std::optional<test::WineTempDir> dir;
  test::E2eRepository repo;
};

// Release 1 installed and remembered, release 2 (two files changed, one
// added, one dropped) staged in the workspace; the delta activation killed
// at each point in turn.
TEST_F(WindowsRecovery, ADeltaActivationKilledAtEveryCrashPointLeavesOneWholeRelease) {
  const auto [old_release, new_release] = ReleaseSpec::transition();
  repo.publish(old_release);
  old_release.write_client(*dir / "client");
  const auto verified = run("verify", "client");
  ASSERT_EQ(verified.exit_status, 0) << verified.err;
  repo.publish(new_release);
  const auto staged = run("stage", "client");
  ASSERT_EQ(staged.exit_status, 0) << staged.err;
  const fs::path saved = *dir / "saved-client";
  const fs::path saved_state = *dir / "saved-state";
  fs::copy(*dir / "client", saved, fs::copy_options::recursive);
  fs::copy(*dir / "state", saved_state, fs::copy_options::recursive);
  const std::string candidate =
      dir->windows(fs::path("client/.launcher/staging") / ("release-" + manifest_id(new_release.manifest())));
  const auto activate = [&] { return run("activate", "client", {"--staged", candidate}); };
  const fs::path rollback = *dir / "client/.launcher/rollback";

  std::map<std::string, int> outcomes;
  long point = 1;
  for (;; ++point) {
    SCOPED_TRACE("killed at crash point " + std::to_string(point));
    const test::ProcessResult killed = killed_at(point, "client", saved, saved_state, activate);
    if (killed.exit_status == 0) {  // it passed every point: each has had its kill
      EXPECT_EQ(client_files(*dir / "client"), new_release.tree());
      break;
    }
    ASSERT_EQ(killed.exit_status, test::kCrashKillStatus) << killed.err;  // ended, not failed

    const auto next = run("verify", "client");  // the next action recovers first
    ASSERT_EQ(next.exit_status, 0) << next.err;
    const Tree tree = client_files(*dir / "client");
    EXPECT_FALSE(fs::exists(rollback) && !fs::is_empty(rollback));
    std::string outcome;
    if (tree == new_release.tree()) {
      outcome = "release 2";
      EXPECT_NE(next.out.find("\"ChangedFiles\":[]"), std::string::npos) << next.out;
    } else if (tree == old_release.tree()) {
      // Rolled back, or never begun: a retry installs release 2, or refuses
      // with the file the killed run had already moved in.
      const auto retried = activate();
      if (retried.exit_status == 0) {
        outcome = "release 1, retry installed release 2";
        EXPECT_EQ(client_files(*dir / "client"), new_release.tree());
      } else {
        outcome = "release 1, retry refused";
        EXPECT_EQ(retried.err, "Client changed since staging: Data/Pack03.hf\r\n");
        EXPECT_EQ(client_files(*dir / "client"), old_release.tree());
      }
    } else {
      ADD_FAILURE() << "neither release 1 nor release 2 after recovery";
      outcome = "broken";
    }
    ++outcomes[outcome];
  }
  std::cout << "crash points passed by activate under Wine: " << point - 1 << "\n";
  for (const auto& [outcome, count] : outcomes) std::cout << "  " << count << " x " << outcome << "\n";
  EXPECT_EQ(outcomes.count("broken"), 0u);
  EXPECT_GT(outcomes["release 1, retry refused"], 0);
  EXPECT_GT(outcomes["release 2"], 0);
}

// A client of release 1 with a user's file, and all of release 2 staged
// beside it in the older sibling layout; the swap of the whole directory
// killed at each point in turn. An unfinished journal makes the next verify
// refuse, with the old client whole at its place or at the backup's.
TEST_F(WindowsRecovery, ASiblingActivationKilledAtEveryCrashPointLosesNoClient) {
  ReleaseSpec old_release = ReleaseSpec::standard();
  old_release.write_client(*dir / "games/client");
  test::write_file(*dir / "games/client/Screens/shot.png", "screenshot");
  const Tree old_tree = client_files(*dir / "games/client");
  ReleaseSpec new_release = ReleaseSpec::standard();
  new_release.version = 2;
  for (auto& [path, content] : new_release.files) content = "v2 " + content;
  repo.publish(new_release);
  new_release.write_client(*dir / "games/.beta-staging/release-2");
  const fs::path saved = *dir / "saved-games";
  fs::copy(*dir / "games", saved, fs::copy_options::recursive);
  const fs::path client = *dir / "games/client";
  const fs::path journal = *dir / "games/.beta-activation.json";
  const auto activate = [&] {
    return run("activate", "games/client", {"--staged", dir->windows("games/.beta-staging/release-2")});
  };

  std::set<std::string> phases;  // the journal's phases the kills left
  for (long point = 1;; ++point) {
    SCOPED_TRACE("killed at crash point " + std::to_string(point));
    const test::ProcessResult killed = killed_at(point, "games", saved, {}, activate);
    if (killed.exit_status == 0) {  // it passed every point
      EXPECT_EQ(client_files(client), new_release.tree());
      std::cout << "crash points passed by the sibling activation under Wine: " << point - 1 << "\n";
      break;
    }
    ASSERT_EQ(killed.exit_status, test::kCrashKillStatus) << killed.err;
    const std::optional<json::Value> record =
        fs::exists(journal) ? std::optional(json::parse(test::read_file(journal))) : std::nullopt;
    const std::string phase = record ? record->at("phase").as_string() : "";
    phases.insert(phase);
    if (phase == "prepared" || phase == "old-backed-up") {
      const fs::path backup = *dir / "games" / record->at("backup").as_string();
      const auto whole_old = [&] {
        return (fs::exists(client) && client_files(client) == old_tree) ||
               (fs::exists(backup) && client_files(backup) == old_tree);
      };
      EXPECT_TRUE(whole_old());
      const auto next = run("verify", "games/client");
      EXPECT_EQ(next.exit_status, 2);
      EXPECT_EQ(next.err, "Interrupted legacy activation: recover before retrying\r\n");
      EXPECT_TRUE(whole_old());
    } else if (phase == "activated") {
      EXPECT_EQ(client_files(client), new_release.tree());
      EXPECT_EQ(client_files(*dir / "games" / record->at("backup").as_string()), old_tree);
    } else {
      EXPECT_EQ(phase, "");
      EXPECT_EQ(client_files(client), old_tree);
      const auto retried = activate();
      EXPECT_EQ(retried.exit_status, 0) << retried.err;
      EXPECT_EQ(client_files(client), new_release.tree());
    }
  }
  for (const char* phase : {"", "prepared", "old-backed-up"}) EXPECT_TRUE(phases.contains(phase)) << phase;
}

}  // namespace
}  // namespace beta
