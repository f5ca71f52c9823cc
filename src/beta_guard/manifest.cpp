/*
 * Checks a release document and collects the folded path key of each row on the way.
 * validate_manifest wraps the caller's ReleaseKeys, or a temporary one, in a ReleaseKeysBuilder;
 * check_manifest tests the head and the row count, sends the rows through check_row and last looks
 * up the required targets among the keys. For each row fold must run before add, because add
 * stores whatever fold left at the end of the shared text buffer.
 */
#include "beta_guard/manifest.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_pack/block_map.h"

namespace beta {
namespace {

constexpr std::array<std::string_view, 9> kDevelopmentSuffixes = {".cs",  ".py",  ".bak", ".cpp", ".key",
                                                                  ".pdb", ".pem", ".pfx", ".ps1"};
// Looked up as path keys, so they must be written in folded, lower-case form: contains does no
// folding of its own.
constexpr std::array<std::string_view, 6> kRequiredTargets = {
    "data/pack01.pf", "data/pack01.hf", "data/pack03.pf", "data/pack03.hf", "vto.exe", "vto launcher.exe"};

// Compares two non-negative decimal texts without leading zeros.
bool decimal_at_most(std::string_view digits, std::string_view limit) {
  // Without leading zeros the shorter text is the smaller number, and texts of equal length sort
  // as their values do: "9" is below "10" by length, "11" is above it by comparison. Nothing is
  // converted, so no number of digits can overflow.
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

bool is_valid_size(const json::Value& size) {
  if (!size.is_integer()) return false;
  const std::string& digits = size.as_integer().digits;
  // Zero passes. The limit is kMaxFileSize written as text, so the two must change together.
  return digits.front() != '-' && decimal_at_most(digits, "68719476736");
}

}  // namespace

std::string_view ReleaseKeys::key_at(std::uint64_t slot) const {
  // The slot must not be 0. Its low half is the length plus one, so that even an empty key at
  // offset 0 differs from an empty slot.
  return std::string_view(text_).substr(slot >> 32, (slot & 0xFFFFFFFF) - 1);
}

std::size_t ReleaseKeys::slot_of(std::string_view key) const {
  // The mask stands in for a modulo only while the table size is a power of two. The probe below
  // ends because add keeps at least half of the slots empty.
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = std::hash<std::string_view>{}(key) & mask;
  while (slots_[i] != 0 && key_at(slots_[i]) != key) i = (i + 1) & mask;
  return i;
}

void ReleaseKeys::rehash(std::size_t size) {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(size, 0);
  for (const std::uint64_t slot : old)
    if (slot != 0) slots_[slot_of(key_at(slot))] = slot;
}

// Fills a ReleaseKeys one row at a time: fold makes the key of a name the
// current one, add keeps it unless it is held already.
class ReleaseKeysBuilder {
 public:
  explicit ReleaseKeysBuilder(ReleaseKeys& keys) : keys_(keys) { keys_ = ReleaseKeys(); }

  void reserve(std::size_t rows) {
    keys_.text_.reserve(rows * 48);
    // Two slots or more per row: 30000 rows ask for 60000 and get 65536, so add need not grow the
    // table midway.
    std::size_t size = 64;
    while (size < rows * 2) size *= 2;
    keys_.rehash(size);
  }
  std::string_view fold(std::string_view name) {
    // Drops a key that was folded but not added. The returned view points into this buffer and
    // holds only until the next fold.
    keys_.text_.resize(keys_.end_);
    append_path_key(keys_.text_, name);
    // Keeps the offset and the length plus one within the 32 bits each has in a slot.
    if (keys_.text_.size() > kMaxText) throw MalformedInput("Release paths are too long");
    return std::string_view(keys_.text_).substr(keys_.end_);
  }
  bool add() {
    if ((keys_.count_ + 1) * 2 > keys_.slots_.size()) keys_.rehash(keys_.slots_.size() * 2);
    const std::string_view key = std::string_view(keys_.text_).substr(keys_.end_);
    // Taken after the possible rehash, which would leave the reference dangling.
    std::uint64_t& slot = keys_.slots_[keys_.slot_of(key)];
    if (slot != 0) return false;
    // A 14-byte key at offset 14 becomes 14 << 32 | 15.
    slot = std::uint64_t{keys_.end_} << 32 | (key.size() + 1);
    ++keys_.count_;
    keys_.end_ = keys_.text_.size();
    return true;
  }
  bool contains(std::string_view key) const { return keys_.contains(key); }

 private:
  static constexpr std::size_t kMaxText = 0xFFFFFFFE;
  ReleaseKeys& keys_;
};

namespace {

void check_row(const json::Value& row, ReleaseKeysBuilder& keys) {
  if (!row.is_object()) throw MalformedInput("Release row is not an object");
  const json::Value* path = row.find("Path");
  if (path == nullptr) throw MalformedInput("Release row has no Path");
  const std::string& name = safe_relative(*path);

  const std::string_view key = keys.fold(name);
  // Tested on the folded key, so ".Launcher/x" is refused too; a name without '/' is compared
  // whole.
  if (key.substr(0, key.find('/')) == ".launcher") throw SecurityError("Reserved launcher state path");
  if (!keys.add()) throw SecurityError("Duplicate release path");

  const json::Value* size = row.find("Size");
  if (size == nullptr) throw MalformedInput("Release row has no Size: " + name);
  if (!is_valid_size(*size)) throw SecurityError("Invalid target hash or size");
  const json::Value* sha = row.find("Sha256");
  if (sha == nullptr) throw MalformedInput("Release row has no Sha256: " + name);
  if (!sha->is_string()) throw MalformedInput("Release row Sha256 is not a string: " + name);
  if (!is_lower_hex64(*sha)) throw SecurityError("Invalid target hash or size");

  validate_chunks(row);

  const std::string suffix = path_suffix(name);
  for (const auto bad : kDevelopmentSuffixes)
    if (suffix == bad) throw SecurityError("Development or private material in release");
}

const json::Array& check_manifest(const ReleaseManifest& manifest, ReleaseKeysBuilder& keys) {
  if (!manifest.is_object()) throw MalformedInput("Release document is not a JSON object");
  const json::Value* channel = manifest.find("Channel");
  const json::Value* version = manifest.find("Version");
  if (channel == nullptr || !channel->is_string() || channel->as_string() != "tangent-beta" || version == nullptr ||
      !version->is_integer() || version->as_integer().digits.front() == '-' || version->as_integer().digits == "0")
    throw SecurityError("Invalid beta release");

  const json::Value* files = manifest.find("Files");
  if (files == nullptr || !files->is_array() || files->as_array().size() < 4 || files->as_array().size() > 30000)
    throw SecurityError("Invalid file count");

  keys.reserve(files->as_array().size());
  for (const auto& row : files->as_array()) check_row(row, keys);

  for (const auto required : kRequiredTargets)
    if (!keys.contains(required)) throw SecurityError("Missing required target " + std::string(required));
  return files->as_array();
}

}  // namespace

const json::Array& validate_manifest(const ReleaseManifest& manifest) {
  ReleaseKeys keys;
  return validate_manifest(manifest, keys);
}

const json::Array& validate_manifest(const ReleaseManifest& manifest, ReleaseKeys& keys) {
  ReleaseKeysBuilder builder(keys);
  return check_manifest(manifest, builder);
}

}  // namespace beta
