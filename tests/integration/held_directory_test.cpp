// Files the program reads and writes by name, and folders it makes or deletes,
// are opened without following a
// link and without waiting on a FIFO, inside directories that were reached
// without a link and stay held: a link swapped in after a path check is
// refused, never followed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/byte_lock.h"
#include "platform/directory.h"
#include "platform/durable_move.h"
#include "platform/file_io.h"
#include "support/client_tree.h"
#include "support/crash_points.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace beta::platform {
namespace {

namespace fs = std::filesystem;
using test::os_failure;
using test::read_file;
using test::TempDir;
using test::write_file;

// Each case plants one obstacle and tries both ways in, the whole path and a bare name inside an
// opened Directory; both must fail with the same error number.
TEST(InputFile, RefusesAtOnceAnythingButARegularFileInItsPlace) {
  TempDir t;
  write_file(t / "outside/secret", "not to be read");
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
    int code;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { test::make_fifo(p); }, EINVAL},
      {"a link to a regular file", [&](const fs::path& p) { test::plant_link(t / "outside/secret", p); }, ELOOP},
      {"a dangling link", [&](const fs::path& p) { test::plant_link(t / "missing", p); }, ELOOP},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's text names its own folder, so no obstacle meets another. Only the parent is made,
    // because each plant needs the final name still free.
    const fs::path place = t / "state" / c.what / "timestamp.json";
    fs::create_directories(place.parent_path());
    c.plant(place);
    // Opening a FIFO for reading normally waits for a writer, so a blocking open would hang here
    // instead of failing. The call must return, and with EINVAL.
    EXPECT_EQ(test::finishes_despite_fifo(place, [&] { return os_failure([&] { platform::read_file(place); }); }), c.code);
    EXPECT_EQ(test::finishes_despite_fifo(
                  place, [&] { return os_failure([&] { InputFile(Directory::open(place.parent_path()), "timestamp.json"); }); }),
              c.code);
  }
  // The control: an ordinary file at the same kind of place still reads, so the refusals above do
  // not come from refusing everything.
  write_file(t / "state/plain", "bytes");
  EXPECT_EQ(platform::read_file(t / "state/plain"), "bytes");
}

TEST(Directory, RefusesALinkAtAnyComponentAndIdentifiesTheDirectoryItself) {
  TempDir t;
  fs::create_directories(t / "real/inner");
  test::plant_link(t / "real", t / "link");
  EXPECT_EQ(os_failure([&] { Directory::open(t / "link"); }), ELOOP);
  // Here the link is in the middle and "inner" is a real directory. A no-follow flag on the last
  // component alone would let this through.
  EXPECT_EQ(os_failure([&] { Directory::open(t / "link/inner"); }), ELOOP);
  EXPECT_EQ(os_failure([&] { Directory::open(t / "missing"); }), ENOENT);

  // A ".." is accepted: real/inner/.. comes out as real, which the two identity checks below tell
  // apart from real/inner.
  const Directory real = Directory::open(t / "real/inner/..");
  EXPECT_EQ(real.identity().file, Directory::open(t / "real").identity().file);
  EXPECT_NE(real.identity().file, Directory::open(t / "real/inner").identity().file);
  // The object stands for the directory, not for its path, so its identity must match whatever now
  // answers to the new name.
  fs::rename(t / "real", t / "moved");
  EXPECT_EQ(real.identity().file, Directory::open(t / "moved").identity().file);
}

TEST(Directory, MakesADirectoryInItselfAndRefusesALinkOrAFileInItsPlace) {
  TempDir t;
  fs::create_directories(t / "ws/existing");
  fs::create_directories(t / "outside");
  test::plant_link(t / "outside", t / "ws/link");
  write_file(t / "ws/file", "");
  const Directory ws = Directory::open(t / "ws");
  // Code 0 means no failure, so an existing directory is as good as a new one. "a/b" is EINVAL
  // because only a single name is taken, which keeps the new directory directly inside this one.
  const struct {
    const char* name;
    int code;
  } cases[] = {{"new", 0}, {"existing", 0}, {"link", ELOOP}, {"file", ENOTDIR}, {"a/b", EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when make_directory throws, so the loop must skip the failing cases before it
    // dereferences this.
    std::optional<Directory> made;
    EXPECT_EQ(os_failure([&] { made = ws.make_directory(c.name); }), c.code);
    if (c.code != 0) continue;
    EXPECT_EQ(made->path(), t / "ws" / c.name);
    EXPECT_EQ(made->identity().file, Directory::open(t / "ws" / c.name).identity().file);
  }
  EXPECT_TRUE(fs::is_empty(t / "outside"));
}

TEST(Directory, RemovesATreeInsideItselfAndNeverWhatALinkInItPointsTo) {
  TempDir t;
  write_file(t / "outside/dir/precious", "keep");
  write_file(t / "outside/file", "keep");
  write_file(t / "other/release-1/precious", "keep");
  const fs::path tree = t / "ws/staging/release-1";
  // The tree mixes nested files, links to a directory, to a file and to nothing, and a FIFO. Each
  // has to go as an entry of its folder, without being opened through or waited on.
  write_file(tree / "a/b/f", "x");
  test::plant_link(t / "outside/dir", tree / "a/dir-link");
  test::plant_link(t / "outside/file", tree / "file-link");
  test::plant_link(t / "missing", tree / "dangling");
  test::make_fifo(tree / "a/fifo");
  test::plant_link(t / "outside/file", t / "ws/staging/top-link");

  // Must be opened before the rename below: from then on only this object still leads to the
  // original folder.
  const Directory staging = Directory::open(t / "ws/staging");
  // The held folder's path now leads elsewhere; the deletion stays inside it.
  fs::rename(t / "ws/staging", t / "ws/aside");
  // The old path now reaches other, which has a release-1 of its own. A deletion that went by path
  // would destroy that one and its "precious" file.
  test::plant_link(t / "other", t / "ws/staging");
  EXPECT_TRUE(staging.remove_tree("release-1"));
  // False reports that nothing of that name was there, so repeating a deletion is not an error.
  EXPECT_FALSE(staging.remove_tree("release-1"));
  EXPECT_TRUE(staging.remove_tree("top-link"));  // the link itself
  // A path of several components is refused with EINVAL even though release-1 is already gone; it
  // is not reported as merely absent.
  EXPECT_EQ(os_failure([&] { staging.remove_tree("release-1/a"); }), EINVAL);

  // Empty only if both release-1 and top-link were taken from the held folder under its new name.
  EXPECT_TRUE(fs::is_empty(t / "ws/aside"));
  EXPECT_EQ(read_file(t / "outside/dir/precious"), "keep");
  EXPECT_EQ(read_file(t / "outside/file"), "keep");
  EXPECT_EQ(read_file(t / "other/release-1/precious"), "keep");
}

TEST(DurableMove, ReplacesAFileAndDeletesOnlyWhatIsThere) {
  TempDir t;
  write_file(t / "a/from.txt", "new");
  write_file(t / "b/to.txt", "old");
  move_replacing(t / "a/from.txt", t / "b/to.txt");
  EXPECT_FALSE(fs::exists(t / "a/from.txt"));
  EXPECT_EQ(read_file(t / "b/to.txt"), "new");
  move_replacing(t / "b/to.txt", t / "b/renamed.txt");  // within one directory
  EXPECT_EQ(read_file(t / "b/renamed.txt"), "new");

  EXPECT_TRUE(remove_file_durably(t / "b/renamed.txt"));
  EXPECT_FALSE(fs::exists(t / "b/renamed.txt"));
  EXPECT_FALSE(remove_file_durably(t / "b/renamed.txt"));       // no such file
  EXPECT_FALSE(remove_file_durably(t / "missing/renamed.txt"));  // no such directory
  // Only a failure is required, not a particular number, since systems disagree on the error for
  // unlinking a directory.
  EXPECT_NE(os_failure([&] { remove_file_durably(t / "b"); }), 0);  // a directory is not a file
  EXPECT_TRUE(fs::is_directory(t / "b"));
}

TEST(ByteLock, NeverOpensTheLockFileThroughALink) {
  TempDir t;
  write_file(t / "outside/target", "");
  fs::create_directories(t / "client/.launcher");
  test::plant_link(t / "outside", t / "swapped");
  // A link in the lock file's place, and its directory swapped for a link.
  test::plant_link(t / "outside/target", t / "client/.launcher/guard.lock");
  EXPECT_EQ(os_failure([&] { ByteLock::try_acquire(t / "client/.launcher/guard.lock"); }), ELOOP);
  EXPECT_EQ(os_failure([&] { ByteLock::try_acquire(t / "swapped/guard.lock"); }), ELOOP);
  EXPECT_EQ(read_file(t / "outside/target"), "");
  // Had the swapped directory been followed, creating the lock file would have left a guard.lock
  // here.
  EXPECT_FALSE(fs::exists(t / "outside/guard.lock"));
}

// While set, every commit finds its directory swapped for a link to another
// directory that holds a temporary and a target of its own.
struct SwapAtRename {
  // Static because the hook captures nothing and reads its paths from here; a second instance
  // alive at the same time would overwrite them.
  static inline fs::path dir, aside, other;
  SwapAtRename(fs::path d, fs::path a, fs::path o) {
    dir = std::move(d);
    aside = std::move(a);
    other = std::move(o);
    // The real directory has to move aside first, since the link takes over its name.
    test::set_before_rename_hook([](const fs::path&) {
      fs::rename(dir, aside);
      test::plant_link(other, dir);
    });
  }
  ~SwapAtRename() { test::set_before_rename_hook(nullptr); }
};

TEST(AtomicFile, CommitsInsideTheHeldDirectoryWhenItsPathIsSwappedForALink) {
  TempDir t;
  const fs::path dir = t / "client/.launcher";
  write_file(dir / "installed.dat", "old");
  write_file(t / "other/installed.dat", "other's record");
  write_file(t / "other/installed.dat.new", "other's temporary");
  {
    // Opened while the path is still genuine, so the file holds the directory that later becomes
    // client/aside.
    AtomicFile file(dir / "installed.dat.new");
    file.write("new");
    // Declared after the file and so destroyed before it: the hook is gone by the time the file is
    // cleaned up.
    SwapAtRename swap(dir, t / "client/aside", t / "other");
    file.commit_as(dir / "installed.dat");
  }
  // The new content lands in the directory that was moved away, while the two files in other,
  // which have the very same names, keep their content.
  EXPECT_EQ(read_file(t / "client/aside/installed.dat"), "new");
  EXPECT_FALSE(fs::exists(t / "client/aside/installed.dat.new"));
  EXPECT_EQ(read_file(t / "other/installed.dat"), "other's record");
  EXPECT_EQ(read_file(t / "other/installed.dat.new"), "other's temporary");
}

TEST(AtomicFile, ReplacesALeftoverTemporaryAndRefusesALinkOrAFifoOnTheWay) {
  TempDir t;
  const fs::path dir = t / "ws";
  write_file(t / "outside/target", "untouched");
  // The length matters: reusing this file without truncating it would leave "a" followed by the
  // rest of the old text.
  write_file(dir / "a.new", "leftover of a crash, longer than what replaces it");
  AtomicFile leftover(dir / "a.new");
  leftover.write("a");
  leftover.commit_as(dir / "a");
  EXPECT_EQ(read_file(dir / "a"), "a");

  test::plant_link(t / "outside/target", dir / "b.new");
  EXPECT_EQ(os_failure([&] { AtomicFile(dir / "b.new"); }), ELOOP);
  test::make_fifo(dir / "c.new");
  // Unlike a plain leftover, a FIFO is not replaced: creating the temporary fails with EEXIST, and
  // without waiting for a reader.
  EXPECT_EQ(test::finishes_despite_fifo(dir / "c.new", [&] { return os_failure([&] { AtomicFile(dir / "c.new"); }); }),
            EEXIST);
  test::plant_link(t / "outside", t / "swapped");
  EXPECT_EQ(os_failure([&] { AtomicFile(t / "swapped/d.new"); }), ELOOP);
  AtomicFile file(dir / "d.new");
  file.write("d");
  // The temporary is in a genuine directory and only the target's directory is a link, so the
  // refusal has to come from the commit itself.
  EXPECT_EQ(os_failure([&] { file.commit_as(t / "swapped/d"); }), ELOOP);
  EXPECT_EQ(read_file(t / "outside/target"), "untouched");
  EXPECT_FALSE(fs::exists(t / "outside/d"));
  EXPECT_FALSE(fs::exists(t / "outside/d.new"));
}

}  // namespace
}  // namespace beta::platform
