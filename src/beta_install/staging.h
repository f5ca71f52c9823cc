#pragma once

#include <filesystem>

#include "beta_guard/manifest.h"
#include "beta_progress/stage_progress.h"
#include "beta_resume/resume_fetcher.h"
#include "platform/tuf/updater.h"

// The staged candidate of a release: `.launcher/staging/release-<manifest id>`
// inside the client root, holding exactly the release files the live client
// lacks or has wrong, each verified, with the staging marker `update.json`
// beside them. Staging reads the live client and never writes, moves or
// deletes a file of it.
namespace beta {

// Builds the staged candidate of `manifest` for the client root `root` and
// returns its absolute path. In order: crash recovery; the obsolete rows of
// the installed manifest and the inventory (for their refusals only); a
// release row named like the marker at the candidate's top ("update.json" or
// "update.tmp", in any letter case) is refused with SecurityError "Release
// file conflicts with staging marker: <Path>", since the marker and the file
// would share one name; the workspace, `.launcher/staging` and the candidate,
// each checked with safe_local; the marker {"manifest": id, "state":
// "preparing"}; the needed rows, those whose live file the integrity cache
// does not find equal (the cache is saved); then for each needed row: nothing
// when its staged file already has the row's size and SHA-256, a pack plan
// when it carries a block map (its signed target must have the row's length
// and SHA-256: "Partial pack target differs from authenticated release"), a
// whole-file download through `updater` otherwise. The plans are made by
// prepare_packs, up to three packs at once (no more than hashing_threads(),
// and on a rotational disk no more than its disk_readers), after the rows are looked at in order: a refusal of a row is
// raised once the packs of the rows before it are prepared, and a pack's
// failure is the earliest failed pack's. A plan's download checks the
// rebuilt pack in full after its last write; a whole-file download is checked
// again at its staged path ("Invalid downloaded file"). Finally the marker
// {"manifest": id, "changed": [the needed paths]}.
//
// `progress` (a new emitter on standard error when null) gets its counters set
// and its phase 3, 4, 5 and 6 lines; the block lines of the packs being
// prepared count the bytes examined and the sizes over all of them, with the
// emitter's row the pack that reported last. Its transfer is the pack
// downloads' report. `blocks` is the transport of every pack's block requests, four at
// a time; the runner passes the resumable fetcher's, so that the blocks and
// the whole-file downloads share one client's connections. Empty: each pack
// download makes clients of its own. `state` is not used: it travels with the other arguments. Errors of
// recovery, the path rules, the inventory, the integrity cache, the pack plan,
// the TUF client and the fetchers propagate unchanged; the marker then keeps
// its preparing form and the next run resumes from what is left.
std::filesystem::path stage_delta(const std::filesystem::path& root, const std::filesystem::path& state,
                                  tuf::Updater& updater, const ReleaseManifest& manifest,
                                  StageProgress* progress = nullptr, const RangeOpener& blocks = {});

}  // namespace beta
