#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

// What the POSIX adapters share below their portable headers: an owned file
// descriptor and an open that survives interruption by a signal.
namespace beta::platform {

// A file descriptor closed on destruction; -1 owns nothing. Each adapter's
// handle, forward-declared in its portable header, derives from it.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `name` relative to `dir_fd` (AT_FDCWD for a plain path), retrying
// when a signal interrupts the call. Returns the descriptor, or -1 with
// errno set.
inline int open_retrying(int dir_fd, const char* name, int flags, mode_t mode = 0666) {
  for (;;) {
    const int fd = ::openat(dir_fd, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace beta::platform
