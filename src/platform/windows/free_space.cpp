/*
 * Reports how much space the caller may still use on a directory's volume, and how much of the
 * disk one entry occupies.
 */
#include "platform/windows/win32.h"

#include "platform/free_space.h"

namespace beta::platform {

std::uint64_t free_space(const std::filesystem::path& dir) {
  std::wstring text = long_path(dir);
  if (!text.ends_with(L'\\')) text += L'\\';
  // The caller's own figure: quotas and the volume's reserve count against it.
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(text.c_str(), &available, nullptr, nullptr))
    throw windows_error("GetDiskFreeSpaceExW", dir, last_error());
  return available.QuadPart;
}

std::uint64_t allocated_bytes(const std::filesystem::path& path) {
  DWORD error = 0;
  const Handle entry = open_path(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, error);
  if (!entry.valid()) throw windows_error("CreateFileW", path, error);
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(entry.handle, FileStandardInfo, &info, sizeof info))
    throw windows_error("GetFileInformationByHandleEx", path, last_error());
  // AllocationSize is the space set aside on disk, which for sparse or compressed files can be
  // smaller than the length.
  return static_cast<std::uint64_t>(info.AllocationSize.QuadPart);
}

}  // namespace beta::platform
