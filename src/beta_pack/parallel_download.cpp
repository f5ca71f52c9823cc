// The parallel pack download: a small pool of threads fetches blocks into
// memory while the calling thread (the coordinator) alone writes them into the
// partial file. At most `workers` fetches are pending at any moment; each
// finished one is replaced by the next missing block. There are exactly
// `workers` block buffers: a fetch takes one when it is submitted and the
// coordinator gives it back once the block is on disk.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "beta_guard/path_rules.h"
#include "beta_pack/block_fetch.h"
#include "beta_pack/pack_plan.h"
#include "platform/block_file.h"

namespace beta {
namespace {

// One fetch: the block and the buffer it goes into.
struct Fetch {
  std::uint64_t index = 0;
  pack_detail::BlockBuffer* buffer = nullptr;
};

struct Finished {
  Fetch fetch;
  std::exception_ptr failure;
};

// A fixed set of threads running fetches in submission order. Each thread
// gets its transport from `make_transport` on its first fetch and keeps it,
// so a connection is reused by one thread only. The destructor cancels what
// has not started and waits for what runs.
class FetchPool {
 public:
  using Run = std::function<void(const Fetch& fetch, const RangeOpener& opener)>;

  FetchPool(unsigned threads, std::function<RangeOpener()> make_transport, Run fetch)
      : make_transport_(std::move(make_transport)), fetch_(std::move(fetch)) {
    threads_.reserve(threads);
    try {
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
      shut_down();
      throw;
    }
  }

  ~FetchPool() { shut_down(); }

  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  void submit(Fetch fetch) {
    {
      std::lock_guard guard(mutex_);
      queue_.push_back(fetch);
      ++pending_;
    }
    work_.notify_one();
  }

  // Returns the number of fetches submitted and not yet taken by wait_any.
  std::size_t pending() const {
    std::lock_guard guard(mutex_);
    return pending_;
  }

  // Waits until at least one fetch has finished, then returns every finished
  // one.
  std::vector<Finished> wait_any() {
    std::unique_lock guard(mutex_);
    done_cv_.wait(guard, [&] { return !done_.empty(); });
    return take_done();
  }

  // Drops the fetches that have not started.
  void cancel_unstarted() {
    std::lock_guard guard(mutex_);
    pending_ -= queue_.size();
    queue_.clear();
  }

 private:
  void run() {
    RangeOpener opener;
    for (;;) {
      Finished result;
      {
        std::unique_lock guard(mutex_);
        work_.wait(guard, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        result.fetch = queue_.front();
        queue_.pop_front();
      }
      try {
        if (!opener) opener = make_transport_();
        fetch_(result.fetch, opener);
      } catch (...) {
        result.failure = std::current_exception();
      }
      {
        std::lock_guard guard(mutex_);
        done_.push_back(std::move(result));
      }
      done_cv_.notify_one();
    }
  }

  std::vector<Finished> take_done() {  // with mutex_ held
    std::vector<Finished> finished = std::move(done_);
    done_.clear();
    pending_ -= finished.size();
    return finished;
  }

  void shut_down() {
    {
      std::lock_guard guard(mutex_);
      queue_.clear();
      closing_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::function<RangeOpener()> make_transport_;
  Run fetch_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable work_;
  std::condition_variable done_cv_;
  std::deque<Fetch> queue_;
  std::vector<Finished> done_;
  std::size_t pending_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

PackDownloadResult PackPlan::download_parallel(const std::string& url, const PackDownloadSettings& settings,
                                               unsigned workers) const {
  const TransferReport& report = settings.report;
  const std::uint64_t total = download_bytes();
  const std::uint64_t block_size = block_length(0);

  // Guards `completed` and `active` and makes every report of the pool's
  // lifetime exclusive, so the report needs no lock of its own.
  std::mutex lock;
  std::uint64_t completed = 0;
  std::atomic<std::uint64_t> downloaded{0};
  std::map<std::uint64_t, std::uint64_t> active;  // bytes held of each block in flight
  const auto current = [&] {
    std::uint64_t sum = completed;
    for (const auto& [index, held] : active) sum += held;
    return sum;
  };
  const auto progress = [&](std::uint64_t index, std::uint64_t held, TransferState state) {
    std::lock_guard guard(lock);
    active[index] = held;
    report(current(), total, state);
  };

  report(0, total, TransferState::downloading);
  // Opened before the pool starts and closed only after the whole-file check,
  // which reads it back once every block is written.
  platform::BlockFile file = platform::BlockFile::open_existing(safe_pack_file(partial));
  {
    // Set only by this thread, on failure; read by the fetches. Declared
    // before the pool, which waits for the running fetches when it goes.
    std::atomic<bool> stop{false};

    const auto make_transport = [&]() -> RangeOpener {
      return settings.opener ? settings.opener : pack_detail::https_opener(settings.https);
    };
    const auto fetch = [&](const Fetch& f, const RangeOpener& opener) {
      pack_detail::BlockRequest request = block_request(url, f.index);
      request.user_agent = "SilverTangent-Verified-PartialPacks/2";
      const pack_detail::BlockHooks hooks{
          [&, index = f.index](std::uint64_t held) { progress(index, held, TransferState::downloading); },
          [&, index = f.index] { progress(index, 0, TransferState::retrying); }, &stop};
      downloaded += this->fetch(opener, request, settings, hooks, f.buffer->first(request.length));
    };

    // Declared before the pool, which waits for the running fetches when it
    // goes: the buffers outlive every fetch that writes into them.
    std::vector<pack_detail::BlockBuffer> buffers;
    buffers.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) buffers.emplace_back(static_cast<std::size_t>(block_size));
    std::vector<pack_detail::BlockBuffer*> free_buffers;
    for (pack_detail::BlockBuffer& b : buffers) free_buffers.push_back(&b);

    FetchPool pool(workers, make_transport, fetch);
    auto next = missing.begin();
    const auto submit = [&] {
      if (next == missing.end()) return;
      const std::uint64_t index = *next++;
      pack_detail::BlockBuffer* buffer = free_buffers.back();
      free_buffers.pop_back();
      // A block with gaps starts from its found pieces, read here, on the
      // one thread that uses the file.
      if (gaps.contains(index)) (void)file.read_at(index * block_size, buffer->first(block_length(index)));
      pool.submit(Fetch{index, buffer});
    };
    try {
      for (unsigned i = 0; i < workers; ++i) submit();
      while (pool.pending() > 0) {
        const std::vector<Finished> finished = pool.wait_any();
        // A failure anywhere in this cycle keeps every block of it off disk.
        for (const Finished& f : finished)
          if (f.failure) std::rethrow_exception(f.failure);
        for (const Finished& f : finished) {
          const std::uint64_t length = block_length(f.fetch.index);
          file.write_at(f.fetch.index * block_size, f.fetch.buffer->first(length));
          file.sync();
          {
            std::lock_guard guard(lock);
            completed += planned_bytes(f.fetch.index);
            active.erase(f.fetch.index);
            report(current(), total, TransferState::downloading);
          }
          free_buffers.push_back(f.fetch.buffer);
        }
        for (std::size_t i = 0; i < finished.size(); ++i) submit();
      }
    } catch (...) {
      stop = true;
      pool.cancel_unstarted();
      throw;  // the pool waits for the running fetches as it goes
    }
  }
  report(total, total, TransferState::verifying);
  return finish(downloaded, std::move(file));
}

}  // namespace beta
