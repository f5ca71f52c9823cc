#pragma once

#include <cstdint>
#include <filesystem>

// How much room a volume has left, for writers that must not fill a disk.
namespace beta::platform {

// Returns the bytes that the calling user can still write on the volume
// holding directory `dir` (POSIX: f_bavail × f_frsize of statvfs; Windows:
// the caller's FreeBytesAvailable of GetDiskFreeSpaceExW). Throws an
// operating-system error when the volume cannot be asked.
std::uint64_t free_space(const std::filesystem::path& dir);

}  // namespace beta::platform
