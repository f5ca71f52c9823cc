#include "beta_guard/verification.h"

#include <unordered_set>

#include "beta_guard/inventory.h"
#include "beta_guard/path_rules.h"
#include "beta_install/installed_manifest.h"

namespace beta {

Verification verify_files(const std::filesystem::path& root, const ReleaseManifest& manifest, bool incremental,
                          CacheSeams seams) {
  const json::Array& rows = validate_manifest(manifest);
  const json::Array obsolete = obsolete_files(root, manifest, seams.sealer);
  std::unordered_set<std::string> obsolete_keys;
  for (const auto& row : obsolete) obsolete_keys.insert(path_key(row.at("Path").as_string()));
  const Inventory inventory = inspect_resources(root, manifest, obsolete_keys);

  IntegrityCache cache(root, /*force=*/!incremental, std::move(seams));
  Verification result;
  for (const auto& row : rows) {
    const auto found = inventory.find(path_key(row.at("Path").as_string()));
    if (found == inventory.end() || !cache.matches(found->second, row)) result.changed.push_back(row);
  }
  // Presence alone decides for an obsolete file: it is never read.
  for (const auto& row : obsolete)
    if (inventory.contains(path_key(row.at("Path").as_string()))) result.changed.push_back(row);

  cache.save();
  result.metrics = {cache.hashed_bytes(), cache.hits(), cache.checked()};
  return result;
}

}  // namespace beta
