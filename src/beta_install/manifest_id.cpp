/*
 * Hashes a manifest's canonical JSON text to form its id.
 */
#include "beta_install/manifest_id.h"

#include "platform/sha256.h"

namespace beta {

std::string manifest_id(const ReleaseManifest& manifest) {
  // Changing these options changes ids, so files already staged are not reused.
  return platform::sha256_hex(json::dump(manifest, json::Separators::spaced, /*sort_keys=*/true));
}

}  // namespace beta
