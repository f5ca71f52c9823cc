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

}  // namespace beta::platform
