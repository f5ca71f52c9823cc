/*
 * Creates files that must not exist yet and switches the execute permission of existing regular
 * files, working through a descriptor and throwing on failure.
 */
#include "platform/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/posix/descriptor.h"

namespace beta::platform {

// O_EXCL makes an existing name fail with EEXIST; a failed write leaves the partial file behind.
void write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  Descriptor file;
  file.fd = open_retrying(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (file.fd < 0) throw os_error("open", path, errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The descriptor is given up first so the destructor cannot close it again; closing by hand lets
  // a late write error be reported.
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) throw os_error("close", path, errno);
}

void set_owner_executable(const std::filesystem::path& path, bool executable) {
  Descriptor file;
  file.fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (file.fd < 0) throw os_error("open", path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw os_error("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) throw os_error("chmod", path, EINVAL);
  // Execute is cleared for everyone, then given to the owner alone: 0755 becomes 0744 with
  // executable true, 0644 with false.
  const mode_t kept = st.st_mode & 07777 & ~static_cast<mode_t>(0111);
  const mode_t mode = executable ? (kept | S_IXUSR) : kept;
  if (mode != (st.st_mode & 07777) && ::fchmod(file.fd, mode) != 0) throw os_error("fchmod", path, errno);
}

}  // namespace beta::platform
