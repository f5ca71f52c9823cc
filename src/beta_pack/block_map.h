#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.h"

namespace beta {

// The pack path pattern "Data/(?:Packs/)?Pack[0-9]{2}\.pf", matched against a
// whole release path as published, letters compared under Unicode simple case
// folding (so U+212A KELVIN SIGN matches 'k' and U+017F LONG S matches 's') and
// digits from ASCII only.
struct PackPathPattern {
  // Returns true when all of `path` matches the pattern.
  bool matches(std::string_view path) const;
};
inline constexpr PackPathPattern PACK_PATH{};

// A checked block map of a pack row. `hashes` points into the row it came from.
struct BlockMap {
  std::uint64_t block_size = 0;
  std::uint64_t size = 0;  // the row's Size
  const json::Array* hashes = nullptr;

  // Returns the number of blocks: ceil(size / block_size).
  std::uint64_t block_count() const { return (size + block_size - 1) / block_size; }
};

// Returns the row's block map after checking it, or absent when the row has no
// `Chunks` member. The row's Path and Size must already have passed the
// manifest's own checks. Throws SecurityError "Block map is only supported for
// pack payloads", "Invalid pack block map", "Unsupported pack block map schema
// or block size" or "Invalid pack block hashes or count", in that order.
std::optional<BlockMap> validate_chunks(const json::Value& row);

// Returns true when `v` is a string of exactly 64 characters from 0-9 and a-f.
bool is_lower_hex64(const json::Value& v);

}  // namespace beta
