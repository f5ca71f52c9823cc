#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/errors.h"
#include "platform/random.h"

namespace beta::platform {
namespace {

std::atomic<BeforeRenameHook> before_rename_hook{nullptr};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

void sync_directory(const std::filesystem::path& dir) {
  const int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw os_error("open", dir, errno);
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // Some file systems cannot sync a directory at all; the rename stands.
  if (rc != 0 && error != EINVAL) throw os_error("fsync", dir, error);
}

}  // namespace

struct AtomicFileHandle {
  int fd = -1;
  ~AtomicFileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

AtomicFile::AtomicFile(std::filesystem::path temporary) : AtomicFile(std::move(temporary), false) {}

AtomicFile::AtomicFile(std::filesystem::path temporary, bool exclusive)
    : handle_(std::make_unique<AtomicFileHandle>()), temporary_(std::move(temporary)) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  handle_->fd = open_retrying(temporary_.c_str(), flags, 0666);
  if (handle_->fd < 0) throw os_error("open", temporary_, errno);
  remove_unless_committed_ = exclusive;
}

AtomicFile AtomicFile::create_unique(const std::filesystem::path& dir, std::string_view prefix,
                                     std::string_view suffix) {
  return AtomicFile(dir / (std::string(prefix) + random_hex(16) + std::string(suffix)), true);
}

AtomicFile::AtomicFile(AtomicFile&&) noexcept = default;

AtomicFile::~AtomicFile() {
  if (!handle_ || committed_ || !remove_unless_committed_) return;
  if (handle_->fd >= 0) {
    ::close(handle_->fd);
    handle_->fd = -1;
  }
  ::unlink(temporary_.c_str());  // already gone is fine
}

void AtomicFile::write(std::string_view bytes) {
  if (handle_->fd < 0) throw os_error("write", temporary_, EBADF);
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle_->fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw os_error("write", temporary_, n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicFile::commit_as(const std::filesystem::path& target) {
  if (handle_->fd < 0) throw os_error("commit", temporary_, EBADF);
  if (::fsync(handle_->fd) != 0) throw os_error("fsync", temporary_, errno);
  const int fd = handle_->fd;
  handle_->fd = -1;
  // After EINTR Linux has closed the descriptor all the same, and the data is
  // already on disk.
  if (::close(fd) != 0 && errno != EINTR) throw os_error("close", temporary_, errno);
  if (const BeforeRenameHook hook = before_rename_hook.load()) hook(temporary_);
  if (::rename(temporary_.c_str(), target.c_str()) != 0) throw os_error("rename", target, errno);
  committed_ = true;
  sync_directory(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
}

void set_before_rename_hook(BeforeRenameHook hook) { before_rename_hook.store(hook); }

}  // namespace beta::platform
