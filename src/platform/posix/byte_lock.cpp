#include "platform/byte_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/posix/directory_handle.h"

namespace beta::platform {
namespace {

#ifdef F_OFD_SETLK
constexpr int kSetLock = F_OFD_SETLK;
#else
constexpr int kSetLock = F_SETLK;
#endif

struct flock first_byte(short type) {
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = 0;
  region.l_len = 1;
  return region;
}

}  // namespace

struct LockHandle {
  int fd = -1;
  bool locked = false;
  ~LockHandle() {
    if (locked) {
      struct flock region = first_byte(F_UNLCK);
      ::fcntl(fd, kSetLock, &region);
    }
    if (fd >= 0) ::close(fd);
  }
};

ByteLock::ByteLock(std::unique_ptr<LockHandle> handle) : handle_(std::move(handle)) {}
ByteLock::~ByteLock() = default;
ByteLock::ByteLock(ByteLock&&) noexcept = default;
ByteLock& ByteLock::operator=(ByteLock&&) noexcept = default;

std::optional<ByteLock> ByteLock::try_acquire(const std::filesystem::path& path) {
  auto handle = std::make_unique<LockHandle>();
  // The lock file is opened inside its held directory and never through a
  // link, so a link swapped in after the caller's path check is refused.
  const Directory dir = Directory::open(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  handle->fd = open_retrying(dir.handle().fd, path.filename().c_str(),
                             O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (handle->fd < 0) throw os_error("open", path, errno);

  struct flock region = first_byte(F_WRLCK);
  if (::fcntl(handle->fd, kSetLock, &region) != 0) {
    if (errno == EACCES || errno == EAGAIN) return std::nullopt;
    throw os_error("fcntl(F_SETLK)", path, errno);
  }
  handle->locked = true;

  // The first byte is written under the lock, so two first runs racing on a new
  // file cannot both append one.
  struct stat st {};
  if (::fstat(handle->fd, &st) != 0) throw os_error("fstat", path, errno);
  if (st.st_size == 0) {
    ssize_t n;
    do n = ::write(handle->fd, "0", 1); while (n < 0 && errno == EINTR);
    if (n != 1) throw os_error("write", path, n < 0 ? errno : EIO);
  }

  return ByteLock(std::move(handle));
}

}  // namespace beta::platform
