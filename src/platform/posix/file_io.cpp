#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace beta::platform {

struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

InputFile::InputFile(const std::filesystem::path& path) : handle_(std::make_unique<FileHandle>()), path_(path) {
  handle_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle_->fd < 0) throw os_error("open", path, errno);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(handle_->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

InputFile::~InputFile() = default;
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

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
