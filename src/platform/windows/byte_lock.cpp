#include "platform/windows/directory_handle.h"

#include <fcntl.h>
#include <io.h>
#include <sys/locking.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/byte_lock.h"
#include "platform/directory.h"

namespace beta::platform {

struct LockHandle {
  int fd = -1;  // the C runtime's descriptor, which owns the file's handle
  bool locked = false;
  ~LockHandle() {
    if (locked && ::_lseek(fd, 0, SEEK_SET) == 0) ::_locking(fd, _LK_UNLCK, 1);
    if (fd >= 0) ::_close(fd);
  }
};

ByteLock::ByteLock(std::unique_ptr<LockHandle> handle) : handle_(std::move(handle)) {}
ByteLock::~ByteLock() = default;
ByteLock::ByteLock(ByteLock&&) noexcept = default;
ByteLock& ByteLock::operator=(ByteLock&&) noexcept = default;

std::optional<ByteLock> ByteLock::try_acquire(const std::filesystem::path& path) {
  auto handle = std::make_unique<LockHandle>();
  // The lock file is opened inside its held directory and as itself, so a
  // reparse point swapped in after the caller's path check is refused. It is
  // open for reading and appending, shared with readers and writers as the C
  // runtime's own open would be, so that another process reaches the lock.
  const Directory dir = Directory::open(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  DWORD error = 0;
  Handle file = open_relative(dir.handle().handle, path.filename(), GENERIC_READ | FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF,
                              FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, error);
  if (!file.valid()) throw windows_error("NtCreateFile", path, error);
  if ((file_information(file.handle, path).dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    throw errno_error("open", path, ELOOP);

  // The C runtime's region lock works on its descriptors, which then owns
  // the handle.
  handle->fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file.handle), _O_APPEND);
  if (handle->fd < 0) throw errno_error("_open_osfhandle", path, errno);
  file.handle = INVALID_HANDLE_VALUE;

  // The lock covers the byte at the current position: the first.
  if (::_lseek(handle->fd, 0, SEEK_SET) != 0) throw errno_error("_lseek", path, errno);
  errno = 0;
  if (::_locking(handle->fd, _LK_NBLCK, 1) != 0) {
    // A region held by another is refused at once with EACCES; Wine's runtime
    // refuses it without setting errno at all.
    if (errno == EACCES || errno == 0) return std::nullopt;
    throw errno_error("_locking", path, errno);
  }
  handle->locked = true;

  // The first byte is written under the lock, so two first runs racing on a new
  // file cannot both append one.
  const auto os_handle = reinterpret_cast<HANDLE>(::_get_osfhandle(handle->fd));
  if (file_size(os_handle, path) == 0) write_all(os_handle, kEndOfFile, std::as_bytes(std::span("0", 1)), path);

  return ByteLock(std::move(handle));
}

}  // namespace beta::platform
