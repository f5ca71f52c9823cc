#include "beta_guard/manifest.h"

#include <array>
#include <string_view>
#include <unordered_set>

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

void check_row(const json::Value& row, std::unordered_set<std::string>& seen) {
  if (!row.is_object()) throw MalformedInput("Release row is not an object");
  const json::Value* path = row.find("Path");
  if (path == nullptr) throw MalformedInput("Release row has no Path");
  const std::string& name = safe_relative(*path);

  std::string key = path_key(name);
  if (std::string_view(key).substr(0, key.find('/')) == ".launcher")
    throw SecurityError("Reserved launcher state path");
  if (!seen.insert(std::move(key)).second) throw SecurityError("Duplicate release path");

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

}  // namespace

const json::Array& validate_manifest(const ReleaseManifest& manifest) {
  std::unordered_set<std::string> keys;
  return validate_manifest(manifest, keys);
}

const json::Array& validate_manifest(const ReleaseManifest& manifest, std::unordered_set<std::string>& seen) {
  seen.clear();
  if (!manifest.is_object()) throw MalformedInput("Release document is not a JSON object");
  const json::Value* channel = manifest.find("Channel");
  const json::Value* version = manifest.find("Version");
  if (channel == nullptr || !channel->is_string() || channel->as_string() != "tangent-beta" || version == nullptr ||
      !version->is_integer() || version->as_integer().digits.front() == '-' || version->as_integer().digits == "0")
    throw SecurityError("Invalid beta release");

  const json::Value* files = manifest.find("Files");
  if (files == nullptr || !files->is_array() || files->as_array().size() < 4 || files->as_array().size() > 30000)
    throw SecurityError("Invalid file count");

  seen.reserve(files->as_array().size());
  for (const auto& row : files->as_array()) check_row(row, seen);

  for (const auto required : kRequiredTargets)
    if (!seen.contains(std::string(required))) throw SecurityError("Missing required target " + std::string(required));
  return files->as_array();
}

}  // namespace beta
