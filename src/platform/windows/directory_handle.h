#pragma once

#include "platform/windows/win32.h"

// The handle behind platform::Directory, shared by the Windows adapters that
// open names relative to a held directory.
namespace beta::platform {

struct DirectoryHandle : Handle {
  DirectoryHandle() = default;
  explicit DirectoryHandle(Handle opened) : Handle(std::move(opened)) {}
};

}  // namespace beta::platform
