#pragma once

#include "platform/file_identity.h"
#include "platform/posix/descriptor.h"

namespace beta::platform {

// The descriptor of a LockedFile, for the adapters that read through it.
struct LockedHandle : Descriptor {
  bool advised = false;
};

struct LockedFileAccess {
  static int descriptor(const LockedFile& file) { return file.handle_->fd; }
};

}  // namespace beta::platform
