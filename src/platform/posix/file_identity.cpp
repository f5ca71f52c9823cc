#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "platform/errors.h"
#include "platform/posix/locked_handle.h"

namespace beta::platform {

LockedFile::LockedFile(const std::filesystem::path& path) : handle_(std::make_unique<LockedHandle>()), path_(path) {
  const std::string refusal = "File in use or inaccessible: " + path.string();
  // Callers test the kind before they open, but the entry can be replaced in
  // between: a FIFO put there must not hold the open forever, and what is not
  // a regular file (a FIFO, a device that never ends) is refused before
  // anything reads it. O_NONBLOCK stays set: it does not change how a regular
  // file reads.
  handle_->fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (handle_->fd < 0) throw os_error_text_with_code(refusal, errno);
  struct stat st {};
  if (::fstat(handle_->fd, &st) != 0) throw os_error_text_with_code(refusal, errno);
  if (!S_ISREG(st.st_mode)) throw os_error_text_with_code(refusal, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
}

LockedFile::~LockedFile() = default;
LockedFile::LockedFile(LockedFile&&) noexcept = default;
LockedFile& LockedFile::operator=(LockedFile&&) noexcept = default;

std::size_t LockedFile::read(std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(handle_->fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw os_error("read", path_, errno);
  }
}

namespace {

// Most files a verification reads fit in one read; only a file that fills one
// gets the wider read-ahead for the rest.
void advise_sequential(LockedHandle& handle, std::size_t read, std::size_t asked) {
#ifdef POSIX_FADV_SEQUENTIAL
  if (read == asked && !handle.advised) {
    ::posix_fadvise(handle.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    handle.advised = true;
  }
#else
  (void)handle, (void)read, (void)asked;
#endif
}

}  // namespace

std::size_t LockedFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    const ssize_t n = ::pread(handle_->fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("read", path_, errno);
    }
    advise_sequential(*handle_, static_cast<std::size_t>(n), buffer.size());
    return static_cast<std::size_t>(n);
  }
}

std::optional<std::size_t> LockedFile::read_at_if_cached(std::uint64_t offset, std::span<std::byte> buffer) {
#ifdef RWF_NOWAIT
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  iovec piece{buffer.data(), buffer.size()};
  for (;;) {
    const ssize_t n = ::preadv2(handle_->fd, &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (n >= 0) {
      advise_sequential(*handle_, static_cast<std::size_t>(n), buffer.size());
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // EAGAIN: the first byte is not in memory. The others: this kernel or
    // file system has no such read; the caller reads as it would anyway.
    if (errno == EAGAIN || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) return std::nullopt;
    throw os_error("read", path_, errno);
  }
#else
  (void)offset, (void)buffer;
  return std::nullopt;
#endif
}

std::uint64_t LockedFile::size() const {
  struct stat st {};
  if (::fstat(handle_->fd, &st) != 0) throw os_error("fstat", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// A stamp is made of NTFS facts (volume serial, file index, change time, update
// sequence number) whose guarantees the cache's rules rely on; POSIX offers no
// such set, so here there is no identity and every file is hashed.
std::optional<HandleIdentity> handle_identity(const LockedFile&) { return std::nullopt; }
std::optional<std::string> volume_file_system(const LockedFile&) { return std::nullopt; }
std::optional<std::vector<std::byte>> usn_record(const LockedFile&) { return std::nullopt; }

}  // namespace beta::platform
