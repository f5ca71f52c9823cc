#pragma once

#include <cstdint>
#include <filesystem>

// How much room a volume has left, and how much a file already holds of it,
// for writers that must not fill a disk.
namespace beta::platform {

// Returns the bytes that the calling user can still write on the volume
// holding directory `dir` (POSIX: f_bavail × f_frsize of statvfs; Windows:
// the caller's FreeBytesAvailable of GetDiskFreeSpaceExW). Throws an
// operating-system error when the volume cannot be asked.
std::uint64_t free_space(const std::filesystem::path& dir);

// Returns the bytes of its volume that the file at `path` already occupies,
// read without following a link: for a sparse file, or one extended without
// writing, less than its length (POSIX: st_blocks × 512 of lstat; Windows:
// the AllocationSize of FILE_STANDARD_INFO, opened without following a
// reparse point). Throws an operating-system error when it cannot be read,
// a missing file included.
std::uint64_t allocated_bytes(const std::filesystem::path& path);

}  // namespace beta::platform
