// Housekeeping over real directories beside a client root: finished sibling
// journals retired with their backups (the user's files kept), what must stay
// untouched, the refusals, a deletion that fails and the run that picks up
// after it, the legacy directories and workers, the legacy lock, and the
// workspace's finished workers.
#include "beta_install/housekeeping.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "beta_guard/security_error.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/utf8_path.h"
#include "support/client_tree.h"
#include "support/directory_syncs.h"
#include "support/e2e.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::client_files;
using test::read_file;
using test::refusal;
using test::Tree;
using test::write_file;

const std::string kBackup = "client-backup-20240101120000-0a1b2c3d";
const std::string kMarker = ".beta-staging/release-" + std::string(64, 'c');
// The backup an earlier migration of the old client retired.
const std::string kEarlier = "client-backup-20230101120000-99887766";
const std::string kArchived = ".beta-activation-" + std::string(32, '9') + ".json";

std::string journal_text(const std::string& client, const std::string& phase, const std::string& backup = kBackup) {
  return R"({"client": ")" + client + R"(", "staged": ")" + kMarker + R"(", "backup": ")" + backup +
         R"(", "phase": ")" + phase + R"(", "version": 1})";
}

class Housekeeping : public ::testing::Test {
 protected:
  void SetUp() override { current.write_client(root()); }
  fs::path parent() const { return dir / "games"; }
  fs::path root() const { return parent() / "client"; }
  fs::path backup() const { return parent() / kBackup; }
  // An "activated" journal of this client whose backup holds the release's
  // files (one of another content), a file the current release dropped, a
  // user file, and a file the client holds the same; with its marker.
  void plant_retired_activation(const std::string& journal = ".beta-activation.json") {
    current.write_client(backup());
    write_file(backup() / "vto.exe", "the old vto.exe");
    write_file(backup() / "Data/Dropped.dll", "dropped by this release");
    write_file(backup() / "Screens/shot.png", "screenshot");
    write_file(backup() / "Notes.txt", "same");
    write_file(root() / "Notes.txt", "same");
    // The old client's own workspace: updater state, never the user's.
    write_file(
        backup() / ".launcher/staging" / ("release-" + std::string(64, 'a')) / ("Data/" + std::string(70, 'p') + ".pf"),
        "a staged pack");
    write_file(parent() / journal, journal_text("client", "activated"));
    write_file(parent() / (kMarker + ".json"), "{}");
  }
  void migrate(const RemoveOperation& remove = default_remove()) { migrate_legacy(root(), current.manifest(), remove); }
  fs::path recovered() const { return root() / ".launcher/recovered-user-files" / kBackup; }
  // What an earlier migration left in the old client's workspace, beside the
  // old updater's own state.
  void plant_earlier_migration() {
    const fs::path old = backup() / ".launcher";
    write_file(old / "recovered-user-files" / kEarlier / "Screens/first.png", "first screenshot");
    write_file(old / "recovered-user-files" / kEarlier / "Screens/kept.png", "kept");
    write_file(old / "history/.beta-activation.json", journal_text("client", "activated", kEarlier));
    write_file(old / "history" / kArchived, "an older receipt");
    for (const std::string& state : std::vector<std::string>{
             "installed.dat", "activation.dat", "integrity.dat", "guard.lock", "last-update.json",
             "rollback/" + std::string(32, '1') + "/Data/x.pf", "downloads/" + std::string(64, '2') + ".part",
             "workers/worker-" + std::string(32, '3') + "/result.json"})
      write_file(old / state, "updater state");
  }
  // Every file of the client's workspace, by its path there.
  Tree workspace_files() const {
    Tree tree;
    const fs::path ws = root() / ".launcher";
    if (!fs::exists(ws)) return tree;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(ws))
      if (e.is_regular_file()) tree[fs::relative(e.path(), ws).generic_string()] = read_file(e.path());
    return tree;
  }

  test::TempDir dir;
  test::ReleaseSpec current = test::ReleaseSpec::standard();
};

TEST_F(Housekeeping, AFinishedActivationIsRetiredKeepingOnlyTheUsersFiles) {
  plant_retired_activation();
  write_file(parent() / ".beta-protection.lock", "");
  const std::string journal = read_file(parent() / ".beta-activation.json");
  const Tree client_before = client_files(root());
  migrate();
  EXPECT_EQ(client_files(recovered()),
            (Tree{{"Data/Dropped.dll", "dropped by this release"}, {"Screens/shot.png", "screenshot"}}));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(read_file(root() / ".launcher/history/.beta-activation.json"), journal);
  EXPECT_FALSE(fs::exists(parent() / ".beta-activation.json"));
  EXPECT_FALSE(fs::exists(parent() / ".beta-staging"));  // its marker gone, then the empty directory
  EXPECT_FALSE(fs::exists(parent() / ".beta-protection.lock"));
  EXPECT_EQ(client_files(root()), client_before);
  // Nothing is left to do: a second run changes nothing.
  migrate();
  EXPECT_EQ(client_files(root()), client_before);
}

// The old client's workspace moved into the backup with the rest of it: the
// user files and journals an earlier migration kept there move on to the
// client's workspace, under the same names unless another file has one; the
// old updater's state does not. A run stopped by a failed deletion and taken
// up again adds nothing twice.
TEST_F(Housekeeping, AnEarlierMigrationsKeptFilesAndJournalsMoveOnWithTheClient) {
  plant_retired_activation();
  plant_earlier_migration();
  const std::string journal = read_file(parent() / ".beta-activation.json");
  Tree expected = workspace_files();
  const std::string earlier = "recovered-user-files/" + kEarlier + "/Screens/";
  const std::string own = "recovered-user-files/" + kBackup + "/";
  expected[earlier + "first.png"] = "first screenshot";
  expected[earlier + "kept.png"] = "kept";
  expected[own + "Data/Dropped.dll"] = "dropped by this release";
  expected[own + "Screens/shot.png"] = "screenshot";
  expected["history/" + kArchived] = "an older receipt";
  expected["history/.beta-activation.json"] = journal;
  // The earlier journal had the name the one retired now takes.
  expected["history/.beta-activation.from-" + kBackup + ".json"] = journal_text("client", "activated", kEarlier);

  const RemoveOperation refusing = [](const fs::path& path) { throw os_error("remove", path, EBUSY); };
  EXPECT_THROW(migrate(refusing), std::system_error);
  migrate();
  EXPECT_EQ(workspace_files(), expected);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(fs::exists(parent() / ".beta-activation.json"));
  migrate();
  EXPECT_EQ(workspace_files(), expected);
}

TEST_F(Housekeeping, ACarriedFileNeverReplacesAnotherOfItsName) {
  plant_retired_activation();
  plant_earlier_migration();
  const fs::path ws = root() / ".launcher";
  const std::string earlier = "recovered-user-files/" + kEarlier + "/Screens/";
  const std::string from = ".from-" + kBackup;
  write_file(ws / (earlier + "first.png"), "the client's own first.png");
  write_file(ws / (earlier + "kept.png"), "kept");  // the same content: nothing to add
  write_file(ws / ("history/" + kArchived), "another receipt");
  write_file(ws / ("history/.beta-activation-" + std::string(32, '9') + from + ".json"), "yet another");
  Tree expected = workspace_files();
  expected[earlier + "first" + from + ".png"] = "first screenshot";
  expected["history/.beta-activation-" + std::string(32, '9') + from + "-2.json"] = "an older receipt";
  migrate();
  const Tree after = workspace_files();
  for (const auto& [path, content] : expected)
    EXPECT_EQ(after.contains(path) ? after.at(path) : "(missing)", content) << path;
  EXPECT_FALSE(after.contains(earlier + "kept" + from + ".png"));
  EXPECT_FALSE(fs::exists(backup()));
}

// A power loss right after the backup's deletion must find the kept copies:
// every folder the migration makes is forced into its parent before the file
// it holds a copy of is deleted.
TEST_F(Housekeeping, EachFolderItMakesIsOnDiskBeforeTheOriginalIsDeleted) {
  plant_retired_activation();
  test::DirectorySyncs syncs;
  const RemoveOperation noting = [&](const fs::path& path) {
    syncs.note(path.string());
    default_remove()(path);
  };
  migrate(noting);
  const std::string backup_gone = backup().string();
  const std::string journal_gone = (parent() / ".beta-activation.json").string();
  for (const auto& [made, original] :
       {std::pair{root() / ".launcher/recovered-user-files", backup_gone}, std::pair{recovered(), backup_gone},
        std::pair{recovered() / "Data", backup_gone}, std::pair{recovered() / "Screens", backup_gone},
        std::pair{root() / ".launcher/history", journal_gone}})
    EXPECT_TRUE(syncs.entered(made, original)) << made;
}

TEST_F(Housekeeping, ArchivedJournalsAreRetiredToo) {
  const std::string name = ".beta-activation-" + std::string(32, '7') + ".json";
  plant_retired_activation(name);
  migrate();
  EXPECT_TRUE(fs::exists(root() / ".launcher/history" / name));
  EXPECT_FALSE(fs::exists(parent() / name));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(Housekeeping, JournalsNotFinishedForThisClientStayAndSoDoesTheLock) {
  for (const auto& [client, phase] :
       {std::pair{"client", "rolled-back"}, std::pair{"client", "prepared"}, std::pair{"other", "activated"}}) {
    SCOPED_TRACE(std::string(client) + " " + phase);
    plant_retired_activation();
    write_file(parent() / ".beta-activation.json", journal_text(client, phase));
    write_file(parent() / ".beta-protection.lock", "");
    migrate();
    EXPECT_EQ(read_file(parent() / ".beta-activation.json"), journal_text(client, phase));
    EXPECT_TRUE(fs::exists(backup() / "Screens/shot.png"));
    EXPECT_TRUE(fs::exists(parent() / (kMarker + ".json")));
    EXPECT_TRUE(fs::exists(parent() / ".beta-protection.lock"));
    EXPECT_FALSE(fs::exists(root() / ".launcher/history"));
  }
}

TEST_F(Housekeeping, ABackupNameOtherThanThisClientsIsRefused) {
  plant_retired_activation();
  for (const std::string name : {"client-backup-2024010112000-0a1b2c3d", "client-backup-20240101120000-0A1B2C3D",
                                 "client-backup-20240101120000-0a1b2c3", "other-backup-20240101120000-0a1b2c3d",
                                 "client-backup-20240101120000-0a1b2c3d/..", ""}) {
    SCOPED_TRACE(name);
    write_file(parent() / ".beta-activation.json", journal_text("client", "activated", name));
    EXPECT_EQ(refusal([&] { migrate(); }), "Unsafe legacy backup");
    EXPECT_TRUE(fs::exists(parent() / ".beta-activation.json"));
    EXPECT_TRUE(fs::exists(backup() / "Screens/shot.png"));
  }
}

TEST_F(Housekeeping, ALinkInsideABackupStopsEverythingBeforeACopyOrADeletion) {
  // A backup is deleted whole: a link inside it must never lead the copy or
  // the deletion outside it.
  const fs::path outside = dir / "outside.txt";
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> plant;
    std::string refusal_start;
  };
  const Case cases[] = {
      {"a symbolic link", [&](const fs::path& at) { test::plant_link(outside, at); }, "Reparse point: "},
      {"a hard link", [&](const fs::path& at) { fs::create_hard_link(outside, at); }, "Hard link: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::remove_tree(parent());
    fs::remove(outside);
    SetUp();
    plant_retired_activation();
    write_file(outside, "not the client's");
    c.plant(backup() / "Screens/link.png");
    const std::string journal = read_file(parent() / ".beta-activation.json");
    EXPECT_EQ(refusal([&] { migrate(); }).rfind(c.refusal_start, 0), 0u);
    EXPECT_EQ(read_file(outside), "not the client's");
    EXPECT_TRUE(fs::exists(backup() / "Screens/shot.png"));
    EXPECT_EQ(read_file(parent() / ".beta-activation.json"), journal);
    EXPECT_FALSE(fs::exists(recovered()));
  }
}

TEST_F(Housekeeping, CollisionsWithEarlierCopiesAreRefused) {
  plant_retired_activation();
  write_file(recovered() / "Screens/shot.png", "another screenshot");
  EXPECT_EQ(refusal([&] { migrate(); }), "Preserved user file conflict");
  EXPECT_TRUE(fs::exists(backup()));
  EXPECT_TRUE(fs::exists(parent() / ".beta-activation.json"));

  write_file(recovered() / "Screens/shot.png", "screenshot");
  write_file(root() / ".launcher/history/.beta-activation.json", "another journal");
  EXPECT_EQ(refusal([&] { migrate(); }), "Legacy receipt collision");
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(fs::exists(parent() / ".beta-activation.json"));
}

// A deletion that fails with an operating-system error ends the run with that
// error; the next run finds the copies already made and finishes.
TEST_F(Housekeeping, ARunStoppedByAFailedDeletionIsPickedUpByTheNext) {
  plant_retired_activation();
  const RemoveOperation refusing = [](const fs::path& path) { throw os_error("remove", path, EBUSY); };
  EXPECT_THROW(migrate(refusing), std::system_error);
  EXPECT_TRUE(fs::exists(recovered() / "Screens/shot.png"));
  EXPECT_TRUE(fs::exists(backup()));
  EXPECT_TRUE(fs::exists(parent() / ".beta-activation.json"));
  migrate();
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(fs::exists(parent() / ".beta-activation.json"));
}

TEST_F(Housekeeping, EmptyLegacyDirectoriesGoAndOthersStay) {
  // The upper-case hex SHA-256 of the root's path text, upper-cased (ASCII here).
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string identity = upper(platform::sha256_hex(upper(root().string())));
  fs::create_directories(parent() / ".beta-downloads" / identity);
  fs::create_directories(parent() / ".beta-staging/release-unfinished");
  migrate();
  EXPECT_FALSE(fs::exists(parent() / ".beta-downloads"));
  EXPECT_TRUE(fs::exists(parent() / ".beta-staging/release-unfinished"));
}

TEST_F(Housekeeping, LegacyWorkersGoOnlyWhenFinishedForABackupOfThisClient) {
  const auto worker = [&](const std::string& name, const std::string& result) {
    write_file(parent() / ".beta-updater" / name / "updater.exe", "worker");
    if (!result.empty()) write_file(parent() / ".beta-updater" / name / "result.json", result);
    return parent() / ".beta-updater" / name;
  };
  const std::string hex(32, 'a');
  const auto result = [&](const char* state, const fs::path& backup_path) {
    return json::dump(json::Object{{"state", state}, {"backup", platform::utf8_of(backup_path)}},
                      json::Separators::spaced);
  };
  const fs::path finished = worker("worker-" + hex, result("activated", backup()));
  const fs::path other_client =
      worker("worker-" + std::string(32, 'b'), result("activated", parent() / "other-backup-x"));
  const fs::path elsewhere = worker("worker-" + std::string(32, 'c'), result("activated", dir / kBackup));
  const fs::path failed = worker("worker-" + std::string(32, 'd'), result("failed", backup()));
  const fs::path short_name = worker("worker-" + std::string(31, 'e'), result("activated", backup()));
  migrate();
  EXPECT_FALSE(fs::exists(finished));
  for (const fs::path& kept : {other_client, elsewhere, failed, short_name}) EXPECT_TRUE(fs::exists(kept)) << kept;

  fs::remove_all(parent() / ".beta-updater");
  worker("worker-" + hex, result("activated", backup()));
  migrate();
  EXPECT_FALSE(fs::exists(parent() / ".beta-updater"));  // empty after its last worker

  worker("worker-" + hex, "not json");
  EXPECT_THROW(migrate(), MalformedInput);
}

TEST_F(Housekeeping, TheLegacyLockStaysWhileAnotherProcessHasItOpen) {
  const fs::path lock = parent() / ".beta-protection.lock";
  write_file(lock, "");
  test::ChildProcess holder(test::built_program("tests/programs/file_holder"), {"read", platform::utf8_of(lock)});
  ASSERT_EQ(holder.read_line(), "ready");
  migrate();
  EXPECT_TRUE(fs::exists(lock));
  holder.kill_and_wait(test::kKillSignal);
  migrate();
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(Housekeeping, FinishedWorkersOfTheWorkspaceAreRemoved) {
  const fs::path workers = root() / ".launcher/workers";
  struct Case {
    std::string name;
    const char* result;  // nullptr: none
    bool removed;
  };
  const Case cases[] = {
      {"worker-" + std::string(32, '1'), R"({"state": "activated", "backup": "None", "version": 1})", true},
      {"worker-" + std::string(32, '2'), R"({"state": "failed", "error": "x"})", false},
      {"worker-" + std::string(32, '3'), nullptr, false},
      {"worker-" + std::string(32, '4'), "{\"state\": \"activ", false},  // still being written
      {"worker-" + std::string(31, '5'), R"({"state": "activated"})", false},
      {"Worker-" + std::string(32, '6'), R"({"state": "activated"})", false},
  };
  for (const Case& c : cases) {
    write_file(workers / c.name / "beta-guard", "program");
    if (c.result != nullptr) write_file(workers / c.name / "result.json", c.result);
  }
  cleanup_workers(root());
  for (const Case& c : cases) EXPECT_EQ(fs::exists(workers / c.name), !c.removed) << c.name;

  write_file(workers / ("worker-" + std::string(32, '7')) / "result.json", "[]");
  EXPECT_THROW(cleanup_workers(root()), MalformedInput);
}

}  // namespace
}  // namespace beta
