#pragma once

#include <filesystem>
#include <functional>

#include "beta_guard/manifest.h"
#include "platform/sealing.h"

// Delta activation: installs a staged candidate of the workspace into the live
// client as one transaction, journalled by the sealed record
// `.launcher/activation.dat` and undone by recover after any failure.
namespace beta {

// Moves the file at the first path onto the second, atomically, replacing a
// file already there, with both directory entries on disk when it returns.
using MoveOperation = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Returns the platform's durable atomic rename (platform::move_replacing).
MoveOperation default_move();

// Installs the candidate `staged` (`<root>/.launcher/staging/release-<manifest
// id>`) into the client root `root`. In order, the first failure ending it:
//  1. recover(root); then refuses with SecurityError
//     "Previous update cleanup pending; close running game and retry" while a
//     "committed" record remains;
//  2. "Wrong internal staged candidate" unless the candidate lies directly in
//     `.launcher/staging` and is named `release-` and the id of `manifest`;
//  3. tree_safe on the candidate (the path rules' messages); the obsolete rows
//     and the inventory of the client (their messages);
//  4. "Unexpected staged payload" for a candidate file, other than one named
//     `update.json`, whose path key no row has (a candidate directory that
//     no longer exists holds none);
//  5. the changes: each row with a staged file ("Staged candidate changed"
//     when its size or SHA-256 is not the row's), old = the live file's
//     digest or none, new = the row's; a row without one must still match
//     ("Client changed since staging: <Path>"); then each obsolete row whose
//     live file exists ("Obsolete file was modified: <Path>" unless it has
//     the remembered digest), new = none. Live files are found by path key.
//     A staged file must be able to take its place: "Not a regular file
//     where the release puts one: <path>" for a folder or a special file
//     there, "Not a folder where the release puts one: <path>" for a file
//     (or a special file) where one of its folders belongs, the path as
//     spelled in the client; both where the live file is found and where the
//     staged file goes;
//  6. "Unsafe rollback path: <path>" for a change whose rollback path
//     `.launcher/rollback/<id>/<path>` breaks the release-path rules (an
//     obsolete row of more than 168 characters), so that the journal never
//     holds a row recovery would refuse;
//  7. the in-use probe (platform::FileHolds): "File in use; close game and
//     launcher: <name>" for VTO.exe, VTO LAUNCHER.exe, then every live file a
//     change touches (on Linux a file is in use when the system refuses a
//     write lease on it: another process has it open, mapped or running);
//  8. writes the record "prepared"; then, guarded: for each change moves the
//     live file into the rollback tree (old set) and the staged file onto the
//     live place (new set) through `move`, saves the integrity cache, and
//     verifies the client incrementally ("Installed release failed
//     verification" when anything differs). Any failure of this step runs
//     recover and then rethrows the failure itself (recovery's own failure
//     instead, when it fails);
//  9. writes the record "committed" with the manifest, and runs
//     cleanup_committed, which leaves `.launcher/last-update.json`.
// A live file spelled otherwise than its row goes to the rollback tree and the
// staged file takes the row's spelling of the name (its directories keep
// theirs), so no two files of one path key remain. Recovery always moves with
// the platform's rename, whatever `move` is.
void activate_delta(const std::filesystem::path& root, const std::filesystem::path& staged,
                    const ReleaseManifest& manifest, const MoveOperation& move = default_move(),
                    const platform::Sealer& sealer = {});

}  // namespace beta
