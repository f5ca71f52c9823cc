/*
 * Sets how many reads may wait on a disk, and blocks a thread in Turn's constructor until fewer
 * than that many turns are held.
 */
#include "beta_cache/disk_turns.h"

#include "platform/storage.h"

namespace beta {

unsigned disk_readers(const std::filesystem::path& root) { return disk_readers(platform::on_rotational_disk(root)); }

unsigned disk_readers(std::optional<bool> rotational) {
  return rotational.value_or(false) ? kMaxRotationalHashingThreads : 0;
}

DiskTurns::Turn::Turn(DiskTurns& turns) : turns_(turns) {
  std::unique_lock lock(turns_.mutex_);
  turns_.freed_.wait(lock, [this] { return turns_.reading_ < turns_.readers_; });
  ++turns_.reading_;
}

DiskTurns::Turn::~Turn() {
  {
    std::lock_guard lock(turns_.mutex_);
    --turns_.reading_;
  }
  // One turn came free, so waking one waiter is enough.
  turns_.freed_.notify_one();
}

}  // namespace beta
