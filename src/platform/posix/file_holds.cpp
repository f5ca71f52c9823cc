#include "platform/file_holds.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/posix/descriptor.h"

namespace beta::platform {

struct HeldFiles {
  std::vector<std::unique_ptr<Descriptor>> files;  // closing a descriptor ends its lease
};

FileHolds::FileHolds() : held_(std::make_unique<HeldFiles>()) {}
FileHolds::~FileHolds() = default;

bool FileHolds::hold(const std::filesystem::path& path) {
  // O_NONBLOCK: an open that meets another holder's lease fails with
  // EWOULDBLOCK at once instead of waiting for it to be broken.
  auto file = std::make_unique<Descriptor>();
  file->fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file->fd < 0) return false;
  if (::fcntl(file->fd, F_SETLEASE, F_WRLCK) == 0) {
    // Nobody is told when another process wants the file: the lease's owner
    // would otherwise get SIGIO, whose default action ends the process. The
    // other open waits until the hold is released.
    (void)::fcntl(file->fd, F_SETOWN, 0);
  } else if (errno != EINVAL && errno != EACCES && errno != EPERM) {
    return false;  // EAGAIN: another descriptor, mapping or program has it
  }
  held_->files.push_back(std::move(file));
  return true;
}

void FileHolds::release() { held_->files.clear(); }

}  // namespace beta::platform
