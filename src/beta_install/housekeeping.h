#pragma once

#include <filesystem>
#include <functional>

#include "beta_guard/manifest.h"

// Housekeeping after a verification found the client root equal to its signed
// release: the older sibling layout's remains beside the client root are
// retired, and the workspace's finished worker directories removed. A tree is
// deleted whole only when a finished record of this client names it.
namespace beta {

// Deletes the directory tree or the file at a path (a link itself, never its
// target). Throws an operating-system error.
using RemoveOperation = std::function<void(const std::filesystem::path& path)>;

// Returns the platform's deletion: a directory with everything in it, a file
// with its directory entry forced to disk.
RemoveOperation default_remove();

// Retires what the sibling layout left beside the absolute client root `root`
// for `manifest`, the release just verified, in this order:
//  1. each journal, `.beta-activation.json` first, then every
//     `.beta-activation-*.json` in listing order, that is a regular file
//     naming this client in phase "activated": its `backup` must be
//     `<client>-backup-<14 digits>-<8 hex>` ("Unsafe legacy backup") and pass
//     tree_safe; each file of the backup directory that is no release path
//     and that the client does not hold with the same size and digest is
//     copied to `.launcher/recovered-user-files/<backup>/<path>` ("Preserved
//     user file conflict" when another copy is there); of the backup's own
//     workspace, the old client's, only what an earlier migration kept there
//     (`recovered-user-files/**`, `history/*`) is copied, to the same place
//     in the client's workspace, a name held by other content (or, in
//     `history`, by the journal being retired) giving the copy the first free
//     `<stem>.from-<backup>[-N]<ext>`; then the directory is deleted; the
//     journal is copied to `.launcher/history/<name>` ("Legacy receipt
//     collision" when another copy is there) and deleted; the marker
//     `.beta-staging/release-<64 hex>.json` its `staged` names is deleted;
//     every copy is a new file whose folders are forced to disk, each in its
//     parent, before its original is deleted;
//  2. `.beta-downloads/<identity of root>`, `.beta-downloads`, `.beta-staging`,
//     each removed when it is an empty directory;
//  3. each `.beta-updater/worker-<32 hex>` whose `result.json` says
//     "activated" for a backup of this client beside the root is checked with
//     tree_safe and deleted; operating-system errors there leave the worker;
//     `.beta-updater` goes when empty;
//  4. `.beta-protection.lock`, once no journal or legacy directory is left,
//     is deleted when no other process holds it (platform::FileHolds);
//     a failed deletion leaves it.
// Refusals (SecurityError), malformed journals and result files (MalformedInput)
// and every other operating-system error propagate: a run is picked up again
// where it stopped by the next clean verification. Every deletion goes
// through `remove`.
void migrate_legacy(const std::filesystem::path& root, const ReleaseManifest& manifest,
                    const RemoveOperation& remove = default_remove());

// Removes with remove_tree each `.launcher/workers/worker-<32 hex>` of the
// client root `root` whose `result.json` is a JSON object with `state`
// "activated". A result that cannot be read or is not JSON, and an
// operating-system error while deleting, leave the worker for a later run; a
// result that is JSON but not an object (MalformedInput) and the path rules'
// refusals end the call.
void cleanup_workers(const std::filesystem::path& root);

}  // namespace beta
