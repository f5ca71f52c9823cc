#pragma once

#include <filesystem>

#include "beta_guard/manifest.h"
#include "platform/sealing.h"

// The memory of the release last known to be completely installed in a
// directory: the sealed record `.launcher/installed.dat`.
namespace beta {

inline constexpr const char* kInstalledRecord = "installed.dat";

// Returns the rows of the installed manifest of `root`, in its order, whose
// path key no row of `manifest` has; empty when there is no installed manifest
// (no record, or one holding null, false, 0, "", [] or {}). The installed
// manifest is validated in full first. Throws the sealed record's refusals
// and the manifest's, leaving the record in place.
json::Array obsolete_files(const std::filesystem::path& root, const ReleaseManifest& manifest,
                           const platform::Sealer& sealer = {});

// Stores `manifest` as the installed manifest of `root`, replacing the
// previous record atomically.
void remember_manifest(const std::filesystem::path& root, const ReleaseManifest& manifest,
                       const platform::Sealer& sealer = {});

}  // namespace beta
