// Delta activation over real files: a failure injected at every move, before
// and after the move itself, ends with the old release byte for byte and the
// journal rolled back; success ends with the new release, the journal gone
// and the receipt written; every refusal before the journal leaves the
// client untouched; a live file spelled otherwise than its row is that row's.
#include "beta_install/activation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "beta_guard/activate.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_guard/verification.h"
#include "beta_install/activation_record.h"
#include "beta_install/installed_manifest.h"
#include "beta_install/manifest_id.h"
#include "beta_install/recovery.h"
#include "beta_install/sealed_record.h"
#include "platform/atomic_file.h"
#include "platform/durable_move.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "support/client_tree.h"
#include "support/crash_points.h"
#include "support/e2e.h"
#include "support/fifo.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::client_files;
using test::Immutable;
using test::read_file;
using test::refusal;
using test::Tree;
using test::write_file;

const Tree kOld = {
    {"Data/Pack01.pf", "old pack"}, {"Data/Pack01.hf", "pack01 header"},
    {"Data/Pack03.pf", "pack03"},   {"Data/Pack03.hf", "pack03 header"},
    {"vto.exe", "old exe"},         {"VTO Launcher.exe", "launcher"},
    {"Data/Keep.txt", "kept"},      {"Data/Obsolete.dll", "old dll"},
};
const Tree kNew = {
    {"Data/Pack01.pf", "new pack"}, {"Data/Pack01.hf", "pack01 header"},
    {"Data/Pack03.pf", "pack03"},   {"Data/Pack03.hf", "pack03 header"},
    {"vto.exe", "new exe"},         {"VTO Launcher.exe", "launcher"},
    {"Data/Keep.txt", "kept"},      {"Data/Sub/New.txt", "new text"},
};

json::Value release(const Tree& tree, int version) {
  return test::ReleaseSpec{{tree.begin(), tree.end()}, version, {}}.manifest();
}

// The same keyed by path key; a second file of one key is a failure.
Tree client_keys(const fs::path& root) {
  Tree keyed;
  for (const auto& [path, content] : client_files(root)) {
    EXPECT_TRUE(keyed.emplace(path_key(path), content).second) << "two files of one key: " << path;
  }
  return keyed;
}

Tree keys_of(const Tree& tree) {
  Tree keyed;
  for (const auto& [path, content] : tree) keyed[path_key(path)] = content;
  return keyed;
}

// A client with the old release installed and remembered, and the new one
// staged the way staging leaves it.
class Client {
 public:
  explicit Client(const Tree& live = kOld, const Tree& old_release = kOld, const Tree& new_release = kNew) {
    for (const auto& [path, content] : live) write_file(root / path, content);
    remember_manifest(root, release(old_release, 6), sealer);
    manifest = release(new_release, 7);
    staged = root / ".launcher/staging" / ("release-" + manifest_id(manifest));
    for (const auto& [path, content] : new_release) {
      const auto before = old_release.find(path);
      if (before == old_release.end() || before->second != content) write_file(staged / path, content);
    }
    write_file(staged / "update.json", R"({"manifest": ")" + manifest_id(manifest) + "\"}");
  }

  void activate(const MoveOperation& move = default_move()) { activate_delta(root, staged, manifest, move, sealer); }
  std::optional<json::Value> record() const { return read_sealed(root, kActivationRecord, sealer); }
  bool rollback_empty() const {
    return !fs::exists(root / ".launcher/rollback") || fs::is_empty(root / ".launcher/rollback");
  }

  test::TempDir t;
  const fs::path root = t / "client";
  const platform::Sealer sealer{t / "keys"};
  json::Value manifest;
  fs::path staged;
};

// A move that fails at call `fail_at`, before moving (`after` false) or once
// the file has moved, as a crash between the rename and its sync would leave
// it. Counts the calls.
struct FailingMove {
  std::size_t fail_at;
  bool after;
  std::size_t* calls;
  void operator()(const fs::path& from, const fs::path& to) const {
    const std::size_t call = (*calls)++;
    if (call == fail_at && !after) throw std::system_error(EIO, std::generic_category(), "injected before move");
    platform::move_replacing(from, to);
    if (call == fail_at && after) throw std::system_error(EIO, std::generic_category(), "injected after move");
  }
};

TEST(DeltaActivation, SucceedsWithTheNewReleaseTheReceiptAndNoJournal) {
  Client c;
  c.activate();
  EXPECT_EQ(client_files(c.root), kNew);
  EXPECT_FALSE(c.record());
  EXPECT_EQ(read_file(c.root / ".launcher/last-update.json"),
            R"({"state": "installed", "changed": 4, "version": 7, "backupRetained": false})");
  EXPECT_FALSE(fs::exists(c.staged));
  EXPECT_TRUE(c.rollback_empty());
  EXPECT_TRUE(obsolete_files(c.root, release(kNew, 8), c.sealer).empty());  // the new release is remembered
  EXPECT_TRUE(verify_files(c.root, c.manifest, false, CacheSeams{c.sealer}).changed.empty());
}

TEST(DeltaActivation, AFailureAtEveryMoveLeavesTheOldReleaseAndARolledBackJournal) {
  std::size_t points = 0;
  for (const bool after : {false, true}) {
    for (std::size_t fail_at = 0;; ++fail_at) {
      SCOPED_TRACE((after ? "after move " : "before move ") + std::to_string(fail_at));
      Client c;
      std::size_t calls = 0;
      bool failed = false;
      try {
        c.activate(FailingMove{fail_at, after, &calls});
      } catch (const std::system_error& e) {
        failed = true;
        EXPECT_EQ(std::string(e.what()).rfind("injected ", 0), 0u) << e.what();  // the original failure
      }
      if (!failed) {
        // Every move has had its failure: this run made them all and committed.
        EXPECT_EQ(fail_at, calls);
        EXPECT_EQ(client_files(c.root), kNew);
        break;
      }
      ++points;
      EXPECT_EQ(client_files(c.root), kOld);
      ASSERT_TRUE(c.record());
      EXPECT_EQ(c.record()->at("phase").as_string(), "rolled-back");
      EXPECT_TRUE(c.rollback_empty());

      // The candidate lost what had moved into the client: a retry either
      // refuses with the client untouched, or (nothing moved in) succeeds.
      const std::string retry = refusal([&] { c.activate(); });
      if (retry.empty()) {
        EXPECT_EQ(client_files(c.root), kNew);
      } else {
        EXPECT_EQ(retry.rfind("Client changed since staging: ", 0), 0u) << retry;
        EXPECT_EQ(client_files(c.root), kOld);
      }
    }
  }
  EXPECT_GT(points, 0u);
}

// A directory sync that fails at call `failing_sync` (counted from 0).
std::size_t failing_sync = 0;
std::size_t syncs = 0;

TEST(DeltaActivation, AFailedSyncAtEveryPointLeavesOneWholeRelease) {
  for (failing_sync = 0;; ++failing_sync) {
    SCOPED_TRACE("sync " + std::to_string(failing_sync) + " fails");
    Client c;
    syncs = 0;
    test::set_before_sync_hook([](const fs::path& dir) {
      if (syncs++ == failing_sync)
        throw std::system_error(EIO, std::generic_category(), "injected sync " + dir.string());
    });
    std::string failure;
    try {
      c.activate();
    } catch (const std::system_error& e) {
      failure = e.what();
    }
    test::set_before_sync_hook(nullptr);
    if (syncs <= failing_sync) {
      EXPECT_EQ(failure, "");  // every sync has had its failure
      EXPECT_EQ(client_files(c.root), kNew);
      break;
    }
    if (failure.empty() || (c.record() && c.record()->at("phase").as_string() == "committed")) {
      // Failed inside the committed cleanup, which leaves the rest to the
      // next recovery; or in the sync that follows the rename of the
      // committed journal, which is reported although the journal stands.
      EXPECT_EQ(client_files(c.root), kNew);
      recover(c.root, c.sealer);
      EXPECT_FALSE(c.record());
      EXPECT_TRUE(fs::exists(c.root / ".launcher/last-update.json"));
    } else {
      EXPECT_EQ(failure.rfind("injected sync ", 0), 0u) << failure;
      EXPECT_EQ(client_files(c.root), kOld);
      ASSERT_TRUE(c.record());
      // A failed sync right after the prepared journal's rename comes before
      // any move: the journal stands and the next recovery closes it.
      if (c.record()->at("phase").as_string() == "prepared") recover(c.root, c.sealer);
      EXPECT_EQ(c.record()->at("phase").as_string(), "rolled-back");
    }
  }
}

TEST(DeltaActivation, AFailedVerificationRollsBack) {
  Client c;
  std::size_t calls = 0;
  const MoveOperation tampering = [&](const fs::path& from, const fs::path& to) {
    platform::move_replacing(from, to);
    if (++calls == 1) write_file(c.root / "Data/Pack03.hf", "tampered during the moves");
  };
  EXPECT_EQ(refusal([&] { c.activate(tampering); }), "Installed release failed verification");
  Tree expected = kOld;
  expected["Data/Pack03.hf"] = "tampered during the moves";  // no row of the journal: not restored
  EXPECT_EQ(client_files(c.root), expected);
  EXPECT_EQ(c.record()->at("phase").as_string(), "rolled-back");
}

// A kept file that the checks found equal, changed after them in a way its
// size and modification time do not show, must still fail the verification
// after the moves.
TEST(DeltaActivation, AKeptFileChangedUnseenAfterTheChecksFailsTheVerification) {
  const struct {
    const char* label;
    std::function<void(const Client&, const fs::path& kept)> change;
  } kCases[] = {
      {"edited in place", [](const Client& c, const fs::path& kept) { test::edit_in_place_unseen(kept, c.t.path()); }},
      {"another file renamed over it",
       [](const Client& c, const fs::path& kept) {
         const fs::path other = c.t / "other.txt";
         write_file(other, "Kept");
         test::set_modification_time(other, test::modification_time(kept));
         fs::rename(other, kept);
       }},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.label);
    Client c;
    const fs::path kept = c.root / "Data/Keep.txt";
    std::size_t calls = 0;
    const MoveOperation changing = [&](const fs::path& from, const fs::path& to) {
      platform::move_replacing(from, to);
      if (++calls == 1) k.change(c, kept);
    };
    EXPECT_EQ(refusal([&] { c.activate(changing); }), "Installed release failed verification");
    Tree expected = kOld;
    expected["Data/Keep.txt"] = read_file(kept);  // no row of the journal: not restored
    EXPECT_NE(expected["Data/Keep.txt"], "kept");
    EXPECT_EQ(expected["Data/Keep.txt"].size(), std::string("kept").size());
    EXPECT_EQ(client_files(c.root), expected);
    EXPECT_EQ(c.record()->at("phase").as_string(), "rolled-back");
    EXPECT_TRUE(c.rollback_empty());
  }
}

TEST(DeltaActivation, RefusalsBeforeTheJournalLeaveEverythingAsItWas) {
  const std::string long_path = "Data/" + std::string(160, 'a') + ".txt";  // 169 characters
  struct Case {
    const char* label;
    std::function<void(Client&)> change;
    std::string error;
    std::optional<Tree> live;  // the client before (and the old release), when not kOld
    std::optional<Tree> next;  // the staged release, when not kNew
  };
  Tree with_long = kOld;
  with_long[long_path] = "long";
  const std::string staged_long = "Data/" + std::string(121, 'b') + ".txt";  // 130 characters
  Tree next_long = kNew;
  next_long[staged_long] = "long";
  const std::string candidate = ".launcher/staging/release-" + manifest_id(release(kNew, 7));
  const std::vector<Case> cases = {
      {"candidate of another release",
       [](Client& c) {
         const fs::path other = c.staged.parent_path() / ("release-" + std::string(64, 'a'));
         fs::rename(c.staged, other);
         c.staged = other;
       },
       "Wrong internal staged candidate", std::nullopt, std::nullopt},
      {"candidate outside the staging folder",
       [](Client& c) {
         const fs::path other = c.root / ".launcher/downloads" / c.staged.filename();
         fs::create_directories(other.parent_path());
         fs::rename(c.staged, other);
         c.staged = other;
       },
       "Wrong internal staged candidate", std::nullopt, std::nullopt},
      {"leftover partial pack", [](Client& c) { write_file(c.staged / "Data/Pack01.pf.chunk-part", "part"); },
       "Unexpected staged payload", std::nullopt, std::nullopt},
      {"staged file changed", [](Client& c) { write_file(c.staged / "vto.exe", "other exe"); },
       "Staged candidate changed", std::nullopt, std::nullopt},
      {"file edited after staging", [](Client& c) { write_file(c.root / "Data/Keep.txt", "edited"); },
       "Client changed since staging: Data/Keep.txt", std::nullopt, std::nullopt},
      {"obsolete file edited", [](Client& c) { write_file(c.root / "Data/Obsolete.dll", "edited"); },
       "Obsolete file was modified: Data/Obsolete.dll", std::nullopt, std::nullopt},
      {"obsolete path too long for the rollback tree", [](Client&) {}, "Unsafe rollback path: " + long_path, with_long,
       std::nullopt},
      {"staged path too long below the candidate", [](Client&) {}, "Invalid release path", std::nullopt, next_long},
      {"link planted in the candidate",
       [](Client& c) { test::plant_link(c.root / "Data/Keep.txt", c.staged / "Data/Link.txt"); },
       "Reparse point: " + candidate + "/Data/Link.txt", std::nullopt, std::nullopt},
      // A staged file can go neither onto nor below an entry of another kind.
      {"folder at a staged file's path",
       [](Client& c) {
         fs::remove(c.root / "Data/Pack01.pf");
         write_file(c.root / "Data/Pack01.pf/mine.txt", "mine");
       },
       "Not a regular file where the release puts one: Data/Pack01.pf", std::nullopt, std::nullopt},
      {"FIFO at a new file's path", [](Client& c) { test::make_fifo(c.root / "Data/Sub/New.txt"); },
       "Not a regular file where the release puts one: Data/Sub/New.txt", std::nullopt, std::nullopt},
      {"file where a new file's folder belongs", [](Client& c) { write_file(c.root / "Data/Sub", "mine"); },
       "Not a folder where the release puts one: Data/Sub", std::nullopt, std::nullopt},
      // The new file would be installed below the live spelling of its folder.
      {"file spelled otherwise where a new file's folder belongs",
       [](Client& c) { write_file(c.root / "Data/sub", "mine"); }, "Not a folder where the release puts one: Data/sub",
       std::nullopt, std::nullopt},
      {"hard link planted in the candidate",
       [](Client& c) {
         fs::remove(c.staged / "vto.exe");
         fs::create_hard_link(c.root / "vto.exe", c.staged / "vto.exe");
       },
       "Hard link: " + candidate + "/vto.exe", std::nullopt, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const Tree live = k.live.value_or(kOld);
    Client c(live, live, k.next.value_or(kNew));
    k.change(c);
    const Tree before = client_files(c.root);
    EXPECT_EQ(refusal([&] { c.activate(); }), k.error);
    EXPECT_EQ(client_files(c.root), before);
    EXPECT_FALSE(c.record());
  }
}

TEST(DeltaActivation, APendingCommittedCleanupIsRefusedUntilItFinishes) {
  Client c;
  ActivationRecord committed;
  committed.root = activation_root_text(c.root);
  committed.id = std::string(32, 'c');
  committed.phase = "committed";
  committed.version = 6;
  committed.stage = "release-" + std::string(64, '0');
  committed.manifest = release(kOld, 6);
  write_sealed(c.root, kActivationRecord, committed.to_json(), c.sealer);
  const fs::path held = c.root / ".launcher/rollback" / committed.id / "held.txt";
  write_file(held, "held by the game");
  Immutable lock(held);
  if (!lock.active()) GTEST_SKIP() << "the immutable attribute cannot be set here";

  EXPECT_EQ(refusal([&] { c.activate(); }), "Previous update cleanup pending; close running game and retry");
  EXPECT_EQ(client_files(c.root), kOld);
  EXPECT_EQ(c.record()->at("phase").as_string(), "committed");
  lock.release();
  recover(c.root, c.sealer);
  EXPECT_FALSE(c.record());
}

TEST(DeltaActivation, MarkersAndDeletedObsoleteFilesAreNoChanges) {
  Client c;
  write_file(c.staged / "Data/update.json", "a marker anywhere in the candidate is not payload");
  fs::remove(c.root / "Data/Obsolete.dll");
  c.activate();
  EXPECT_EQ(client_files(c.root), kNew);
  EXPECT_EQ(read_file(c.root / ".launcher/last-update.json"),
            R"({"state": "installed", "changed": 3, "version": 7, "backupRetained": false})");
}

TEST(DeltaActivation, AClientThatAlreadyMatchesCommitsAnEmptyTransaction) {
  Client c(kNew, kNew, kNew);
  c.activate();
  EXPECT_EQ(client_files(c.root), kNew);
  EXPECT_FALSE(c.record());
  EXPECT_EQ(read_file(c.root / ".launcher/last-update.json"),
            R"({"state": "installed", "changed": 0, "version": 7, "backupRetained": false})");
}

TEST(DeltaActivation, ALiveFileSpelledOtherwiseIsItsRowsFile) {
  for (const std::string spelled : {"Data/pack01.pf", "data/pack01.pf", "DATA/PACK01.PF"}) {
    SCOPED_TRACE(spelled);
    Tree live = kOld;
    live.erase("Data/Pack01.pf");
    live[spelled] = "old pack";
    {
      Client c(live);
      c.activate();
      EXPECT_EQ(client_keys(c.root), keys_of(kNew));
      EXPECT_EQ(read_file(c.root / "Data/Pack01.pf"), "new pack");  // the release's spelling
      EXPECT_TRUE(verify_files(c.root, c.manifest, false, CacheSeams{c.sealer}).changed.empty());
    }
    for (const bool after : {false, true}) {
      // Stopped right at the pack's move: rolled back to the old content,
      // one file for the key.
      Client c(live);
      std::size_t calls = 0;
      EXPECT_THROW(c.activate(FailingMove{0, after, &calls}), std::system_error);
      EXPECT_EQ(client_keys(c.root), keys_of(kOld));
      EXPECT_EQ(c.record()->at("phase").as_string(), "rolled-back");
    }
  }
}

TEST(DeltaActivation, OfSeveralChangesSinceStagingTheEarliestRowIsRefused) {
  // Enough files, small and large, for the live checks to run on several
  // hashing threads with many rows in flight; rows go in path order.
  Tree old_release = kOld, new_release = kNew;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Data/Many/f%03d.txt", i);
    const std::string content(i % 7 == 0 ? 100000 + i : 100 + i, static_cast<char>('a' + i % 26));
    old_release[name] = content;
    new_release[name] = content;
  }
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> edits;  // path below the client root, new content
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two live files edited",
       {{"Data/Many/f250.txt", "edited"}, {"Data/Many/f007.txt", "edited"}},
       "Client changed since staging: Data/Many/f007.txt"},
      {"a live file edited before a changed staged file",
       {{"Data/Many/f299.txt", "edited"}, {".launcher/staging/*/Data/Pack01.pf", "other pack"}},
       "Client changed since staging: Data/Many/f299.txt"},
      {"a changed staged file before a live file edited",
       {{"VTO Launcher.exe", "edited"}, {".launcher/staging/*/Data/Pack01.pf", "other pack"}},
       "Staged candidate changed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Client c(old_release, old_release, new_release);
    for (const auto& [path, content] : k.edits) {
      const std::string star = "*/";
      const std::size_t at = path.find(star);
      write_file(at == std::string::npos ? c.root / path : c.staged / path.substr(at + star.size()), content);
    }
    const Tree before = client_files(c.root);
    EXPECT_EQ(refusal([&] { c.activate(); }), k.error);
    EXPECT_EQ(client_files(c.root), before);
    EXPECT_FALSE(c.record());
  }
}

// The points at which a forked activation kills itself: before and after
// every move, before every directory sync, and before the rename of every
// durable file it commits (the journal, the integrity cache, the installed
// manifest, the receipt).
std::size_t kill_at = 0;
std::size_t points_passed = 0;
void pass_point() {
  if (points_passed++ == kill_at) test::kill_self();
}

TEST(DeltaActivationCrash, AProcessKilledAtEveryPointIsRecoveredToOneWholeRelease) {
  std::map<std::string, std::size_t> outcomes;
  for (kill_at = 0;; ++kill_at) {
    SCOPED_TRACE("killed at point " + std::to_string(kill_at));
    Client c;
    const test::ForkedEnd end = test::run_forked([&] {
      points_passed = 0;
      test::set_before_rename_hook([](const fs::path&) { pass_point(); });
      test::set_before_sync_hook([](const fs::path&) { pass_point(); });
      c.activate([](const fs::path& from, const fs::path& to) {
        pass_point();
        platform::move_replacing(from, to);
        pass_point();
      });
      return 0;
    });
    if (!end.killed) {
      // The run passed every point: each has had its kill.
      EXPECT_EQ(end.exit_status, 0);
      EXPECT_EQ(client_files(c.root), kNew);
      break;
    }

    recover(c.root, c.sealer);  // as the next action starts
    const std::optional<json::Value> record = c.record();
    const Tree tree = client_files(c.root);
    std::string outcome;
    if (tree == kOld && !record) {
      outcome = "old release, no journal";
    } else if (tree == kOld && record && record->at("phase").as_string() == "rolled-back") {
      outcome = "old release, journal rolled back";
      EXPECT_TRUE(c.rollback_empty());
    } else if (tree == kNew && !record && fs::exists(c.root / ".launcher/last-update.json")) {
      outcome = "new release, committed and cleaned up";
      EXPECT_TRUE(c.rollback_empty());
    } else {
      ADD_FAILURE() << "neither release whole after recovery";
      outcome = "broken";
    }
    ++outcomes[outcome];
  }
  for (const auto& [outcome, count] : outcomes) std::cout << "[ kill points ] " << count << ": " << outcome << "\n";
  EXPECT_FALSE(outcomes.contains("broken"));
  EXPECT_TRUE(outcomes.contains("old release, journal rolled back"));
  EXPECT_TRUE(outcomes.contains("new release, committed and cleaned up"));
}

TEST(ActivationDispatch, ChoosesByTheCandidatesParent) {
  Client c;
  struct Case {
    const char* label;
    std::optional<fs::path> staged;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no candidate", std::nullopt, "Missing staged candidate"},
      {"empty candidate", fs::path(), "Missing staged candidate"},
      {"elsewhere", c.t / "release-x", "Candidate must be a sibling beta staging directory"},
      {"sibling without the prefix", c.t / ".beta-staging/candidate",
       "Candidate must be a sibling beta staging directory"},
      {"workspace staging, other name", c.root / ".launcher/staging/release-x", "Wrong internal staged candidate"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(refusal([&] { (void)activate(c.root, k.staged, c.manifest); }), k.error);
  }
  EXPECT_EQ(client_files(c.root), kOld);
}

}  // namespace
}  // namespace beta
