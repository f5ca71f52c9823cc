/*
 * Makes FIFOs for tests and lets go of readers blocked opening them.
 */
#include "support/fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace beta::test {

void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

void release_fifo_readers(const std::filesystem::path& fifo) {
  // With no reader waiting, the non-blocking open fails with ENXIO and nothing happens.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace beta::test
