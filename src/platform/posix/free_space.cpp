/*
 * Measures disk use in bytes: what a file system still offers and what one entry occupies.
 */
#include "platform/free_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/errors.h"

namespace beta::platform {

std::uint64_t free_space(const std::filesystem::path& dir) {
  struct statvfs st {};
  int r;
  do r = ::statvfs(dir.c_str(), &st);
  while (r != 0 && errno == EINTR);
  if (r != 0) throw os_error("statvfs", dir, errno);
  // f_bavail leaves out blocks reserved for privileged users and counts in f_frsize units: 1000
  // blocks of 4096 give 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// A sparse file can yield less than its length.
std::uint64_t allocated_bytes(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw os_error("lstat", path, errno);
  // st_blocks counts 512-byte units whatever the file system's block size.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

}  // namespace beta::platform
