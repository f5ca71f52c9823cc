#include "beta_guard/verification.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include "beta_cache/hash_pool.h"
#include "beta_guard/inventory.h"
#include "beta_guard/path_rules.h"
#include "beta_install/installed_manifest.h"

namespace beta {
namespace {

// Small files go to the pool in jobs of several, so that handing a file over
// and waking the thread that takes its digest, which costs more than hashing
// a few kilobytes, is paid once per job: a job closes at kJobFiles files or
// kJobBytes bytes. A larger file is a job of its own.
constexpr std::uint64_t kSmallFile = 65536;
constexpr std::size_t kJobFiles = 32;
constexpr std::uint64_t kJobBytes = 262144;

// Checks begun ahead of the one whose result is due: two jobs per hashing
// thread keep every thread busy, also behind a large file. Open files are
// fewer: a thread holds one while it examines it.
constexpr std::size_t kMaxAhead = 128;

// Checks every wanted row on the calling thread, one file after the other.
void check_in_turn(IntegrityCache& cache, const json::Array& rows, const Inventory& inventory, const RowFilter& wanted,
                   const RowOutcome& settle) {
  for (const auto& row : rows) {
    if (wanted && !wanted(row)) {
      settle(row, std::nullopt);
      continue;
    }
    const auto found = inventory.find(path_key(row.at("Path").as_string()));
    settle(row, found && cache.matches(*found, row));
  }
}

// Checks every row as check_in_turn does, with the file work on `threads`
// threads: this thread begins each check in row order, the pool examines the
// files (size test, open, stamp, hit test, hash), and this thread finishes
// and settles each row in row order. So the outcomes, the counters and the
// cache entries come out as check_in_turn makes them, and of several failures
// the one of the earliest row is thrown: a later row's failure waits behind
// every earlier outcome.
void check_in_parallel(IntegrityCache& cache, const json::Array& rows, const Inventory& inventory, unsigned threads,
                       const RowFilter& wanted, const RowOutcome& settle) {
  struct Slot {
    const ManifestRow* row = nullptr;
    bool wanted = true;
    std::optional<PendingCheck> check;  // absent for a missing file: not equal, and not a check
    bool queued = false;                // in a job pushed to the pool
    std::exception_ptr error;           // from beginning the check
  };
  std::deque<Slot> window;  // in row order; elements stay in place for the pool
  // Declared after the window, so it is gone, its threads joined, before any
  // check it may be examining is.
  HashPool pool(threads, cache);
  const std::size_t limit = std::min(kMaxAhead, 2 * kJobFiles * threads);

  // The small files begun since the last job was pushed.
  std::vector<Slot*> job;
  std::uint64_t job_bytes = 0;
  const auto push_job = [&] {
    if (job.empty()) return;
    std::vector<PendingCheck*> checks;
    checks.reserve(job.size());
    for (Slot* slot : job) {
      checks.push_back(&*slot->check);
      slot->queued = true;
    }
    pool.push(std::move(checks));
    job.clear();
    job_bytes = 0;
  };

  const auto settle_front = [&] {
    Slot& slot = window.front();
    if (slot.error) std::rethrow_exception(slot.error);
    std::optional<bool> equal;
    if (slot.wanted) {
      equal = false;
      if (slot.check) {
        // Before waiting, the pool gets every check begun: the one due may be
        // in the job being gathered, and no thread should idle while this one
        // waits.
        if (!slot.queued || !pool.ready()) push_job();
        pool.take();
        equal = bool(cache.finish(std::move(*slot.check)));
      }
    }
    const ManifestRow& row = *slot.row;
    window.pop_front();
    settle(row, equal);
  };

  for (const auto& row : rows) {
    if (window.size() >= limit) settle_front();
    Slot& slot = window.emplace_back();
    slot.row = &row;
    if (wanted && !wanted(row)) {
      slot.wanted = false;
      continue;
    }
    std::string key = path_key(row.at("Path").as_string());
    std::optional<std::filesystem::path> found = inventory.find(key);
    if (!found) continue;
    try {
      slot.check = cache.begin(std::move(*found), std::move(key), row);
    } catch (...) {
      // Thrown once every earlier row is settled; no later row is begun.
      slot.error = std::current_exception();
      break;
    }
    if (slot.check->bytes() > kSmallFile) {
      push_job();  // the files before it go first
      job.push_back(&slot);
      push_job();  // a job of its own
      continue;
    }
    job.push_back(&slot);
    job_bytes += slot.check->bytes();
    if (job.size() >= kJobFiles || job_bytes >= kJobBytes) push_job();
  }
  while (!window.empty()) settle_front();
}

}  // namespace

void check_rows(IntegrityCache& cache, const json::Array& rows, const Inventory& inventory, unsigned threads,
                const RowFilter& wanted, const RowOutcome& settle) {
  if (threads == 0) threads = hashing_threads();
  if (threads == 1) {
    check_in_turn(cache, rows, inventory, wanted, settle);
  } else {
    check_in_parallel(cache, rows, inventory, threads, wanted, settle);
  }
}

Verification verify_files(const std::filesystem::path& root, const ReleaseManifest& manifest, bool incremental,
                          CacheSeams seams, unsigned threads, const VouchedFiles* vouched) {
  const json::Array& rows = validate_manifest(manifest);
  const json::Array obsolete = obsolete_files(root, manifest, seams.sealer);
  std::unordered_set<std::string> obsolete_keys;
  for (const auto& row : obsolete) obsolete_keys.insert(path_key(row.at("Path").as_string()));
  const Inventory inventory = inspect_resources(root, manifest, obsolete_keys);

  IntegrityCache cache(root, /*force=*/!incremental, std::move(seams));
  Verification result;
  // A vouched row is left out of the checks, and its absent outcome counts
  // as equal.
  RowFilter unvouched;
  if (vouched != nullptr) {
    unvouched = [&](const ManifestRow& row) {
      const std::string key = path_key(row.at("Path").as_string());
      const auto memo = vouched->find(key);
      if (memo == vouched->end() || memo->second.sha256 != row.at("Sha256").as_string()) return true;
      const std::optional<std::filesystem::path> found = inventory.find(key);
      return !found || platform::change_identity(*found) != memo->second.identity;
    };
  }
  check_rows(cache, rows, inventory, threads, unvouched, [&](const ManifestRow& row, std::optional<bool> equal) {
    if (equal == false) result.changed.push_back(row);
  });
  // Presence alone decides for an obsolete file: it is never read.
  for (const auto& row : obsolete)
    if (inventory.contains(path_key(row.at("Path").as_string()))) result.changed.push_back(row);

  cache.save();
  result.metrics = {cache.hashed_bytes(), cache.hits(), cache.checked()};
  return result;
}

}  // namespace beta
