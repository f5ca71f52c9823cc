#include "platform/durable_move.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/crash_point.h"
#include "platform/errors.h"

namespace beta::platform {
namespace {

std::filesystem::path parent_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

void sync_directory(const std::filesystem::path& dir) {
  crash_point(CrashPoint::before_sync, dir);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw os_error("open", dir, errno);
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0 && error != EINVAL) throw os_error("fsync", dir, error);
}

void move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  crash_point(CrashPoint::before_move, from);
  if (::rename(from.c_str(), to.c_str()) != 0) throw os_error("rename", from, errno);
  // The new name first: once it is on disk the file can no longer be lost,
  // whatever happens to the old directory's entry.
  sync_directory(parent_of(to));
  if (parent_of(from) != parent_of(to)) sync_directory(parent_of(from));
  crash_point(CrashPoint::after_move, to);
}

bool remove_file_durably(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    throw os_error("unlink", path, errno);
  }
  sync_directory(parent_of(path));
  return true;
}

}  // namespace beta::platform
