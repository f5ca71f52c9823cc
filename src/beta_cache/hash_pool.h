#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "beta_cache/integrity_cache.h"
#include "beta_cache/locked_read.h"

// Hashing many files on a few threads while their results are taken in the
// order the files were given.
namespace beta {

// The most threads a verification hashes on.
inline constexpr unsigned kMaxHashingThreads = 8;

// Returns how many threads should hash files: the cores online, at most
// kMaxHashingThreads, at least 1, whatever disk holds them. On a rotational
// disk the hashing threads' reads that wait on it take turns (DiskTurns,
// disk_readers), not the hashing itself.
unsigned hashing_threads();

// A few threads, each with one HashScratch of its own for its whole life,
// examining the checks pushed to it (IntegrityCache::examine: the size test,
// the open, the stamp, the hit test, the hash); their reads share the pool's
// turns for the disk of the cache's root (disk_readers). Checks are pushed in jobs: a
// job's checks are examined one after the other by one thread, so that many
// small files cost one hand-over instead of one each. Checks are taken back
// one by one in the order they were pushed, whichever finishes first; memory
// stays the thread count times HashScratch::kBufferSize, and at most one file
// per thread is open.
class HashPool {
 public:
  // Starts `threads` (at least 1) threads that examine checks of `cache`,
  // which must outlive the pool.
  HashPool(unsigned threads, const IntegrityCache& cache);
  // Stops the threads once the jobs they are examining are done; jobs pushed
  // but not started are never looked at.
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // Queues `checks` (at least one) as one job. The caller keeps each in place
  // and leaves it alone until it has been taken (or the pool is gone).
  void push(std::vector<PendingCheck*> checks);
  // Waits until the earliest pushed check not yet taken has been examined,
  // and rethrows what examining it threw.
  void take();
  // Returns whether take() would return without waiting.
  bool ready() const;

 private:
  struct Job {
    std::vector<PendingCheck*> checks;
    std::vector<std::exception_ptr> errors;
    std::size_t taken = 0;
    bool done = false;
  };

  void work();

  const IntegrityCache& cache_;
  DiskTurns turns_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // a job was queued, or the pool stops
  std::condition_variable done_;  // a job finished
  std::deque<Job> jobs_;          // in push order; the front holds the next check to take
  std::size_t next_ = 0;          // index in jobs_ of the first job not started
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace beta
