// The older sibling layout with the real program: `activate` of a candidate
// in `.beta-staging` swaps the whole client directory, a clean `verify`
// retires what that layout left beside the client and the workspace's
// finished workers, a deletion the system refuses becomes CleanupPending, and
// the program killed at every crash point of the swap never loses the client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/client_tree.h"
#include "support/crash_points.h"
#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::client_files;
using test::read_file;
using test::ReleaseSpec;
using test::Tree;
using test::write_file;

const std::string kBackup = "client-backup-20240101120000-0a1b2c3d";
const std::string kMarker = ".beta-staging/release-" + std::string(64, 'c');
const char kInterrupted[] = "Interrupted legacy activation: recover before retrying\n";

std::string journal_text(const std::string& client, const std::string& backup) {
  return R"({"client": ")" + client + R"(", "staged": ")" + kMarker + R"(", "backup": ")" + backup +
         R"(", "phase": "activated", "version": 1})";
}

// The system's text for a change the immutable attribute refuses, a rename or
// a deletion. Wine gives the Windows program "access denied" for the rename;
// the file's deletion fails unseen when its handle closes, so the refusal
// that shows is its folder's.
std::string refused_text(bool deletion) {
  if (test::windows_target() == nullptr) return "Operation not permitted";
  return deletion ? "(code 145): Directory is not empty" : "(code 5): Access denied";
}

class LegacyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.publish(release);
    release.write_client(client());
  }
  test::ProcessResult run(const std::vector<std::string>& extra) {
    std::vector<std::string> args{extra.front(), "--client", client().string(), "--state", (dir / "state").string()};
    args.insert(args.end(), extra.begin() + 1, extra.end());
    return test::run_guard(args);
  }
  fs::path parent() const { return dir / "games"; }
  fs::path client() const { return parent() / "client"; }
  fs::path journal() const { return parent() / ".beta-activation.json"; }
  fs::path recovered() const { return client() / ".launcher/recovered-user-files" / kBackup; }
  // A finished sibling activation of this client: its backup holds the
  // release's files, one of them with other content, and one user file.
  void plant_retired_backup() {
    release.write_client(parent() / kBackup);
    write_file(parent() / kBackup / "vto.exe", "the old vto.exe");
    write_file(parent() / kBackup / "Screens/shot.png", "screenshot");
    write_file(journal(), journal_text("client", kBackup));
    write_file(parent() / (kMarker + ".json"), "{}");
  }

  test::E2eDir dir;
  test::E2eRepository repo;
  ReleaseSpec release = ReleaseSpec::standard();
};

TEST_F(LegacyE2e, ACleanVerifyRetiresAFinishedActivationKeepingTheUsersFile) {
  plant_retired_backup();
  const std::string journal_bytes = read_file(journal());
  const auto r = run({"verify"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find("CleanupPending"), std::string::npos) << r.out;
  EXPECT_EQ(client_files(recovered()), (Tree{{"Screens/shot.png", "screenshot"}}));  // vto.exe is a release path
  EXPECT_FALSE(fs::exists(parent() / kBackup));
  EXPECT_EQ(read_file(client() / ".launcher/history/.beta-activation.json"), journal_bytes);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(fs::exists(parent() / (kMarker + ".json")));
  EXPECT_EQ(client_files(client()), release.tree());
}

TEST_F(LegacyE2e, RefusalsOfTheHousekeepingEndTheRunAndKeepTheBackup) {
  plant_retired_backup();
  struct Case {
    const char* label;
    std::string journal;
    std::string preserved;  // an earlier copy of the user file, or none
    std::string error;
  };
  const Case cases[] = {
      {"an unsafe backup name", journal_text("client", "client-backup-2024-0a1b2c3d"), "",
       "Unsafe legacy backup\n"},
      {"a conflicting earlier copy", journal_text("client", kBackup), "another screenshot",
       "Preserved user file conflict\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(journal(), c.journal);
    if (!c.preserved.empty()) write_file(recovered() / "Screens/shot.png", c.preserved);
    const auto r = run({"verify"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(read_file(journal()), c.journal);
    EXPECT_TRUE(fs::exists(parent() / kBackup / "Screens/shot.png"));
    // The manifest was remembered before the housekeeping began.
    EXPECT_TRUE(fs::is_regular_file(client() / ".launcher/installed.dat"));
  }
}

TEST_F(LegacyE2e, AJournalOfAnotherClientIsLeftUntouched) {
  plant_retired_backup();
  write_file(journal(), journal_text("other", "other-backup-20240101120000-0a1b2c3d"));
  const auto r = run({"verify"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file(journal()), journal_text("other", "other-backup-20240101120000-0a1b2c3d"));
  EXPECT_TRUE(fs::exists(parent() / kBackup));
  EXPECT_FALSE(fs::exists(client() / ".launcher/history"));
}

// A file of the backup that the system will not delete (immutable, as a file
// held open by the running game is on Windows): the run succeeds with the
// error as CleanupPending, and the workers are not cleaned that run.
TEST_F(LegacyE2e, ADeletionTheSystemRefusesIsPendingAndTheWorkersWait) {
  plant_retired_backup();
  const fs::path worker = client() / ".launcher/workers" / ("worker-" + std::string(32, 'a'));
  write_file(worker / "result.json", R"({"state": "activated", "backup": "None", "version": 1})");
  test::Immutable stuck(parent() / kBackup / "Screens/shot.png");
  if (!stuck.active()) GTEST_SKIP() << "needs CAP_LINUX_IMMUTABLE";
  const auto r = run({"verify"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const json::Value result = json::parse(r.out);
  const json::Object& members = result.as_object();
  ASSERT_EQ(members.back().key, "CleanupPending") << r.out;
  EXPECT_NE(members.back().value.as_string().find(refused_text(/*deletion=*/true)), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(journal()));
  EXPECT_TRUE(fs::exists(worker));

  stuck.release();
  const auto next = run({"verify"});
  ASSERT_EQ(next.exit_status, 0) << next.err;
  EXPECT_EQ(next.out.find("CleanupPending"), std::string::npos) << next.out;
  EXPECT_FALSE(fs::exists(parent() / kBackup));
  EXPECT_FALSE(fs::exists(worker));
}

TEST_F(LegacyE2e, FinishedWorkersGoAndUnfinishedOnesStay) {
  const fs::path workers = client() / ".launcher/workers";
  const fs::path finished = workers / ("worker-" + std::string(32, '1'));
  const fs::path failed = workers / ("worker-" + std::string(32, '2'));
  const fs::path waiting = workers / ("worker-" + std::string(32, '3'));
  write_file(finished / "result.json", R"({"state": "activated", "backup": "None", "version": 1})");
  write_file(failed / "result.json", R"({"state": "failed", "error": "Staged candidate changed"})");
  write_file(waiting / "ready.json", R"({"state": "waiting-for-launcher", "pid": 1})");
  const auto r = run({"verify"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_FALSE(fs::exists(finished));
  EXPECT_TRUE(fs::exists(failed));
  EXPECT_TRUE(fs::exists(waiting));
}

// A client of release 1 and a complete release 2 staged beside it.
class LegacyActivateE2e : public LegacyE2e {
 protected:
  void SetUp() override {
    old_release = release;
    old_release.write_client(client());
    write_file(client() / "Screens/shot.png", "screenshot");
    old_tree = client_files(client());
    release.version = 2;
    for (auto& [path, content] : release.files) content = "v2 " + content;
    repo.publish(release);
    stage_candidate("release-2");
  }
  fs::path stage_candidate(const std::string& name) {
    release.write_client(parent() / ".beta-staging" / name);
    return parent() / ".beta-staging" / name;
  }
  test::ProcessResult activate(const std::string& name = "release-2") {
    return run({"activate", "--staged", (parent() / ".beta-staging" / name).string()});
  }
  fs::path backup_of(const test::ProcessResult& r) {
    return test::local_path(json::parse(r.out).at("BackupDirectory").as_string());
  }

  ReleaseSpec old_release;
  Tree old_tree;
};

TEST_F(LegacyActivateE2e, TwoActivationsInARowLeaveTwoBackups) {
  const auto first = activate();
  ASSERT_EQ(first.exit_status, 0) << first.err;
  stage_candidate("release-2b");
  const auto second = activate("release-2b");
  ASSERT_EQ(second.exit_status, 0) << second.err;
  const fs::path a = backup_of(first), b = backup_of(second);
  EXPECT_NE(a, b);
  for (const fs::path& backup : {a, b}) {
    EXPECT_EQ(backup.parent_path(), parent());
    EXPECT_TRUE(std::regex_match(backup.filename().string(),
                                 std::regex("client-backup-[0-9]{14}-[0-9a-f]{8}")));
  }
  EXPECT_EQ(client_files(a), old_tree);
  EXPECT_EQ(client_files(b), release.tree());
  EXPECT_EQ(client_files(client()), release.tree());
  EXPECT_EQ(json::parse(read_file(journal())).at("phase"), json::Value("activated"));
}

// Each activation moves the whole client, its workspace included, into the
// backup: the user file the migration after the first one kept, and that
// migration's archived journal, survive the migration after the second.
TEST_F(LegacyActivateE2e, TwoActivationsEachFollowedByACleanVerifyKeepTheFirstUserFile) {
  const auto activate_and_verify = [&](const std::string& candidate) {
    const auto activated = activate(candidate);
    EXPECT_EQ(activated.exit_status, 0) << activated.err;
    const auto verified = run({"verify"});
    EXPECT_EQ(verified.exit_status, 0) << verified.err;
    EXPECT_EQ(verified.out.find("CleanupPending"), std::string::npos) << verified.out;
    return backup_of(activated).filename().string();
  };
  const fs::path history = client() / ".launcher/history";
  const std::string first = activate_and_verify("release-2");
  const fs::path kept = client() / ".launcher/recovered-user-files" / first / "Screens/shot.png";
  ASSERT_EQ(read_file(kept), "screenshot");
  const std::string first_journal = read_file(history / ".beta-activation.json");

  stage_candidate("release-2b");
  const std::string second = activate_and_verify("release-2b");
  EXPECT_FALSE(fs::exists(parent() / second));
  ASSERT_TRUE(fs::is_regular_file(kept));
  EXPECT_EQ(read_file(kept), "screenshot");
  EXPECT_EQ(json::parse(read_file(history / ".beta-activation.json")).at("backup"), json::Value(second));
  EXPECT_EQ(read_file(history / (".beta-activation.from-" + second + ".json")), first_journal);
  EXPECT_EQ(client_files(client()), release.tree());
}

TEST_F(LegacyActivateE2e, ASecondRenameTheSystemRefusesIsRolledBack) {
  test::Immutable staging(parent() / ".beta-staging");  // nothing can be renamed out of it
  if (!staging.active()) GTEST_SKIP() << "needs CAP_LINUX_IMMUTABLE";
  const auto r = activate();
  staging.release();
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(refused_text(/*deletion=*/false)), std::string::npos) << r.err;
  EXPECT_EQ(json::parse(read_file(journal())).at("phase"), json::Value("rolled-back"));
  EXPECT_EQ(client_files(client()), old_tree);
  EXPECT_EQ(client_files(parent() / ".beta-staging/release-2"), release.tree());
}

// Killed at every crash point it passes, from the refresh to the last
// journal write: the client is never lost, and an unfinished journal makes
// every later action refuse.
TEST_F(LegacyActivateE2e, AProgramKilledAtEveryStepLosesNoClient) {
  const fs::path saved = dir / "saved";
  fs::create_directory(saved);
  fs::copy(parent(), saved / "games", fs::copy_options::recursive);
  std::set<std::string> phases;  // the journal's phases the kills left
  for (long point = 1;; ++point) {
    SCOPED_TRACE("killed at crash point " + std::to_string(point));
    fs::remove_all(parent());
    fs::remove_all(dir / "state");  // each run refreshes from nothing
    fs::copy(saved / "games", parent(), fs::copy_options::recursive);
    test::ProcessResult killed;
    {
      test::KillAt kill(point);
      killed = activate();
    }
    if (killed.exit_status == 0) {  // it passed every point
      EXPECT_EQ(client_files(client()), release.tree());
      EXPECT_GT(point, 5);
      break;
    }
    ASSERT_EQ(killed.exit_status, -1) << killed.err;
    const std::optional<json::Value> journal_value =
        fs::exists(journal()) ? std::optional(json::parse(read_file(journal()))) : std::nullopt;
    const std::string phase = journal_value ? journal_value->at("phase").as_string() : "";
    phases.insert(phase);
    if (phase == "prepared" || phase == "old-backed-up") {
      const fs::path backup = parent() / journal_value->at("backup").as_string();
      const bool old_at_root = fs::exists(client()) && client_files(client()) == old_tree;
      const bool old_at_backup = fs::exists(backup) && client_files(backup) == old_tree;
      EXPECT_TRUE(old_at_root || old_at_backup);
      for (const char* action : {"verify", "stage", "activate"}) {
        const auto next = action == std::string("activate") ? activate() : run({action});
        EXPECT_EQ(next.exit_status, 2) << action;
        EXPECT_EQ(next.err, kInterrupted) << action;
      }
      EXPECT_TRUE(fs::exists(backup) || client_files(client()) == old_tree);
    } else if (phase == "activated") {
      EXPECT_EQ(client_files(client()), release.tree());
      EXPECT_EQ(client_files(parent() / journal_value->at("backup").as_string()), old_tree);
    } else {
      EXPECT_EQ(phase, "");
      EXPECT_EQ(client_files(client()), old_tree);
      const auto retried = activate();
      EXPECT_EQ(retried.exit_status, 0) << retried.err;
    }
  }
  for (const char* phase : {"", "prepared", "old-backed-up"}) EXPECT_TRUE(phases.contains(phase)) << phase;
}

}  // namespace
}  // namespace beta
