#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/crash_point.h"
#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/posix/directory_handle.h"

namespace beta::platform {
namespace {

constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

int create_at(int dir_fd, const char* name) {
  for (;;) {
    const int fd = ::openat(dir_fd, name, kCreate, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::filesystem::path parent_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

struct AtomicFileHandle {
  Directory dir;
  std::string name;
  int fd = -1;
  ~AtomicFileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

AtomicFile::AtomicFile(std::filesystem::path temporary) : AtomicFile(std::move(temporary), false) {}

AtomicFile::AtomicFile(std::filesystem::path temporary, bool exclusive) : temporary_(std::move(temporary)) {
  handle_.reset(new AtomicFileHandle{Directory::open(parent_of(temporary_)), temporary_.filename().string()});
  const int dir_fd = handle_->dir.handle().fd;
  handle_->fd = create_at(dir_fd, handle_->name.c_str());
  if (handle_->fd < 0 && errno == EEXIST && !exclusive) {
    // A regular file there is the leftover of an interrupted write: it goes,
    // and the new file is created exclusively in its place. Anything else was
    // planted and is refused; a link is never written through.
    struct stat st {};
    if (::fstatat(dir_fd, handle_->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw os_error("lstat", temporary_, errno);
    if (!S_ISREG(st.st_mode)) throw os_error("open", temporary_, S_ISLNK(st.st_mode) ? ELOOP : EEXIST);
    if (::unlinkat(dir_fd, handle_->name.c_str(), 0) != 0 && errno != ENOENT)
      throw os_error("unlink", temporary_, errno);
    handle_->fd = create_at(dir_fd, handle_->name.c_str());
  }
  if (handle_->fd < 0) throw os_error("open", temporary_, errno);
  remove_unless_committed_ = exclusive;
}

AtomicFile::AtomicFile(AtomicFile&&) noexcept = default;

AtomicFile::~AtomicFile() {
  if (!handle_ || committed_ || !remove_unless_committed_) return;
  if (handle_->fd >= 0) {
    ::close(handle_->fd);
    handle_->fd = -1;
  }
  ::unlinkat(handle_->dir.handle().fd, handle_->name.c_str(), 0);  // already gone is fine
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

void AtomicFile::commit_as(const std::filesystem::path& target) { commit(target, false); }

void AtomicFile::commit_new(const std::filesystem::path& target) { commit(target, true); }

void AtomicFile::commit(const std::filesystem::path& target, bool never_replace) {
  if (handle_->fd < 0) throw os_error("commit", temporary_, EBADF);
  // The target's directory is held before anything is final, so a failure to
  // reach it leaves the target as it was.
  std::optional<Directory> other;
  if (parent_of(target) != parent_of(temporary_)) other = Directory::open(parent_of(target));
  const Directory& target_dir = other ? *other : handle_->dir;
  if (::fsync(handle_->fd) != 0) throw os_error("fsync", temporary_, errno);
  const int fd = handle_->fd;
  handle_->fd = -1;
  // After EINTR Linux has closed the descriptor all the same, and the data is
  // already on disk.
  if (::close(fd) != 0 && errno != EINTR) throw os_error("close", temporary_, errno);
  crash_point(CrashPoint::before_rename, temporary_);
  const int from = handle_->dir.handle().fd;
  const int to = target_dir.handle().fd;
  if (never_replace) {
    // A rename that refuses a taken name (EEXIST, however many writers race
    // for it) moves the file in one step: never a moment with two names, which
    // the path rules would refuse as a hard link in every later run.
    if (::renameat2(from, handle_->name.c_str(), to, target.filename().c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) throw os_error("rename", target, errno);
      // A file system without that rename: a link, which also fails on a
      // taken name, then the temporary's name goes.
      if (::linkat(from, handle_->name.c_str(), to, target.filename().c_str(), 0) != 0)
        throw os_error("link", target, errno);
      committed_ = true;
      ::unlinkat(from, handle_->name.c_str(), 0);
    }
    committed_ = true;
    target_dir.sync();
    if (other) handle_->dir.sync();
    return;
  }
  if (::renameat(from, handle_->name.c_str(), to, target.filename().c_str()) != 0)
    throw os_error("rename", target, errno);
  committed_ = true;
  target_dir.sync();
}

}  // namespace beta::platform
