/*
 * Replaces a file by way of a temporary beside it: write, flush, rename, then flush the folder. A
 * failure before the rename leaves the destination as it was.
 */
#include "support/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace beta::test {

// The temporary is private from its creation, so a private key is never
// readable by others, not even for a moment.
void write_private_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + temporary.string());
  // The mode given to open applies only to a file it creates; a leftover temporary would keep its
  // old one.
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::string_view rest = bytes; ok && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  // Saved because close and unlink may change errno before the exception is built.
  const int error = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = ok ? errno : error;
    ::unlink(temporary.c_str());
    throw std::system_error(code, std::generic_category(), "write " + path.string());
  }
  // Flushing the folder makes the rename itself durable; a failure here is ignored.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace beta::test
