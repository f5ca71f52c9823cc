/*
 * Runs save_journal against real temporary directories and checks the bytes on disk afterwards.
 * The crash case installs a hook that throws once the temporary is written but not yet renamed,
 * and the hook hands that temporary's path back through a global. Directory listings then show
 * whether a completed save left anything besides the journal.
 */
#include "beta_guard/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/json.h"
#include "support/client_tree.h"
#include "support/crash_points.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Holds the path from the latest hook call, so it means something only after a save that reached
// the hook.
fs::path crashed_temporary;

// Makes every commit stop just before its rename, as a crash there would, and
// remembers which temporary it left.
class CrashBeforeRename {
 public:
  CrashBeforeRename() {
    test::set_before_rename_hook([](const fs::path& temporary) {
      crashed_temporary = temporary;
      throw std::runtime_error("crashed");
    });
  }
  // Clearing the hook here lets saves after the guard's scope commit again.
  ~CrashBeforeRename() { test::set_before_rename_hook(nullptr); }
};

TEST(SaveJournal, WritesSpacedAsciiJsonInMemberOrderWithoutALineEnd) {
  TempDir t;
  json::Value data = json::Object{};
  data.set("manifest", "0f3a");
  data.set("state", "preparing");
  // The second character is U+1F600, beyond 16 bits, so its ASCII escape needs a surrogate pair:
  // 0xF600 splits into d83d and de00.
  data.set("note", "caf\xc3\xa9 \xf0\x9f\x98\x80");
  data.set("list", json::parse(R"([1, {"z": null, "a": true}])"));
  // Longer than the new text, so writing over it without truncating would leave a visible tail.
  write_file(t / "update.json", std::string(500, ' ') + "an older, longer journal");

  save_journal(t / "update.json", data);
  EXPECT_EQ(read_file(t / "update.json"),
            R"({"manifest": "0f3a", "state": "preparing", "note": "caf\u00e9 \ud83d\ude00", )"
            R"("list": [1, {"z": null, "a": true}]})");
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"update.json"});
}

TEST(SaveJournal, ACrashBeforeTheRenameLeavesTheOldJournalAndTheTemporaryBeside) {
  // Only the last extension gives way to .tmp, and a name without one gains it.
  const struct {
    const char* name;
    const char* temporary;
  } cases[] = {
      {"update.json", "update.tmp"},
      {".beta-activation.json", ".beta-activation.tmp"},
      {"last-update.json", "last-update.tmp"},
      {"marker", "marker.tmp"},
      {"archive.tar.gz", "archive.tar.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    save_journal(t / c.name, json::Value("old"));
    {
      CrashBeforeRename crash;
      EXPECT_THROW(save_journal(t / c.name, json::Value("new")), std::runtime_error);
    }
    EXPECT_EQ(crashed_temporary, t / c.temporary);
    EXPECT_EQ(read_file(t / c.name), "\"old\"");
    EXPECT_EQ(read_file(t / c.temporary), "\"new\"");

    // The stale temporary still exists here; the save must replace it and rename it away.
    save_journal(t / c.name, json::Value("newer"));
    EXPECT_EQ(read_file(t / c.name), "\"newer\"");
    EXPECT_EQ(names_in(t.path()), std::set<std::string>{c.name});
  }
}

TEST(SaveJournal, DoesNotWriteThroughALinkInTheTemporarysPlace) {
  TempDir t;
  write_file(t / "outside", "precious");
  save_journal(t / "update.json", json::Value("old"));
  test::plant_link(t / "outside", t / "update.tmp");
  // The link's target exists, so an open that followed it could overwrite "precious".
  EXPECT_THROW(save_journal(t / "update.json", json::Value("new")), std::system_error);
  EXPECT_EQ(read_file(t / "outside"), "precious");
  EXPECT_EQ(read_file(t / "update.json"), "\"old\"");
}

}  // namespace
}  // namespace beta
