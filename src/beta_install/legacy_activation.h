#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "beta_guard/exclusive_guard.h"
#include "beta_guard/manifest.h"
#include "beta_install/activation.h"

// Sibling activation: the older layout that installs a complete copy of the
// client, staged in `.beta-staging/release-...` beside the client root, by
// swapping whole directories, journalled in `.beta-activation.json` beside it.
namespace beta {

// What a test may replace: the clock and the random suffix of the backup name.
struct LegacySeams {
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
  std::function<std::string()> suffix;  // default: 8 random lower-case hex digits
};

struct LegacyActivation {
  std::filesystem::path backup;  // the absolute backup directory
  // The exclusive guard of the tree now at the client root's path, taken
  // before the swap: the caller's own guard stays on the lock file that moved
  // away with the old tree. Keep it for the rest of the run.
  std::unique_ptr<ExclusiveGuard> guard;
};

// Installs the candidate `staged` of `manifest` in place of the client root
// `root`. In order, the first failure ending it:
//  1. "Missing staged candidate" for an absent or empty `staged`;
//  2. "Candidate must be a sibling beta staging directory" unless the
//     absolute candidate lies directly in `.beta-staging` beside the root and
//     is named `release-...`;
//  3. the path rules on the root under its parent and on the candidate's
//     VTO.exe;
//  4. a full verification of the candidate: "Staged candidate changed" when
//     any row differs (it leaves the candidate's own integrity cache);
//  5. an earlier `.beta-activation.json`: "Interrupted activation: preserve
//     backup and recover before retrying" unless it is "activated" or
//     "rolled-back", names this client and the root is a directory; otherwise
//     it is set aside as `.beta-activation-<32 hex>.json`;
//  6. the in-use probe over the whole client tree, workspace included, for
//     files ending .hf .pf .asi .dll .exe .flt: "File in use; close game and
//     launcher: <name>" (platform::FileHolds, all held until the walk ends);
//  7. carries `Data/LauncherLib/GameSettings.ini` of at most 16384 bytes into
//     the candidate unless the release ships it;
//  8. the backup name `<client>-backup-<UTC %Y%m%d%H%M%S>-<8 hex>`: "Backup
//     collision" when taken; takes the candidate's exclusive guard ("Another
//     beta verification/update is running");
//  9. journal "prepared"; `move` the root to the backup, journal
//     "old-backed-up", `move` the candidate to the root. A failure here puts
//     the backup back with the platform's rename when the root's path is free,
//     writes "rolled-back" and rethrows; when the undo or that write fails, or
//     the root's path is taken while the backup still exists (nothing can be
//     put back), the journal keeps its phase and that failure is thrown;
// 10. journal "activated".
LegacyActivation activate_legacy(const std::filesystem::path& root, const std::optional<std::filesystem::path>& staged,
                                 const ReleaseManifest& manifest, const MoveOperation& move = default_move(),
                                 const LegacySeams& seams = {});

}  // namespace beta
