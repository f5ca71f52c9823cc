/*
 * Forces a directory's entries to disk through a short-lived descriptor, so that names created or
 * renamed in it survive a crash.
 */
#include "platform/durable_move.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/crash_point.h"
#include "platform/errors.h"

namespace beta::platform {

void sync_directory(const std::filesystem::path& dir) {
  crash_point(CrashPoint::before_sync, dir);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw os_error("open", dir, errno);
  const int rc = ::fsync(fd);
  // Saved first, since close may overwrite errno.
  const int error = errno;
  ::close(fd);
  // EINVAL means the file system cannot sync a directory, which is tolerated.
  if (rc != 0 && error != EINVAL) throw os_error("fsync", dir, error);
}

}  // namespace beta::platform
