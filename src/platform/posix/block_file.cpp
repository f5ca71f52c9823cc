/*
 * Reads, writes, copies, resizes and flushes one regular file through a single descriptor, opened
 * by the constructor and closed with the handle. Each read or write passes its own offset, so
 * calls share no file position. System call failures are thrown as errors carrying a path and the
 * errno value. Written bytes are not forced to disk until sync() is called.
 */
#include "platform/block_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/durable_move.h"
#include "platform/errors.h"
#include "platform/file_status.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/locked_handle.h"

namespace beta::platform {

struct BlockHandle : Descriptor {};

namespace {

// O_NOFOLLOW refuses a link only as the last component; links among the directories before it are
// followed.
constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// An offset above the off_t maximum would turn negative in the cast, so it is refused with EFBIG
// first.
off_t to_offset(std::uint64_t offset, const std::filesystem::path& path) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw os_error("seek", path, EFBIG);
  return static_cast<off_t>(offset);
}

}  // namespace

BlockFile::BlockFile(const std::filesystem::path& path, bool create)
    : handle_(std::make_unique<BlockHandle>()), path_(path) {
  bool created = false;
  if (create) {
    // Exclusive creation first tells a new file from an existing one, so the
    // directory is forced to disk only when its entries changed.
    handle_->fd = open_retrying(AT_FDCWD, path.c_str(), kFlags | O_CREAT | O_EXCL);
    created = handle_->fd >= 0;
  }
  // After a failed creation only EEXIST leads to a plain open; any other errno is kept for the
  // throw below.
  if (handle_->fd < 0 && (!create || errno == EEXIST)) handle_->fd = open_retrying(AT_FDCWD, path.c_str(), kFlags);
  if (handle_->fd < 0) throw os_error("open", path, errno);
  struct stat st {};
  if (::fstat(handle_->fd, &st) != 0) throw os_error("fstat", path, errno);
  // The kind is checked on the open descriptor, so replacing the name afterwards cannot change the
  // answer.
  if (!S_ISREG(st.st_mode)) throw os_error("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // O_NONBLOCK only kept the open itself from waiting on a FIFO.
  if (::fcntl(handle_->fd, F_SETFL, 0) != 0) throw os_error("fcntl", path, errno);
  if (created) sync_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

BlockFile::~BlockFile() = default;
BlockFile::BlockFile(BlockFile&&) noexcept = default;
BlockFile& BlockFile::operator=(BlockFile&&) noexcept = default;

std::uint64_t BlockFile::size() const {
  struct stat st {};
  if (::fstat(handle_->fd, &st) != 0) throw os_error("fstat", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// Compares device and inode number, so the result is false once the path is removed or names
// another file.
bool BlockFile::named_by(const std::filesystem::path& path) const {
  struct stat st {};
  if (::fstat(handle_->fd, &st) != 0) throw os_error("fstat", path_, errno);
  const EntryStatus named = entry_status(path);
  return named.exists && named.device == static_cast<std::uint64_t>(st.st_dev) &&
         named.file_id == static_cast<std::uint64_t>(st.st_ino);
}

// Returns less than the buffer size only when the file ends: 64 bytes asked at offset 80 of a
// 100-byte file give 20, then 0, and the result is 20.
std::size_t BlockFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  std::size_t total = 0;
  while (total < buffer.size()) {
    const ssize_t n =
        ::pread(handle_->fd, buffer.data() + total, buffer.size() - total, static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("pread", path_, errno);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

// A short write continues behind the bytes already taken; if a later round throws, the earlier
// ones stay in the file.
void BlockFile::write_at(std::uint64_t offset, std::span<const std::byte> data) {
  std::uint64_t at = offset;
  while (!data.empty()) {
    const ssize_t n = ::pwrite(handle_->fd, data.data(), data.size(), to_offset(at, path_));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("pwrite", path_, errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
}

std::uint64_t BlockFile::copy_from(LockedFile& source, std::uint64_t from, std::uint64_t at, std::uint64_t length) {
  const int in = LockedFileAccess::descriptor(source);
  off_t in_at = to_offset(from, source.path());
  off_t out_at = to_offset(at, path_);
  std::uint64_t copied = 0;
  while (copied < length) {
    // The kernel advances in_at and out_at itself, and each call asks for at most 1 GiB.
    const ssize_t n =
        ::copy_file_range(in, &in_at, handle_->fd, &out_at,
                          static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, 1u << 30)), 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return copied;  // the source ended
    if (errno == EINTR) continue;
    // Across file systems on older kernels, or where the call or the file
    // system lacks it: the bytes go through this process instead.
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
      throw os_error("copy_file_range", path_, errno);
    break;
  }
  // The fallback resumes where the kernel stopped: with 1 GiB of 3 copied, both offsets move up by
  // 1 GiB and 2 GiB remain.
  return copied + copy_through(source, from + copied, at + copied, length - copied);
}

// Shrinking drops the bytes past the new length; growing adds bytes that read as zero.
void BlockFile::set_length(std::uint64_t length) {
  int r;
  do r = ::ftruncate(handle_->fd, to_offset(length, path_));
  while (r != 0 && errno == EINTR);
  if (r != 0) throw os_error("ftruncate", path_, errno);
}

void BlockFile::sync() {
  if (::fsync(handle_->fd) != 0) throw os_error("fsync", path_, errno);
}

}  // namespace beta::platform
