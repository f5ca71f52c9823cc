#pragma once

#include "platform/windows/win32.h"

#include <filesystem>

// The handle behind platform::Directory, shared by the Windows adapters that
// open names relative to a held directory.
namespace beta::platform {

struct DirectoryHandle : Handle {
  DirectoryHandle() = default;
  explicit DirectoryHandle(Handle opened) : Handle(std::move(opened)) {}
};

class Directory;

// Renames the open `entry` (opened with DELETE) to `to_name` (one component)
// inside the held directory `to`: the target is found through the held
// handle and not by path. With `replace` an entry already at that name (not a
// directory) is replaced in the same step, else the rename fails with
// ERROR_ALREADY_EXISTS. Throws an operating-system error naming `target`.
void rename_relative(HANDLE entry, const Directory& to, const std::filesystem::path& to_name, bool replace,
                     const std::filesystem::path& target);

}  // namespace beta::platform
