/*
 * Checks when a file's recorded hash may stand in for reading the file again, and how the stamp
 * behind that decision is built. The cache tests seed a sealed cache file, open an IntegrityCache
 * on it, call matches with a path and a manifest row, then save and unseal the file to see which
 * entries remain. Stamps, clock and sealer come in through CacheSeams, so no result there depends
 * on the real file system's times. The stamp tests feed read_stamp made-up system answers in the
 * same way, and VolumeTypes carries the file-system names from one call to the next. The order of
 * seeding, opening, matching and saving matters, since a new cache knows earlier passes only
 * through the file.
 */
#include "beta_cache/integrity_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "beta_cache/file_stamp.h"
#include "beta_cache/protect.h"
#include "beta_guard/path_rules.h"
#include "platform/file_identity.h"
#include "platform/json.h"
#include "platform/sealing.h"
#include "platform/sha256.h"
#include "support/client_tree.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The quarter second is exact in binary, so subtracting the ages used below, such as 604799.75,
// leaves no rounding error at the limits.
constexpr double kNow = 1700000000.25;

// The same values as the default Answers further down, so a stamp built from those must equal this
// one. The file id is 7 * 2^32 + 9 = 30064771081, which needs more than 32 bits.
const FileStamp kStamp{.volume_serial = 0x1234abcd,
                       .file_id = (std::uint64_t{7} << 32) | 9,
                       .size = 10,
                       .creation_time = 133000000000000001,
                       .last_write_time = 133000000000000002,
                       .change_time = 133000000000000003,
                       .update_sequence = 5000};

FileStamp with_usn(std::optional<std::int64_t> usn) {
  FileStamp s = kStamp;
  s.update_sequence = usn;
  return s;
}

// The same file after a rewrite with the same size and content.
FileStamp rewritten() {
  FileStamp s = kStamp;
  // The size and last write time stay as they were, so only the change time and the sequence
  // number can give the rewrite away.
  s.change_time += 1;
  s.update_sequence = 5100;
  return s;
}

// The hash is that of `content`, not of what is on disk. Passing other text than the file holds
// makes a row the file does not match.
json::Value row(const std::string& path, std::string_view content) {
  return json::Object{{"Path", path},
                      {"Size", static_cast<std::uint64_t>(content.size())},
                      {"Sha256", platform::sha256_hex(content)}};
}

// `stamp` and `sha` are taken as given, so a test can store values that fit no file.
json::Value entry(const json::Value& stamp, const std::string& sha, double verified) {
  return json::Object{{"stamp", stamp}, {"sha", sha}, {"verified", verified}};
}

// A client root whose files get their stamps from a table instead of the
// file system, under a clock the test sets.
class CacheTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: the paths and the sealer below need this
  // folder first, and it is removed after them.
  TempDir t;
  const fs::path root = t / "client";
  const fs::path cache_file = root / ".launcher/integrity.dat";
  const platform::Sealer sealer{t / "keys"};
  // A path that is absent and one mapped to nullopt both mean that the file has no stamp.
  std::map<fs::path, std::optional<FileStamp>> stamps;
  int stamp_reads = 0;
  double clock = kNow;

  // The functions hold `this` and look up the table and clock at each call. Stamps added after a
  // cache is opened therefore count, and the cache must not outlive the fixture.
  CacheSeams seams() {
    return CacheSeams{sealer,
                      [this](const platform::LockedFile& file) -> std::optional<FileStamp> {
                        ++stamp_reads;
                        // The lookup is by exact path, so matches has to be given the path that
                        // put returned.
                        const auto at = stamps.find(file.path());
                        return at == stamps.end() ? std::nullopt : at->second;
                      },
                      [this] { return clock; }};
  }
  // Each call makes a new cache, which stands for a separate pass of the program over the same
  // root.
  IntegrityCache open(bool force = false) { return IntegrityCache(root, force, seams()); }
  // The binding of the root's cache file.
  std::string binding() const { return sealed_file_binding("integrity.dat"); }

  // Writes `content` as file `name` under the root with `stamp`; returns its path.
  fs::path put(const std::string& name, std::string_view content, std::optional<FileStamp> stamp = kStamp) {
    const fs::path path = root / name;
    write_file(path, content);
    // Files put without a stamp of their own all share kStamp. Entries are told apart by their
    // key, not by the stamp.
    stamps[path] = stamp;
    return path;
  }

  // The plaintext a save writes for `entries`.
  std::string document_text(json::Value entries) const {
    // The root identity is stored beside the entries, which is what lets a cache file brought from
    // another folder be recognized.
    const json::Value document =
        json::Object{{"schema", 1}, {"root", root_identity(root.string())}, {"entries", std::move(entries)}};
    return json::dump(document, json::Separators::compact);
  }
  // Stores `entries` as the cache file, as a save would have written it.
  void seed(json::Value entries) { write_file(cache_file, sealer.seal(document_text(std::move(entries)), binding())); }

  // Reads the file back from disk and unseals it, so it shows what save wrote and not what a cache
  // still holds in memory.
  json::Value saved_entries() {
    return json::parse(sealer.unseal(read_file(cache_file), binding())).at("entries");
  }
  std::vector<std::string> saved_keys() {
    std::vector<std::string> keys;
    // Held in a local so that the members outlive the call that produced them while the loop walks
    // over them.
    const json::Value entries = saved_entries();
    for (const json::Member& m : entries.as_object()) keys.push_back(m.key);
    return keys;
  }
};

TEST_F(CacheTest, AcceptsOnlyAFreshEntryWithTheSameStampAndHash) {
  struct Case {
    const char* what;
    std::string name;  // on disk; its suffix decides whether it is code
    bool force;
    std::optional<FileStamp> stamp_now;
    FileStamp stored;
    double age;  // seconds from the entry's verified time to now
    bool hit;
  };
  // An entry counts from age 0 up to, but not including, 7 * 86400 = 604800 seconds. One second in
  // the future is age -1 and is refused, so a clock set back cannot stretch an entry's life. The
  // code suffixes miss although stamp and age are good: such files are hashed on every pass.
  const Case cases[] = {
      {"pack file, same stamp", "Data/Pack01.pf", false, kStamp, kStamp, 3600, true},
      {"other pack suffix", "Data/Pack01.hf", false, kStamp, kStamp, 3600, true},
      {"null sequence numbers on both sides", "Data/Pack01.pf", false, with_usn(std::nullopt),
       with_usn(std::nullopt), 60, true},
      {"sequence number lost since", "Data/Pack01.pf", false, with_usn(std::nullopt), kStamp, 60, false},
      {"sequence number gained since", "Data/Pack01.pf", false, kStamp, with_usn(std::nullopt), 60, false},
      {"rewritten with the same bytes", "Data/Pack01.pf", false, rewritten(), kStamp, 60, false},
      {"no stamp now", "Data/Pack01.pf", false, std::nullopt, kStamp, 60, false},
      {"verified this very moment", "Data/Pack01.pf", false, kStamp, kStamp, 0, true},
      {"a quarter second short of seven days", "Data/Pack01.pf", false, kStamp, kStamp, 604799.75, true},
      {"exactly seven days old", "Data/Pack01.pf", false, kStamp, kStamp, 604800, false},
      {"dated one second in the future", "Data/Pack01.pf", false, kStamp, kStamp, -1, false},
      {"forced", "Data/Pack01.pf", true, kStamp, kStamp, 60, false},
      {"code suffix", "bin/Game.dll", false, kStamp, kStamp, 60, false},
      {"code suffix in capitals", "bin/GAME.DLL", false, kStamp, kStamp, 60, false},
      {"code suffix in mixed case", "shaders/Water.HlSl", false, kStamp, kStamp, 60, false},
      {"code suffix .fxh", "shaders/common.fxh", false, kStamp, kStamp, 60, false},
      {"only the last suffix counts", "bin/Game.dll.pf", false, kStamp, kStamp, 60, true},
      {"a leading dot is no suffix", "bin/.dll", false, kStamp, kStamp, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the files and the cache file of the case before, so each case sees just its own
    // entry.
    fs::remove_all(root);
    const std::string content = "pack bytes";
    const fs::path path = put(c.name, content, c.stamp_now);
    const json::Value r = row(c.name, content);
    // For an age of 3600 the entry is dated 1699996400.25.
    const json::Value prior = entry(stamp_json(c.stored), r.at("Sha256").as_string(), kNow - c.age);
    seed(json::Object{{path_key(c.name), prior}});

    IntegrityCache cache = open(c.force);
    const FileCheck check = cache.matches(path, r);
    // The content is right in every case, so a refused entry costs a read but never changes the
    // verdict. Only the source of the answer and the byte count differ.
    EXPECT_TRUE(check.equal);
    EXPECT_EQ(check.from_cache, c.hit);
    EXPECT_EQ(cache.hits(), c.hit ? 1u : 0u);
    EXPECT_EQ(cache.hashed_bytes(), c.hit ? 0u : content.size());
    EXPECT_EQ(cache.checked(), 1u);
    if (c.hit) {
      // A hit renews nothing, so every file is hashed again within seven days.
      cache.save();
      // Compares the whole entry, so a hit that moved the verified time up to now would fail here.
      EXPECT_EQ(saved_entries().at(path_key(c.name)), prior);
    }
  }
}

TEST_F(CacheTest, HitNeedsTheSignedHashAndTheKeyOfThePublishedPath) {
  const std::string content = "pack bytes";
  // The name on disk is in lower case while the row publishes another spelling. The key comes from
  // the row's path, folded, and the file is opened by the path given.
  const fs::path path = put("data/pack01.pf", content);
  const json::Value r = row("Data/Pack01.PF", content);
  const std::string signed_sha = r.at("Sha256").as_string();

  // Filed under the folded published path: a hit.
  seed(json::Object{{"data/pack01.pf", entry(stamp_json(kStamp), signed_sha, kNow - 1)}});
  EXPECT_TRUE(open().matches(path, r).from_cache);

  // Filed under the published path as written: not this file's entry.
  seed(json::Object{{"Data/Pack01.PF", entry(stamp_json(kStamp), signed_sha, kNow - 1)}});
  EXPECT_FALSE(open().matches(path, r).from_cache);

  // Recorded for a hash the release no longer signs: the file is read, found
  // to differ from the new hash, and its entry goes.
  const json::Value newer = row("Data/Pack01.PF", "pack BYTES");
  seed(json::Object{{"data/pack01.pf", entry(stamp_json(kStamp), signed_sha, kNow - 1)},
                    {"data/other.pf", entry(stamp_json(kStamp), signed_sha, kNow - 1)}});
  IntegrityCache cache = open();
  const FileCheck check = cache.matches(path, newer);
  EXPECT_FALSE(check.equal);
  EXPECT_EQ(check.hashed_bytes, content.size());
  EXPECT_EQ(cache.hashed_bytes(), content.size());
  cache.save();
  // Only the entry of the file that failed is dropped; its neighbour was not checked in this pass
  // and stays.
  EXPECT_EQ(saved_keys(), std::vector<std::string>{"data/other.pf"});
}

TEST_F(CacheTest, RemembersAHashedFileOnlyUnderAStampThatHeldStill) {
  const std::string content = "pack bytes";
  const json::Value r = row("Data/Pack01.pf", content);
  const std::string sha = r.at("Sha256").as_string();
  const json::Value old_entry = entry(stamp_json(kStamp), sha, kNow - 100);
  // `before` and `after` are handed out in call order. An entry is written only when both are
  // present and equal, since otherwise the hash may belong to bytes that have changed since.
  struct Case {
    const char* what;
    std::optional<FileStamp> before, after;  // stamps read around the hash
    std::optional<json::Value> stored;       // the entry afterwards; absent: the old one stays
  };
  const Case cases[] = {
      {"same stamp both times", rewritten(), rewritten(), entry(stamp_json(rewritten()), sha, kNow)},
      {"null sequence numbers both times", with_usn(std::nullopt), with_usn(std::nullopt),
       entry(stamp_json(with_usn(std::nullopt)), sha, kNow)},
      {"changed during the hash", rewritten(), kStamp, std::nullopt},
      {"stamp lost during the hash", rewritten(), std::nullopt, std::nullopt},
      {"no stamp at all", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    const fs::path path = put("Data/Pack01.pf", content);
    // The old entry carries kStamp, which no case gives as its first stamp, so each case misses
    // and goes on to hash.
    seed(json::Object{{"data/pack01.pf", old_entry}});
    int reads = 0;
    CacheSeams s = seams();
    // Replaces the table lookup, which could not give two answers for one path within a single
    // check.
    s.stamp_of = [&](const platform::LockedFile&) { return reads++ == 0 ? c.before : c.after; };
    IntegrityCache cache(root, false, s);

    EXPECT_TRUE(cache.matches(path, r).equal);
    // The second stamp is read even when the first was missing.
    EXPECT_EQ(reads, 2);
    cache.save();
    // In the case that changes during the hash, the second stamp equals the old entry's, and the
    // old entry must still keep its old verified time.
    EXPECT_EQ(saved_entries().at("data/pack01.pf"), c.stored.value_or(old_entry));
  }
}

TEST_F(CacheTest, ForcedCheckHashesAndRenewsTheEntry) {
  const std::string content = "pack bytes";
  const fs::path path = put("Data/Pack01.pf", content);
  const json::Value r = row("Data/Pack01.pf", content);
  // This entry is fresh and matches, so without the force flag it would be a hit.
  seed(json::Object{{"data/pack01.pf", entry(stamp_json(kStamp), r.at("Sha256").as_string(), kNow - 100)}});

  IntegrityCache cache = open(true);
  const FileCheck check = cache.matches(path, r);
  EXPECT_TRUE(check.equal);
  EXPECT_FALSE(check.from_cache);
  EXPECT_EQ(check.hashed_bytes, content.size());
  cache.save();
  // The time moves from kNow - 100 to kNow, so a forced pass starts a new seven days for the file.
  EXPECT_EQ(saved_entries().at("data/pack01.pf").at("verified"), json::Value(kNow));
  // The renewed entry serves the next pass that is not forced.
  EXPECT_TRUE(open().matches(path, r).from_cache);
}

TEST_F(CacheTest, AbsentOrResizedFilesAreNotEqualAndNotOpened) {
  const std::string content = "pack bytes";
  const json::Value r = row("Data/Pack01.pf", content);
  struct Case {
    const char* what;
    void (*make)(const fs::path& path);
  };
  // The row gives ten bytes; the two resized files hold nine and eleven. Size and kind of file are
  // enough to refuse, so nothing is hashed.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"one byte shorter", [](const fs::path& p) { write_file(p, "pack byte"); }},
      {"one byte longer", [](const fs::path& p) { write_file(p, "pack bytes!"); }},
      {"a link to nothing", [](const fs::path& p) {
         // The link needs its folder to exist. Its target is never created, so following it finds
         // no file.
         fs::create_directories(p.parent_path());
         test::plant_link(p.parent_path() / "nowhere", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One case leaves a dangling link behind, which the plain recursive removal does not delete
    // under Wine.
    test::remove_tree(root);
    const fs::path path = root / "Data/Pack01.pf";
    c.make(path);
    stamp_reads = 0;
    IntegrityCache cache = open();
    const FileCheck check = cache.matches(path, r);
    EXPECT_FALSE(check.equal);
    // A stamp is asked for only through an open file, so a count of zero shows that the check
    // ended before that. The file still counts as checked.
    EXPECT_EQ(stamp_reads, 0);
    EXPECT_EQ(cache.checked(), 1u);
    EXPECT_EQ(cache.hashed_bytes(), 0u);
  }
}

TEST_F(CacheTest, EntriesKeepLoadedOrderThenStoringOrder) {
  const std::string content = "pack bytes";
  // The all-zero hash equals no row's hash, so these entries never hit, even though their stamp is
  // the one put assigns.
  const json::Value stale = entry(stamp_json(kStamp), std::string(64, '0'), kNow - 100);
  seed(json::Object{{"c.pf", stale}, {"b.pf", stale}, {"a.pf", stale}, {"x.pf", stale}});
  IntegrityCache cache = open();
  // b is replaced in place, x removed, then stored again after the new key d.
  EXPECT_TRUE(cache.matches(put("b.pf", content), row("b.pf", content)).equal);
  // The text is ten bytes like the content of the row, so this gets past the size check and fails
  // on the hash, which removes the entry for x.
  EXPECT_FALSE(cache.matches(put("x.pf", "other one!"), row("x.pf", content)).equal);
  EXPECT_TRUE(cache.matches(put("d.pf", content), row("d.pf", content)).equal);
  EXPECT_TRUE(cache.matches(put("x.pf", content), row("x.pf", content)).equal);
  cache.save();
  // Loaded as c, b, a, x. Replacing b keeps its place, dropping x leaves c, b, a, and storing d
  // and then x appends both.
  EXPECT_EQ(saved_keys(), (std::vector<std::string>{"c.pf", "b.pf", "a.pf", "d.pf", "x.pf"}));
  EXPECT_EQ(saved_entries().at("b.pf").at("sha"), json::Value(platform::sha256_hex(content)));
}

TEST_F(CacheTest, AnotherRootIdentityMeansNoEntries) {
  const std::string content = "pack bytes";
  const fs::path path = put("Data/Pack01.pf", content);
  const json::Value r = row("Data/Pack01.pf", content);
  // Fresh and matching in all but the root, so a hit here could only come from ignoring the stored
  // root.
  const json::Value fresh = entry(stamp_json(kStamp), r.at("Sha256").as_string(), kNow - 1);
  // The same cache file, as if the client had been moved here from elsewhere.
  const json::Value moved = json::Object{{"schema", 1},
                                         {"root", root_identity((t / "elsewhere").string())},
                                         {"entries", json::Object{{"data/pack01.pf", fresh}, {"gone.pf", fresh}}}};
  // The binding covers the file name and not the folder, so this envelope unseals without error.
  // It is the root inside the document that makes the entries void.
  write_file(cache_file, sealer.seal(json::dump(moved, json::Separators::compact), binding()));

  IntegrityCache cache = open();
  EXPECT_FALSE(cache.matches(path, r).from_cache);
  cache.save();
  const json::Value saved = json::parse(sealer.unseal(read_file(cache_file), binding()));
  EXPECT_EQ(saved.at("root"), json::Value(root_identity(root.string())));
  // gone.pf is not carried over, and the entry for the pack file is the one stored after hashing
  // it in this pass.
  EXPECT_EQ(saved_keys(), std::vector<std::string>{"data/pack01.pf"});
}

#ifndef _WIN32
// Windows seals with its data-protection service, whose envelopes have no
// earlier form: this case builds an envelope of the POSIX form.
// A cache file sealed before files were bound to their name alone is bound to
// the root's identity as well: its entries still count, and the next save
// writes the current form.
TEST_F(CacheTest, AnEarlierCacheFileKeepsItsEntriesAndIsSavedInTheCurrentForm) {
  const std::string content = "pack bytes";
  const fs::path path = put("Data/Pack01.pf", content);
  const json::Value r = row("Data/Pack01.pf", content);
  sealer.seal("");  // makes the key
  const json::Value entries =
      json::Object{{"data/pack01.pf", entry(stamp_json(kStamp), r.at("Sha256").as_string(), kNow - 1)}};
  // Builds the envelope from the sealer's own key file, so the key has to exist by now. The
  // version and the binding are the earlier ones.
  write_file(cache_file, test::documented_envelope(read_file(t / "keys/seal.key"), document_text(entries),
                                                   platform::kEarlierSealVersion, ::geteuid(),
                                                   test::earlier_file_binding(root, "integrity.dat")));

  IntegrityCache cache = open();
  // A hit proves that the earlier envelope was opened, because a cache without entries would have
  // hashed the file.
  EXPECT_TRUE(cache.matches(path, r).from_cache);
  cache.save();
  EXPECT_EQ(read_file(cache_file).substr(0, 4), std::string("BGS\x03", 4));
  // A hit does not touch its entry, so the change of form leaves the entries exactly as they were.
  EXPECT_EQ(saved_entries(), entries);
}
#endif

TEST_F(CacheTest, AlteredEntriesEndTheCheckThatNeedsThem) {
  const std::string content = "pack bytes";
  const fs::path path = put("Data/Pack01.pf", content);
  const json::Value r = row("Data/Pack01.pf", content);
  const std::string sha = r.at("Sha256").as_string();
  struct Case {
    const char* what;
    json::Value entries;
  };
  // Both shapes lie on the way to the entry being looked up, so the check cannot pass over them
  // and throws instead of counting as a miss.
  const Case cases[] = {
      {"entries not an object", json::Array{}},
      {"verified not a number",
       json::Object{{"data/pack01.pf", json::Object{{"stamp", stamp_json(kStamp)}, {"sha", sha}, {"verified", "x"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed(c.entries);
    IntegrityCache cache = open();  // loading itself never fails
    EXPECT_THROW(cache.matches(path, r), MalformedInput);
  }
  // Shapes the hit test does not reach are just no match.
  seed(json::Object{{"data/pack01.pf", json::Array{}}, {"other", json::Object{{"verified", "x"}}}});
  // The array under this file's key is a miss, and the file is hashed. The bad time sits under a
  // key nobody asks for, so it raises nothing.
  EXPECT_TRUE(open().matches(path, r).equal);
  // An integral verified time counts like any other number.
  seed(json::Object{{"data/pack01.pf",
                     json::Object{{"stamp", stamp_json(kStamp)}, {"sha", sha}, {"verified", std::int64_t{1700000000}}}}});
  // The whole number lies a quarter second before kNow, well inside the limit.
  EXPECT_TRUE(open().matches(path, r).from_cache);
}

TEST(RootIdentity, IsTheUpperCasedPathWithBackslashesAndNoTrailingSeparator) {
  // Every trailing separator goes, of either kind, so a bare root ends up as \"C:\" or as nothing.
  // Upper-casing may lengthen the text, as with the sharp s that becomes SS, and the ligature
  // becomes FI. A byte that is not valid UTF-8 turns into U+FFFD. That literal is split so that
  // the b is not read as part of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Games\\Client", "C:\\GAMES\\CLIENT"},
      {"C:\\", "C:"},
      {"C:\\Games\\Client\\/\\", "C:\\GAMES\\CLIENT"},
      {"C:/Games/Straße", "C:\\GAMES\\STRASSE"},
      {"\\\\server\\share\\ﬁles", "\\\\SERVER\\SHARE\\FILES"},
      {"/home/player/client/", "\\HOME\\PLAYER\\CLIENT"},
      {"/", ""},
      {"/opt/a\xff" "b", "\\OPT\\A\xEF\xBF\xBD" "B"},
  };
  for (const auto& [path, identity] : cases) EXPECT_EQ(root_identity(path), identity) << path;
}

// Builds a raw change-journal record holding only the fields the tests need, with zeros elsewhere.
// The value takes bytes 24 to 31, so 32 bytes is the shortest record that holds all of it.
std::vector<std::byte> usn_record_v(std::int64_t value, std::uint16_t version = 2, std::size_t size = 96) {
  std::vector<std::byte> record(size);
  const auto put = [&](std::size_t at, std::uint64_t v, std::size_t bytes) {
    // Writes the low byte first and stops at the end of the record, so a 31-byte record simply
    // loses the top byte of the value.
    for (std::size_t i = 0; i < bytes && at + i < size; ++i) record[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xff);
  };
  put(0, size, 4);     // RecordLength
  put(4, version, 2);  // MajorVersion
  put(24, static_cast<std::uint64_t>(value), 8);
  return record;
}

// What the system answers about one open file, an NTFS file unless a case
// changes it.
struct Answers {
  // Matches kStamp field by field. The last access time differs from the other times on purpose,
  // so a stamp that picked it up would not compare equal.
  platform::HandleIdentity identity{.volume_serial = 0x1234abcd,
                                    .file_id = (std::uint64_t{7} << 32) | 9,
                                    .size = 10,
                                    .creation_time = 133000000000000001,
                                    .last_access_time = 133000000000000099,
                                    .last_write_time = 133000000000000002,
                                    .change_time = 133000000000000003,
                                    .attributes = 0x20,
                                    .link_count = 1};
  bool identity_fails = false;
  std::optional<std::string> file_system = "NTFS";
  int file_system_queries = 0;
  std::optional<std::vector<std::byte>> usn = usn_record_v(5000);

  // The functions read this object when they are called: a test may change an answer between two
  // reads, and the object must outlive the queries.
  StampQueries queries() {
    return StampQueries{[this](const platform::LockedFile&) -> std::optional<platform::HandleIdentity> {
                          if (identity_fails) return std::nullopt;
                          return identity;
                        },
                        [this](const platform::LockedFile&) {
                          ++file_system_queries;
                          return file_system;
                        },
                        [this](const platform::LockedFile&) { return usn; }};
  }
};

class StampTest : public ::testing::Test {
 protected:
  TempDir t;
  // Optional because the file has to be written before it can be opened, which SetUp does.
  // Declared after the folder, it is closed before the folder is removed.
  std::optional<platform::LockedFile> file;
  Answers answers;

  void SetUp() override {
    write_file(t / "f", "0123456789");
    file.emplace(t / "f");
  }
  std::optional<FileStamp> read(Answers& a, VolumeTypes& volumes) { return read_stamp(*file, volumes, a.queries()); }
  std::optional<FileStamp> read(Answers& a) {
    // New for each read, so no file-system name remembered from an earlier read can decide this
    // one.
    VolumeTypes volumes;
    return read(a, volumes);
  }
};

TEST_F(StampTest, BuildsTheSevenValuesFromAnNtfsFile) {
  const std::optional<FileStamp> s = read(answers);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, kStamp);  // the last access time is not part of it
  // The order of the values is fixed, and the numbers are plain decimals: 0x1234abcd is 305441741.
  // A missing sequence number is written as null and keeps its place.
  EXPECT_EQ(json::dump(stamp_json(*s), json::Separators::compact),
            "[305441741,30064771081,10,133000000000000001,133000000000000002,133000000000000003,5000]");
  EXPECT_EQ(json::dump(stamp_json(with_usn(std::nullopt)), json::Separators::compact),
            "[305441741,30064771081,10,133000000000000001,133000000000000002,133000000000000003,null]");
}

TEST_F(StampTest, GivesNoStampWhereTheCacheCannotVouch) {
  struct Case {
    const char* what;
    // Each function spoils one answer of an otherwise good file, so the refusal can have only that
    // cause.
    void (*spoil)(Answers&);
  };
  const Case cases[] = {
      {"information calls fail", [](Answers& s) { s.identity_fails = true; }},
      {"FAT32 volume", [](Answers& s) { s.file_system = "FAT32"; }},
      {"exFAT volume", [](Answers& s) { s.file_system = "exFAT"; }},
      {"file-system name in other case", [](Answers& s) { s.file_system = "ntfs"; }},
      {"file-system name unreadable", [](Answers& s) { s.file_system = std::nullopt; }},
      {"second hard link", [](Answers& s) { s.identity.link_count = 2; }},
      {"reparse point", [](Answers& s) { s.identity.attributes |= platform::kReparsePointAttribute; }},
      {"change time 0", [](Answers& s) { s.identity.change_time = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answers a;
    c.spoil(a);
    EXPECT_EQ(read(a), std::nullopt);
  }
}

TEST_F(StampTest, UnreadableSequenceNumberIsLeftMissing) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::byte>> record;
    std::optional<std::int64_t> expected;
  };
  // Version 0x102 has a low byte of 2, so it tells a reader of the full 16-bit field from one that
  // looks at a single byte.
  const Case cases[] = {
      {"version 2", usn_record_v(5000), 5000},
      {"negative value", usn_record_v(-2), -2},
      {"exactly 32 bytes", usn_record_v(77, 2, 32), 77},
      {"call failed", std::nullopt, std::nullopt},
      {"31 bytes", usn_record_v(77, 2, 31), std::nullopt},
      {"version 3", usn_record_v(77, 3), std::nullopt},
      {"version 0x102", usn_record_v(77, 0x102), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answers.usn = c.record;
    const std::optional<FileStamp> s = read(answers);
    // Unlike the refusals above, an unreadable record still gives a stamp; only its last value is
    // missing.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->update_sequence, c.expected);
  }
}

TEST_F(StampTest, AsksEachVolumeForItsFileSystemOnce) {
  VolumeTypes volumes;
  answers.file_system = std::nullopt;  // a failed answer is remembered too
  EXPECT_EQ(read(answers, volumes), std::nullopt);
  answers.file_system = "NTFS";
  // The system would now answer NTFS, but the failure kept for this serial number still stands,
  // and no second query is made.
  EXPECT_EQ(read(answers, volumes), std::nullopt);
  EXPECT_EQ(answers.file_system_queries, 1);

  // Another serial number is another volume, so it is asked for afresh, which makes the second
  // query.
  answers.identity.volume_serial = 42;
  EXPECT_TRUE(read(answers, volumes).has_value());
  answers.identity.link_count = 2;  // refused after the name is known: still one query
  EXPECT_EQ(read(answers, volumes), std::nullopt);
  EXPECT_EQ(answers.file_system_queries, 2);
}

// stamp() keeps one VolumeTypes for the process, and the hashing threads read
// stamps at once: new volumes and known ones met from several threads give
// every stamp and one kept name per volume.
TEST_F(StampTest, VolumesAreSharedSafelyByThreads) {
  VolumeTypes volumes;
  // Set up apart from Answers::queries, whose query counter is a plain int that several threads
  // must not increment at once.
  StampQueries queries;
  std::atomic<std::uint32_t> next{0};
  queries.identity = [&](const platform::LockedFile&) -> std::optional<platform::HandleIdentity> {
    platform::HandleIdentity identity = answers.identity;
    // The shared counter deals 64 serial numbers out in turn. Over 2000 reads each comes up at
    // least 31 times, so new and known volumes mix across the threads.
    identity.volume_serial = next++ % 64;
    return identity;
  };
  queries.file_system = [](const platform::LockedFile&) -> std::optional<std::string> { return "NTFS"; };
  queries.usn_record = [](const platform::LockedFile&) -> std::optional<std::vector<std::byte>> {
    return std::nullopt;
  };
  std::atomic<int> stamps{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (read_stamp(*file, volumes, queries)) ++stamps;
    });
  for (std::thread& thread : threads) thread.join();
  // Four threads of 500 reads each. The missing sequence number does not prevent a stamp, so every
  // read has to count.
  EXPECT_EQ(stamps, 2000);
}

}  // namespace
}  // namespace beta
