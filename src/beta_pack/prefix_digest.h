#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/sha256.h"

namespace beta::pack_detail {

// Reads up to `buffer.size()` bytes of a file at `offset`; returns the number
// read, 0 at or past the end of the file.
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::span<std::byte> buffer)>;

// The SHA-256 of a partial pack file, taken from its start while its blocks
// are still being written. It only ever reads bytes of blocks marked final,
// blocks that already hold their last bytes in the file (found valid before
// the download, or written by it), so it is the hash of the finished file as
// long as no final block is written again; the downloads write each missing
// block exactly once and nothing else writes the partial while they run.
// Holds one read buffer of kPiece bytes, allocated once and never
// zero-filled (every byte hashed is a byte just read into it).
class PrefixDigest {
 public:
  // The most bytes read and hashed at once. Small enough to add little to the
  // blocks held in memory and to stay in the processor's cache between the
  // read and the hash, large enough that a read's call costs little beside
  // the hashing of its bytes (a few percent); also how long a finished fetch
  // may wait for the coordinator.
  static constexpr std::size_t kPiece = std::size_t{64} * 1024;

  // A file of `size` bytes in blocks of `block_size`; the blocks listed in
  // `missing` are not final yet, every other one is.
  PrefixDigest(std::uint64_t size, std::uint64_t block_size, std::span<const std::uint64_t> missing);

  // Block `index` now holds its last bytes in the file.
  void mark_final(std::uint64_t index);
  // Returns true when the next bytes to hash are in a final block.
  bool can_advance() const;
  // Hashes the next piece of the final prefix, at most kPiece bytes, read with
  // `read`. Does nothing when can_advance() is false.
  void advance(const ReadAt& read);
  // Drops what has been hashed so far, so that the next piece starts at byte
  // 0: for a file that is no longer the one the prefix was read from.
  void restart();
  // Returns the number of bytes hashed so far.
  std::uint64_t hashed() const { return hashed_; }
  // Hashes the rest of the file up to its size, read with `read`, whatever is
  // marked, and returns the lower-case hex digest of the whole. Returns an
  // empty string when a read came short of the size here or earlier (the file
  // is not what was hashed).
  std::string finish(const ReadAt& read);

 private:
  void hash_piece(const ReadAt& read, std::uint64_t limit);

  std::uint64_t size_;
  std::uint64_t block_size_;
  std::vector<bool> final_;  // one flag per block
  std::uint64_t hashed_ = 0;
  bool short_read_ = false;
  std::unique_ptr<std::byte[]> buffer_;
  platform::Sha256 hash_;
};

}  // namespace beta::pack_detail
