#pragma once

#include <unistd.h>

// The descriptor behind platform::Directory, shared by the POSIX adapters that
// open names relative to a held directory.
namespace beta::platform {

struct DirectoryHandle {
  int fd = -1;
  ~DirectoryHandle() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace beta::platform
