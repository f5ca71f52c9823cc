/*
 * Turns paths into the prefixed form, opens files from them, and does the listing, reading,
 * writing, flushing and deleting on the resulting handles. A path runs through windows_absolute
 * and long_path before open_path uses it, while open_relative hands its name to the system
 * relative to a directory handle. Both opens report failure through `error` and an invalid handle.
 * The operations on an open handle throw instead, and there the path serves only for the error
 * text. No state is kept between calls beyond what the handle itself holds, such as its file
 * position and listing position.
 */
#include "platform/windows/win32.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/utf8_path.h"

namespace beta::platform {
namespace {

// ReadFile and WriteFile take 32-bit counts; larger spans take several calls.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Splits the 64-bit offset into the two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh
// 1. kEndOfFile gives all ones in both, which WriteFile takes as an append.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

constexpr std::wstring_view kLongPrefix = LR"(\\?\)";
constexpr std::wstring_view kLongSharePrefix = LR"(\\?\UNC\)";

}  // namespace

std::filesystem::path windows_absolute(const std::filesystem::path& path) {
  std::wstring text = path.native();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  // The share prefix has to be tested first, since it also begins with the plain one:
  // `\\?\UNC\srv\share` cut by the plain prefix would leave the relative path `UNC\srv\share`.
  // Separators are already replaced, so a prefix written with `/` is recognised too.
  if (text.starts_with(kLongSharePrefix))
    text = LR"(\\)" + text.substr(kLongSharePrefix.size());
  else if (text.starts_with(kLongPrefix))
    text = text.substr(kLongPrefix.size());
  return std::filesystem::absolute(std::filesystem::path(text)).lexically_normal();
}

std::wstring long_path(const std::filesystem::path& path) {
  const std::wstring text = windows_absolute(path).native();
  // `\\srv\share\f` loses its two backslashes and becomes `\\?\UNC\srv\share\f`; `C:\a` becomes
  // `\\?\C:\a`.
  if (text.starts_with(LR"(\\)")) return std::wstring(kLongSharePrefix) + text.substr(2);
  return std::wstring(kLongPrefix) + text;
}

std::optional<std::string> utf8_of_wide(std::wstring_view text) {
  // WideCharToMultiByte fails on a length of zero, which would make empty text look invalid.
  if (text.empty()) return std::string();
  const int wide = static_cast<int>(text.size());
  // The first call only measures. The flag makes an unpaired surrogate fail the call rather than
  // turn into a replacement character.
  const int size =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), wide, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), wide, out.data(), size, nullptr, nullptr) !=
      size)
    return std::nullopt;
  return out;
}

std::system_error path_error(std::string_view call, const std::filesystem::path& path, std::error_code code) {
  std::string what(call);
  if (!path.empty()) what += " '" + utf8_of(path) + "'";
  what += " failed (code " + std::to_string(code.value()) + ")";
  return std::system_error(code, what);
}

Handle open_path(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 DWORD& error) {
  Handle opened(::CreateFileW(long_path(path).c_str(), access, share, nullptr, disposition, flags, nullptr));
  // `error` is written only on failure; after a successful open it keeps its earlier value.
  if (!opened.valid()) error = last_error();
  return opened;
}

Handle open_relative(HANDLE dir, const std::filesystem::path& name, ACCESS_MASK access, ULONG share,
                     ULONG disposition, ULONG options, DWORD& error) {
  std::wstring text = name.native();
  // The native call, unlike Win32, does not take `/` as a separator.
  std::replace(text.begin(), text.end(), L'/', L'\\');
  // A counted name holds at most 32767 characters.
  if (text.size() > 0x7fff) {
    error = ERROR_FILENAME_EXCED_RANGE;
    return {};
  }
  UNICODE_STRING unicode{};
  unicode.Buffer = text.data();
  // The length counts bytes in 16 bits: 32767 characters give 65534, while 32768 would wrap to 0.
  unicode.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  unicode.MaximumLength = unicode.Length;
  // Case-insensitive, as every Win32 open is.
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE opened = INVALID_HANDLE_VALUE;
  // Synchronous I/O requires SYNCHRONIZE access, so it is added to whatever the caller asks for.
  const NTSTATUS status =
      ::NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                     disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // The failure is in the status itself, not in GetLastError.
  if (status < 0) {
    error = ::RtlNtStatusToDosError(status);
    return {};
  }
  return Handle(opened);
}

BY_HANDLE_FILE_INFORMATION file_information(HANDLE handle, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info))
    throw windows_error("GetFileInformationByHandle", path, last_error());
  return info;
}

void for_each_listed(HANDLE handle, const std::filesystem::path& path,
                     const std::function<void(std::wstring_view name, DWORD attributes)>& visit) {
  std::vector<std::byte> buffer(64 * 1024);
  // Only the first call restarts the listing; restarting on each would return the same entries
  // forever.
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(handle, kind, buffer.data(), static_cast<DWORD>(buffer.size()))) {
      const DWORD error = last_error();
      if (error == ERROR_NO_MORE_FILES) return;
      throw windows_error("GetFileInformationByHandleEx", path, error);
    }
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
      // FileNameLength is in bytes and the name has no terminator. The view points into the
      // buffer, which the next call overwrites, so a visitor must copy a name it keeps.
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") visit(name, entry->FileAttributes);
      // The offset counts from this entry, not from the buffer's start, and is 0 in the last one.
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

void delete_on_close(HANDLE entry, const std::filesystem::path& path) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition))
    throw windows_error("SetFileInformationByHandle", path, last_error());
}

DWORD reparse_attribute_seen(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(long_path(path).c_str());
  // The failure value has all bits set, so masking it unchecked would report a reparse point for
  // an unreadable entry.
  return attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes & FILE_ATTRIBUTE_REPARSE_POINT;
}

void require_regular_file(HANDLE handle, const std::filesystem::path& path) {
  const DWORD attributes = file_information(handle, path).dwFileAttributes;
  // Tested before the directory bit, since a junction carries both and must give ELOOP.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) throw errno_error("open", path, ELOOP);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) throw errno_error("open regular file", path, EISDIR);
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0 || ::GetFileType(handle) != FILE_TYPE_DISK)
    throw errno_error("open regular file", path, EINVAL);
}

std::uint64_t file_size(HANDLE handle, const std::filesystem::path& path) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle, &size)) throw windows_error("GetFileSizeEx", path, last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t read_some(HANDLE handle, std::span<std::byte> buffer, const std::filesystem::path& path) {
  DWORD got = 0;
  // Clamped before the cast, which would turn a 4 GiB size into 0. A count below the buffer's size
  // therefore does not mean the end of the file.
  if (!::ReadFile(handle, buffer.data(), static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer)), &got, nullptr))
    throw windows_error("ReadFile", path, last_error());
  return got;
}

std::size_t read_at(HANDLE handle, std::uint64_t offset, std::span<std::byte> buffer,
                    const std::filesystem::path& path) {
  OVERLAPPED at = at_offset(offset);
  DWORD got = 0;
  if (!::ReadFile(handle, buffer.data(), static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer)), &got, &at)) {
    const DWORD error = last_error();
    // With an explicit offset, a synchronous read at or past the end fails with this code instead
    // of succeeding with 0 bytes.
    if (error == ERROR_HANDLE_EOF) return 0;
    throw windows_error("ReadFile", path, error);
  }
  return got;
}

void write_all(HANDLE handle, std::uint64_t offset, std::span<const std::byte> data,
               const std::filesystem::path& path) {
  while (!data.empty()) {
    OVERLAPPED at = at_offset(offset);
    DWORD written = 0;
    if (!::WriteFile(handle, data.data(), static_cast<DWORD>(std::min(data.size(), kMaxTransfer)), &written, &at))
      throw windows_error("WriteFile", path, last_error());
    // Without this, a write that succeeds with no progress would loop forever.
    if (written == 0) throw windows_error("WriteFile", path, ERROR_WRITE_FAULT);
    data = data.subspan(written);
    // kEndOfFile must stay as it is for the next append: adding 10 written bytes would wrap it to
    // 9 and overwrite the file's start.
    if (offset != kEndOfFile) offset += written;
  }
}

void flush_file(HANDLE handle, const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle opened with write access.
  if (!::FlushFileBuffers(handle)) throw windows_error("FlushFileBuffers", path, last_error());
}

}  // namespace beta::platform
