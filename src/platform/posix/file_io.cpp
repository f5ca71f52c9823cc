/*
 * Reads regular files through a descriptor checked at opening. The constructors that take a path
 * or name hand over to open_regular, which refuses a link as the last component and anything but a
 * regular file. Reading and sizing then use that one open file, even if its name later points
 * elsewhere.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/directory_handle.h"

namespace beta::platform {

struct FileHandle : Descriptor {};

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it changes
// nothing for the regular file that is then required.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

void open_regular(FileHandle& handle, int dir_fd, const std::filesystem::path& name,
                  const std::filesystem::path& path) {
  handle.fd = open_retrying(dir_fd, name.c_str(), kReadFlags);
  if (handle.fd < 0) throw os_error("open", path, errno);
  struct stat st {};
  if (::fstat(handle.fd, &st) != 0) throw os_error("fstat", path, errno);
  // A directory opens without error under O_RDONLY, so it is caught only here.
  if (!S_ISREG(st.st_mode)) throw os_error("open regular file", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(handle.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

}  // namespace

InputFile::InputFile(const std::filesystem::path& path) : handle_(std::make_unique<FileHandle>()), path_(path) {
  open_regular(*handle_, AT_FDCWD, path, path);
}

InputFile::InputFile(const Directory& dir, const std::filesystem::path& name)
    : handle_(std::make_unique<FileHandle>()), path_(dir.path() / name) {
  // The name is looked up from the open directory; path_ only names the file in errors.
  open_regular(*handle_, dir.handle().fd, name, path_);
}

// Defaulted here, where FileHandle is complete, as unique_ptr needs for deleting it.
InputFile::~InputFile() = default;
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

// May return fewer bytes than asked; 0 means end of file or an empty buffer.
std::size_t InputFile::read(std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(handle_->fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw os_error("read", path_, errno);
  }
}

std::uint64_t InputFile::size() const {
  struct stat st {};
  if (::fstat(handle_->fd, &st) != 0) throw os_error("fstat", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace beta::platform
