/*
 * Opens block files through two factories that differ only in the create flag, and copies ranges
 * through a bounded buffer.
 */
#include "platform/block_file.h"

#include <algorithm>
#include <vector>

namespace beta::platform {

BlockFile BlockFile::open_or_create(const std::filesystem::path& path) { return BlockFile(path, true); }
BlockFile BlockFile::open_existing(const std::filesystem::path& path) { return BlockFile(path, false); }

std::uint64_t BlockFile::copy_through(LockedFile& source, std::uint64_t from, std::uint64_t at, std::uint64_t length) {
  // A zero length gives an empty buffer and skips the loop; 2.5 MiB goes in pieces of 1, 1 and 0.5
  // MiB.
  std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, std::uint64_t{1} << 20)));
  std::uint64_t copied = 0;
  while (copied < length) {
    const std::span<std::byte> piece(buffer.data(),
                                     static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, buffer.size())));
    const std::size_t n = source.read_at(from + copied, piece);
    if (n == 0) break;
    write_at(at + copied, piece.first(n));
    copied += n;
  }
  return copied;
}

}  // namespace beta::platform
