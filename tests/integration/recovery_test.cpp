// Crash recovery of delta activations over real files: a journal written for
// every point an activation can stop at, each refusal with its trigger, and
// the committed cleanup with the errors it outlives.
#include "beta_install/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "beta_guard/security_error.h"
#include "beta_install/activation_record.h"
#include "beta_install/sealed_record.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "platform/sealing.h"
#include "platform/sha256.h"
#include "support/client_tree.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr const char* kId = "0123456789abcdef0123456789abcdef";
const std::string kManifestId = platform::sha256_hex("release 7");
const std::string kStage = "release-" + kManifestId;
const std::string kRollback = std::string(".launcher/rollback/") + kId;

std::string sha(const std::string& content) { return platform::sha256_hex(content); }

// One change of the transaction under test: the content before and after.
struct Change {
  std::string path;
  std::optional<std::string> before;  // absent: the activation creates the file
  std::optional<std::string> after;   // absent: the activation deletes it as obsolete
};

const std::vector<Change> kChanges = {
    {"Data/Pack01.pf", "old pack", "new pack"},
    {"vto.exe", "old exe", "new exe"},
    {"Data/Obsolete.dll", "old dll", std::nullopt},
    {"Data/Sub/New.txt", std::nullopt, "new text"},
};
const std::pair<std::string, std::string> kKept = {"Data/Keep.txt", "kept"};

using test::client_files;
using test::Immutable;
using test::refusal;
using test::Tree;

Tree release_tree(bool after) {
  Tree tree{kKept};
  for (const Change& c : kChanges)
    if (const auto& content = after ? c.after : c.before) tree[c.path] = *content;
  return tree;
}




// A client in the middle of one transaction, in a directory of its own: the
// old release installed, the new one staged, the moves of the activation
// ready to be made one by one.
class Transaction {
 public:
  Transaction() {
    for (const auto& [path, content] : release_tree(false)) write_file(root / path, content);
    for (const Change& c : kChanges)
      if (c.after) write_file(staged / c.path, *c.after);
    write_file(staged / "update.json", R"({"manifest": ")" + kManifestId + "\"}");
  }

  // Makes the first `count` moves of the activation, in its order: every
  // replaced or deleted file into the rollback tree, then every staged file
  // into place.
  void apply_moves(std::size_t count) {
    const auto list = moves();
    for (std::size_t i = 0; i < count; ++i) {
      fs::create_directories(list[i].second.parent_path());
      fs::rename(list[i].first, list[i].second);
    }
  }
  std::size_t move_count() const { return moves().size(); }

  json::Value manifest() const {
    json::Array rows;
    for (const auto& [path, content] : release_tree(true)) {
      json::Object row;
      row.push_back({"Path", path});
      row.push_back({"Size", static_cast<std::uint64_t>(content.size())});
      row.push_back({"Sha256", sha(content)});
      rows.push_back(std::move(row));
    }
    json::Object doc;
    doc.push_back({"Channel", "tangent-beta"});
    doc.push_back({"Version", 7});
    doc.push_back({"Files", std::move(rows)});
    return doc;
  }

  // Returns the journal an activation of kChanges writes in `phase`.
  json::Value record(const std::string& phase) const {
    ActivationRecord r;
    r.root = activation_root_text(root);
    r.id = kId;
    r.phase = phase;
    r.version = 7;
    r.stage = kStage;
    for (const Change& c : kChanges)
      r.files.push_back({c.path, c.before ? std::optional(sha(*c.before)) : std::nullopt,
                         c.after ? std::optional(sha(*c.after)) : std::nullopt});
    if (phase == "committed") r.manifest = manifest();
    return r.to_json();
  }

  void write_record(const json::Value& value) { write_sealed(root, kActivationRecord, value, sealer); }
  std::optional<json::Value> read_record() const { return read_sealed(root, kActivationRecord, sealer); }
  std::string phase() const { return read_record()->at("phase").as_string(); }
  void recover() const { beta::recover(root, sealer); }
  std::string receipt() const { return read_file(root / ".launcher/last-update.json"); }

  test::TempDir t;
  const fs::path root = t / "client";
  const fs::path staged = root / ".launcher/staging" / kStage;
  const fs::path rollback = root / kRollback;
  const fs::path record_file = root / ".launcher/activation.dat";
  const platform::Sealer sealer{t / "keys"};

 private:
  std::vector<std::pair<fs::path, fs::path>> moves() const {
    std::vector<std::pair<fs::path, fs::path>> list;
    for (const Change& c : kChanges)
      if (c.before) list.emplace_back(root / c.path, rollback / c.path);
    for (const Change& c : kChanges)
      if (c.after) list.emplace_back(staged / c.path, root / c.path);
    return list;
  }
};

constexpr const char* kReceipt = R"({"state": "installed", "changed": 4, "version": 7, "backupRetained": false})";

TEST(Recovery, WithoutAJournalNothingIsWritten) {
  Transaction x;
  write_file(x.t / ".beta-activation.json", R"({"client": "other", "phase": "prepared"})");
  const fs::path fresh = x.t / "fresh";
  recover(fresh, x.sealer);
  EXPECT_FALSE(fs::exists(fresh));
  x.recover();
  EXPECT_FALSE(fs::exists(x.record_file));
  EXPECT_EQ(client_files(x.root), release_tree(false));
}

TEST(Recovery, APreparedActivationStoppedAtAnyMoveEndsWhollyOld) {
  // Zero moves: stopped right after the journal was written; some: old files
  // in the rollback tree whose new files never arrived, rows not yet moved;
  // all: stopped before the journal said "committed".
  const std::size_t moves = Transaction().move_count();
  for (std::size_t done = 0; done <= moves; ++done) {
    SCOPED_TRACE("moves made: " + std::to_string(done));
    Transaction x;
    x.write_record(x.record("prepared"));
    x.apply_moves(done);
    x.recover();
    EXPECT_EQ(client_files(x.root), release_tree(false));
    EXPECT_EQ(x.phase(), "rolled-back");
    EXPECT_FALSE(fs::exists(x.rollback));
    EXPECT_TRUE(fs::exists(x.root / ".launcher/staging"));  // a rollback removes no candidate

    const std::string sealed = read_file(x.record_file);
    x.recover();  // a rolled-back journal stays as it is
    EXPECT_EQ(read_file(x.record_file), sealed);
    EXPECT_EQ(client_files(x.root), release_tree(false));
  }
}

TEST(Recovery, ARolledBackJournalIsLeftAlone) {
  // Also one written under another client path: the client was copied or
  // moved after a rollback, and a finished journal holds nothing to do.
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "written for another client path" : "written for this client");
    Transaction x;
    x.apply_moves(2);
    json::Value r = x.record("rolled-back");
    if (moved) r.set("root", activation_root_text(x.t / "moved"));
    x.write_record(r);
    const std::string sealed = read_file(x.record_file);
    const Tree before = client_files(x.root);
    x.recover();
    EXPECT_EQ(read_file(x.record_file), sealed);
    EXPECT_EQ(client_files(x.root), before);
    EXPECT_TRUE(fs::exists(x.rollback / kChanges[0].path));
  }
}

TEST(Recovery, ACommittedActivationFinishesItsCleanup) {
  Transaction x;
  x.apply_moves(x.move_count());
  // Candidates: the installed one; another whose marker (preparing form)
  // names its own id; one naming another id; one without a marker; an entry
  // of another name.
  const fs::path staging = x.root / ".launcher/staging";
  const std::string own = "release-" + std::string(64, 'a');
  const std::string foreign = "release-" + std::string(64, 'b');
  const std::string unmarked = "release-" + std::string(64, 'c');
  write_file(staging / own / "update.json", R"({"manifest": ")" + std::string(64, 'a') + R"(", "state": "preparing"})");
  write_file(staging / foreign / "update.json", R"({"manifest": ")" + std::string(64, 'd') + "\"}");
  write_file(staging / unmarked / "Data/x.pf", "x");
  write_file(staging / "other/update.json", R"({"manifest": "other"})");
  write_file(x.root / ".launcher/downloads/0a.part", "partial");
  x.write_record(x.record("committed"));

  x.recover();
  EXPECT_EQ(client_files(x.root), release_tree(true));
  EXPECT_EQ(read_sealed(x.root, "installed.dat", x.sealer), x.manifest());
  EXPECT_FALSE(fs::exists(x.rollback));
  EXPECT_FALSE(fs::exists(x.staged));
  EXPECT_FALSE(fs::exists(staging / own));
  EXPECT_TRUE(fs::exists(staging / foreign));
  EXPECT_TRUE(fs::exists(staging / unmarked));
  EXPECT_TRUE(fs::exists(staging / "other"));
  EXPECT_FALSE(fs::exists(x.root / ".launcher/downloads"));
  EXPECT_EQ(x.receipt(), kReceipt);
  EXPECT_FALSE(fs::exists(x.root / ".launcher/last-update.tmp"));
  EXPECT_FALSE(fs::exists(x.record_file));

  x.recover();  // nothing left to do
  EXPECT_EQ(client_files(x.root), release_tree(true));
}

TEST(Recovery, ACleanupStoppedByAnOperatingSystemErrorLosesNothing) {
  // Each obstacle stops the cleanup at another step: remembering the
  // manifest, removing the rollback tree (a file in it held fast, as the
  // running game holds one open), writing the receipt.
  struct Case {
    const char* name;
    std::function<void(Transaction&, std::optional<Immutable>&)> block;
  };
  const Case cases[] = {
      {"installed manifest",
       [](Transaction& x, auto&) { fs::create_directories(x.root / ".launcher/installed.dat.new/x"); }},
      {"receipt", [](Transaction& x, auto&) { fs::create_directories(x.root / ".launcher/last-update.tmp/x"); }},
      {"rollback tree",
       [](Transaction& x, auto& held) {
         write_file(x.rollback / "Data/pinned.pf", "held open");
         held.emplace(x.rollback / "Data/pinned.pf");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction x;
    x.apply_moves(x.move_count());
    x.write_record(x.record("committed"));
    std::optional<Immutable> held;
    c.block(x, held);
    if (held && !held->active()) GTEST_SKIP() << "no immutable attribute on this file system";

    x.recover();  // the action goes on
    EXPECT_EQ(client_files(x.root), release_tree(true));
    EXPECT_EQ(x.phase(), "committed");  // still there, still readable
    EXPECT_FALSE(fs::exists(x.root / ".launcher/last-update.json"));

    if (held) held->release();
    fs::remove_all(x.root / ".launcher/installed.dat.new");
    fs::remove_all(x.root / ".launcher/last-update.tmp");
    x.recover();
    EXPECT_EQ(client_files(x.root), release_tree(true));
    EXPECT_EQ(read_sealed(x.root, "installed.dat", x.sealer), x.manifest());
    EXPECT_FALSE(fs::exists(x.rollback));
    EXPECT_FALSE(fs::exists(x.staged));
    EXPECT_EQ(x.receipt(), kReceipt);
    EXPECT_FALSE(fs::exists(x.record_file));
  }
}

TEST(Recovery, RefusalsInsideTheCleanupEndTheAction) {
  // Only operating-system errors wait for the next run; a link planted in a
  // tree to be removed, or a marker that is not JSON, ends the action.
  struct Case {
    const char* name;
    std::function<void(Transaction&)> plant;
    std::function<void(Transaction&)> expect_failure;
  };
  const Case cases[] = {
      {"link in the downloads",
       [](Transaction& x) {
         fs::create_directories(x.root / ".launcher/downloads");
         test::plant_link(x.root / "vto.exe", x.root / ".launcher/downloads/link.part");
       },
       [](Transaction& x) {
         EXPECT_EQ(refusal([&] { x.recover(); }), "Reparse point: .launcher/downloads/link.part");
       }},
      {"marker that is not JSON",
       [](Transaction& x) {
         write_file(x.root / ".launcher/staging" / ("release-" + std::string(64, 'f')) / "update.json", "{");
       },
       [](Transaction& x) { EXPECT_THROW(x.recover(), MalformedInput); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction x;
    x.apply_moves(x.move_count());
    x.write_record(x.record("committed"));
    c.plant(x);
    c.expect_failure(x);
    EXPECT_EQ(x.phase(), "committed");
    EXPECT_EQ(client_files(x.root), release_tree(true));
  }
}

TEST(Recovery, RefusalsOfTheJournalTouchNothing) {
  const auto set_row = [](json::Value& r, std::size_t i, const char* member, json::Value v) {
    r.find("files")->as_array()[i].set(member, std::move(v));
  };
  struct Case {
    const char* name;
    std::function<void(Transaction&, json::Value&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"schema 2", [](Transaction&, json::Value& r) { r.set("schema", 2); }, "Wrong activation journal"},
      {"foreign root", [](Transaction& x, json::Value& r) { r.set("root", activation_root_text(x.t / "moved")); },
       "Wrong activation journal"},
      {"root spelled with ..",
       [](Transaction& x, json::Value& r) { r.set("root", activation_root_text(x.t / "client/../client")); },
       "Wrong activation journal"},
      {"upper-case id",
       [](Transaction&, json::Value& r) { r.set("id", "0123456789ABCDEF0123456789ABCDEF"); },
       "Invalid transaction identity"},
      {"short id", [](Transaction&, json::Value& r) { r.set("id", "0123456789abcdef"); },
       "Invalid transaction identity"},
      {"no id",
       [](Transaction&, json::Value& r) {
         std::erase_if(r.as_object(), [](const json::Member& m) { return m.key == "id"; });
       },
       "Invalid transaction identity"},
      {"workspace path", [&](Transaction&, json::Value& r) { set_row(r, 1, "path", ".Launcher/guard.lock"); },
       "Unsafe journal path"},
      {"repeated path", [&](Transaction&, json::Value& r) { set_row(r, 2, "path", "VTO.EXE"); },
       "Unsafe journal path"},
      {"bad old hash", [&](Transaction&, json::Value& r) { set_row(r, 0, "old", "abc"); },
       "Invalid transaction hash"},
      {"upper-case new hash",
       [&](Transaction&, json::Value& r) { set_row(r, 0, "new", std::string(64, 'A')); },
       "Invalid transaction hash"},
      {"unsafe path", [&](Transaction&, json::Value& r) { set_row(r, 0, "path", "Data/../vto.exe"); },
       "Unsafe release path: Data/../vto.exe"},
      // 190 characters pass alone, not under .launcher/rollback/<id>/.
      {"rollback path too long",
       [&](Transaction&, json::Value& r) { set_row(r, 0, "path", "Data/" + std::string(185, 'p')); },
       "Invalid release path"},
      {"link in the client",
       [](Transaction& x, json::Value&) {
         fs::remove(x.root / "vto.exe");
         test::plant_link(x.t / "elsewhere.exe", x.root / "vto.exe");
       },
       "Reparse point: vto.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction x;
    x.apply_moves(x.move_count());
    json::Value r = x.record("prepared");
    c.edit(x, r);
    x.write_record(r);
    const std::string sealed = read_file(x.record_file);
    const Tree before = client_files(x.root);
    EXPECT_EQ(refusal([&] { x.recover(); }), c.error);
    EXPECT_EQ(read_file(x.record_file), sealed);
    EXPECT_EQ(client_files(x.root), before);
    EXPECT_TRUE(fs::exists(x.rollback / kChanges[0].path));
  }
}

TEST(Recovery, AnEntryOfAnotherKindAtACreatedFilesPathWasNeverMovedIn) {
  // The activation moves only regular files into the client: a folder or a
  // FIFO at the path of a file it creates is what its failed move onto it
  // left (or what came later), and stays as it is.
  const std::string created = "Data/Sub/New.txt";
  ASSERT_FALSE(kChanges.back().before);
  ASSERT_EQ(kChanges.back().path, created);
  struct Case {
    const char* name;
    std::size_t moves;  // the created file's move is the last one
    std::function<void(const fs::path&)> plant;
    Tree inside;  // client files the entry holds
  };
  const std::size_t all_but_last = Transaction().move_count() - 1;
  const Case cases[] = {
      {"empty folder, nothing moved", 0, [](const fs::path& p) { fs::create_directories(p); }, {}},
      {"folder with a file, every other move made", all_but_last,
       [](const fs::path& p) { write_file(p / "mine.txt", "mine"); }, {{created + "/mine.txt", "mine"}}},
      {"FIFO, nothing moved", 0, [](const fs::path& p) { test::make_fifo(p); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction x;
    x.write_record(x.record("prepared"));
    x.apply_moves(c.moves);
    c.plant(x.root / created);
    const fs::file_type kind = fs::symlink_status(x.root / created).type();
    x.recover();
    Tree expected = release_tree(false);
    expected.insert(c.inside.begin(), c.inside.end());
    EXPECT_EQ(client_files(x.root), expected);
    EXPECT_EQ(fs::symlink_status(x.root / created).type(), kind);
    EXPECT_EQ(x.phase(), "rolled-back");
    EXPECT_FALSE(fs::exists(x.rollback));
  }
}

TEST(Recovery, RefusalsWhileUndoingKeepTheJournalPrepared) {
  // Rows are undone last first: Data/Sub/New.txt (created), Data/Obsolete.dll,
  // vto.exe, Data/Pack01.pf.
  struct Case {
    const char* name;
    std::size_t moves;
    std::function<void(Transaction&)> disturb;
    std::string error;
  };
  const Case cases[] = {
      {"changed backup", 6, [](Transaction& x) { write_file(x.rollback / "vto.exe", "old exf"); },
       "Rollback data changed"},
      {"backup of a created file", 6, [](Transaction& x) { write_file(x.rollback / "Data/Sub/New.txt", "new text"); },
       "Rollback data changed"},
      {"created file edited by the user", 6, [](Transaction& x) { write_file(x.root / "Data/Sub/New.txt", "mine"); },
       "Recovery conflict: Data/Sub/New.txt"},
      {"replaced file edited by the user", 6, [](Transaction& x) { write_file(x.root / "vto.exe", "patched"); },
       "Recovery conflict: vto.exe"},
      {"missing backup", 3, [](Transaction& x) { fs::remove(x.rollback / "Data/Pack01.pf"); },
       "Missing rollback data: Data/Pack01.pf"},
      {"not moved yet and changed", 0, [](Transaction& x) { write_file(x.root / "Data/Obsolete.dll", "old dlx"); },
       "Missing rollback data: Data/Obsolete.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction x;
    x.write_record(x.record("prepared"));
    x.apply_moves(c.moves);
    c.disturb(x);
    EXPECT_EQ(refusal([&] { x.recover(); }), c.error);
    EXPECT_EQ(x.phase(), "prepared");
    EXPECT_EQ(refusal([&] { x.recover(); }), c.error);  // every later run meets it again
  }
}

TEST(Recovery, ARefusedOrFailedRollbackGoesOnWhereItStopped) {
  {
    SCOPED_TRACE("changed backup, then put back");
    Transaction x;
    x.write_record(x.record("prepared"));
    x.apply_moves(x.move_count());
    write_file(x.rollback / "vto.exe", "tampered");
    EXPECT_EQ(refusal([&] { x.recover(); }), "Rollback data changed");
    // The rows after it were undone already.
    EXPECT_FALSE(fs::exists(x.root / "Data/Sub/New.txt"));
    EXPECT_EQ(read_file(x.root / "Data/Obsolete.dll"), "old dll");
    write_file(x.rollback / "vto.exe", "old exe");
    x.recover();
    EXPECT_EQ(client_files(x.root), release_tree(false));
    EXPECT_EQ(x.phase(), "rolled-back");
  }
  {
    SCOPED_TRACE("a directory that cannot be written, then freed");
    Transaction x;
    x.write_record(x.record("prepared"));
    x.apply_moves(x.move_count());
    Immutable held(x.root / "Data");
    if (!held.active()) GTEST_SKIP() << "no immutable attribute on this file system";
    EXPECT_THROW(x.recover(), std::system_error);
    EXPECT_EQ(x.phase(), "prepared");
    held.release();
    x.recover();
    EXPECT_EQ(client_files(x.root), release_tree(false));
    EXPECT_EQ(x.phase(), "rolled-back");
    EXPECT_FALSE(fs::exists(x.rollback));
  }
}

TEST(Recovery, AnUnfinishedLegacyJournalOfThisClientStopsEverything) {
  struct Case {
    std::string journal;
    bool refused;
  };
  const Case cases[] = {
      {R"({"client": "client", "staged": ".beta-staging/release-1", "phase": "prepared", "version": 3})", true},
      {R"({"client": "client", "phase": "old-backed-up"})", true},
      {R"({"client": "client"})", true},
      {R"({"client": "client", "phase": "activated"})", false},
      {R"({"client": "client", "phase": "rolled-back"})", false},
      {R"({"client": "other", "phase": "prepared"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    Transaction x;
    x.write_record(x.record("prepared"));
    x.apply_moves(2);
    write_file(x.t / ".beta-activation.json", c.journal);
    if (c.refused) {
      EXPECT_EQ(refusal([&] { x.recover(); }), "Interrupted legacy activation: recover before retrying");
      EXPECT_EQ(x.phase(), "prepared");  // refused before the journal is read
    } else {
      x.recover();
      EXPECT_EQ(x.phase(), "rolled-back");
    }
  }
  Transaction x;
  write_file(x.t / ".beta-activation.json", "[1, 2]");
  EXPECT_THROW(x.recover(), MalformedInput);
  fs::remove(x.t / ".beta-activation.json");
  fs::create_directory(x.t / ".beta-activation.json");  // not a regular file: no journal
  x.recover();
}

}  // namespace
}  // namespace beta
