// The change identity of a real file: equal while nobody touches the file,
// different after any write (even one that keeps the size and puts the
// modification time back) and after another file is renamed over it; absent
// for whatever is not one regular file with one name.
#include "platform/file_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/client_tree.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using platform::change_identity;
using platform::ChangeIdentity;
using test::TempDir;
using test::write_file;

TEST(ChangeIdentity, HoldsWhileUntouchedAndMovesWithAnEditOrAReplacement) {
  TempDir t;
  const fs::path file = t / "Data/Pack01.pf";
  write_file(file, "original bytes");
  const std::optional<ChangeIdentity> first = change_identity(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 14u);
  EXPECT_EQ(first->link_count, 1u);
  EXPECT_EQ(change_identity(file), first);  // read again, nothing changed

  test::edit_in_place_unseen(file, t.path());
  const std::optional<ChangeIdentity> edited = change_identity(file);
  ASSERT_TRUE(edited);
  // The edit left the size and the modification time as they were.
  EXPECT_EQ(edited->size, first->size);
  EXPECT_EQ(edited->modified, first->modified);
  EXPECT_NE(edited, first);

  // Another file of the same size and modification time, renamed over it.
  const fs::path other = t / "other.pf";
  write_file(other, "original bytes");
  test::set_modification_time(other, test::modification_time(file));
  fs::rename(other, file);
  const std::optional<ChangeIdentity> replaced = change_identity(file);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->modified, edited->modified);
  EXPECT_NE(replaced, edited);
}

TEST(ChangeIdentity, IsAbsentForAnythingButOneRegularFileWithOneName) {
  TempDir t;
  write_file(t / "linked.pf", "bytes");
  fs::create_hard_link(t / "linked.pf", t / "second name.pf");
  fs::create_directories(t / "folder");
  const struct {
    const char* label;
    fs::path path;
  } kCases[] = {
      {"missing", t / "missing.pf"},
      {"below a missing folder", t / "missing/file.pf"},
      {"a folder", t / "folder"},
      {"a file with a second hard link", t / "linked.pf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(change_identity(c.path), std::nullopt);
  }
}

}  // namespace
}  // namespace beta
