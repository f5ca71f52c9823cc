#include "beta_cache/hash_pool.h"

#include <algorithm>
#include <utility>

#include "platform/storage.h"

namespace beta {

unsigned hashing_threads(const std::filesystem::path& root) {
  unsigned threads = std::min(platform::online_cores(), kMaxHashingThreads);
  if (platform::on_rotational_disk(root).value_or(false))
    threads = std::min(threads, kMaxRotationalHashingThreads);
  return std::max(threads, 1u);
}

HashPool::HashPool(unsigned threads, Digester digest) : digest_(std::move(digest)) {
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

void HashPool::push(LockedRead& file) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{.file = &file, .done = false, .digest = {}, .error = nullptr});
  }
  wake_.notify_one();
}

Digest HashPool::take() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return jobs_.front().done; });
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  --next_;  // the front had started, so next_ was past it
  lock.unlock();
  if (job.error) std::rethrow_exception(job.error);
  return job.digest;
}

std::size_t HashPool::pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void HashPool::work() {
  // Made on this thread and kept for its life: no file costs an allocation.
  HashScratch scratch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || next_ < jobs_.size(); });
    if (stopping_) return;
    // A deque keeps its elements in place when others are added or removed
    // at either end, and the front is never taken before it is done.
    Job& job = jobs_[next_++];
    lock.unlock();
    Digest digest{};
    std::exception_ptr error;
    try {
      digest = digest_(*job.file, scratch);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    job.digest = digest;
    job.error = error;
    job.done = true;
    done_.notify_all();
  }
}

}  // namespace beta
