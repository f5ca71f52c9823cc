#include "platform/windows/win32.h"

#include <winioctl.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "platform/storage.h"

namespace beta::platform {

unsigned online_cores() {
  DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  // A process confined to fewer cores (an affinity mask, a job's) gains
  // nothing from more threads than it may run at once. A process whose
  // threads span several processor groups gets no mask and keeps them all.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    const auto allowed = static_cast<DWORD>(std::popcount(static_cast<std::uint64_t>(process)));
    n = n == 0 ? allowed : std::min(n, allowed);
  }
  return n < 1 ? 1u : static_cast<unsigned>(n);
}

std::optional<bool> on_rotational_disk(const std::filesystem::path& path) {
  std::wstring text;
  try {
    text = long_path(path);
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;  // no absolute form, so no volume to ask
  }
  // The volume that holds the path (a mount point in a folder included), by
  // its volume name, asked whether its disk pays for seeks.
  std::wstring mount(text.size() + 2, L'\0');
  if (!::GetVolumePathNameW(text.c_str(), mount.data(), static_cast<DWORD>(mount.size()))) return std::nullopt;
  wchar_t volume[64] = {};
  if (!::GetVolumeNameForVolumeMountPointW(mount.c_str(), volume, 64)) return std::nullopt;
  std::wstring device(volume);
  if (device.ends_with(L'\\')) device.pop_back();  // the volume itself, not its root directory
  // A device name, not a file's path: it goes to CreateFileW as it is.
  const Handle disk(
      ::CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!disk.valid()) return std::nullopt;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceSeekPenaltyProperty;
  query.QueryType = PropertyStandardQuery;
  DEVICE_SEEK_PENALTY_DESCRIPTOR penalty{};
  DWORD returned = 0;
  if (!::DeviceIoControl(disk.handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &penalty, sizeof penalty,
                         &returned, nullptr) ||
      returned < sizeof penalty)
    return std::nullopt;
  return penalty.IncursSeekPenalty != FALSE;
}

}  // namespace beta::platform
