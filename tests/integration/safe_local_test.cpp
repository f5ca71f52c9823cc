/*
 * Checks safe_local, tree_safe and digest against real files, links and directories. Each test
 * builds its tree in a TempDir of its own, calls the function under test, and compares either the
 * returned path or digest or the text of the refusal. Refusals go through refusal(), where an
 * empty string means the path was accepted, so one table can hold accepted and refused cases side
 * by side. Expected messages are compared whole, so rewording an error breaks these tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_install/tree_safe.h"
#include "support/client_tree.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Catches SecurityError alone. Another exception, such as a filesystem_error, escapes and fails
// the test instead of passing for a refusal.
std::string refusal(auto&& fn) {
  try {
    fn();
    return "";
  } catch (const SecurityError& e) {
    return e.what();
  }
}

TEST(SafeLocal, JoinsComponentsUnderTheAbsoluteRoot) {
  TempDir t;
  write_file(t / "root/a/b.txt", "x");
  EXPECT_EQ(safe_local(t / "root", "a/b.txt"), t / "root/a/b.txt");
  EXPECT_EQ(safe_local(t / "root", "missing/deeper/file"), t / "root/missing/deeper/file");
  EXPECT_EQ(safe_local(t / "root" / "", "a"), t / "root/a");  // trailing separator
  // A file with one link and a directory (many links) both pass.
  fs::create_directories(t / "root/dir/sub");
  EXPECT_NO_THROW(safe_local(t / "root", "dir"));
}

TEST(SafeLocal, ResolvesARelativeRootAgainstTheWorkingDirectory) {
  TempDir t;
  fs::create_directories(t / "root");
  // The working directory belongs to the whole process, so it is put back before the comparison.
  const fs::path saved = fs::current_path();
  fs::current_path(t.path());
  const fs::path got = safe_local("root", "x");
  fs::current_path(saved);
  EXPECT_EQ(got, t / "root/x");
}

TEST(SafeLocal, RefusesLinksAndHardLinks) {
  TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root / "real");
  write_file(root / "real/f", "x");
  write_file(t / "outside", "y");
  test::plant_link(root / "real", root / "dirlink");
  // The target never exists, so a check that followed the link would find nothing and take the
  // path for absent.
  test::plant_link(t / "nowhere", root / "dangling");
  test::plant_link(t / "outside", root / "filelink");
  write_file(root / "hard", "z");
  // Both names now share one file with a link count of 2, so the original name is refused as well
  // as the new one.
  fs::create_hard_link(root / "hard", root / "hard2");

  // The message carries the whole requested path, not the component at fault: dirlink/f is
  // reported although dirlink is the link.
  const struct {
    const char* name;
    std::string error;
  } cases[] = {
      {"dirlink/f", "Reparse point: dirlink/f"},
      {"dirlink", "Reparse point: dirlink"},
      {"dangling/y", "Reparse point: dangling/y"},
      {"filelink", "Reparse point: filelink"},
      {"hard", "Hard link: hard"},
      {"hard2", "Hard link: hard2"},
      {"real/f", ""},
      {"absent/y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { safe_local(root, c.name); }), c.error);
  }
}

TEST(SafeLocal, RefusesARootOrAncestorThatIsALink) {
  TempDir t;
  fs::create_directories(t / "real/client");
  test::plant_link(t / "real", t / "parentlink");
  test::plant_link(t / "real/client", t / "rootlink");
  test::plant_link(t / "gone", t / "danglingparent");

  // Nothing called absent exists, so the refusal has to come from checking the root and its
  // ancestors.
  EXPECT_EQ(refusal([&] { safe_local(t / "parentlink/client", "absent"); }), "Reparse point in client root");
  EXPECT_EQ(refusal([&] { safe_local(t / "rootlink", "absent"); }), "Reparse point in client root");
  // Path rules still come first.
  EXPECT_EQ(refusal([&] { safe_local(t / "rootlink", "a:b"); }), "Unsafe release path: a:b");
  // A dangling link among the ancestors counts as absent.
  EXPECT_EQ(refusal([&] { safe_local(t / "danglingparent/client", "x"); }), "");
}

TEST(TreeSafe, ChecksEveryEntryBeforeAnythingBelowIt) {
  TempDir t;
  const fs::path root = t / "root";
  write_file(root / "w/a/b/c.txt", "x");
  write_file(root / "w/top.txt", "x");
  EXPECT_EQ(tree_safe(root, "w"), root / "w");
  EXPECT_EQ(tree_safe(root, "missing"), root / "missing");
  EXPECT_EQ(tree_safe(root, "w/top.txt"), root / "w/top.txt");  // a file has no entries

  // The link sits two levels below w, and the message gives its path from root, not from w.
  test::plant_link(t / "elsewhere", root / "w/a/link");
  EXPECT_EQ(refusal([&] { tree_safe(root, "w"); }), "Reparse point: w/a/link");
}

TEST(TreeSafe, RefusesHardLinksBadNamesAndLongPaths) {
  TempDir t;
  const fs::path root = t / "root";
  // Each plant runs inside the loop, after the cleanup. In the last case the relative path is 2 +
  // 200 + 1 + 30 = 233 characters, while each component stays under the usual 255-byte name limit,
  // so the file can be created and the refusal comes from the path rules.
  const struct {
    const char* label;
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"hard link", [&] { write_file(root / "w/d/f", "x"); fs::create_hard_link(root / "w/d/f", t / "other"); },
       "Hard link: w/d/f"},
      {"reserved name", [&] { write_file(root / "w/d/aux.txt", "x"); }, "Reserved filename"},
      {"unsafe name", [&] { write_file(root / "w/d/a:b", "x"); }, "Unsafe release path: w/d/a:b"},
      {"too long", [&] { write_file(root / "w" / std::string(200, 'd') / std::string(30, 'f'), "x"); },
       "Invalid release path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::remove_tree(root);
    // This second name lies outside root, so clearing root does not remove it.
    fs::remove(t / "other");
    c.plant();
    EXPECT_EQ(refusal([&] { tree_safe(root, "w"); }), c.error);
  }
}

TEST(Digest, HashesWholeFiles) {
  TempDir t;
  write_file(t / "empty", "");
  write_file(t / "abc", "abc");
  // Crosses the read size so that the pieces are joined correctly.
  write_file(t / "big", std::string((1 << 20) + 17, 'a'));
  // An empty file has a digest like any other; a missing one throws std::system_error.
  EXPECT_EQ(digest(t / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest(t / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest(t / "big"), "c26032d5154f96bd29c799447d715ab681d8d0aa308ecc6f321a35d98f0672da");
  EXPECT_THROW(digest(t / "absent"), std::system_error);
}

}  // namespace
}  // namespace beta
