#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace beta::platform {

// An exclusive, non-blocking lock on the first byte of a lock file, with three
// properties: at most one holder per lock file; a second attempt fails at once;
// the system releases it when the holder ends, however it ends.
// POSIX: an open-file-description record lock (F_OFD_SETLK), so two opens in one
// process exclude each other too. Windows: the C runtime's _locking(LK_NBLCK).
class ByteLock {
 public:
  // Opens `path` for reading and appending (created when absent, never
  // truncated), writes the byte "0" when the file is empty, and tries once to
  // lock its first byte. The file is opened inside its directory, reached
  // without following a link at any component and held open, and never
  // through a link in its own place: a link there is refused with an
  // operating-system error. Returns absent when another holder has the lock;
  // throws an operating-system error for every other failure.
  static std::optional<ByteLock> try_acquire(const std::filesystem::path& path);

  // Unlocks the byte and closes the file.
  ~ByteLock();
  ByteLock(ByteLock&&) noexcept;
  ByteLock& operator=(ByteLock&&) noexcept;

 private:
  explicit ByteLock(std::unique_ptr<struct LockHandle> handle);
  std::unique_ptr<struct LockHandle> handle_;
};

}  // namespace beta::platform
