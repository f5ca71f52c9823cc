#pragma once

// What the Windows adapters share below their portable headers: an owned
// handle, the `\\?\` form every path takes before it reaches a Windows call,
// UTF-8 text of wide names, opens by path and relative to a held directory,
// and the translation of Windows error codes. Include it before any other
// Windows header.
#ifndef NOMINMAX
#define NOMINMAX  // windows.h would otherwise define min and max as macros
#endif
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace beta::platform {

// A Windows handle closed on destruction; INVALID_HANDLE_VALUE owns nothing.
// Each adapter's handle, forward-declared in its portable header, derives
// from it.
struct Handle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE owned) : handle(owned) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle(std::exchange(other.handle, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(std::exchange(other.handle, INVALID_HANDLE_VALUE));
    return *this;
  }
  ~Handle() { reset(); }
  bool valid() const { return handle != INVALID_HANDLE_VALUE; }
  void reset(HANDLE owned = INVALID_HANDLE_VALUE) {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    handle = owned;
  }
};

inline DWORD last_error() { return ::GetLastError(); }

// Returns `path` made absolute against the working directory, with `.` and
// `..` resolved lexically and `\` as the only separator: the form Windows
// gives a path itself before opening it. A path already in the `\\?\` form is
// taken without its prefix.
std::filesystem::path windows_absolute(const std::filesystem::path& path);

// Returns the text of windows_absolute(path) in the `\\?\` form (`\\?\UNC\`
// for a share), which no 260-character limit applies to and in which no
// component is reinterpreted.
std::wstring long_path(const std::filesystem::path& path);

// Returns the UTF-8 text of the UTF-16 `text`, or absent when it is not valid
// UTF-16 (an unpaired surrogate, which NTFS names may hold). Paths go through
// utf8_of of platform/utf8_path.h instead.
std::optional<std::string> utf8_of_wide(std::wstring_view text);

// Returns the operating-system error for `call` on `path` with `code`; its
// text names the call, the path (as UTF-8), the code's number and the
// system's description of it.
std::system_error path_error(std::string_view call, const std::filesystem::path& path, std::error_code code);

// Returns path_error with the Windows error `code` in the system's category,
// which compares equal to the portable std::errc conditions
// (ERROR_FILE_NOT_FOUND to no_such_file_or_directory, ERROR_ALREADY_EXISTS to
// file_exists).
inline std::system_error windows_error(std::string_view call, const std::filesystem::path& path, DWORD code) {
  return path_error(call, path, std::error_code(static_cast<int>(code), std::system_category()));
}

// Returns path_error with the POSIX `code`: an errno of the C runtime, or a
// refusal of the adapters' own (ELOOP, EISDIR, EEXIST), which carries the code
// its portable contract names, the same on both systems.
inline std::system_error errno_error(std::string_view call, const std::filesystem::path& path, int code) {
  return path_error(call, path, std::error_code(code, std::generic_category()));
}

// Opens `path` with CreateFileW in the `\\?\` form; on failure the handle is
// invalid and `error` holds the Windows code.
Handle open_path(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 DWORD& error);

// Opens `name` (one or more components) relative to the open directory `dir`
// with NtCreateFile, so that nothing on the way is looked up by path again.
// `options` are NtCreateFile's create options; the handle is always opened
// for synchronous I/O. On failure the handle is invalid and `error` holds the
// Windows code the status translates to.
Handle open_relative(HANDLE dir, const std::filesystem::path& name, ACCESS_MASK access, ULONG share,
                     ULONG disposition, ULONG options, DWORD& error);

// Every sharing mode: an open that excludes no one, as a POSIX open does.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Returns the information of the open file `handle`. Throws an
// operating-system error naming `path`.
BY_HANDLE_FILE_INFORMATION file_information(HANDLE handle, const std::filesystem::path& path);

// Returns FILE_ATTRIBUTE_REPARSE_POINT when the entry at `path`, read by path
// without following it, carries that attribute, 0 otherwise (also when it
// cannot be read). Only ever added to what a handle says: Wine opens a Unix
// symbolic link as what it names even when asked to open the link itself, and
// shows the link only this way.
DWORD reparse_attribute_seen(const std::filesystem::path& path);

// Requires the open `handle` to be a regular file: throws an operating-system
// error with ELOOP for a reparse point (which the open did not follow),
// EISDIR for a directory and EINVAL for anything that is not a disk file, as
// the POSIX adapters report the same refusals.
void require_regular_file(HANDLE handle, const std::filesystem::path& path);

// Returns the size of the open file `handle`. Throws an operating-system
// error naming `path`.
std::uint64_t file_size(HANDLE handle, const std::filesystem::path& path);

// Reads up to `buffer.size()` bytes at the current position of the open file
// `handle` with one ReadFile; returns the number read, 0 at the end of the
// file. Throws an operating-system error naming `path`.
std::size_t read_some(HANDLE handle, std::span<std::byte> buffer, const std::filesystem::path& path);

// Reads up to `buffer.size()` bytes at `offset` of the open file `handle`
// with one ReadFile; returns the number read, 0 at the end of the file.
// Throws an operating-system error naming `path`.
std::size_t read_at(HANDLE handle, std::uint64_t offset, std::span<std::byte> buffer,
                    const std::filesystem::path& path);

// The offset WriteFile takes for "at the end of the file".
inline constexpr std::uint64_t kEndOfFile = UINT64_MAX;

// Writes all of `data` to the open file `handle` at `offset`, or at its end
// for kEndOfFile. Throws an operating-system error naming `path`.
void write_all(HANDLE handle, std::uint64_t offset, std::span<const std::byte> data,
               const std::filesystem::path& path);

// Forces the data and the size of the open file `handle` to disk
// (FlushFileBuffers). Throws an operating-system error naming `path`.
void flush_file(HANDLE handle, const std::filesystem::path& path);

// Calls `visit(name, attributes)` for every entry of the open directory
// `handle` (opened with FILE_LIST_DIRECTORY) but "." and "..", from the
// start of the listing, with each entry's attributes as the listing gives
// them. Throws an operating-system error naming `path`.
void for_each_listed(HANDLE handle, const std::filesystem::path& path,
                     const std::function<void(std::wstring_view name, DWORD attributes)>& visit);

// Marks the open `entry` (opened with DELETE) for deletion; the name goes
// when the last handle to it closes. Throws an operating-system error naming
// `path`.
void delete_on_close(HANDLE entry, const std::filesystem::path& path);

// Returns the 64-bit file index of `info`.
inline std::uint64_t file_index(const BY_HANDLE_FILE_INFORMATION& info) {
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

}  // namespace beta::platform
