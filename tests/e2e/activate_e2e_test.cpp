// The real program's `activate` after its `stage`: the client becomes the
// release exactly, the result names no backup directory, the receipt is
// written and the next `verify` is clean; a candidate left from an earlier
// release is refused with the client untouched; the refusals that protect what
// changed since staging; and the program killed at every crash point it passes,
// after which the next run leaves exactly the old release or exactly the new.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "beta_install/activation_record.h"
#include "beta_install/manifest_id.h"
#include "beta_install/sealed_record.h"
#include "support/client_tree.h"
#include "support/crash_points.h"
#include "support/e2e.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::client_files;
using test::ReleaseSpec;

// Replaces what `to` holds with a copy of what `from` holds, keeping `to`
// itself.
void restore(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(to)) fs::remove_all(entry.path());
  for (const auto& entry : fs::directory_iterator(from))
    fs::copy(entry.path(), to / entry.path().filename(), fs::copy_options::recursive);
}

class ActivateE2e : public ::testing::Test {
 protected:
  test::ProcessResult run(const std::vector<std::string>& extra) {
    std::vector<std::string> args{extra.front(), "--client", client().string(), "--state", (dir / "state").string()};
    args.insert(args.end(), extra.begin() + 1, extra.end());
    return test::run_guard(args);
  }
  json::Value publish(const ReleaseSpec& release) {
    repo.publish(release);
    return release.manifest();
  }
  fs::path candidate(const json::Value& doc) const {
    return client() / ".launcher/staging" / ("release-" + manifest_id(doc));
  }
  fs::path client() const { return dir / "client"; }

  // Keeps a copy of the client and the state for killed_at.
  void save_client_and_state() {
    for (const auto& [from, to] : {std::pair{client(), saved_client()}, std::pair{dir / "state", saved_state()}}) {
      fs::create_directory(to);
      restore(from, to);
    }
  }
  // Puts the saved client and state back, then runs `action` with the program
  // set to kill itself at its crash point `point` (counted from 1).
  test::ProcessResult killed_at(long point, const std::function<test::ProcessResult()>& action) {
    restore(saved_client(), client());
    restore(saved_state(), dir / "state");
    test::KillAt kill(point);
    return action();
  }

  test::E2eDir dir;
  test::E2eRepository repo;

 private:
  fs::path saved_client() const { return dir / "saved-client"; }
  fs::path saved_state() const { return dir / "saved-state"; }
};

TEST_F(ActivateE2e, StagedReleaseIsInstalledAndVerifiesClean) {
  ReleaseSpec release = ReleaseSpec::standard();
  const json::Value doc = publish(release);
  release.write_client(client());
  test::write_file(client() / "vto.exe", "drifted");
  fs::remove(client() / "Data/Pack03.hf");

  const auto staged = run({"stage"});
  ASSERT_EQ(staged.exit_status, 0) << staged.err;
  const auto r = run({"activate", "--staged", candidate(doc).string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  json::Object expected;
  expected.push_back({"Manifest", doc});
  expected.push_back({"ChangedFiles", json::Array{}});
  expected.push_back({"BackupDirectory", "None"});
  EXPECT_EQ(r.out, json::dump(expected, json::Separators::compact) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(client_files(client()), release.tree());
  EXPECT_EQ(test::read_file(client() / ".launcher/last-update.json"),
            R"({"state": "installed", "changed": 2, "version": 1, "backupRetained": false})");
  EXPECT_FALSE(fs::exists(candidate(doc)));
  EXPECT_FALSE(fs::exists(client() / ".launcher/activation.dat"));

  const auto verify = run({"verify"});
  ASSERT_EQ(verify.exit_status, 0) << verify.err;
  EXPECT_NE(verify.out.find("\"ChangedFiles\":[]"), std::string::npos) << verify.out;
}

TEST_F(ActivateE2e, ACandidateOfAnEarlierReleaseIsRefused) {
  ReleaseSpec release = ReleaseSpec::standard();
  const json::Value first = publish(release);
  release.write_client(client());
  test::write_file(client() / "vto.exe", "drifted");
  ASSERT_EQ(run({"stage"}).exit_status, 0);

  release.version = 2;
  publish(release);
  const auto before = client_files(client());
  const auto r = run({"activate", "--staged", candidate(first).string()});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Wrong internal staged candidate\n");
  EXPECT_EQ(client_files(client()), before);
}

// An installed release 1 and a staged release 2 that changes two files, adds
// one and makes one obsolete.
class TransitionE2e : public ActivateE2e {
 protected:
  void SetUp() override {
    std::tie(old_release, new_release) = ReleaseSpec::transition();
    install_then_stage();
  }
  // Publishes and installs old_release (a verify remembers it), publishes
  // new_release, lets `between` change the client, then stages new_release.
  void install_then_stage(const std::function<void(const fs::path& client)>& between = nullptr) {
    publish(old_release);
    old_release.write_client(client());
    const auto verified = run({"verify"});
    ASSERT_EQ(verified.exit_status, 0) << verified.err;
    new_doc = publish(new_release);
    if (between) between(client());
    const auto staged = run({"stage"});
    ASSERT_EQ(staged.exit_status, 0) << staged.err;
  }
  test::ProcessResult activate() { return run({"activate", "--staged", candidate(new_doc).string()}); }
  std::optional<json::Value> record() const { return test::read_record(client(), kActivationRecord); }

  ReleaseSpec old_release;
  ReleaseSpec new_release;
  json::Value new_doc;
};

TEST_F(TransitionE2e, WhatChangedSinceStagingIsRefusedBeforeAnythingMoves) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& client, const fs::path& candidate)> change;
    std::string error;  // empty: the activation succeeds
  };
  const Case cases[] = {
      {"a partial pack left in the candidate",
       [](const fs::path&, const fs::path& cand) { test::write_file(cand / "Data/Pack03.hf.chunk-part", "x"); },
       "Unexpected staged payload\n"},
      {"a file the release does not name in the candidate",
       [](const fs::path&, const fs::path& cand) { test::write_file(cand / "readme.txt", "x"); },
       "Unexpected staged payload\n"},
      {"an update.json below the candidate is no payload",
       [](const fs::path&, const fs::path& cand) { test::write_file(cand / "Data/update.json", "{}"); }, ""},
      {"an unstaged file edited after staging",
       [](const fs::path& client, const fs::path&) { test::write_file(client / "Data/Pack01.pf", "edited"); },
       "Client changed since staging: Data/Pack01.pf\n"},
      {"an obsolete file edited",
       [](const fs::path& client, const fs::path&) { test::write_file(client / "Data/Old.txt", "edited"); },
       "Obsolete file was modified: Data/Old.txt\n"},
      {"an obsolete file already deleted", [](const fs::path& client, const fs::path&) { fs::remove(client / "Data/Old.txt"); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(client());  // a fresh client and state for each case
    fs::remove_all(dir / "state");
    SetUp();
    c.change(client(), candidate(new_doc));
    const test::Tree before = client_files(client());
    const auto r = activate();
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(client_files(client()), new_release.tree());
      continue;
    }
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(client_files(client()), before);
    EXPECT_FALSE(record());
  }
}

// A file that another process holds open without sharing deletion, as a
// running game holds its files on Windows: the activation refuses before
// anything moves, whether the file is to be replaced or deleted, and once it
// is let go the same candidate installs. POSIX has no share modes.
TEST_F(TransitionE2e, AFileHeldWithoutDeleteSharingRefusesTheActivationAndChangesNothing) {
  const test::WindowsBuild* windows = test::windows_target();
  if (windows == nullptr) GTEST_SKIP() << "POSIX has no share modes";
  const test::Tree candidate_files = client_files(candidate(new_doc));
  // The program's own executable is probed by its name as the launcher
  // spells it, the files of the change by their names.
  const std::pair<std::string, std::string> cases[] = {
      {"vto.exe", "VTO.exe"}, {"Data/Pack03.hf", "Pack03.hf"}, {"Data/Old.txt", "Old.txt"}};
  for (const auto& [held, named] : cases) {
    SCOPED_TRACE(held);
    const test::Tree before = client_files(client());
    const test::Command command =
        windows->command("tests/programs/share_holder", {windows->windows_path(client() / held)});
    test::ChildProcess holder(command.program, command.args);
    ASSERT_EQ(holder.read_line(), "held");
    const auto r = activate();
    holder.kill_and_wait(SIGKILL);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "File in use; close game and launcher: " + named + "\n");
    EXPECT_EQ(client_files(client()), before);
    EXPECT_EQ(client_files(candidate(new_doc)), candidate_files);
    EXPECT_FALSE(record());
  }
  const auto r = activate();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(client_files(client()), new_release.tree());
}

TEST_F(ActivateE2e, AClientThatAlreadyMatchesCommitsAnEmptyActivation) {
  const ReleaseSpec release = ReleaseSpec::standard();
  const json::Value doc = publish(release);
  release.write_client(client());
  ASSERT_EQ(run({"stage"}).exit_status, 0);
  const auto r = run({"activate", "--staged", candidate(doc).string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(client_files(client()), release.tree());
  EXPECT_EQ(test::read_file(client() / ".launcher/last-update.json"),
            R"({"state": "installed", "changed": 0, "version": 1, "backupRetained": false})");
  EXPECT_FALSE(fs::exists(client() / ".launcher/activation.dat"));
}

// The program killed with SIGKILL at each crash point of `activate` in turn:
// before and after every move, before every directory sync, before the rename
// of every durable file (the state's metadata, the journal, the integrity
// cache, the installed manifest, the receipt). After each, the next run's
// recovery must leave the client exactly release 1 or exactly release 2, and
// an activation retried after a rollback either installs release 2 or refuses
// with the first file the killed run had already moved in.
TEST_F(TransitionE2e, AProgramKilledAtEveryCrashPointLeavesOneWholeRelease) {
  save_client_and_state();
  const test::Tree kOld = old_release.tree();
  const test::Tree kNew = new_release.tree();
  std::map<std::string, int> outcomes;
  long point = 1;
  for (;; ++point) {
    SCOPED_TRACE("killed at crash point " + std::to_string(point));
    const test::ProcessResult killed = killed_at(point, [&] { return activate(); });
    if (killed.exit_status == 0) {  // it passed every point: each has had its kill
      EXPECT_EQ(client_files(client()), kNew);
      break;
    }
    ASSERT_EQ(killed.exit_status, -1) << killed.err;  // ended by the signal, not by a failure

    const auto next = run({"verify"});  // the next action recovers first
    ASSERT_EQ(next.exit_status, 0) << next.err;
    const test::Tree tree = client_files(client());
    const std::optional<json::Value> journal = record();
    EXPECT_FALSE(fs::exists(client() / ".launcher/rollback") && !fs::is_empty(client() / ".launcher/rollback"));
    std::string outcome;
    if (tree == kNew && !journal) {
      outcome = "release 2, cleaned up";
      EXPECT_NE(next.out.find("\"ChangedFiles\":[]"), std::string::npos);
    } else if (tree == kOld && !journal) {
      outcome = "release 1, no journal";
    } else if (tree == kOld && journal && journal->at("phase").as_string() == "rolled-back") {
      const auto retried = activate();
      if (retried.exit_status == 0) {
        outcome = "release 1 rolled back, retry installed release 2";
        EXPECT_EQ(client_files(client()), kNew);
      } else {
        outcome = "release 1 rolled back, retry refused";
        EXPECT_EQ(retried.err, "Client changed since staging: Data/Pack03.hf\n");
        EXPECT_EQ(client_files(client()), kOld);
      }
    } else {
      ADD_FAILURE() << "neither release 1 nor release 2 after recovery";
      outcome = "broken";
    }
    ++outcomes[outcome];
  }
  std::cout << "crash points passed by activate: " << point - 1 << "\n";
  for (const auto& [outcome, count] : outcomes) std::cout << "  " << count << " x " << outcome << "\n";
  EXPECT_EQ(outcomes.count("broken"), 0u);
  EXPECT_GT(outcomes["release 1 rolled back, retry refused"], 0);
  EXPECT_GT(outcomes["release 2, cleaned up"], 0);
}

// Entries a player or an earlier release left where release 2 puts a file or
// a folder: a folder (empty or not) at a file's path, or a file at a folder's
// path. Release 1 is installed and remembered, release 2 staged; each case
// then plants its obstacle (if any) and names the entry in the way.
class BlockedPathE2e : public TransitionE2e {
 protected:
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> dropped;  // files of release 1 that release 2 lacks
    std::vector<std::pair<std::string, std::string>> added;    // files release 2 adds
    std::function<void(const fs::path& client)> block;        // the player's doing, after the verify
    std::string entry;                                         // the entry in the way
    std::string error;
  };

  static std::vector<Case> cases() {
    return {
        {"a player's empty folder at a release file's path", {}, {},
         [](const fs::path& client) {
           fs::remove(client / "Data/Pack03.hf");
           fs::create_directory(client / "Data/Pack03.hf");
         },
         "Data/Pack03.hf", "Not a regular file where the release puts one: Data/Pack03.hf"},
        {"a folder of release 1 that release 2 makes a file", {{"Data/Conf/a.ini", "a\n"}, {"Data/Conf/b.ini", "b\n"}},
         {{"Data/Conf", "now a file\n"}}, nullptr, "Data/Conf",
         "Not a regular file where the release puts one: Data/Conf"},
        {"a file of release 1 that release 2 makes a folder", {{"Data/Conf", "a file\n"}},
         {{"Data/Conf/a.ini", "a\n"}}, nullptr, "Data/Conf", "Not a folder where the release puts one: Data/Conf"},
    };
  }

  void SetUp() override {}  // each case makes its own releases
  void set_up(const Case& c) {
    old_release = ReleaseSpec::standard();
    old_release.files.insert(old_release.files.end(), c.dropped.begin(), c.dropped.end());
    new_release = ReleaseSpec::standard();
    new_release.version = 2;
    new_release.files.insert(new_release.files.end(), c.added.begin(), c.added.end());
    install_then_stage(c.block);
  }

  // The client as the refusal must leave it: its files, the kind of the entry
  // in the way, no journal, no rollback tree, the candidate whole.
  struct Snapshot {
    test::Tree files;
    fs::file_type entry;
    test::Tree candidate;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot(const Case& c) const {
    return {client_files(client()), fs::symlink_status(client() / c.entry).type(), client_files(candidate(new_doc))};
  }
  void expect_refused_untouched(const Case& c, const Snapshot& before, const test::ProcessResult& r) {
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_EQ(snapshot(c), before);
    EXPECT_FALSE(record());
    EXPECT_FALSE(fs::exists(client() / ".launcher/rollback") && !fs::is_empty(client() / ".launcher/rollback"));
  }
};

TEST_F(BlockedPathE2e, IsRefusedBeforeAnythingMovesAndJamsNoLaterRun) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(client());  // a fresh client and state for each case
    fs::remove_all(dir / "state");
    set_up(c);
    if (HasFatalFailure()) return;
    const Snapshot before = snapshot(c);
    expect_refused_untouched(c, before, activate());

    // Every later action starts with recovery, which finds nothing to undo.
    const auto verify = run({"verify"});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;
    EXPECT_EQ(verify.out.find("\"ChangedFiles\":[]"), std::string::npos) << verify.out;
    const auto stage = run({"stage"});
    EXPECT_EQ(stage.exit_status, 0) << stage.err;
    expect_refused_untouched(c, before, activate());

    // Once the entry is moved away the same candidate installs.
    fs::remove_all(client() / c.entry);
    const auto cleared = activate();
    EXPECT_EQ(cleared.exit_status, 0) << cleared.err;
    EXPECT_EQ(client_files(client()), new_release.tree());
  }
}

// The program killed at every crash point of an activation that a player's
// empty folder blocks: each kill leaves a client the next verify and activate
// run on normally, with the folder and every file as they were.
TEST_F(BlockedPathE2e, AProgramKilledAtEveryCrashPointLeavesNothingToRecover) {
  const Case c = cases().front();
  set_up(c);
  if (HasFatalFailure()) return;
  const Snapshot before = snapshot(c);
  save_client_and_state();
  long point = 1;
  for (;; ++point) {
    SCOPED_TRACE("killed at crash point " + std::to_string(point));
    const test::ProcessResult killed = killed_at(point, [&] { return activate(); });
    if (killed.exit_status != -1) {  // it passed every point: each has had its kill
      expect_refused_untouched(c, before, killed);
      break;
    }
    EXPECT_EQ(snapshot(c), before);
    const auto next = run({"verify"});
    ASSERT_EQ(next.exit_status, 0) << next.err;
    EXPECT_EQ(snapshot(c), before);
    expect_refused_untouched(c, before, activate());
  }
  std::cout << "crash points passed by the refused activate: " << point - 1 << "\n";
}

}  // namespace
}  // namespace beta
