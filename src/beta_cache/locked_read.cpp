/*
 * Opens files for hashing and streams them through SHA-256 one buffer at a time; the same loop
 * serves threads that share disk turns and callers that have none.
 */
#include "beta_cache/locked_read.h"

namespace beta {

LockedRead locked_read(const std::filesystem::path& path) { return LockedRead(path); }

// 1 MiB reads make the system calls negligible beside the hashing while the
// buffer stays small.
HashScratch::HashScratch() : buffer_(std::make_unique_for_overwrite<std::byte[]>(kBufferSize)) {}

HashScratch::HashScratch(DiskTurns& turns) : HashScratch() { turns_ = &turns; }

std::array<std::uint8_t, 32> stream_digest(LockedRead& file, HashScratch& scratch) {
  platform::Sha256& hash = scratch.hash();
  hash.reset();
  const std::span<std::byte> buffer = scratch.buffer();
  std::uint64_t offset = 0;
  DiskTurns* const turns = scratch.turns();
  const auto read = [&] { return turns ? turns->read(file, offset, buffer) : file.read_at(offset, buffer); };
  // The offset advances by what each read returned, so a short read skips nothing, and a read of 0
  // bytes ends the loop.
  for (std::size_t n; (n = read()) > 0; offset += n) hash.update(buffer.first(n));
  return hash.finish();
}

std::string stream_digest(LockedRead& file) {
  HashScratch scratch;
  return platform::to_hex(stream_digest(file, scratch));
}

}  // namespace beta
