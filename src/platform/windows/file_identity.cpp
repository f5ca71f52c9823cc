// Built only for Windows (mingw-w64); see src/platform/CMakeLists.txt.
#include "platform/file_identity.h"

#include "platform/windows/win32.h"

#include <winioctl.h>

#include <algorithm>
#include <cwchar>
#include <string_view>

#include "platform/errors.h"
#include "platform/utf8_path.h"

namespace beta::platform {

struct LockedHandle : Handle {
  using Handle::operator=;
};

struct LockedFileAccess {
  static HANDLE of(const LockedFile& file) { return file.handle_->handle; }
};

LockedFile::LockedFile(const std::filesystem::path& path) : handle_(std::make_unique<LockedHandle>()), path_(path) {
  // Sharing with readers only: a writer or deleter that is already there makes
  // this open fail, and none can come in while it lasts.
  DWORD error = 0;
  *handle_ = open_path(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, error);
  if (!handle_->valid())
    throw os_error_text_with_code("File in use or inaccessible: " + utf8_of(path), static_cast<int>(error));
}

LockedFile::~LockedFile() = default;
LockedFile::LockedFile(LockedFile&&) noexcept = default;
LockedFile& LockedFile::operator=(LockedFile&&) noexcept = default;

std::size_t LockedFile::read(std::span<std::byte> buffer) { return read_some(handle_->handle, buffer, path_); }

std::size_t LockedFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
  return platform::read_at(handle_->handle, offset, buffer, path_);
}

// Every read of a file opened without FILE_FLAG_NO_BUFFERING may wait on the
// disk, and none says beforehand whether it will.
std::optional<std::size_t> LockedFile::read_at_if_cached(std::uint64_t, std::span<std::byte>) { return std::nullopt; }

std::uint64_t LockedFile::size() const { return file_size(handle_->handle, path_); }

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  // GetFileAttributesExW reads the entry itself; a reparse point is reported
  // as one, which the callers treat as not a plain file.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(long_path(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
    return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<HandleIdentity> handle_identity(const LockedFile& file) {
  const HANDLE handle = LockedFileAccess::of(file);
  FILE_BASIC_INFO basic{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandle(handle, &info))
    return std::nullopt;
  HandleIdentity identity;
  identity.volume_serial = info.dwVolumeSerialNumber;
  identity.file_id = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  identity.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  identity.creation_time = basic.CreationTime.QuadPart;
  identity.last_access_time = basic.LastAccessTime.QuadPart;
  identity.last_write_time = basic.LastWriteTime.QuadPart;
  identity.change_time = basic.ChangeTime.QuadPart;
  identity.attributes = basic.FileAttributes;
  identity.link_count = info.nNumberOfLinks;
  return identity;
}

std::optional<std::string> volume_file_system(const LockedFile& file) {
  wchar_t name[32] = {};
  if (!::GetVolumeInformationByHandleW(LockedFileAccess::of(file), nullptr, 0, nullptr, nullptr, nullptr, name, 32))
    return std::nullopt;
  return utf8_of_wide(std::wstring_view(name, ::wcsnlen(name, 32)));
}

std::optional<std::vector<std::byte>> usn_record(const LockedFile& file) {
  std::vector<std::byte> record(4096);
  DWORD returned = 0;
  if (!::DeviceIoControl(LockedFileAccess::of(file), FSCTL_READ_FILE_USN_DATA, nullptr, 0, record.data(),
                         static_cast<DWORD>(record.size()), &returned, nullptr))
    return std::nullopt;
  record.resize(std::min<std::size_t>(returned, record.size()));
  return record;
}

}  // namespace beta::platform
