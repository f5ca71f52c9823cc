#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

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
// Same, and hands out in `keys` the path key of every row, the set the
// duplicate test builds on the way (what `keys` held before is dropped; after
// a failure it holds an unspecified part of the keys).
const json::Array& validate_manifest(const ReleaseManifest& manifest, std::unordered_set<std::string>& keys);

}  // namespace beta
