/*
 * Checks how JSON records are kept in sealed files under a client's .launcher directory. Writing
 * turns a value into spaced JSON text, seals it under a binding made from the file name, and
 * renames a .new temporary into place; reading undoes this and gives nullopt for an absent record.
 * The SealedRecord tests share a fixture with one client root and one sealer, and damage files,
 * keys or directories between a write and a read. A refused read must leave what it found
 * untouched. The last test compares plain record text without sealing anything.
 */
#include "beta_install/sealed_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "beta_cache/integrity_cache.h"
#include "beta_cache/protect.h"
#include "beta_guard/security_error.h"
#include "platform/atomic_file.h"
#include "platform/json.h"
#include "platform/sealing.h"
#include "support/crash_points.h"
#include "support/fifo.h"
#include "support/client_tree.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using json::Separators;
using test::read_file;
using test::TempDir;
using test::write_file;

// One message covers a wrong key, a broken seal, bad text and bad JSON, so a caller cannot tell
// these apart. Oversized records and path refusals keep messages of their own.
constexpr const char* kUnreadable = "Unreadable updater record; preserve it for recovery";

using test::refusal;

std::string spaced(const json::Value& v) { return json::dump(v, Separators::spaced); }

// Makes every commit stop just before its rename, as a crash there would.
class CrashBeforeRename {
 public:
  // The hook is shared state, not tied to one record, so it affects commits for as long as this
  // object lives.
  CrashBeforeRename() {
    test::set_before_rename_hook([](const fs::path&) { throw std::runtime_error("crashed"); });
  }
  ~CrashBeforeRename() { test::set_before_rename_hook(nullptr); }
};

// The order of the members matters: t comes first because the others are built from it, and record
// needs root. The keys lie beside the client root, not in it, so copying or moving the client
// leaves them where they are.
class SealedRecord : public ::testing::Test {
 protected:
  TempDir t;
  const fs::path root = t / "client";
  const fs::path record = root / ".launcher/installed.dat";
  const platform::Sealer sealer{t / "keys"};

  // The account's key, made on the first seal when there is none yet.
  std::string key() const {
    // Sealing an empty string is done for its side effect of creating the key file; the sealed
    // result is dropped.
    if (!fs::exists(t / "keys/seal.key")) sealer.seal("");
    return read_file(t / "keys/seal.key");
  }
  std::optional<json::Value> read() { return read_sealed(root, "installed.dat", sealer); }
  // The binding the record is sealed under.
  std::string binding() const { return sealed_file_binding("installed.dat"); }
  void write(const json::Value& v) { write_sealed(root, "installed.dat", v, sealer); }
};

TEST_F(SealedRecord, RoundTripKeepsTheValueAndItsMemberOrder) {
  // zeta stands before alpha and b before a, so sorting the members would change the text. The
  // integer is below the signed 64-bit minimum of about -9.22e18, so it does not fit that type.
  const json::Value value = json::parse(
      R"({"zeta": 1, "alpha": {"b": [true, null, 2.5, "caf\u00e9 \ud83d\ude00"], "a": {}}, "mid": -12345678901234567890})");
  write(value);  // also creates the missing client root and workspace
  const std::optional<json::Value> got = read();
  ASSERT_TRUE(got.has_value());
  // Comparing the dumped text makes member order count, however operator== treats it.
  EXPECT_EQ(spaced(*got), spaced(value));
  // What is sealed is the spaced ASCII text, with no line end.
  EXPECT_EQ(sealer.unseal(read_file(record), binding()), spaced(value));

  write(json::Value("second"));
  EXPECT_EQ(read(), json::Value("second"));
  EXPECT_FALSE(fs::exists(root / ".launcher/installed.dat.new"));
}

TEST_F(SealedRecord, MissingRecordsAndNullReadAsAbsent) {
  // Absence is tried in three stages: no client root, then no .launcher, then no record file.
  EXPECT_EQ(read(), std::nullopt);
  EXPECT_FALSE(fs::exists(root));  // nothing is created by reading

  fs::create_directories(root);
  EXPECT_EQ(read(), std::nullopt);
  EXPECT_FALSE(fs::exists(root / ".launcher"));

  fs::create_directories(root / ".launcher");
  EXPECT_EQ(read(), std::nullopt);

  // A stored null does create a file, yet reads like a missing one, so callers cannot tell the two
  // apart.
  write(json::Value(nullptr));
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(read(), std::nullopt);
}

TEST_F(SealedRecord, ReadsUpTo32MiBAndRefusesOneByteMore) {
  // A string value sized so that its sealed record is exactly at the limit: the
  // envelope adds 32 bytes and the JSON quotes 2.
  const std::string text(kMaxSealedRecord - 32 - 2, 'a');
  write(json::Value(text));
  // Stops here if the envelope size ever changes, since the steps below would then test the wrong
  // boundary. The sum is (limit - 34) + 2 quotes + 32 = limit.
  ASSERT_EQ(fs::file_size(record), kMaxSealedRecord);
  const std::optional<json::Value> got = read();
  ASSERT_TRUE(got.has_value());
  // Compared inside EXPECT_TRUE so that a failure does not print the huge strings.
  EXPECT_TRUE(got->is_string() && got->as_string() == text);

  // The extra byte would spoil the seal too, so getting the size message means that size is judged
  // before unsealing.
  std::ofstream(record, std::ios::binary | std::ios::app) << 'x';
  EXPECT_EQ(refusal([&] { read(); }), "Oversized updater record");
  EXPECT_EQ(fs::file_size(record), kMaxSealedRecord + 1);
}

TEST_F(SealedRecord, UnreadableRecordsAreRefusedAndLeftInPlace) {
  const json::Value value = json::parse(R"({"manifest": "abc", "files": [1, 2, 3]})");
  write(value);
  const std::string good = read_file(record);
  auto changed = [&](std::size_t at) {
    std::string e = good;
    // Flipping one bit guarantees that the byte differs from the original, whatever it was.
    e[at] = static_cast<char>(e[at] ^ 0x40);
    return e;
  };
  // The first six cases fail at the seal. The last two are sealed correctly with the right key and
  // binding, so they fail only once opened: one is JSON cut short, the other has a lone 0xE9 byte,
  // which is not valid UTF-8 before a quote.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"sealed under another key", platform::Sealer(t / "other-keys").seal(spaced(value), binding())},
      {"sealed for another account",
       test::documented_envelope(key(), spaced(value), platform::kSealVersion, test::sealing_user_id() + 1, binding())},
      {"one byte changed", changed(good.size() / 2)},
      {"truncated", good.substr(0, good.size() - 1)},
      {"empty", ""},
      {"not sealed at all", spaced(value)},
      {"not JSON", sealer.seal(R"({"manifest": )", binding())},
      {"not UTF-8", sealer.seal("\"caf\xe9\"", binding())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(record, c.content);
    EXPECT_EQ(refusal([&] { read(); }), kUnreadable);
    EXPECT_EQ(read_file(record), c.content);
  }

  fs::remove(record);
  fs::create_directory(record);
  EXPECT_EQ(refusal([&] { read(); }), kUnreadable);
  EXPECT_TRUE(fs::is_directory(record));
}

TEST_F(SealedRecord, AMissingKeyMakesEveryRecordUnreadable) {
  write(json::Value("x"));
  fs::remove_all(t / "keys");
  EXPECT_EQ(refusal([&] { read(); }), kUnreadable);
  // Sealing makes a key when there is none, but reading must not.
  EXPECT_FALSE(fs::exists(t / "keys"));
  EXPECT_TRUE(fs::exists(record));
}

TEST_F(SealedRecord, PathRuleRefusalsPassUnchanged) {
  write(json::Value("x"));
  // The alias is outside the client, but it raises the record's own link count to 2, which is what
  // gets noticed.
  fs::create_hard_link(record, t / "alias");
  EXPECT_EQ(refusal([&] { read(); }), "Hard link: .launcher/installed.dat");
  EXPECT_EQ(refusal([&] { write(json::Value("y")); }), "Hard link: .launcher/installed.dat");
  // Brings the link count back to 1, so the refusals below can come only from the linked
  // directory.
  fs::remove(t / "alias");

  fs::rename(root / ".launcher", t / "elsewhere");
  test::plant_link(t / "elsewhere", root / ".launcher");
  EXPECT_EQ(refusal([&] { read(); }), "Reparse point: .launcher/installed.dat");
  // A write is refused at the directory, while a read names the whole file path.
  EXPECT_EQ(refusal([&] { write(json::Value("y")); }), "Reparse point: .launcher");
  // Looks behind the link: the refused write of y did not reach the file there.
  EXPECT_EQ(sealer.unseal(read_file(t / "elsewhere/installed.dat"), binding()), "\"x\"");
}

TEST_F(SealedRecord, ACrashBeforeTheRenameKeepsThePreviousRecord) {
  write(json::Value("first"));
  {
    // The inner scope ends the simulated crash, so the later write can commit.
    CrashBeforeRename crash;
    EXPECT_THROW(write(json::Value(std::string(10000, 'b'))), std::runtime_error);
  }
  // The leftover .new file is not taken for the record, though it is newer.
  EXPECT_EQ(read(), json::Value("first"));
  EXPECT_TRUE(fs::exists(root / ".launcher/installed.dat.new"));

  // The next write reuses the longer leftover temporary; any of its old bytes
  // left behind would make the record unreadable.
  write(json::Value("third"));
  EXPECT_EQ(read(), json::Value("third"));
  EXPECT_FALSE(fs::exists(root / ".launcher/installed.dat.new"));
}

TEST_F(SealedRecord, AFifoInTheRecordsPlaceIsRefusedAtOnceAndLeftThere) {
  fs::create_directories(root / ".launcher");
  test::make_fifo(record);
  // A plain open of a FIFO for reading waits for a writer, so a reader that opened it that way
  // could hang instead of refusing.
  EXPECT_EQ(test::finishes_despite_fifo(record, [&] { return refusal([&] { read(); }); }), kUnreadable);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(record)));
}

TEST_F(SealedRecord, ARecordOpensOnlyUnderItsOwnName) {
  const json::Value value = json::parse(R"({"Files": []})");
  write(value);
  // Saves integrity.dat with the same sealer, so key and account match and the name in the binding
  // is what differs.
  IntegrityCache(root, false, CacheSeams{sealer}).save();

  const struct {
    const char* what;
    fs::path from;
    const char* name;
  } cases[] = {
      {"installed.dat read as activation.dat", record, "activation.dat"},
      {"the integrity cache read as installed.dat", root / ".launcher/integrity.dat", "installed.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path copy = t / "renamed-copy";
    // Each case plants its file in a fresh copy, which keeps root intact for the checks after the
    // loop.
    fs::remove_all(copy);
    fs::copy(root, copy, fs::copy_options::recursive);
    fs::copy_file(c.from, copy / ".launcher" / c.name, fs::copy_options::overwrite_existing);
    const std::string planted = read_file(copy / ".launcher" / c.name);
    EXPECT_EQ(refusal([&] { read_sealed(copy, c.name, sealer); }), kUnreadable);
    EXPECT_EQ(read_file(copy / ".launcher" / c.name), planted);
  }

  // Wherever the whole client goes, a copy, a move or a restore into a new
  // directory at the old path, its records open where it now stands.
  fs::copy(root, t / "copied", fs::copy_options::recursive);
  EXPECT_EQ(read_sealed(t / "copied", "installed.dat", sealer), value);
  fs::rename(root, t / "moved");
  EXPECT_EQ(read_sealed(t / "moved", "installed.dat", sealer), value);
  fs::copy(t / "moved", root, fs::copy_options::recursive);
  EXPECT_EQ(read(), value);
}

// A record written before records were bound to their name alone carries its
// client root's identity too. It opens in that client, is never changed by
// reading, and the next write replaces it in the current form.
TEST_F(SealedRecord, AnEarlierRecordOpensInItsOwnClientAndIsRewrittenInTheCurrentForm) {
  const json::Value value = json::parse(R"({"Version": "7", "Files": [{"Path": "vto.exe"}]})");
  fs::create_directories(root / ".launcher");
  const fs::path other = t / "other-client";
  fs::create_directories(other / ".launcher");
  // Builds the old form by hand, because write_sealed produces the current one. The client root,
  // name and account vary separately; sealed_in goes into the binding and nothing is written
  // there.
  const auto earlier = [&](const fs::path& sealed_in, const std::string& name, std::uint64_t uid) {
    return test::documented_envelope(key(), spaced(value), platform::kEarlierSealVersion, uid,
                                     test::earlier_file_binding(sealed_in, name));
  };
  const std::string own = earlier(root, "installed.dat", test::sealing_user_id());
  write_file(record, own);
  EXPECT_EQ(read(), value);
  EXPECT_EQ(read_file(record), own);

  // Each row departs from the accepted record in one respect: the name, the account or the client
  // root.
  const struct {
    const char* what;
    std::string content;
    fs::path client;
    const char* name;
  } refused[] = {
      {"read under another name", own, root, "activation.dat"},
      {"sealed for another account", earlier(root, "installed.dat", test::sealing_user_id() + 1), root, "installed.dat"},
      {"sealed in another client root", earlier(other, "installed.dat", test::sealing_user_id()), root, "installed.dat"},
      {"found in another client root", own, other, "installed.dat"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const fs::path file = c.client / ".launcher" / c.name;
    write_file(file, c.content);
    EXPECT_EQ(refusal([&] { read_sealed(c.client, c.name, sealer); }), kUnreadable);
    EXPECT_EQ(read_file(file), c.content);
  }
  // Two of the rows overwrote this very file, so the valid earlier record is put back before the
  // rewrite is tested.
  write_file(record, own);

  write(value);
  const std::string rewritten = read_file(record);
  EXPECT_EQ(rewritten.substr(0, 4), std::string("BGS\x03", 4));
  EXPECT_EQ(sealer.unseal(rewritten, binding()), spaced(value));
  // The earlier form was refused in another client root, so opening in this copy confirms that the
  // rewritten record no longer depends on its root.
  fs::copy(root, t / "copied", fs::copy_options::recursive);
  EXPECT_EQ(read_sealed(t / "copied", "installed.dat", sealer), value);
}

TEST_F(SealedRecord, ARefusalToSealWritesNothing) {
  write(json::Value("first"));
  // A key file that its group can read makes the sealer refuse, which gives a failure before any
  // record bytes exist.
  fs::permissions(t / "keys/seal.key", fs::perms::group_read, fs::perm_options::add);
  try {
    write(json::Value("second"));
    ADD_FAILURE() << "sealed";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "Cannot protect integrity cache");
  }
  // No temporary is left, unlike after a crash before the rename: sealing has to succeed before
  // the file is written.
  EXPECT_FALSE(fs::exists(root / ".launcher/installed.dat.new"));
  fs::permissions(t / "keys/seal.key", fs::perms::group_read, fs::perm_options::remove);
  EXPECT_EQ(read(), json::Value("first"));
}

// The text comparison that spares parsing a record: equal only to the whole
// text, whether the difference is at the start, in the middle of a piece
// written late (the document is larger than one 64 KiB piece), at the last
// byte, or a byte short or over.
TEST(RecordText, IsRecordTextOnlyForTheWholeText) {
  // The 7,000 rows with four-digit numbers take at least 37 bytes each, 259,000 in all, so the
  // text clears the 3 x 65536 = 196,608 asserted below.
  json::Array rows;
  for (int i = 0; i < 8000; ++i)
    rows.push_back(json::Object{{"Path", "Data/f" + std::to_string(i) + ".txt"}, {"Size", i}});
  const json::Value value = json::Object{{"Version", "1"}, {"Files", std::move(rows)}};
  const std::string text = record_text(value);
  ASSERT_GT(text.size(), 3u * 65536);
  const auto altered = [&](std::size_t at) {
    std::string t = text;
    t[at] ^= 1;
    return t;
  };
  EXPECT_TRUE(is_record_text(text, value));
  // With more than 196,608 bytes, size - 70000 is past offset 126,608: beyond the first 64 KiB
  // piece and more than one piece from the end. The text with a space added would still parse to
  // the same value, yet it must not match.
  for (const std::string& other : {altered(0), altered(text.size() - 70000), altered(text.size() - 1),
                                   text.substr(0, text.size() - 1), text + " ", std::string()}) {
    EXPECT_FALSE(is_record_text(other, value)) << other.size();
  }
}

}  // namespace
}  // namespace beta
