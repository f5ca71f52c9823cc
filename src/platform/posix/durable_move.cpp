#include "platform/durable_move.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/crash_point.h"
#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/posix/directory_handle.h"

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
  // Both directories are reached and held before anything moves, so a
  // failure to reach either leaves both names as they were.
  const Directory from_dir = Directory::open(parent_of(from));
  std::optional<Directory> other;
  if (parent_of(to) != parent_of(from)) other = Directory::open(parent_of(to));
  const Directory& to_dir = other ? *other : from_dir;
  if (::renameat(from_dir.handle().fd, from.filename().c_str(), to_dir.handle().fd, to.filename().c_str()) != 0)
    throw os_error("rename", from, errno);
  // The new name first: once it is on disk the file can no longer be lost,
  // whatever happens to the old directory's entry.
  to_dir.sync();
  if (other) from_dir.sync();
  crash_point(CrashPoint::after_move, to);
}

bool remove_file_durably(const std::filesystem::path& path) {
  std::optional<Directory> dir;
  try {
    dir = Directory::open(parent_of(path));
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return false;  // no directory, so no file in it
    throw;
  }
  if (::unlinkat(dir->handle().fd, path.filename().c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    throw os_error("unlink", path, errno);
  }
  dir->sync();
  return true;
}

}  // namespace beta::platform
