/*
 * Exercises making a client's .launcher folder and deleting subtrees beneath it, on real folders
 * in a temporary directory. The workspace tests check what is created, that each new folder is
 * forced into its parent, and that a file or link in the folder's place is refused. The
 * remove_tree tests follow a refusal with a look at the disk, because an exception alone would not
 * show that nothing had been deleted.
 */
#include "beta_install/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "beta_guard/security_error.h"
#include "support/client_tree.h"
#include "support/directory_syncs.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(Workspace, CreatesTheClientRootAndWorkspace) {
  TempDir t;
  EXPECT_EQ(workspace(t / "new/client"), t / "new/client/.launcher");
  EXPECT_TRUE(fs::is_directory(t / "new/client/.launcher"));
  EXPECT_NO_THROW(workspace(t / "new/client"));  // existing is fine
}

TEST(Workspace, EachFolderItMakesIsForcedIntoItsParent) {
  TempDir t;
  test::DirectorySyncs syncs;
  workspace(t / "new/client");
  for (const char* made : {"new", "new/client", "new/client/.launcher"})
    EXPECT_TRUE(syncs.entered(t / made, "")) << made;
}

TEST(Workspace, FailsWhenTheWorkspaceIsAFileOrALink) {
  TempDir t;
  write_file(t / "c1/.launcher", "");
  // A plain file in the way surfaces as a file system error, while a link is refused with
  // SecurityError.
  EXPECT_THROW(workspace(t / "c1"), std::system_error);
  fs::create_directories(t / "c2");
  test::plant_link(t / "elsewhere", t / "c2/.launcher");
  EXPECT_THROW(workspace(t / "c2"), SecurityError);
}

TEST(RemoveTree, RefusesEverythingOutsideTheFourSubtrees) {
  TempDir t;
  write_file(t / "c/.launcher/history/x", "keep");
  // Near misses of an accepted target: a trailing slash, another letter case or a leading ./ is
  // refused even where it could name the same place on disk.
  for (const char* rel : {".launcher/", ".launcher", ".launcher/Rollback/x", ".launcher/history/x",
                          "x/.launcher/rollback", "./.launcher/staging", ".launcher/history"}) {
    SCOPED_TRACE(rel);
    try {
      remove_tree(t / "c", rel);
      ADD_FAILURE() << "accepted";
    } catch (const SecurityError& e) {
      EXPECT_STREQ(e.what(), "Unsafe cleanup target");
    }
  }
  EXPECT_TRUE(fs::exists(t / "c/.launcher/history/x"));
}

TEST(RemoveTree, DeletesAWholeSafeSubtree) {
  TempDir t;
  write_file(t / "c/.launcher/rollback/id/a/b.txt", "x");
  write_file(t / "c/.launcher/staging/release-1/f", "x");
  remove_tree(t / "c", ".launcher/rollback");
  EXPECT_FALSE(fs::exists(t / "c/.launcher/rollback"));
  EXPECT_TRUE(fs::exists(t / "c/.launcher/staging/release-1/f"));
  // Missing targets and files are left as they are, without error.
  EXPECT_NO_THROW(remove_tree(t / "c", ".launcher/downloads"));
  EXPECT_NO_THROW(remove_tree(t / "c", ".launcher/staging/release-1/f"));
  EXPECT_TRUE(fs::exists(t / "c/.launcher/staging/release-1/f"));
}

TEST(RemoveTree, DeletesNothingWhenAnyEntryIsRefused) {
  TempDir t;
  write_file(t / "target/precious", "keep");
  write_file(t / "c/.launcher/staging/release-1/a/f", "x");
  test::plant_link(t / "target", t / "c/.launcher/staging/release-1/a/link");
  try {
    remove_tree(t / "c", ".launcher/staging/release-1");
    ADD_FAILURE() << "accepted";
  } catch (const SecurityError& e) {
    EXPECT_STREQ(e.what(), "Reparse point: .launcher/staging/release-1/a/link");
  }
  // The plain file beside the link must survive whichever of the two a directory listing yields
  // first, so the subtree has to be checked whole before the first deletion.
  EXPECT_TRUE(fs::exists(t / "c/.launcher/staging/release-1/a/f"));
  EXPECT_TRUE(fs::is_symlink(t / "c/.launcher/staging/release-1/a/link"));
  EXPECT_TRUE(fs::exists(t / "target/precious"));

  write_file(t / "c/.launcher/workers/w/f", "x");
  // The second name outside the client gives the file two links, which is what gets the subtree
  // refused; both names must remain.
  fs::create_hard_link(t / "c/.launcher/workers/w/f", t / "outside");
  EXPECT_THROW(remove_tree(t / "c", ".launcher/workers"), SecurityError);
  EXPECT_EQ(test::read_file(t / "outside"), "x");
  EXPECT_TRUE(fs::exists(t / "c/.launcher/workers/w/f"));
}

}  // namespace
}  // namespace beta
