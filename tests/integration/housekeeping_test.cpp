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
#include "platform/sha256.h"
#include "support/client_tree.h"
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

std::string journal_text(const std::string& client, const std::string& phase, const std::string& backup = kBackup) {
  return R"({"client": ")" + client + R"(", "staged": ")" + kMarker + R"(", "backup": ")" +
         backup + R"(", "phase": ")" + phase + R"(", "version": 1})";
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
    write_file(backup() / ".launcher/staging" / ("release-" + std::string(64, 'a')) /
                   ("Data/" + std::string(70, 'p') + ".pf"),
               "a staged pack");
    write_file(parent() / journal, journal_text("client", "activated"));
    write_file(parent() / (kMarker + ".json"), "{}");
  }
  void migrate(const RemoveOperation& remove = default_remove()) {
    migrate_legacy(root(), current.manifest(), remove);
  }
  fs::path recovered() const { return root() / ".launcher/recovered-user-files" / kBackup; }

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

TEST_F(Housekeeping, ArchivedJournalsAreRetiredToo) {
  const std::string name = ".beta-activation-" + std::string(32, '7') + ".json";
  plant_retired_activation(name);
  migrate();
  EXPECT_TRUE(fs::exists(root() / ".launcher/history" / name));
  EXPECT_FALSE(fs::exists(parent() / name));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(Housekeeping, JournalsNotFinishedForThisClientStayAndSoDoesTheLock) {
  for (const auto& [client, phase] : {std::pair{"client", "rolled-back"}, std::pair{"client", "prepared"},
                                      std::pair{"other", "activated"}}) {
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
      {"a symbolic link", [&](const fs::path& at) { fs::create_symlink(outside, at); }, "Reparse point: "},
      {"a hard link", [&](const fs::path& at) { fs::create_hard_link(outside, at); }, "Hard link: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent());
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
  const RemoveOperation refusing = [](const fs::path& path) {
    throw os_error("remove", path, EBUSY);
  };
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
    return std::string(R"({"state": ")") + state + R"(", "backup": ")" + backup_path.string() + R"("})";
  };
  const fs::path finished = worker("worker-" + hex, result("activated", backup()));
  const fs::path other_client = worker("worker-" + std::string(32, 'b'), result("activated", parent() / "other-backup-x"));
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
  test::ChildProcess holder("/bin/sh", {"-c", "exec 3<'" + lock.string() + "'; echo ready; exec sleep 60"});
  ASSERT_EQ(holder.read_line(), "ready");
  migrate();
  EXPECT_TRUE(fs::exists(lock));
  holder.kill_and_wait(SIGTERM);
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
