#include "beta_guard/verification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "beta_cache/protect.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_install/installed_manifest.h"
#include "platform/file_status.h"
#include "platform/sha256.h"
#include "support/client_tree.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A client root with the six required files and a release listing them, plus
// a sealing key of the test's own.
class VerificationTest : public ::testing::Test {
 protected:
  void SetUp() override { add_required(); }

  void add_required() {
    for (const char* p : {"Data/Pack01.pf", "Data/Pack01.hf", "Data/Pack03.pf", "Data/Pack03.hf", "vto.exe",
                          "VTO Launcher.exe", "Data/Config/options.txt"})
      add(p, std::string("content of ") + p);
  }

  // Writes `content` at release path `path` and lists it in the release.
  void add(const std::string& path, const std::string& content) {
    test::write_file(root() / path, content);
    json::Object row;
    row.push_back({"Path", path});
    row.push_back({"Size", static_cast<std::uint64_t>(content.size())});
    row.push_back({"Sha256", platform::sha256_hex(content)});
    files.push_back(row);
  }

  json::Value release() const {
    json::Object doc;
    doc.push_back({"Channel", "tangent-beta"});
    doc.push_back({"Version", 1});
    doc.push_back({"Files", files});
    return doc;
  }

  CacheSeams seams() const { return CacheSeams{platform::Sealer(t.path() / "key")}; }
  Verification verify(bool incremental) { return verify_files(root(), release(), incremental, seams()); }
  fs::path root() const { return t / "client"; }

  static std::vector<std::string> paths(const json::Array& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.at("Path").as_string());
    return out;
  }

  TempDir t;
  json::Array files;
};

TEST_F(VerificationTest, ACleanRepairHashesEveryByte) {
  std::uint64_t total = 0;
  for (const auto& r : files) total += static_cast<std::uint64_t>(*r.at("Size").as_int64());
  const Verification pass = verify(false);
  EXPECT_TRUE(pass.changed.empty());
  EXPECT_EQ(pass.metrics.hashed_bytes, total);
  EXPECT_EQ(pass.metrics.cache_hits, 0u);
  EXPECT_EQ(pass.metrics.checked_files, files.size());
  EXPECT_TRUE(fs::exists(root() / ".launcher/integrity.dat"));
  EXPECT_FALSE(fs::exists(root() / ".launcher/installed.dat"));  // remembering is the caller's step
}

// Every hashing thread reads through one set of turns, those of the disk
// that holds the root.
TEST_F(VerificationTest, HashingThreadsShareTheTurnsOfTheRootsDisk) {
  for (int i = 0; i < 40; ++i) add("Data/Config/f" + std::to_string(i) + ".txt", std::string(70000, 'f'));
  for (const unsigned threads : {2u, 5u}) {
    SCOPED_TRACE(threads);
    std::mutex mutex;
    std::set<const DiskTurns*> turns;
    std::set<unsigned> readers;
    CacheSeams s = seams();
    s.digest = [&](LockedRead& file, HashScratch& scratch) -> Digest {
      {
        std::lock_guard lock(mutex);
        turns.insert(scratch.turns());
        if (scratch.turns()) readers.insert(scratch.turns()->readers());
      }
      return stream_digest(file, scratch);
    };
    EXPECT_TRUE(verify_files(root(), release(), false, std::move(s), threads).changed.empty());
    EXPECT_EQ(turns.size(), 1u);
    EXPECT_FALSE(turns.contains(nullptr));
    EXPECT_EQ(readers, std::set<unsigned>{disk_readers(root())});
  }
}

TEST_F(VerificationTest, ReportsMissingResizedAndAlteredFiles) {
  fs::remove(root() / "vto.exe");
  test::write_file(root() / "Data/Pack01.hf", "a different length");
  std::string altered = test::read_file(root() / "Data/Pack03.hf");
  altered[0] ^= 1;
  test::write_file(root() / "Data/Pack03.hf", altered);

  const Verification pass = verify(true);
  EXPECT_EQ(paths(pass.changed), (std::vector<std::string>{"Data/Pack01.hf", "Data/Pack03.hf", "vto.exe"}));
  EXPECT_EQ(pass.metrics.checked_files, files.size() - 1);  // the missing file is not checked
  // The resized file is not hashed; the altered one is.
  std::uint64_t hashed = 0;
  for (const auto& r : files)
    if (r.at("Path").as_string() != "vto.exe" && r.at("Path").as_string() != "Data/Pack01.hf")
      hashed += static_cast<std::uint64_t>(*r.at("Size").as_int64());
  EXPECT_EQ(pass.metrics.hashed_bytes, hashed);
  // Rows come back whole, as published.
  EXPECT_EQ(pass.changed[0], files[1]);
}

TEST_F(VerificationTest, AVouchedFileIsTakenUnreadOnlyWhileItsIdentityAndDigestHold) {
  const std::string path = "Data/Pack01.pf";
  const fs::path file = root() / path;
  const std::string content = test::read_file(file);
  std::uint64_t total = 0;
  for (const auto& r : files) total += static_cast<std::uint64_t>(*r.at("Size").as_int64());
  const struct {
    const char* label;
    bool own_sha;  // vouched for the row's own SHA-256
    std::function<void()> change;
    bool read;
    std::vector<std::string> changed;
  } kCases[] = {
      {"untouched", true, {}, false, {}},
      {"vouched for another SHA-256", false, {}, true, {}},
      {"edited in place since", true, [&] { test::edit_in_place_unseen(file, t.path()); }, true, {path}},
      {"an equal file renamed over it since",
       true,
       [&] {
         test::write_file(t / "other.pf", content);
         fs::rename(t / "other.pf", file);
       },
       true,
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    test::write_file(file, content);
    const std::optional<platform::ChangeIdentity> identity = platform::change_identity(file);
    ASSERT_TRUE(identity);
    const VouchedFiles vouched = {
        {path_key(path), VouchedFile{*identity, c.own_sha ? platform::sha256_hex(content) : platform::sha256_hex("")}}};
    if (c.change) c.change();
    // Forced, so that nothing but the memo spares a file its hash.
    const Verification pass = verify_files(root(), release(), /*incremental=*/false, seams(), 0, &vouched);
    EXPECT_EQ(paths(pass.changed), c.changed);
    EXPECT_EQ(pass.metrics.hashed_bytes, c.read ? total : total - content.size());
    EXPECT_EQ(pass.metrics.checked_files, c.read ? files.size() : files.size() - 1);
  }
}

TEST_F(VerificationTest, ReportsObsoleteFilesOfTheInstalledRelease) {
  json::Value installed = release();
  json::Object old_row;
  old_row.push_back({"Path", "Data/Old.dll"});
  old_row.push_back({"Size", 3});
  old_row.push_back({"Sha256", std::string(64, 'c')});
  installed.find("Files")->as_array().push_back(old_row);
  // Spelled in another case in the installed release: the same path key as a
  // current row, so not obsolete.
  installed.find("Files")->as_array()[6].set("Path", "data/config/OPTIONS.TXT");
  remember_manifest(root(), installed, seams().sealer);

  // Without the file, nothing is reported for it.
  EXPECT_TRUE(verify(true).changed.empty());

  // With it, the scan accepts the leftover executable and the pass reports it last.
  test::write_file(root() / "Data/Old.dll", "old");
  const Verification pass = verify(true);
  EXPECT_EQ(paths(pass.changed), std::vector<std::string>{"Data/Old.dll"});
}

TEST_F(VerificationTest, RefusesALeftoverExecutableWithoutAnInstalledRelease) {
  test::write_file(root() / "Data/Old.dll", "old");
  try {
    verify(true);
    ADD_FAILURE() << "accepted";
  } catch (const SecurityError& e) {
    EXPECT_STREQ(e.what(), "Unexpected executable or protected resource: Data/Old.dll");
  }
  // An installed record holding {} is the same as none.
  remember_manifest(root(), json::Object{}, seams().sealer);
  EXPECT_THROW(verify(true), SecurityError);
}

// What a pass leaves for anyone to see: its rows, its metrics and the
// plaintext of the cache it saved, or the failure that ended it.
struct Outcome {
  std::vector<std::string> changed;
  std::uint64_t hashed = 0, hits = 0, checked = 0;
  std::string cache;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
  *out << "changed " << ::testing::PrintToString(o.changed) << ", metrics " << o.hashed << "/" << o.hits << "/"
       << o.checked << ", error \"" << o.error << "\", cache " << o.cache;
}

// A large file listed first, hashed slowly, and the file listed right after
// it, hashed while the large one is still being read: the pool finishes them
// in the wrong order, and every observable thing must come out as from one
// thread. "Slowly" is a seam, not a clock: the large file's digest waits until
// the next file's digest has been made.
class ParallelVerificationTest : public VerificationTest {
 protected:
  // unopenable: fails where the file is opened and stamped, before any read.
  enum class Fate { equal, differs, unreadable, unopenable };

  // Lists `path` as `content`, and writes it on disk as the fate says.
  void add_with_fate(const std::string& path, const std::string& content, Fate fate) {
    add(path, content);
    if (fate == Fate::differs) {
      std::string other = content;
      other[0] ^= 1;
      test::write_file(root() / path, other);
    }
    if (fate == Fate::unreadable) unreadable_.push_back(root() / path);
    if (fate == Fate::unopenable) unopenable_.push_back(root() / path);
  }

  // Lets the slow big file's digest go on: the next file is done with.
  void next_done() {
    std::lock_guard lock(mutex_);
    next_hashed_ = true;
    cv_.notify_all();
  }

  // Seams whose stamps are steady, so that entries are stored, and whose
  // clock stands still, so that two passes store the same entries.
  CacheSeams steady_seams(bool slow_first) {
    CacheSeams s = seams();
    s.stamp_of = [this](const platform::LockedFile& file) -> std::optional<FileStamp> {
      for (const auto& path : unopenable_)
        if (path == file.path()) {
          if (file.path().filename() == "Next.pf") next_done();
          throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                  "open " + path.filename().string());
        }
      return FileStamp{.volume_serial = 7,
                       .file_id = std::hash<std::string>()(file.path().string()),
                       .size = file.size(),
                       .change_time = 1,
                       .update_sequence = std::nullopt};
    };
    s.now = [] { return 1700000000.5; };
    s.digest = [this, slow_first](LockedRead& file, HashScratch& scratch) -> Digest {
      const bool big = file.path().filename() == "Big.pf";
      const bool next = file.path().filename() == "Next.pf";
      if (big && slow_first) {
        std::unique_lock lock(mutex_);
        overtaken_ = cv_.wait_for(lock, std::chrono::seconds(60), [this] { return next_hashed_; });
      }
      struct Signal {
        ParallelVerificationTest* self;
        bool on;
        ~Signal() {
          if (on) self->next_done();
        }
      } signal{this, next};
      for (const auto& path : unreadable_)
        if (path == file.path())
          throw std::system_error(std::make_error_code(std::errc::io_error), "read " + path.filename().string());
      return stream_digest(file, scratch);
    };
    return s;
  }

  Outcome run(unsigned threads) {
    fs::remove_all(root() / ".launcher");
    return pass(threads, false, steady_seams(threads > 1));
  }

  // Stamps from the file's own status, so that rewriting a file changes its
  // stamp, and a clock that stands still.
  CacheSeams status_seams() {
    CacheSeams s = seams();
    s.stamp_of = [](const platform::LockedFile& file) -> std::optional<FileStamp> {
      const std::optional<test::ChangeIdentity> changed = test::change_identity(file.path());
      if (!changed) return std::nullopt;
      return FileStamp{.volume_serial = 7,
                       .file_id = changed->file_id,
                       .size = file.size(),
                       .change_time = changed->change_time,
                       .update_sequence = std::nullopt};
    };
    s.now = [] { return 1700000000.5; };
    return s;
  }

  Outcome pass(unsigned threads, bool incremental, CacheSeams with) {
    next_hashed_ = false;
    overtaken_ = false;
    Outcome o;
    try {
      const Verification done = verify_files(root(), release(), incremental, std::move(with), threads);
      o.changed = paths(done.changed);
      o.hashed = done.metrics.hashed_bytes;
      o.hits = done.metrics.cache_hits;
      o.checked = done.metrics.checked_files;
    } catch (const std::system_error& e) {
      o.error = e.what();
    }
    const fs::path cache = root() / ".launcher/integrity.dat";
    if (fs::exists(cache))
      o.cache = protect_file(test::read_file(cache), true, seams().sealer, root(), "integrity.dat");
    return o;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool next_hashed_ = false;
  bool overtaken_ = false;
  std::vector<fs::path> unreadable_;
  std::vector<fs::path> unopenable_;
};

TEST_F(ParallelVerificationTest, ResultsAndTheFirstFailureFollowRowOrder) {
  struct Case {
    const char* name;
    Fate big, next;
    const char* error;  // of the pass, "" for none
  };
  const Case cases[] = {
      {"both equal: entries stored in row order", Fate::equal, Fate::equal, ""},
      {"both differ: rows in row order", Fate::differs, Fate::differs, ""},
      {"big differs only", Fate::differs, Fate::equal, ""},
      {"both unreadable: the earlier row's failure", Fate::unreadable, Fate::unreadable, "read Big.pf"},
      {"big unreadable, next differs", Fate::unreadable, Fate::differs, "read Big.pf"},
      {"next unreadable after a big equal file", Fate::equal, Fate::unreadable, "read Next.pf"},
      {"next unopenable after a big equal file", Fate::equal, Fate::unopenable, "open Next.pf"},
      {"next unopenable after a big unreadable file", Fate::unreadable, Fate::unopenable, "read Big.pf"},
  };
  const std::vector<std::string> listed_before = [&] {
    std::vector<std::string> out;
    for (const auto& r : files) out.push_back(r.at("Path").as_string());
    return out;
  }();
  // The next file small enough to be hashed by the thread that opens it, and
  // large enough to go to the pool beside the big one.
  const std::string next_contents[] = {"next file", std::string(HashScratch::kBufferSize / 4, 'n')};
  for (const auto& [c, next] : [&] {
         std::vector<std::pair<Case, std::string>> all;
         for (const Case& c : cases)
           for (const std::string& n : next_contents) all.emplace_back(c, n);
         return all;
       }()) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE("next file of " + std::to_string(next.size()) + " bytes");
    files.clear();
    unreadable_.clear();
    unopenable_.clear();
    fs::remove_all(root());
    // Several reads of the big file, and small files after the pair so that
    // more than one is in flight behind it.
    add_with_fate("Data/Big.pf", std::string(3 * HashScratch::kBufferSize + 5, 'b'), c.big);
    add_with_fate("Data/Next.pf", next, c.next);
    for (const auto& p : listed_before) add(p, "content of " + p);

    const Outcome serial = run(1);
    EXPECT_EQ(serial.error.substr(0, std::string_view(c.error).size()), c.error);
    EXPECT_EQ(serial.error.empty(), *c.error == '\0');
    for (const unsigned threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      const Outcome parallel = run(threads);
      EXPECT_TRUE(overtaken_) << "the next file was not hashed while the big one was";
      EXPECT_EQ(parallel, serial);
    }
  }
}

// Hundreds of small files, examined in jobs of several while more are begun
// ahead than one job holds: some differ, a few are missing or of another
// size, and one file in the middle of a job cannot be read, or cannot be
// opened. Every thread count gives what one thread gives, the failure
// included, and without the failure the pass completes with the same rows,
// counters and entries.
TEST_F(ParallelVerificationTest, ManySmallFilesComeOutAsFromOneThread) {
  for (const Fate failure : {Fate::equal, Fate::unreadable, Fate::unopenable}) {
    const bool failing = failure != Fate::equal;
    SCOPED_TRACE(failure == Fate::unreadable ? "one unreadable file" : failing ? "one unopenable file" : "no failure");
    files.clear();
    unreadable_.clear();
    unopenable_.clear();
    fs::remove_all(root());
    add_required();
    for (int i = 0; i < 600; ++i) {
      const std::string path = "Data/Config/f" + std::to_string(i) + ".txt";
      const Fate fate = failing && i == 437 ? failure : i % 7 == 3 ? Fate::differs : Fate::equal;
      add_with_fate(path, std::string(100 + (i * 37) % 3000, static_cast<char>('a' + i % 26)), fate);
      if (i % 50 == 11) fs::remove(root() / path);
      if (i % 50 == 23) test::write_file(root() / path, "resized");
    }
    const Outcome serial = run(1);
    EXPECT_EQ(serial.error.empty(), !failing);
    EXPECT_EQ(serial.error.substr(0, 13), failure == Fate::unreadable ? "read f437.txt"
                                          : failing                   ? "open f437.txt"
                                                                      : "");
    EXPECT_EQ(serial.changed.size() > 80, !failing) << serial.changed.size();
    for (const unsigned threads : {2u, 4u, 8u}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(run(threads), serial);
    }
  }
}

// An incremental pass over the entries an earlier pass stored: files accepted
// from their entries, code files hashed again and their entries replaced in
// place, altered files losing theirs, rewritten ones stored anew, missing
// ones skipped. The hashing threads read entries while this thread replaces
// others; every thread count gives what one thread gives.
TEST_F(ParallelVerificationTest, IncrementalPassWithEntriesComesOutAsFromOneThread) {
  files.clear();
  fs::remove_all(root());
  add_required();
  const auto path_of = [](int i) { return "Data/Config/f" + std::to_string(i) + (i % 5 == 0 ? ".dll" : ".txt"); };
  for (int i = 0; i < 700; ++i) add(path_of(i), std::string(50 + (i * 37) % 3000, static_cast<char>('a' + i % 26)));
  add("Data/Big.pf", std::string(3 * HashScratch::kBufferSize + 3, 'b'));
  ASSERT_EQ(pass(1, true, status_seams()).error, "");  // stores the entries
  for (int i = 0; i < 700; ++i) {
    const fs::path p = root() / path_of(i);
    std::string content = test::read_file(p);
    if (i % 7 == 3) {
      content[0] ^= 1;
      test::write_file(p, content);
    } else if (i % 11 == 4) {
      fs::remove(p);  // the same bytes under a new stamp
      test::write_file(p, content);
    } else if (i % 50 == 11) {
      fs::remove(p);
    }
  }
  const std::string entries = test::read_file(root() / ".launcher/integrity.dat");
  Outcome serial;
  for (const unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    test::write_file(root() / ".launcher/integrity.dat", entries);
    const Outcome o = pass(threads, true, status_seams());
    if (threads == 1) {
      serial = o;
      EXPECT_EQ(o.error, "");
      EXPECT_GT(o.hits, 300u);
    } else {
      EXPECT_EQ(o, serial);
    }
  }
}

}  // namespace
}  // namespace beta
