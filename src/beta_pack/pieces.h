#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "beta_cache/locked_read.h"
#include "beta_pack/block_map.h"
#include "platform/json.h"

// The weak sums of a pack's pieces: the row member "Pieces" that the owners'
// tool adds beside a block map, and the search that finds those pieces at any
// offset of the live file. A weak sum only says where bytes may be; a block
// built from found pieces is kept only when its signed SHA-256 matches.
namespace beta {

// The row member's name.
inline constexpr const char* PIECES_MEMBER = "Pieces";
// The finest piece size, and the most pieces a member lists unless its
// pieces would then be larger than the pack's blocks. A rewrite costs the
// pieces it touches: at 16 KiB, at most five for 64 KiB (1.25 times its
// bytes) in packs up to 256 MiB, the member at most 16384 sums (128 KiB of
// text).
inline constexpr std::uint64_t MIN_PIECE_SIZE = 16384;
inline constexpr std::uint64_t MAX_PIECES = 16384;
// The most pieces the members of one release list together: 2 MiB of text,
// a quarter of the 8 MiB a release document may take. Up to 4 GiB of packs
// get the finest grain; a release with more packs gets coarser pieces
// instead of a document no client reads.
inline constexpr std::uint64_t MAX_RELEASE_PIECES = 262144;

// The 32-bit rolling sum of rsync over bytes x[0..n-1] taken as unsigned:
// a = sum of x[i], b = sum of (n - i) * x[i], both modulo 2^16, and the sum is
// a + 2^16 * b.
std::uint32_t weak_sum(std::span<const std::byte> bytes);

// Returns the piece size of a pack of `size` bytes with blocks of
// `block_size`, in a release whose packs with pieces hold `release_bytes`
// together: MIN_PIECE_SIZE, doubled while the piece is smaller than a block
// and either the pack would have more than MAX_PIECES pieces or the release
// more than MAX_RELEASE_PIECES.
std::uint64_t piece_size_for(std::uint64_t size, std::uint64_t block_size, std::uint64_t release_bytes = 0);

// The weak sums of a pack read from its start: bytes go in, in order and in
// pieces of any length, and each completed piece's sum is kept.
class PieceSums {
 public:
  explicit PieceSums(std::uint64_t piece_size) : piece_size_(piece_size) {}
  void update(std::span<const std::byte> bytes);
  // Returns the member {"PieceSize": piece size, "Sums": eight lower-case hex
  // digits per piece, most significant first}; the last piece may be short
  // and is summed over its own length.
  json::Value finish();

 private:
  void end_piece();

  std::uint64_t piece_size_;
  std::uint64_t held_ = 0;  // bytes of the current piece
  std::uint32_t a_ = 0;
  std::uint32_t b_ = 0;  // sum of the running a after each byte, which is b for the bytes held
  std::string hex_;
};

// A row's weak sums, read from its member.
struct PieceMap {
  std::uint64_t piece_size = 0;
  std::uint64_t size = 0;  // the row's Size
  std::vector<std::uint32_t> sums;

  std::uint64_t count() const { return sums.size(); }
  std::uint64_t piece_length(std::uint64_t index) const { return std::min(piece_size, size - index * piece_size); }
};

// Returns the weak sums of a row with the checked block map `map`, or absent
// when the row has no such member or it is not exactly an object with an
// integer PieceSize (a power of two from MIN_PIECE_SIZE to the block size)
// and a string Sums of eight lower-case hex digits per piece. A damaged
// member only costs the search: the row is then staged block by block.
std::optional<PieceMap> read_pieces(const json::Value& row, const BlockMap& map);

// Where a piece was found: its offset in the live file.
inline constexpr std::uint64_t NOT_FOUND = ~std::uint64_t{0};

// Rolls the weak sum over every offset of `live` once, from its start, and
// returns for each piece of `pieces` the first offset where it and a
// neighbouring piece were found one after the other (two weak sums in a row
// make a chance match rare), or NOT_FOUND. The pieces at the pack's ends,
// which have a neighbour on one side only, are also looked for at their own
// place: the first piece at the live file's start, the last full piece and
// the short last piece as far from its end as they are from the pack's end
// (one sum at one offset, wrong about once in 2^32 tries). Only pieces with
// `wanted` set are reported. Memory: the table of sums and
// a read buffer of two pieces and 1 MiB for each of up to four parts of the
// file searched at once, each part through its own open of `live.path()`.
std::vector<std::uint64_t> find_pieces(LockedRead& live, const PieceMap& pieces, const std::vector<bool>& wanted);

}  // namespace beta
