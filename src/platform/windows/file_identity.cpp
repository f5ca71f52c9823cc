// Built only for Windows (mingw-w64); see src/platform/CMakeLists.txt.
#include "platform/file_identity.h"

// windows.h would otherwise define min and max as macros over std::min.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cwchar>
#include <string_view>

#include "platform/errors.h"

namespace beta::platform {

struct LockedHandle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~LockedHandle() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

struct LockedFileAccess {
  static HANDLE of(const LockedFile& file) { return file.handle_->handle; }
};

namespace {

// ReadFile takes a 32-bit count; larger buffers are filled by later calls.
constexpr std::size_t kMaxRead = std::size_t{1} << 30;

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::optional<std::string> utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int wide = static_cast<int>(text.size());
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (::WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, out.data(), size, nullptr, nullptr) != size)
    return std::nullopt;
  return out;
}

int last_error() { return static_cast<int>(::GetLastError()); }

}  // namespace

LockedFile::LockedFile(const std::filesystem::path& path) : handle_(std::make_unique<LockedHandle>()), path_(path) {
  // Sharing with readers only: a writer or deleter that is already there makes
  // this open fail, and none can come in while it lasts.
  handle_->handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle_->handle == INVALID_HANDLE_VALUE)
    throw os_error_text_with_code("File in use or inaccessible: " + utf8(path), last_error());
}

LockedFile::~LockedFile() = default;
LockedFile::LockedFile(LockedFile&&) noexcept = default;
LockedFile& LockedFile::operator=(LockedFile&&) noexcept = default;

std::size_t LockedFile::read(std::span<std::byte> buffer) {
  const auto want = static_cast<DWORD>(std::min(buffer.size(), kMaxRead));
  DWORD got = 0;
  if (!::ReadFile(handle_->handle, buffer.data(), want, &got, nullptr)) throw os_error("ReadFile", path_, last_error());
  return got;
}

std::size_t LockedFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
  const auto want = static_cast<DWORD>(std::min(buffer.size(), kMaxRead));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(handle_->handle, buffer.data(), want, &got, &at)) {
    const int error = last_error();
    if (error == ERROR_HANDLE_EOF) return 0;
    throw os_error("ReadFile", path_, error);
  }
  return got;
}

std::uint64_t LockedFile::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_->handle, &size)) throw os_error("GetFileSizeEx", path_, last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  // GetFileAttributesExW reads the entry itself; a reparse point is reported
  // as one, which the callers treat as not a plain file.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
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
  return utf8(std::wstring_view(name, ::wcsnlen(name, 32)));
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
