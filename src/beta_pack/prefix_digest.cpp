/*
 * Hashes a file from front to back while its blocks may still be arriving out of order. Each
 * advance takes one piece from the block at the hashing position, once that block is marked final;
 * finish reads the remainder whatever the marks. A short read stops both until restart.
 */
#include "beta_pack/prefix_digest.h"

#include <algorithm>

namespace beta::pack_detail {

PrefixDigest::PrefixDigest(std::uint64_t size, std::uint64_t block_size, std::span<const std::uint64_t> missing)
    : size_(size),
      block_size_(block_size),
      final_(static_cast<std::size_t>(block_size == 0 ? 0 : (size + block_size - 1) / block_size), true),
      buffer_(new std::byte[kPiece]) {
  for (const std::uint64_t index : missing) final_.at(static_cast<std::size_t>(index)) = false;
}

void PrefixDigest::mark_final(std::uint64_t index) { final_.at(static_cast<std::size_t>(index)) = true; }

bool PrefixDigest::can_advance() const {
  if (short_read_ || hashed_ >= size_) return false;
  // The size check above keeps this index inside final_, whose last entry may stand for a short
  // block.
  return final_[static_cast<std::size_t>(hashed_ / block_size_)];
}

void PrefixDigest::advance(const ReadAt& read) {
  if (!can_advance()) return;
  // The piece stays inside the current block, which is final as a whole.
  const std::uint64_t block_end = std::min(size_, (hashed_ / block_size_ + 1) * block_size_);
  // With 100000-byte blocks in a larger file and 65536 bytes hashed, the limit is 100000 and this
  // piece is 34464 bytes.
  hash_piece(read, block_end);
}

// The final marks stay, so advance can start over at once when block 0 is final.
void PrefixDigest::restart() {
  hash_.reset();
  hashed_ = 0;
  short_read_ = false;
}

std::string PrefixDigest::finish(const ReadAt& read) {
  while (!short_read_ && hashed_ < size_) hash_piece(read, size_);
  if (short_read_) return {};
  return hash_.finish_hex();
}

void PrefixDigest::hash_piece(const ReadAt& read, std::uint64_t limit) {
  const std::span<std::byte> buffer(buffer_.get(), kPiece);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - hashed_));
  std::size_t got = 0;
  while (got < want) {
    const std::size_t n = read(hashed_ + got, buffer.subspan(got, want - got));
    if (n == 0) break;
    got += n;
  }
  hash_.update(buffer.first(got));
  hashed_ += got;
  if (got < want) short_read_ = true;
}

}  // namespace beta::pack_detail
