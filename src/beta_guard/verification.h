#pragma once

#include <filesystem>

#include "beta_cache/integrity_cache.h"
#include "beta_guard/command_result.h"
#include "beta_guard/manifest.h"

namespace beta {

struct Verification {
  // The rows not installed exactly, in manifest order, then the obsolete rows
  // whose files are still present, in the installed manifest's order; each row
  // whole, as published.
  json::Array changed;
  IntegrityMetrics metrics;
};

// Compares the directory `root` with `manifest`: validates it, finds the
// obsolete rows, scans the tree (the obsolete files allowed), checks each
// listed file through the integrity cache (from its stamp when `incremental`,
// otherwise every present file of the right size is hashed), then saves the
// cache. A failure at any step ends the pass and leaves integrity.dat as it
// was; a missing or differing file is no failure but a changed row.
//
// Files are hashed on `threads` threads (0: hashing_threads of `root`), whole,
// one per thread at a time; everything observable (the rows, the metrics,
// the cache entries, and which failure ends the pass: the earliest row's) is
// the same for every thread count.
Verification verify_files(const std::filesystem::path& root, const ReleaseManifest& manifest, bool incremental,
                          CacheSeams seams = {}, unsigned threads = 0);

}  // namespace beta
