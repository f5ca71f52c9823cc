// The sibling activation over real directories: the swap with its journal,
// the settings carried over, the refusals that move nothing, the undo when a
// rename fails, the backup names, and the guard of the tree at the root's
// path during and after the swap.
#include "beta_install/legacy_activation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "beta_guard/exclusive_guard.h"
#include "beta_guard/security_error.h"
#include "platform/durable_move.h"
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

const std::string kSettings = "Data/LauncherLib/GameSettings.ini";

test::ReleaseSpec release(int version, std::vector<std::pair<std::string, std::string>> extra = {}) {
  test::ReleaseSpec files = test::ReleaseSpec::standard();
  files.version = version;
  for (auto& [path, content] : files.files) content.append("v").append(std::to_string(version)).append("\n");
  for (auto& file : extra) files.files.push_back(std::move(file));
  return files;
}

// A client of release 1 with a user file, and the candidate of release 2
// beside it in `.beta-staging`.
class LegacyActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    old_release.write_client(root());
    write_file(root() / "Screens/shot.png", "screenshot");
    new_release.write_client(candidate());
    old_tree = client_files(root());
  }
  fs::path parent() const { return dir / "games"; }
  fs::path root() const { return parent() / "client"; }
  fs::path candidate() const { return parent() / ".beta-staging/release-2"; }
  fs::path journal() const { return parent() / ".beta-activation.json"; }
  std::string phase() const { return json::parse(read_file(journal())).at("phase").as_string(); }
  // Runs the activation under the caller's guard of the root, as a run does.
  beta::LegacyActivation activate(const MoveOperation& move = default_move(), const LegacySeams& seams = {}) {
    ExclusiveGuard guard(root());
    return activate_legacy(root(), candidate(), new_release.manifest(), move, seams);
  }

  test::TempDir dir;
  test::ReleaseSpec old_release = release(1);
  test::ReleaseSpec new_release = release(2);
  Tree old_tree;
};

std::string guard_refusal(const fs::path& client) {
  return refusal([&] { ExclusiveGuard guard(client); });
}

LegacySeams fixed(std::string suffix) {
  LegacySeams seams;
  seams.now = [] {
    return std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5} + std::chrono::minutes{6} +
           std::chrono::seconds{7};
  };
  seams.suffix = [suffix] { return suffix; };
  return seams;
}

TEST_F(LegacyActivation, TheCandidateTakesTheRootsPlaceAndTheOldClientTheBackupName) {
  const auto done = activate();
  const std::string name = done.backup.filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("client-backup-[0-9]{14}-[0-9a-f]{8}"))) << name;
  EXPECT_EQ(done.backup, parent() / name);
  EXPECT_EQ(client_files(root()), new_release.tree());
  EXPECT_EQ(client_files(done.backup), old_tree);
  EXPECT_FALSE(fs::exists(candidate()));
  EXPECT_EQ(read_file(journal()), R"({"client": "client", "staged": ".beta-staging/release-2", "backup": ")" + name +
                                      R"(", "phase": "activated", "version": 2})");
  EXPECT_FALSE(fs::exists(parent() / ".beta-activation.tmp"));
}

TEST_F(LegacyActivation, TheBackupNameIsTheUtcTimeAndTheSuffix) {
  EXPECT_EQ(activate(default_move(), fixed("0a1b2c3d")).backup, parent() / "client-backup-20260304050607-0a1b2c3d");
}

// The lock file of the caller's guard moves away with the old tree; the tree
// now at the root's path is guarded before it arrives and for as long as the
// caller keeps the guard handed back.
TEST_F(LegacyActivation, TheGuardExcludesASecondRunBeforeAndAfterEachRenameAndAfterTheSwap) {
  const std::string busy = "Another beta verification/update is running";
  int checks = 0;
  const auto check = [&] {
    if (!fs::exists(root())) return;  // between the renames
    EXPECT_EQ(guard_refusal(root()), busy);
    ++checks;
  };
  const MoveOperation checked = [&](const fs::path& from, const fs::path& to) {
    check();
    platform::move_replacing(from, to);
    check();
  };
  auto done = activate(checked);
  EXPECT_EQ(checks, 2);  // before the first rename and after the second
  EXPECT_EQ(guard_refusal(root()), busy);
  // Another process is refused as well.
  test::ChildProcess other(test::built_program("tests/programs/guard_holder"), {root().string()});
  EXPECT_EQ(other.read_line(), "failed: " + busy);
  done.guard.reset();
  EXPECT_EQ(guard_refusal(root()), "");
}

TEST_F(LegacyActivation, SettingsUpToTheLimitAreCarriedIntoTheCandidate) {
  struct Case {
    const char* label;
    std::size_t size;
    bool shipped;  // the release has its own settings file
    bool carried;
  };
  const Case cases[] = {
      {"at the limit", 16384, false, true},
      {"one byte more", 16385, false, false},
      {"shipped by the release", 10, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir scratch;
    const fs::path parent = scratch / "games";
    const test::ReleaseSpec next = c.shipped ? release(2, {{kSettings, "shipped\n"}}) : release(2);
    old_release.write_client(parent / "client");
    next.write_client(parent / ".beta-staging/release-x");
    const std::string settings(c.size, 's');
    write_file(parent / "client" / kSettings, settings);
    const auto done = activate_legacy(parent / "client", parent / ".beta-staging/release-x", next.manifest());
    EXPECT_EQ(read_file(done.backup / kSettings), settings);
    if (c.carried) {
      EXPECT_EQ(read_file(parent / "client" / kSettings), settings);
    } else {
      EXPECT_EQ(client_files(parent / "client"), next.tree());
    }
  }
}

TEST_F(LegacyActivation, RefusalsBeforeTheSwapMoveNothing) {
  struct Case {
    const char* label;
    std::function<void()> plant;
    std::string error;
  };
  const Case cases[] = {
      {"a candidate file changed", [&] { write_file(candidate() / "vto.exe", "changed"); }, "Staged candidate changed"},
      {"an unfinished journal", [&] { write_file(journal(), R"({"client": "client", "phase": "old-backed-up"})"); },
       "Interrupted activation: preserve backup and recover before retrying"},
      {"a finished journal of another client",
       [&] { write_file(journal(), R"({"client": "other", "phase": "activated"})"); },
       "Interrupted activation: preserve backup and recover before retrying"},
      {"the backup name taken", [&] { fs::create_directory(parent() / "client-backup-20260304050607-00000000"); },
       "Backup collision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    fs::remove_all(parent());
    SetUp();
    c.plant();
    const Tree candidate_before = client_files(candidate());
    const bool had_journal = fs::exists(journal());
    const std::string journal_before = had_journal ? read_file(journal()) : "";
    EXPECT_EQ(refusal([&] { activate(default_move(), fixed("00000000")); }), c.error);
    EXPECT_EQ(client_files(root()), old_tree);
    EXPECT_EQ(client_files(candidate()), candidate_before);
    EXPECT_EQ(fs::exists(journal()) ? read_file(journal()) : "", journal_before);
  }
}

TEST_F(LegacyActivation, AnExecutableOfTheClientRunningElsewhereRefusesTheSwap) {
  fs::create_directories(root() / "Tools");
  // A copy of a program that holds nothing but its own image while it runs.
  fs::copy_file(test::built_program("tests/programs/file_holder"), root() / "Tools/Helper.EXE");
  test::ChildProcess running(root() / "Tools/Helper.EXE", {});
  ASSERT_EQ(running.read_line(), "ready");
  old_tree = client_files(root());
  EXPECT_EQ(refusal([&] { activate(); }), "File in use; close game and launcher: Helper.EXE");
  EXPECT_EQ(client_files(root()), old_tree);
  EXPECT_TRUE(fs::exists(candidate()));
  EXPECT_FALSE(fs::exists(journal()));
  running.kill_and_wait(test::kKillSignal);
  activate();  // free again
  EXPECT_EQ(client_files(root()), new_release.tree());
}

TEST_F(LegacyActivation, AFinishedJournalIsSetAsideAndTwoActivationsInOneSecondGetTwoNames) {
  auto first = activate(default_move(), fixed("11111111"));
  first.guard.reset();  // that run ended
  const std::string first_journal = read_file(journal());
  const test::ReleaseSpec third = release(3);
  third.write_client(parent() / ".beta-staging/release-3");
  ExclusiveGuard guard(root());
  const auto second = activate_legacy(root(), parent() / ".beta-staging/release-3", third.manifest(), default_move(),
                                      fixed("22222222"));
  EXPECT_EQ(first.backup.filename(), "client-backup-20260304050607-11111111");
  EXPECT_EQ(second.backup.filename(), "client-backup-20260304050607-22222222");
  EXPECT_EQ(client_files(root()), third.tree());
  EXPECT_EQ(client_files(first.backup), old_tree);
  EXPECT_EQ(client_files(second.backup), new_release.tree());
  int archived = 0;
  for (const auto& entry : fs::directory_iterator(parent())) {
    const std::string name = entry.path().filename().string();
    if (!std::regex_match(name, std::regex(R"(\.beta-activation-[0-9a-f]{32}\.json)"))) continue;
    ++archived;
    EXPECT_EQ(read_file(entry.path()), first_journal);
  }
  EXPECT_EQ(archived, 1);
}

// A rename of the swap that fails: the old client goes back to its name and
// the journal says so; when something else has taken the root's path,
// nothing can go back and the journal keeps its unfinished phase.
TEST_F(LegacyActivation, AFailedRenameIsUndone) {
  enum class Before { nothing, take_root, take_backup, rename };  // what the failing move does first
  struct Case {
    const char* label;
    int failing;  // which call of the move fails
    Before before;
    const char* phase;
    bool restored;  // the old client is back at the root's path
  };
  const Case cases[] = {
      {"the first rename", 1, Before::nothing, "rolled-back", true},
      {"the first rename, a stranger at the backup name", 1, Before::take_backup, "rolled-back", true},
      {"the second rename", 2, Before::nothing, "rolled-back", true},
      // The new tree arrived and the failure came after it (a directory sync).
      {"after the second rename", 2, Before::rename, "rolled-back", true},
      {"the second rename, the root's path taken", 2, Before::take_root, "old-backed-up", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    fs::remove_all(parent());
    SetUp();
    const Tree candidate_before = client_files(candidate());
    const fs::path backup_dir = parent() / "client-backup-20260304050607-0a1b2c3d";
    int calls = 0;
    const MoveOperation failing = [&](const fs::path& from, const fs::path& to) {
      if (++calls != c.failing) return platform::move_replacing(from, to);
      if (c.before == Before::take_root) fs::create_directories(root() / ".launcher");
      if (c.before == Before::take_backup) fs::create_directories(backup_dir);
      if (c.before == Before::rename) platform::move_replacing(from, to);
      throw std::system_error(EBUSY, std::generic_category(), "rename refused");
    };
    try {
      activate(failing, fixed("0a1b2c3d"));
      ADD_FAILURE() << "the activation went through";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("rename refused"), std::string::npos);
    }
    EXPECT_EQ(phase(), c.phase);
    EXPECT_EQ(client_files(candidate()), candidate_before);
    if (c.restored) {
      EXPECT_EQ(client_files(root()), old_tree);
      EXPECT_EQ(fs::exists(backup_dir), c.before == Before::take_backup);
    } else {
      EXPECT_EQ(client_files(backup_dir), old_tree);
    }
  }
}

}  // namespace
}  // namespace beta
