#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "beta_guard/exclusive_guard.h"
#include "beta_guard/manifest.h"
#include "beta_install/activation.h"

namespace beta {

// Installs the staged candidate `staged` of `manifest` into the client root
// `root` and returns the backup directory the chosen activation leaves, or
// absent when it leaves none. A candidate directly inside `<root>/.launcher/
// staging` (both made absolute without resolving links, compared as the
// platform compares paths) goes to activate_delta, which returns none; every
// other `staged`, an absent or empty one included, goes to the older sibling
// activation (activate_legacy), which returns the absolute backup directory.
// `move` is handed on unchanged.
//
// The sibling activation swaps the whole client directory: the caller's
// exclusive guard then lies in the backup directory, and the tree now at the
// root's path is guarded by a lock the activation took before the swap. It is
// handed to `new_root_guard` when given, for the caller to keep until its run
// ends; otherwise it is released on return.
std::optional<std::filesystem::path> activate(const std::filesystem::path& root,
                                              const std::optional<std::filesystem::path>& staged,
                                              const ReleaseManifest& manifest,
                                              const MoveOperation& move = default_move(),
                                              std::unique_ptr<ExclusiveGuard>* new_root_guard = nullptr);

}  // namespace beta
