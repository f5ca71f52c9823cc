#include "platform/free_space.h"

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
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace beta::platform
