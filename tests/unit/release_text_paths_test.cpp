// Release paths and client roots beyond ASCII, and client roots too deep for
// the short path form, through the operations that turn release text into
// files: the path rules, the inventory scan, sealed records, journals and the
// messages that name a file. The file on disk is always reached through the
// standard's own UTF-8 form (u8 literals), never through the code under test.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "beta_guard/inventory.h"
#include "beta_guard/journal.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_install/sealed_record.h"
#include "beta_publish/release_document.h"
#include "platform/atomic_file.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/file_status.h"
#include "platform/json.h"
#include "platform/sealing.h"
#include "platform/sha256.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// A release path as the release document spells it (UTF-8 bytes) and the
// same path as the standard's UTF-8 form reads it.
struct NamedPath {
  const char* text;
  const char8_t* expected;
};
const NamedPath kPaths[] = {
    {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.pak", u8"café/日本.pak"},
    {"Data/\xc3\x9f\xc3\x9f/\xce\xa3\xcf\x82.txt", u8"Data/ßß/Σς.txt"},
    {"Data/\xf0\x9f\x8e\xae/\xf0\x9f\x8e\xae.bin", u8"Data/🎮/🎮.bin"},  // beyond U+FFFF
};

json::Value row(const std::string& path) {
  return json::Object{{"Path", path}, {"Size", 1}, {"Sha256", std::string(64, 'a')}};
}

// A valid release: the six targets every release carries, then `listed`.
json::Value release(const std::vector<std::string>& listed) {
  json::Array files;
  for (const char* p : {"Data/Pack01.pf", "Data/Pack01.hf", "Data/Pack03.pf", "Data/Pack03.hf", "vto.exe",
                        "VTO Launcher.exe"})
    files.push_back(row(p));
  for (const auto& p : listed) files.push_back(row(p));
  return json::Object{{"Channel", "tangent-beta"}, {"Version", 1}, {"Files", std::move(files)}};
}

TEST(ReleaseTextPaths, SafeLocalNamesTheFileTheReleaseSpells) {
  TempDir t;
  for (const NamedPath& p : kPaths) {
    SCOPED_TRACE(p.text);
    const fs::path expected = t.path() / fs::path(p.expected);
    EXPECT_EQ(safe_local(t.path(), p.text), expected);
    // The walk over existing components reaches the real entries: a hard
    // link below the non-ASCII folder is seen and refused.
    write_file(expected, "x");
    EXPECT_NO_THROW(safe_local(t.path(), p.text));
    std::error_code ec;
    fs::create_hard_link(expected, fs::path(expected) += u8"-link", ec);
    if (ec) continue;  // a file system without hard links
    try {
      safe_local(t.path(), p.text);
      ADD_FAILURE() << "a hard link passed";
    } catch (const SecurityError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Hard link: ") + p.text);
    }
  }
}

TEST(ReleaseTextPaths, InventoryScansBelowNonAsciiFoldersAndFindsTheFiles) {
  TempDir t;
  std::vector<std::string> listed;
  for (const NamedPath& p : kPaths) {
    write_file(t.path() / fs::path(p.expected), "x");
    listed.push_back(p.text);
  }
  const Inventory inventory = inspect_resources(t.path(), release(listed), {});
  ASSERT_EQ(inventory.size(), listed.size());
  for (const NamedPath& p : kPaths) {
    SCOPED_TRACE(p.text);
    const std::optional<fs::path> found = inventory.find(path_key(p.text));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, t.path() / fs::path(p.expected).make_preferred());
  }
  std::unordered_set<std::string> relatives;
  for (std::size_t i = 0; i < inventory.size(); ++i) relatives.insert(inventory.entry(i).relative);
  EXPECT_EQ(relatives, std::unordered_set<std::string>(listed.begin(), listed.end()));

  // What lies below a non-ASCII folder is checked like everything else: an
  // unlisted program there is refused, not skipped.
  write_file(t.path() / fs::path(u8"café/日本.exe"), "MZ");
  try {
    inspect_resources(t.path(), release(listed), {});
    ADD_FAILURE() << "an unlisted program passed";
  } catch (const SecurityError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unexpected executable or protected resource: caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.exe");
  }
}

TEST(ReleaseTextPaths, RecordsAndJournalsUnderANonAsciiClientRoot) {
  TempDir t;
  const fs::path root = t.path() / fs::path(u8"Jogos café/日本 🎮");
  fs::create_directories(root / ".launcher");
  const platform::Sealer sealer(t.path() / "keys");
  const json::Value value = json::Object{{"files", json::Array{row(kPaths[0].text)}}};
  write_sealed(root, "state.json", value, sealer);
  EXPECT_TRUE(fs::is_regular_file(root / ".launcher" / "state.json"));
  const std::optional<json::Value> back = read_sealed(root, "state.json", sealer);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(json::dump_canonical(*back), json::dump_canonical(value));

  const fs::path journal = safe_local(root, ".launcher/caf\xc3\xa9.json");
  save_journal(journal, value);
  EXPECT_EQ(json::dump_canonical(json::parse(test::read_file(root / fs::path(u8".launcher/café.json")))),
            json::dump_canonical(value));
}

// A release document made from a client folder spells each file as a release
// does ('/' between UTF-8 components) and describes the file it names.
TEST(ReleaseTextPaths, ReleaseDocumentListsNonAsciiFilesAsTheyAreSpelled) {
  TempDir t;
  for (const char* p : {"Data/Pack01.pf", "Data/Pack01.hf", "Data/Pack03.pf", "Data/Pack03.hf", "vto.exe",
                        "VTO Launcher.exe"})
    write_file(t.path() / p, "x");
  std::map<std::string, std::string> contents;
  for (const NamedPath& p : kPaths) {
    contents[p.text] = std::string("content of ") + p.text;
    write_file(t.path() / fs::path(p.expected), contents[p.text]);
  }
  const json::Value document = publish::release_document(t.path(), "3");
  std::map<std::string, std::string> listed;
  for (const json::Value& row : document.at("Files").as_array())
    listed[row.at("Path").as_string()] = row.at("Sha256").as_string();
  for (const auto& [path, content] : contents) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(listed.contains(path));
    EXPECT_EQ(listed[path], platform::sha256_hex(content));
  }
}

// A failure on a release file names it as the release spells it.
TEST(ReleaseTextPaths, MessagesNameTheFileInUtf8) {
  TempDir t;
  const fs::path file = safe_local(t.path(), kPaths[0].text);
  const std::string name = "\xe6\x97\xa5\xe6\x9c\xac.pak";
  const std::string folder = "caf\xc3\xa9";

  const std::string os = os_error("open", file, ENOENT).what();
  EXPECT_NE(os.find(folder), std::string::npos) << os;
  EXPECT_NE(os.find(name), std::string::npos) << os;
  try {
    (void)platform::read_file(file);
    ADD_FAILURE() << "a missing file was read";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(folder), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
  }

  write_file(t.path() / fs::path(kPaths[0].expected), "too long");
  try {
    (void)platform::read_file(file, 2);
    ADD_FAILURE() << "an oversized file was read";
  } catch (const std::length_error& e) {
    EXPECT_NE(std::string(e.what()).find(folder), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
  }
}

// A client root whose path is longer than the 260 characters of the short
// form, and the files of a release below it.
TEST(ReleaseTextPaths, AClientRootDeeperThanTheShortPathForm) {
  TempDir t;
  fs::path root = t.path();
  while (root.native().size() <= 300) root /= fs::path(u8"pasta-muito-longa-de-jogos-café");
  fs::create_directories(root);

  const std::string release_path = kPaths[0].text;
  const fs::path target = safe_local(root, release_path);
  EXPECT_EQ(target, root / fs::path(kPaths[0].expected));
  fs::create_directories(target.parent_path());
  {
    platform::AtomicFile file(safe_local(root, release_path + ".new"));
    file.write("content");
    file.commit_as(target);
  }
  EXPECT_EQ(platform::read_file(target), "content");
  std::vector<std::string> names;
  for (const platform::DirEntry& entry : platform::list_directory(target.parent_path())) names.push_back(entry.name);
  EXPECT_EQ(names, std::vector<std::string>{"\xe6\x97\xa5\xe6\x9c\xac.pak"});
  EXPECT_NO_THROW(inspect_resources(root, release({release_path}), {}));
}

}  // namespace
}  // namespace beta
