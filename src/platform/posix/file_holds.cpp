#include "platform/file_holds.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/errors.h"
#include "platform/posix/descriptor.h"

namespace beta::platform {

struct HeldFiles {
  std::vector<std::unique_ptr<Descriptor>> files;  // closing a descriptor ends its lease
  bool unproven = false;  // a file was held without a lease
};

namespace {

// Done once, before the first lease: an activation holds every file it
// touches at once, more than the usual soft limit of 1024 descriptors; and
// the kernel makes a lease's taker the file's owner for SIGIO until F_SETOWN
// says otherwise, so an open by another process in between would end this
// one (SIGIO's default action). The program never uses SIGIO.
void prepare_for_holds() {
  static const bool prepared = [] {
    ::signal(SIGIO, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return true;
  }();
  (void)prepared;
}

}  // namespace

FileHolds::FileHolds() : held_(std::make_unique<HeldFiles>()) {}
FileHolds::~FileHolds() = default;

bool FileHolds::hold(const std::filesystem::path& path) {
  prepare_for_holds();
  // O_NONBLOCK: an open that meets another holder's lease fails with
  // EWOULDBLOCK at once instead of waiting for it to be broken.
  auto file = std::make_unique<Descriptor>();
  file->fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file->fd < 0) {
    if (errno == EWOULDBLOCK || errno == EAGAIN) return false;  // another process holds a lease on it
    throw os_error("open", path, errno);  // no proof either way: not "in use"
  }
  if (::fcntl(file->fd, F_SETLEASE, F_WRLCK) == 0) {
    // Nobody is told when another process wants the file; its open waits
    // until the hold is released.
    (void)::fcntl(file->fd, F_SETOWN, 0);
  } else if (errno == EINVAL || errno == EACCES || errno == EPERM) {
    held_->unproven = true;
  } else {
    return false;  // EAGAIN: another descriptor, mapping or program has it
  }
  held_->files.push_back(std::move(file));
  return true;
}

bool FileHolds::proven() const { return !held_->unproven; }

void FileHolds::release() { held_->files.clear(); }

}  // namespace beta::platform
