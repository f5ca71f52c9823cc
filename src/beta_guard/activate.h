#pragma once

#include <filesystem>
#include <optional>

#include "beta_guard/manifest.h"
#include "beta_install/activation.h"

namespace beta {

// Installs the staged candidate `staged` of `manifest` into the client root
// `root` and returns the backup directory the chosen activation leaves, or
// absent when it leaves none. A candidate directly inside `<root>/.launcher/
// staging` (both made absolute without resolving links, compared as the
// platform compares paths) goes to activate_delta, which returns none; every
// other `staged`, an absent or empty one included, goes to the older sibling
// activation. `move` is handed on unchanged.
//
// The sibling activation is not built yet: it refuses with SecurityError
// "Missing staged candidate" for an absent or empty `staged` and "Candidate
// must be a sibling beta staging directory" unless the candidate lies directly
// in `.beta-staging` beside the root and is named `release-...`; a candidate
// that passes both fails openly as not available in this build.
std::optional<std::filesystem::path> activate(const std::filesystem::path& root,
                                              const std::optional<std::filesystem::path>& staged,
                                              const ReleaseManifest& manifest,
                                              const MoveOperation& move = default_move());

}  // namespace beta
