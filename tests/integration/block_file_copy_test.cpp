// BlockFile::copy_from: bytes of an open file copied into a block file at
// another offset, the copy cut short where the source ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "beta_cache/locked_read.h"
#include "platform/block_file.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

using test::random_bytes;

TEST(BlockFileCopy, CopiesARangeToAnotherOffsetAndStopsWhereTheSourceEnds) {
  test::TempDir tmp;
  // More than the 1 MiB a copy through memory moves at once.
  const std::string source = random_bytes(3 * 1048576 + 77, 1);
  test::write_file(tmp / "source", source);
  test::write_file(tmp / "target", std::string(10, 'x'));
  LockedRead from = locked_read(tmp / "source");
  {
    platform::BlockFile to = platform::BlockFile::open_existing(tmp / "target");
    struct Case {
      std::uint64_t from, at, length, copied;
    };
    const Case cases[] = {
        {5, 4096, 2 * 1048576 + 3, 2 * 1048576 + 3},      // within the source, past the target's end
        {3 * 1048576, 3 * 1048576 + 4096, 1048576, 77},   // the source ends first
        {source.size(), 3 * 1048576 + 4096 + 77, 10, 0},  // nothing left
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.from);
      EXPECT_EQ(to.copy_from(from, c.from, c.at, c.length), c.copied);
    }
  }
  const std::string expected = std::string(10, 'x') + std::string(4096 - 10, '\0') + source.substr(5, 2 * 1048576 + 3) +
                               std::string(3 * 1048576 - (4096 + 2 * 1048576 + 3), '\0') + std::string(4096, '\0') +
                               source.substr(3 * 1048576);
  EXPECT_EQ(test::read_file(tmp / "target"), expected);
}

}  // namespace
}  // namespace beta
