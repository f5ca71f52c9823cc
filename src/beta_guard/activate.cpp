/*
 * Picks one of two ways to install a candidate by where it lies, and passes on the backup path and
 * guard that the sibling way yields.
 */
#include "beta_guard/activate.h"

#include "beta_guard/path_rules.h"
#include "beta_install/legacy_activation.h"

namespace beta {

namespace fs = std::filesystem;

std::optional<fs::path> activate(const fs::path& root_arg, const std::optional<fs::path>& staged,
                                 const ReleaseManifest& manifest, const MoveOperation& move,
                                 std::unique_ptr<ExclusiveGuard>* new_root_guard) {
  const fs::path root = absolute_lexical(root_arg);
  // Only a direct child matches: `.launcher/staging/a` is a delta, `.launcher/staging/a/b` is not.
  if (staged && !staged->empty() &&
      same_path(absolute_lexical(*staged).parent_path(), root / ".launcher" / "staging")) {
    // This branch leaves `new_root_guard` untouched.
    activate_delta(root, *staged, manifest, move);
    return std::nullopt;
  }
  LegacyActivation done = activate_legacy(root, staged, manifest, move);
  if (new_root_guard != nullptr) *new_root_guard = std::move(done.guard);
  return done.backup;
}

}  // namespace beta
