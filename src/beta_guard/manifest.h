#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

// The signed release document, release.json: a JSON object with `Channel`,
// `Version` and `Files`, each row a JSON object with `Path`, `Size`, `Sha256`
// and, on pack files, a `Chunks` block map. Members the checks do not name are
// kept and travel with the document.
namespace beta {

using ReleaseManifest = json::Value;
using ManifestRow = json::Value;

inline constexpr std::uint64_t kMaxFileSize = 68719476736ULL;  // 2^36 bytes

// Returns the document's `Files` array after checking the whole document, in
// this order: Channel and Version ("Invalid beta release"), the row count
// ("Invalid file count"), then each row in document order (the release-path
// rules, "Reserved launcher state path", "Duplicate release path", "Invalid
// target hash or size", the block map, "Development or private material in
// release"), then the required targets ("Missing required target <key>").
// Throws SecurityError with the first failing check's message, and
// MalformedInput for shapes no check names (a document or row that is not an
// object, a row without Path or Size, a valid Size without a string Sha256).
const json::Array& validate_manifest(const ReleaseManifest& manifest);
// The path keys of a release's rows, as validation folds them for its
// duplicate test: every key end to end in one buffer, with an open-addressing
// index of offsets into it, so that 30000 rows cost a few growing allocations
// rather than two per row.
class ReleaseKeys {
 public:
  bool contains(std::string_view key) const { return slots_[slot_of(key)] != 0; }
  std::size_t size() const { return count_; }
  // The bytes of all keys together.
  std::size_t text_bytes() const { return end_; }

 private:
  friend class ReleaseKeysBuilder;
  // A slot holds offset << 32 | (length + 1); 0 is empty.
  std::string_view key_at(std::uint64_t slot) const;
  // The slot holding `key`, or the empty one where it would go.
  std::size_t slot_of(std::string_view key) const;
  void rehash(std::size_t size);

  std::string text_;
  std::size_t end_ = 0;  // the keys added end here; the one being added follows
  std::vector<std::uint64_t> slots_ = std::vector<std::uint64_t>(64, 0);
  std::size_t count_ = 0;
};

// Same, and hands out in `keys` the path key of every row (what `keys` held
// before is dropped; after a failure it holds an unspecified part of the
// keys).
const json::Array& validate_manifest(const ReleaseManifest& manifest, ReleaseKeys& keys);

}  // namespace beta
