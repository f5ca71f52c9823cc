#include "beta_guard/manifest.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_pack/block_map.h"

namespace beta {
namespace {

constexpr std::array<std::string_view, 9> kDevelopmentSuffixes = {".cs",  ".py",  ".bak", ".cpp", ".key",
                                                                  ".pdb", ".pem", ".pfx", ".ps1"};
constexpr std::array<std::string_view, 6> kRequiredTargets = {
    "data/pack01.pf", "data/pack01.hf", "data/pack03.pf", "data/pack03.hf", "vto.exe", "vto launcher.exe"};

// Compares two non-negative decimal texts without leading zeros.
bool decimal_at_most(std::string_view digits, std::string_view limit) {
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

bool is_valid_size(const json::Value& size) {
  if (!size.is_integer()) return false;
  const std::string& digits = size.as_integer().digits;
  return digits.front() != '-' && decimal_at_most(digits, "68719476736");
}

// The keys of the rows checked so far, for the caller: one string each.
class CallerKeys {
 public:
  explicit CallerKeys(std::unordered_set<std::string>& set) : set_(set) {}
  void reserve(std::size_t rows) { set_.reserve(rows); }
  // Makes the key of `name` the current one and returns it.
  std::string_view fold(std::string_view name) {
    key_.clear();
    append_path_key(key_, name);
    return key_;
  }
  // Adds the current key; false when it was there already.
  bool add() { return set_.insert(key_).second; }
  bool contains(std::string_view key) const { return set_.contains(std::string(key)); }

 private:
  std::unordered_set<std::string>& set_;
  std::string key_;
};

// The same, kept for the check alone: every key end to end in one buffer with
// an open-addressing index of offsets into it, so that a release of 30000
// rows costs a few growing allocations rather than two per row.
class OwnKeys {
 public:
  void reserve(std::size_t rows) {
    text_.reserve(rows * 48);
    std::size_t size = 64;
    while (size < rows * 2) size *= 2;
    rehash(size);
  }
  std::string_view fold(std::string_view name) {
    text_.resize(end_);
    append_path_key(text_, name);
    if (text_.size() > kMaxText) throw MalformedInput("Release paths are too long");
    return std::string_view(text_).substr(end_);
  }
  bool add() {
    const std::string_view key = std::string_view(text_).substr(end_);
    if ((count_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    std::uint64_t* slot = find(key);
    if (*slot != 0) return false;
    *slot = pack(end_, key.size());
    ++count_;
    end_ = text_.size();
    return true;
  }
  bool contains(std::string_view key) { return *find(key) != 0; }

 private:
  // A slot holds offset << 32 | (length + 1); 0 is empty.
  static constexpr std::size_t kMaxText = 0xFFFFFFFE;
  static std::uint64_t pack(std::uint64_t offset, std::uint64_t length) { return offset << 32 | (length + 1); }
  std::string_view key_at(std::uint64_t slot) const {
    return std::string_view(text_).substr(slot >> 32, (slot & 0xFFFFFFFF) - 1);
  }
  std::uint64_t* find(std::string_view key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask)
      if (slots_[i] == 0 || key_at(slots_[i]) == key) return &slots_[i];
  }
  void rehash(std::size_t size) {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(size, 0);
    for (const std::uint64_t slot : old)
      if (slot != 0) *find(key_at(slot)) = slot;
  }

  std::string text_;
  std::size_t end_ = 0;  // the keys added end here; the current one follows
  std::vector<std::uint64_t> slots_ = std::vector<std::uint64_t>(64, 0);
  std::size_t count_ = 0;
};

template <typename Keys>
void check_row(const json::Value& row, Keys& keys) {
  if (!row.is_object()) throw MalformedInput("Release row is not an object");
  const json::Value* path = row.find("Path");
  if (path == nullptr) throw MalformedInput("Release row has no Path");
  const std::string& name = safe_relative(*path);

  const std::string_view key = keys.fold(name);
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

template <typename Keys>
const json::Array& check_manifest(const ReleaseManifest& manifest, Keys& keys) {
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
  OwnKeys keys;
  return check_manifest(manifest, keys);
}

const json::Array& validate_manifest(const ReleaseManifest& manifest, std::unordered_set<std::string>& seen) {
  seen.clear();
  CallerKeys keys(seen);
  return check_manifest(manifest, keys);
}

}  // namespace beta
