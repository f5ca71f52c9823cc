#include "beta_cache/hash_pool.h"

#include <algorithm>
#include <utility>

#include "platform/storage.h"

namespace beta {

unsigned hashing_threads() { return std::max(std::min(platform::online_cores(), kMaxHashingThreads), 1u); }

HashPool::HashPool(unsigned threads, const IntegrityCache& cache) : cache_(cache), turns_(disk_readers(cache.root())) {
  threads = std::max(threads, 1u);
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    throw;
  }
}

HashPool::~HashPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void HashPool::push(std::vector<PendingCheck*> checks) {
  // Made whole before it is queued: a failed allocation leaves no job behind.
  Job job;
  job.errors.resize(checks.size());
  job.checks = std::move(checks);
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void HashPool::take() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return jobs_.front().done; });
  Job& job = jobs_.front();
  const std::exception_ptr error = job.errors[job.taken++];
  if (job.taken == job.checks.size()) {
    jobs_.pop_front();
    --next_;  // the front had started, so next_ was past it
  }
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

bool HashPool::ready() const {
  std::lock_guard lock(mutex_);
  return !jobs_.empty() && jobs_.front().done;
}

void HashPool::work() {
  // Made on this thread and kept for its life: no file costs an allocation.
  HashScratch scratch(turns_);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || next_ < jobs_.size(); });
    if (stopping_) return;
    // A deque keeps its elements in place when others are added or removed
    // at either end, and the front is never taken before it is done; a
    // started job's vectors are touched by this thread alone until `done`.
    Job& job = jobs_[next_++];
    lock.unlock();
    for (std::size_t i = 0; i < job.checks.size(); ++i) {
      try {
        cache_.examine(*job.checks[i], scratch);
      } catch (...) {
        job.errors[i] = std::current_exception();
      }
    }
    lock.lock();
    job.done = true;
    done_.notify_all();
  }
}

}  // namespace beta
