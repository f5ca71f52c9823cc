#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "beta_cache/integrity_cache.h"
#include "beta_guard/command_result.h"
#include "beta_guard/inventory.h"
#include "beta_guard/manifest.h"
#include "platform/file_status.h"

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
// Files are hashed on `threads` threads (0: hashing_threads()), whole,
// one per thread at a time; everything observable (the rows, the metrics,
// the cache entries, and which failure ends the pass: the earliest row's) is
// the same for every thread count.
// Which rows check_rows hands to the integrity cache; an empty filter takes
// every row.
using RowFilter = std::function<bool(const ManifestRow& row)>;
// One row's outcome, in row order: absent for a row the filter left out,
// false for a file the inventory lacks or that differs, true for an equal one.
using RowOutcome = std::function<void(const ManifestRow& row, std::optional<bool> equal)>;

// The checks of a verification pass, for every caller that compares live
// files with their rows: each row of `rows` that `wanted` takes is checked
// through `cache` at the path `inventory` holds for its path key (a row
// without one is not equal, and is not a check), the file work on `threads`
// threads (0: hashing_threads()), and `settle` is called
// for every row in row order on the calling thread. A check's failure (a
// file that cannot be opened) or a failure of `settle` ends the call once
// every earlier row is settled and no later row is: the failure that ends it
// is the earliest row's, whatever the thread count.
void check_rows(IntegrityCache& cache, const json::Array& rows, const Inventory& inventory, unsigned threads,
                const RowFilter& wanted, const RowOutcome& settle);

// A file that the caller hashed itself moments ago and found equal to
// `sha256`, with its change identity from before that check began, the same
// as once its outcome was known.
struct VouchedFile {
  platform::ChangeIdentity identity;
  std::string sha256;
};
// Vouched files by path key.
using VouchedFiles = std::unordered_map<std::string, VouchedFile>;

// With `vouched`, a row whose path key it holds, whose Sha256 is the one
// vouched for and whose file (at the path the inventory holds) still has the
// vouched change identity counts as equal without being read or handed to
// the cache; every other row is checked as without it.
Verification verify_files(const std::filesystem::path& root, const ReleaseManifest& manifest, bool incremental,
                          CacheSeams seams = {}, unsigned threads = 0, const VouchedFiles* vouched = nullptr);

}  // namespace beta
