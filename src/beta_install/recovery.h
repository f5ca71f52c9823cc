#pragma once

#include <filesystem>

#include "platform/json.h"
#include "platform/sealing.h"

// Crash recovery of delta activations, run under the client's exclusive guard
// before anything touches the client.
namespace beta {

// Brings the client root `root` back to one whole release. In order:
//  - refuses with SecurityError "Interrupted legacy activation: recover before
//    retrying" while `.beta-activation.json` beside the root is a regular file
//    whose `client` is the root's directory name and whose `phase` is neither
//    "activated" nor "rolled-back" (MalformedInput for a journal that is not a
//    JSON object);
//  - returns when there is no journal `.launcher/activation.dat` (or it holds
//    null or an empty value);
//  - checks the journal with activation_entries;
//  - "committed": runs cleanup_committed; "rolled-back": leaves it as it is;
//  - any other phase: undoes the rows, last first. A row whose backup is in
//    `.launcher/rollback/<id>/` has it moved back over the live path, after
//    "Rollback data changed" (no `old`, or the backup's digest is not `old`)
//    and "Recovery conflict: <path>" (a live file that is neither `old` nor
//    `new`); a file the activation created is deleted when it is still `new`
//    ("Recovery conflict: <path>" otherwise), and a folder or another entry
//    that is not a regular file in its place is left alone as never moved in;
//    a row never applied must have its `old` file in place ("Missing rollback
//    data: <path>"). Then the journal is sealed again as "rolled-back" and
//    the rollback tree removed.
// Every move and deletion is on disk before the journal changes. A refusal or
// an operating-system error ends the call with the journal as it was; a later
// call goes on where this one stopped, since rows already undone pass.
void recover(const std::filesystem::path& root, const platform::Sealer& sealer = {});

// Finishes a committed activation of `root` whose journal is `record`: checks
// it with activation_entries (refusals propagate), then remembers its
// manifest as installed (when it has a non-empty one), removes the rollback
// tree, the installed candidate `.launcher/staging/<stage>`, every other
// candidate whose `update.json` names its own manifest id, and
// `.launcher/downloads`, writes the receipt `.launcher/last-update.json`, and
// deletes the journal. An operating-system error ends the cleanup silently,
// with the journal still "committed" for the next run to finish; the path
// rules' refusals and a staging marker that is not JSON propagate.
void cleanup_committed(const std::filesystem::path& root, const json::Value& record,
                       const platform::Sealer& sealer = {});

}  // namespace beta
