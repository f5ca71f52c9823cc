#pragma once

#include "platform/posix/descriptor.h"

// The descriptor behind platform::Directory, shared by the POSIX adapters that
// open names relative to a held directory.
namespace beta::platform {

struct DirectoryHandle : Descriptor {};

}  // namespace beta::platform
