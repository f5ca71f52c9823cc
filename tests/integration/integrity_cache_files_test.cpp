/*
 * Exercises a sealed on-disk cache of file digests and the locked reader that hashes files. A
 * cache loads its file while it is constructed, matches() then answers for a pack file either from
 * a stored entry or by hashing it, and save() writes the result to a temporary that is renamed
 * into place. The fixture feeds the cache a fixed stamp, a fixed clock and a sealer of its own, so
 * one entry can be predicted down to its text. Damaged cache files and failed writes are expected
 * to cost only a rehash, while links in the cache's paths and unopenable pack files raise errors.
 * The reader's tests stand apart from the fixture, each with its own temporary directory.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "beta_cache/integrity_cache.h"
#include "beta_cache/locked_read.h"
#include "beta_cache/protect.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "platform/atomic_file.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "platform/sealing.h"
#include "platform/sha256.h"
#include "platform/utf8_path.h"
#include "support/client_tree.h"
#include "support/crash_points.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The quarter second is exact in binary, so the value comes out of the JSON writer as
// 1700000000.25 and the save test can compare it as text.
constexpr double kNow = 1700000000.25;
const std::string kContent = "pack bytes";

// The size agrees with the ten bytes of kContent and the Size of the fixture's row. The two wide
// values show up in decimal in the saved document: 0x1234abcd is 305441741, and 7 * 2^32 + 9 is
// 30064771081.
const FileStamp kStamp{.volume_serial = 0x1234abcd,
                       .file_id = (std::uint64_t{7} << 32) | 9,
                       .size = 10,
                       .creation_time = 1,
                       .last_write_time = 2,
                       .change_time = 3,
                       .update_sequence = std::nullopt};

std::string compact(const json::Value& v) { return json::dump(v, json::Separators::compact); }

using test::refusal;

// Stops every commit just before its rename with the given hook, and removes
// the hook however the test ends.
class RenameHook {
 public:
  // A null hook is accepted and leaves commits undisturbed, which the table of failed saves relies
  // on for its cases without one.
  explicit RenameHook(test::CrashHook hook) { test::set_before_rename_hook(hook); }
  ~RenameHook() { test::set_before_rename_hook(nullptr); }
};

// A client root with one pack file whose stamp is the same on every read, as on
// an NTFS volume, and cache files sealed under a key of the test's own.
class CacheFiles : public ::testing::Test {
 public:  // the cases' lambdas reach in through a CacheFiles&
  // Declared first because the paths and the sealer below are initialised from it; reverse
  // destruction also keeps it alive until they are gone.
  TempDir t;
  const fs::path root = t / "client";
  const fs::path cache_file = root / ".launcher/integrity.dat";
  const fs::path temporary = root / ".launcher/integrity.new";
  const platform::Sealer sealer{t / "keys"};
  const fs::path pack = root / "Data/Pack01.pf";
  const json::Value row =
      json::Object{{"Path", "Data/Pack01.pf"}, {"Size", std::uint64_t{10}}, {"Sha256", platform::sha256_hex(kContent)}};

  void SetUp() override { write_file(pack, kContent); }

  // Takes the sealer as a parameter so that a test can swap in one that fails while stamp and
  // clock stay fixed. The stamp callback ignores the file it is given, so editing the pack file
  // would not change its stamp here.
  CacheSeams seams(platform::Sealer with) {
    return CacheSeams{std::move(with), [](const platform::LockedFile&) { return std::optional(kStamp); },
                      [] { return kNow; }};
  }
  // Loading happens inside the constructor: a linked cache file makes this call itself throw,
  // before any matches().
  IntegrityCache open() { return IntegrityCache(root, false, seams(sealer)); }

  // The plaintext of a cache whose one entry makes the pack file a hit.
  json::Value valid_document() {
    // The entry key is the row's path in folded case, Data/Pack01.pf becoming data/pack01.pf, and
    // the check time lies one minute before the fixed clock. Stamp, digest and root all have to
    // agree with the fixture for the entry to give a hit.
    return json::Object{{"schema", 1},
                        {"root", root_identity(root.string())},
                        {"entries", json::Object{{"data/pack01.pf", json::Object{{"stamp", stamp_json(kStamp)},
                                                                                 {"sha", row.at("Sha256")},
                                                                                 {"verified", kNow - 60}}}}}};
  }
  // The binding of the root's cache file.
  std::string binding() const { return sealed_file_binding("integrity.dat"); }
  std::string valid_sealed() { return sealer.seal(compact(valid_document()), binding()); }

  // Returns whether a fresh cache accepts the pack file from its entry.
  bool hits() { return open().matches(pack, row).from_cache; }
};

// Each case puts one kind of file in place and asks a fresh cache whether the pack file is a hit.
// The two cases expected to be usable show that the refusals come from the damage and not from the
// setup.
TEST_F(CacheFiles, UnusableCacheFileIsTreatedAsEmpty) {
  struct Case {
    const char* what;
    std::function<void(CacheFiles&)> make;
    bool usable;
  };
  // Edits the valid document first and seals it afterwards with the right key and binding, so a
  // refusal can only come from the changed member and not from a broken seal.
  const auto sealed_with = [](std::function<void(json::Value&)> change) {
    return [change](CacheFiles& f) {
      json::Value document = f.valid_document();
      change(document);
      write_file(f.cache_file, f.sealer.seal(compact(document), f.binding()));
    };
  };
  const auto without = [](const char* member) {
    return [member](json::Value& d) {
      json::Object& members = d.as_object();
      std::erase_if(members, [&](const json::Member& m) { return m.key == member; });
    };
  };
  const Case cases[] = {
      {"as a save writes it", [](CacheFiles& f) { write_file(f.cache_file, f.valid_sealed()); }, true},
      {"missing", [](CacheFiles&) {}, false},
      {"a directory in its place", [](CacheFiles& f) { fs::create_directories(f.cache_file / "x"); }, false},
      {"empty", [](CacheFiles& f) { write_file(f.cache_file, ""); }, false},
      {"not sealed", [](CacheFiles& f) { write_file(f.cache_file, compact(f.valid_document())); }, false},
      {"sealed under another key",
       [](CacheFiles& f) {
         // A sealer rooted in a different directory has a different key; document and binding are
         // the valid ones.
         write_file(f.cache_file, platform::Sealer(f.t / "other").seal(compact(f.valid_document()), f.binding()));
       },
       false},
      {"one byte changed",
       [](CacheFiles& f) {
         std::string bytes = f.valid_sealed();
         // XOR with 1 flips the lowest bit of the middle byte, so the byte is sure to differ while
         // the length stays the same.
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
         write_file(f.cache_file, bytes);
       },
       false},
      {"cut short",
       [](CacheFiles& f) {
         const std::string bytes = f.valid_sealed();
         write_file(f.cache_file, bytes.substr(0, bytes.size() - 1));
       },
       false},
      {"not JSON",
       [](CacheFiles& f) { write_file(f.cache_file, f.sealer.seal(compact(f.valid_document()) + "}", f.binding())); },
       false},
      {"not UTF-8",
       [](CacheFiles& f) { write_file(f.cache_file, f.sealer.seal("{\"schema\":1,\"root\":\"\xff\"}", f.binding())); },
       false},
      {"an array",
       [](CacheFiles& f) {
         // The valid document sits inside a one-element array, so the seal and the JSON are fine
         // and only the top-level type is wrong.
         write_file(f.cache_file, f.sealer.seal(compact(json::Array{f.valid_document()}), f.binding()));
       },
       false},
      {"schema 2", sealed_with([](json::Value& d) { d.set("schema", 2); }), false},
      {"schema as text", sealed_with([](json::Value& d) { d.set("schema", "1"); }), false},
      {"schema missing", sealed_with(without("schema")), false},
      {"root missing", sealed_with(without("root")), false},
      {"entries missing", sealed_with(without("entries")), false},
      {"root of another directory", sealed_with([](json::Value& d) { d.set("root", d.at("root").as_string() + "2"); }),
       false},
      {"root in lower case", sealed_with([](json::Value& d) {
         // The identity is in upper case and ends in the name of the client directory, so lowering
         // it is certain to change the text. The comparison with the stored root must therefore be
         // exact, although the identity itself is case-folded.
         std::string lower = d.at("root").as_string();
         for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         d.set("root", lower);
       }),
       false},
      {"extra members are no reason to refuse", sealed_with([](json::Value& d) { d.set("note", "x"); }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, which may be a directory in the cache file's place. The
    // "missing" case creates nothing and depends on this.
    fs::remove_all(root / ".launcher");
    c.make(*this);
    EXPECT_EQ(hits(), c.usable);
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, so the load has to recognise
// it without waiting. The cache then starts empty, hashes the pack file, and its save puts a
// regular file where the FIFO was.
TEST_F(CacheFiles, AFifoInTheCachesPlaceIsPassedOverAtOnceAndReplacedBySave) {
  test::make_fifo(cache_file);
  IntegrityCache cache = test::finishes_despite_fifo(cache_file, [&] { return open(); });
  EXPECT_FALSE(cache.matches(pack, row).from_cache);
  cache.save();
  // symlink_status does not follow links, so a link to a regular file would not satisfy this.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache_file)));
  EXPECT_TRUE(hits());
}

TEST_F(CacheFiles, ReadsACacheFileOfExactly32MiBAndNoMore) {
  // Padding in a member the load does not look at brings the sealed file to
  // the size wanted.
  const auto sealed_of_size = [&](std::uint64_t size) {
    json::Value document = valid_document();
    document.set("pad", "");
    // Measures the sealed size with an empty pad, then fills the difference. If the base were 400
    // bytes and 1000 were wanted, the pad would be 600 characters. This needs sealing to grow byte
    // for byte with the plaintext, which the size check below confirms, and a wanted size no
    // smaller than the base, or the unsigned subtraction wraps.
    const std::size_t base = sealer.seal(compact(document), binding()).size();
    document.set("pad", std::string(size - base, 'p'));
    std::string sealed = sealer.seal(compact(document), binding());
    EXPECT_EQ(sealed.size(), size);
    return sealed;
  };
  write_file(cache_file, sealed_of_size(kMaxIntegrityFile));
  EXPECT_TRUE(hits());
  // One byte more than the accepted file; the document is as valid as before, so only the limit
  // can turn the hit into a miss.
  write_file(cache_file, sealed_of_size(kMaxIntegrityFile + 1));
  EXPECT_FALSE(hits());
}

TEST_F(CacheFiles, SaveWritesTheCompactSealedDocumentThroughIntegrityNew) {
  // A root name outside ASCII shows the escaping; no workspace exists yet.
  const fs::path client = t / platform::path_from_utf8("cl\u00efent");
  // The sharp s tests full case folding: it becomes two letters, so the entry key expected below
  // is data/strasse.pf.
  write_file(client / platform::path_from_utf8("Data/Stra\u00dfe.pf"), kContent);
  const json::Value folded_row = json::Object{
      {"Path", "Data/Stra\u00dfe.pf"}, {"Size", std::uint64_t{10}}, {"Sha256", platform::sha256_hex(kContent)}};
  IntegrityCache cache(client, false, seams(sealer));
  ASSERT_TRUE(cache.matches(client / platform::path_from_utf8("Data/Stra\u00dfe.pf"), folded_row).equal);

  static std::optional<std::string> seen;  // the hook can capture nothing
  seen.reset();
  {
    // Runs once the temporary is written but not yet renamed, and records its name and bytes
    // together. Comparing that with the final file shows that the rename moved exactly these
    // bytes; had no commit taken place, the optional would still be empty and the comparison would
    // fail.
    RenameHook hook([](const fs::path& temp) { seen = temp.filename().string() + "=" + read_file(temp); });
    cache.save();
  }
  const fs::path saved = client / ".launcher/integrity.dat";
  ASSERT_TRUE(fs::is_regular_file(saved));
  EXPECT_FALSE(fs::exists(client / ".launcher/integrity.new"));
  EXPECT_EQ(seen, "integrity.new=" + read_file(saved));

  // The identity worked out independently: the temporary directory's path is
  // ASCII, so upper-casing it is plain.
  std::string identity;
  // Either kind of separator becomes one backslash in the identity, which JSON escapes as two; the
  // literal here holds those two characters.
  for (const char c : t.path().string())
    identity += c == '/' || c == '\\' ? std::string("\\\\")
                                      : std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // The accented letter is upper-cased from U+00EF to U+00CF and appears as an ASCII escape with
  // lowercase hex digits.
  identity += "\\\\CL\\u00cfENT";
  // Compares the whole plaintext, so member order, the lack of spaces and number formatting are
  // all part of the file format. The stamp is an array in field order with null for the absent
  // update sequence, and the check time is the fixed clock's.
  EXPECT_EQ(sealer.unseal(read_file(saved), sealed_file_binding("integrity.dat")),
            "{\"schema\":1,\"root\":\"" + identity +
                "\",\"entries\":{\"data/strasse.pf\":{\"stamp\":[305441741,30064771081,10,1,2,3,null],\"sha\":\"" +
                platform::sha256_hex(kContent) + "\",\"verified\":1700000000.25}}}");

  // What was saved is what the next pass starts from.
  IntegrityCache next(client, false, seams(sealer));
  EXPECT_TRUE(next.matches(client / platform::path_from_utf8("Data/Stra\u00dfe.pf"), folded_row).from_cache);
}

// Goes through failures at different stages of a save: sealing, the moment before the rename, the
// rename target and the temporary's own path. None may escape save(), and no half-written
// temporary may stay behind.
TEST_F(CacheFiles, FailedSaveIsSilentAndKeepsThePreviousFile) {
  struct Case {
    const char* what;
    std::function<void(CacheFiles&)> spoil;  // after the cache is opened
    test::CrashHook hook;
    bool key_dir_blocked;  // sealing refuses
    bool temporary_left_as_directory;
  };
  const Case cases[] = {
      {"sealing refused", [](CacheFiles&) {}, nullptr, true, false},
      {"write interrupted by an operating-system error", [](CacheFiles&) {},
       [](const fs::path& temp) { throw os_error("rename", temp, EIO); }, false, false},
      {"integrity.dat turned into a directory",
       [](CacheFiles& f) {
         // The child makes the directory non-empty, so a rename cannot replace it with the new
         // file.
         fs::remove(f.cache_file);
         fs::create_directories(f.cache_file / "x");
       },
       nullptr, false, false},
      {"integrity.new is a directory", [](CacheFiles& f) { fs::create_directories(f.temporary); }, nullptr, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / ".launcher");
    // This text is no sealed document, so the cache starts empty, yet it is easy to recognise
    // afterwards as untouched.
    write_file(cache_file, "previous");
    // A regular file where a parent directory is needed: no key directory can be created beneath
    // it, so the sealer has no key to work with.
    write_file(t / "blocker", "");
    IntegrityCache cache(root, false, seams(platform::Sealer(c.key_dir_blocked ? t / "blocker/keys" : t / "keys")));
    ASSERT_TRUE(cache.matches(pack, row).equal);
    // Comes after the load and the match, so the cache already holds an entry to save and meets
    // the obstacle only in save().
    c.spoil(*this);
    {
      RenameHook hook(c.hook);
      EXPECT_NO_THROW(cache.save());
    }
    // One case has replaced the file with a directory, where there is no previous content left to
    // compare.
    if (fs::is_regular_file(cache_file)) {
      EXPECT_EQ(read_file(cache_file), "previous");
    }
    // Both checks are needed: a leftover regular file is not a directory and would slip past this
    // one, but the next would catch it.
    EXPECT_EQ(fs::is_directory(temporary), c.temporary_left_as_directory);
    EXPECT_EQ(fs::exists(temporary), c.temporary_left_as_directory);
  }
}

// Unlike the operating-system failures above, a link is reported to the caller, from the load as
// well as from save().
TEST_F(CacheFiles, LinkedCacheFilesAreRefused) {
  fs::create_directories(root / ".launcher");
  // The link target is a perfectly valid cache file, so its content gives no reason for the
  // refusals.
  write_file(t / "elsewhere", valid_sealed());

  test::plant_link(t / "elsewhere", cache_file);
  EXPECT_EQ(refusal([&] { open(); }), "Reparse point: .launcher/integrity.dat");
  fs::remove(cache_file);

  fs::create_hard_link(t / "elsewhere", cache_file);
  EXPECT_EQ(refusal([&] { open(); }), "Hard link: .launcher/integrity.dat");
  fs::remove(cache_file);

  // Checked again at save time, together with the temporary.
  const std::string original = read_file(t / "elsewhere");
  IntegrityCache cache = open();
  // Writing through this link would overwrite the target, so save() has to refuse before it
  // touches the temporary. The target's bytes and the absence of a cache file are checked
  // afterwards.
  test::plant_link(t / "elsewhere", temporary);
  EXPECT_EQ(refusal([&] { cache.save(); }), "Reparse point: .launcher/integrity.new");
  EXPECT_EQ(read_file(t / "elsewhere"), original);
  EXPECT_FALSE(fs::exists(cache_file));
}

TEST_F(CacheFiles, FileThatCannotBeOpenedEndsThePassAndLeavesTheCacheFile) {
  // Whether such a file exists depends on the user running the tests, since a privileged one may
  // be able to open everything.
  const std::optional<fs::path> locked = test::unopenable_file(t.path());
  if (!locked) GTEST_SKIP() << "no unreadable regular file is available to this user";
  write_file(cache_file, valid_sealed());
  const std::string before = read_file(cache_file);
  const json::Value empty_row =
      json::Object{{"Path", "Data/Locked.pf"}, {"Size", 0}, {"Sha256", platform::sha256_hex("")}};
  {
    IntegrityCache cache = open();
    EXPECT_TRUE(cache.matches(pack, row).equal);
    try {
      cache.matches(*locked, empty_row);
      // Reached only if matches() returns. It records a failure without throwing, so the handler
      // below cannot swallow it.
      ADD_FAILURE() << "an unreadable file was accepted";
    } catch (const std::system_error& e) {
      // The text must match in full, with no system description appended; the cause is available
      // only through the code.
      EXPECT_STREQ(e.what(), ("File in use or inaccessible: " + locked->string()).c_str());
      EXPECT_EQ(e.code().value(), EACCES);
    }
  }
  // The cache has been destroyed by now without a save(), so this also shows that its destructor
  // writes nothing.
  EXPECT_EQ(read_file(cache_file), before);
}

TEST_F(CacheFiles, WithoutStampsEveryPresentFileIsHashedAndNothingIsStored) {
  // The system's own stamp: absent on this platform.
  for (int pass = 0; pass < 2; ++pass) {
    // Only the sealer is supplied; stamp and clock keep their defaults. The second pass matters
    // most: it starts from the file the first one saved and must still hash all ten bytes with no
    // hits.
    IntegrityCache cache(root, false, CacheSeams{sealer});
    const FileCheck check = cache.matches(pack, row);
    EXPECT_TRUE(check.equal);
    EXPECT_EQ(cache.hits(), 0u);
    EXPECT_EQ(cache.hashed_bytes(), kContent.size());
    cache.save();
  }
  // A save with nothing to remember still writes a valid sealed document, with an empty entries
  // object.
  EXPECT_EQ(json::parse(sealer.unseal(read_file(cache_file), binding())).at("entries"), json::Value(json::Object{}));
}

// Writes `size` bytes of a pattern that a read at a wrong offset cannot match
// to `path`, and returns them.
std::string write_patterned(const fs::path& path, std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
  write_file(path, content);
  return content;
}

TEST(LockedRead, HashesTheWholeFileFromItsStartInPieces) {
  TempDir t;
  // Larger than one read and not a multiple of it.
  const std::string content = write_patterned(t / "big.pf", (std::size_t{3} << 20) + 7);

  LockedRead file = locked_read(t / "big.pf");
  EXPECT_EQ(file.size(), content.size());
  std::vector<std::byte> head(5);
  // Moves the sequential position to 5. The digest that follows must still cover byte 0 onward, so
  // it cannot depend on that position.
  ASSERT_EQ(file.read(head), 5u);  // a reader that has moved on changes nothing
  EXPECT_EQ(stream_digest(file), platform::sha256_hex(content));

  std::vector<std::byte> tail(16);
  // Asks for 16 bytes where only 4 remain: the count is cut to what exists, and the last byte
  // read, at index 3, is the file's last. Starting exactly at the end gives 0 and no error.
  ASSERT_EQ(file.read_at(content.size() - 4, tail), 4u);
  EXPECT_EQ(static_cast<char>(tail[3]), content.back());
  EXPECT_EQ(file.read_at(content.size(), tail), 0u);
}

// A read that must not wait on the disk gives what a plain read gives, or
// nothing (absent where the system has no such read or the bytes are not in
// memory); the digest through turns is the plain one either way.
TEST(LockedRead, AReadIfCachedGivesThePlainBytesOrNothing) {
  TempDir t;
  const std::string content = write_patterned(t / "big.pf", (std::size_t{2} << 20) + 7);

  LockedRead file = locked_read(t / "big.pf");
  std::vector<std::byte> buffer(HashScratch::kBufferSize);
  // Covers the start, an unaligned place past the first MiB, the last four bytes, and the end
  // itself, where no bytes remain.
  for (const std::size_t offset : {std::size_t{0}, (std::size_t{1} << 20) + 3, content.size() - 4, content.size()}) {
    SCOPED_TRACE(offset);
    const std::optional<std::size_t> n = file.read_at_if_cached(offset, buffer);
    if (!n) continue;
    // A short count is allowed, so only the first *n bytes are compared. This has to be an
    // assertion that stops the test, because a larger count would make the views below cover bytes
    // that are not the file's.
    ASSERT_LE(*n, content.size() - offset);
    if (offset == content.size()) {
      EXPECT_EQ(*n, 0u);
    }
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n),
              std::string_view(content).substr(offset, *n));
  }

  // Declared before the scratch that is built on it, so it also outlives it. The digest from this
  // overload is raw and needs to_hex, whereas the one without a scratch returns hex text.
  DiskTurns turns(1);
  HashScratch scratch(turns);
  EXPECT_EQ(platform::to_hex(stream_digest(file, scratch)), platform::sha256_hex(content));
}

// A missing file, and what a file's place can be swapped for after a caller
// tested its kind: each refused at once, with the path named. A FIFO must not
// hold the open until a writer comes.
TEST(LockedRead, FailureNamesThePath) {
  TempDir t;
  fs::create_directories(t / "folder.pf");
  test::make_fifo(t / "fifo.pf");
  const struct {
    const char* name;
    int code;
  } cases[] = {{"missing.pf", ENOENT}, {"folder.pf", EISDIR}, {"fifo.pf", EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = t / c.name;
    // Wraps all three cases although only one opens the FIFO, which keeps the loop uniform and
    // stops a blocking open from hanging the run.
    test::finishes_despite_fifo(t / "fifo.pf", [&] {
      try {
        locked_read(path);
        ADD_FAILURE() << "opened";
      } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), ("File in use or inaccessible: " + path.string()).c_str());
        // The message is the same for all three kinds of failure, so the code is what tells a
        // missing file, a directory and a FIFO apart.
        EXPECT_EQ(e.code().value(), c.code);
      }
    });
  }
}

}  // namespace
}  // namespace beta
