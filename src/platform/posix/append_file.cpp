#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/durable_move.h"
#include "platform/errors.h"
#include "platform/posix/descriptor.h"

namespace beta::platform {

struct AppendHandle : Descriptor {};

namespace {

constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

AppendFile::AppendFile(const std::filesystem::path& path) : handle_(std::make_unique<AppendHandle>()), path_(path) {
  // Exclusive creation first tells a new file from an existing one, so the
  // directory is forced to disk only when its entries changed.
  bool created = true;
  handle_->fd = open_retrying(AT_FDCWD, path.c_str(), kFlags | O_CREAT | O_EXCL);
  if (handle_->fd < 0 && errno == EEXIST) {
    created = false;
    handle_->fd = open_retrying(AT_FDCWD, path.c_str(), kFlags);
  }
  if (handle_->fd < 0) throw os_error("open", path, errno);
  struct stat st {};
  if (::fstat(handle_->fd, &st) != 0) throw os_error("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) throw os_error("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Reads and writes block as for any regular file; O_NONBLOCK only kept the
  // open itself from waiting on a FIFO.
  if (::fcntl(handle_->fd, F_SETFL, O_APPEND) != 0) throw os_error("fcntl", path, errno);
  if (created) sync_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

AppendFile::~AppendFile() = default;
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

std::uint64_t AppendFile::size() const {
  struct stat st {};
  if (::fstat(handle_->fd, &st) != 0) throw os_error("fstat", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

void AppendFile::append(std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(handle_->fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("write", path_, errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

void AppendFile::sync() {
  if (::fsync(handle_->fd) != 0) throw os_error("fsync", path_, errno);
}

std::size_t AppendFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    const ssize_t n = ::pread(handle_->fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw os_error("pread", path_, errno);
  }
}

void AppendFile::close() {
  if (handle_->fd < 0) return;
  const int fd = handle_->fd;
  handle_->fd = -1;
  // The data was forced to disk before; a failing close loses nothing more.
  ::close(fd);
}

}  // namespace beta::platform
