// A folder swapped for a link to somewhere outside the client after the
// program checked the path, at the moment it moves, deletes or creates a
// name there: the link is refused or removed itself, and nothing outside is
// moved, overwritten, deleted or created.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "beta_install/activation.h"
#include "beta_install/installed_manifest.h"
#include "beta_install/legacy_layout.h"
#include "beta_install/live_path.h"
#include "beta_install/manifest_id.h"
#include "platform/durable_move.h"
#include "platform/sealing.h"
#include "support/client_tree.h"
#include "support/crash_points.h"
#include "support/e2e.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::client_files;
using test::os_failure;
using test::read_file;
using test::TempDir;
using test::Tree;
using test::write_file;

// Returns every file below `dir` with its content, links not followed.
Tree files_below(const fs::path& dir) {
  Tree files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().lexically_relative(dir).string()] = read_file(entry.path());
  return files;
}

// While set, the first time a hooked crash point is reached with `trigger`,
// the folder `dir` is renamed to `aside` and a link to `outside` takes its
// place.
struct SwapFolder {
  enum class At { move, sync };
  static inline fs::path trigger, dir, aside, outside;
  static inline bool swapped = false;
  At at;

  SwapFolder(At when, fs::path on, fs::path folder, fs::path to) : at(when) {
    trigger = std::move(on);
    dir = std::move(folder);
    aside = dir.string() + "-aside";
    outside = std::move(to);
    swapped = false;
    if (at == At::move) test::set_move_hooks(swap, nullptr);
    else test::set_before_sync_hook(swap);
  }
  ~SwapFolder() {
    if (at == At::move) test::set_move_hooks(nullptr, nullptr);
    else test::set_before_sync_hook(nullptr);
  }
  static void swap(const fs::path& path) {
    if (swapped || path != trigger) return;
    swapped = true;
    fs::rename(dir, aside);
    test::plant_link(outside, dir);
  }
};

TEST(MoveReplacing, RefusesAFolderOfEitherNameSwappedForALinkAtTheMove) {
  const struct {
    const char* label;
    const char* swapped;      // the folder that becomes a link, under the client
    const char* client_file;  // where the client's own file is afterwards
  } cases[] = {{"the source's folder", "a", "a-aside/f"}, {"the target's folder", "b", "a/f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    write_file(t / "client/a/f", "client's file");
    fs::create_directories(t / "client/b");
    write_file(t / "outside/f", "outsider's file");
    {
      SwapFolder swap(SwapFolder::At::move, t / "client/a/f", t / "client" / c.swapped, t / "outside");
      EXPECT_EQ(os_failure([&] { platform::move_replacing(t / "client/a/f", t / "client/b/f"); }), ELOOP);
      EXPECT_TRUE(SwapFolder::swapped);
    }
    EXPECT_EQ(files_below(t / "outside"), (Tree{{"f", "outsider's file"}}));
    EXPECT_EQ(read_file(t / "client" / c.client_file), "client's file");
  }
}

TEST(RemoveFileDurably, DeletesNothingThroughALinkedFolderAndALinkItselfInsteadOfItsTarget) {
  TempDir t;
  write_file(t / "outside/f", "outsider's file");
  fs::create_directories(t / "client");
  test::plant_link(t / "outside", t / "client/linked");
  test::plant_link(t / "outside/f", t / "client/f");

  EXPECT_EQ(os_failure([&] { platform::remove_file_durably(t / "client/linked/f"); }), ELOOP);
  EXPECT_TRUE(platform::remove_file_durably(t / "client/f"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "client/f")));
  EXPECT_FALSE(platform::remove_file_durably(t / "client/f"));
  EXPECT_FALSE(platform::remove_file_durably(t / "client/missing/f"));
  EXPECT_EQ(files_below(t / "outside"), (Tree{{"f", "outsider's file"}}));
}

TEST(CreateParentsDurably, MakesEachFolderInsideTheOneMadeBeforeItWhateverIsSwappedIn) {
  TempDir t;
  fs::create_directories(t / "client");
  fs::create_directories(t / "outside");
  {
    // Once `a/b` is made, at the sync of `a` that makes it durable, `a/b`
    // becomes a link: `c` is still made in the real `b`.
    SwapFolder swap(SwapFolder::At::sync, t / "client/a", t / "client/a/b", t / "outside");
    create_parents_durably(t / "client/a/b/c/file");
    EXPECT_TRUE(SwapFolder::swapped);
  }
  EXPECT_TRUE(fs::is_directory(t / "client/a/b-aside/c"));
  EXPECT_TRUE(fs::is_empty(t / "outside"));

  // A link already among the folders that exist is refused.
  test::plant_link(t / "outside", t / "client/linked");
  EXPECT_EQ(os_failure([&] { create_parents_durably(t / "client/linked/x/file"); }), ELOOP);
  EXPECT_TRUE(fs::is_empty(t / "outside"));
}

TEST(RemoveDirectoryTree, DeletesNothingOutsideThroughALinkAboveOrInsideTheTree) {
  TempDir t;
  write_file(t / "outside/backup/precious", "keep");
  write_file(t / "outside/other/precious", "keep");
  fs::create_directories(t / "games");
  test::plant_link(t / "outside", t / "games/swapped");
  EXPECT_EQ(os_failure([&] { remove_directory_tree(t / "games/swapped/backup"); }), ELOOP);

  write_file(t / "games/backup/Data/f", "x");
  test::plant_link(t / "outside/other", t / "games/backup/Data/dir-link");
  test::plant_link(t / "outside/other/precious", t / "games/backup/file-link");
  remove_directory_tree(t / "games/backup");
  EXPECT_FALSE(fs::exists(t / "games/backup"));
  EXPECT_EQ(files_below(t / "outside"), (Tree{{"backup/precious", "keep"}, {"other/precious", "keep"}}));
}

// An installed release of the standard files and the next one, which changes
// one pack, staged as staging leaves it.
struct StagedClient {
  StagedClient() {
    const test::ReleaseSpec old_release = test::ReleaseSpec::standard();
    old_release.write_client(root);
    remember_manifest(root, old_release.manifest(), sealer);
    test::ReleaseSpec next = old_release;
    next.version = 2;
    for (auto& [path, content] : next.files)
      if (path == "Data/Pack01.pf") content = "the new pack";
    manifest = next.manifest();
    staged = root / ".launcher/staging" / ("release-" + manifest_id(manifest));
    write_file(staged / "Data/Pack01.pf", "the new pack");
    write_file(staged / "update.json", R"({"manifest": ")" + manifest_id(manifest) + "\"}");
  }

  TempDir t;
  const fs::path root = t / "client";
  const platform::Sealer sealer{t / "keys"};
  json::Value manifest;
  fs::path staged;
};

TEST(DeltaActivation, MovesNothingAcrossAClientFolderSwappedForALinkAtTheMove) {
  const struct {
    const char* label;
    const char* moving;  // the move at which `Data` becomes a link to the outside folder
  } cases[] = {
      {"the live file's move into the rollback tree", "client/Data/Pack01.pf"},
      {"the staged file's move into the client", "staged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StagedClient client;
    const fs::path outside = client.t / "outside";
    write_file(outside / "Pack01.pf", "outsider's pack");
    const fs::path trigger =
        c.moving == std::string("staged") ? client.staged / "Data/Pack01.pf" : client.t / c.moving;
    {
      SwapFolder swap(SwapFolder::At::move, trigger, client.root / "Data", outside);
      EXPECT_ANY_THROW(activate_delta(client.root, client.staged, client.manifest, default_move(), client.sealer));
      EXPECT_TRUE(SwapFolder::swapped);
    }
    EXPECT_EQ(files_below(outside), (Tree{{"Pack01.pf", "outsider's pack"}}));
    for (const auto& [path, content] : files_below(client.root / ".launcher/rollback"))
      EXPECT_NE(content, "outsider's pack") << path;
  }
}

}  // namespace
}  // namespace beta
