#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Reading a file while it cannot change, and asking the file system who that
// file is. The integrity cache rests on both: it trusts a stamp only when the
// bytes it hashed could not move between two identity reads.
namespace beta::platform {

// A file opened for reading in byte mode, closed when the object goes away.
//
// Windows: opened with FILE_SHARE_READ alone, so while it is open no other
// process can open the file for writing or deleting, and the open fails while
// one already holds it that way. It carries the sequential-scan hint.
//
// POSIX: a plain read-only open; the sequential-read advice is given once a
// read fills its buffer, so a file read in one piece costs no call for it. POSIX has no
// share modes and Linux no mandatory locks, so nothing is excluded: a writer
// can change, truncate or unlink the file while it is open here. The cache
// stays correct because no stamp exists on POSIX and every accepted file is
// hashed from this one open file.
class LockedFile {
 public:
  // Opens `path`. Throws an operating-system error whose text is exactly
  // "File in use or inaccessible: <path>" and whose code is the system's
  // (GetLastError on Windows, errno on POSIX).
  explicit LockedFile(const std::filesystem::path& path);
  ~LockedFile();
  LockedFile(LockedFile&&) noexcept;
  LockedFile& operator=(LockedFile&&) noexcept;

  // Reads up to `buffer.size()` bytes at the current position (the start of
  // the file after opening); returns the number read, 0 at the end. Throws an
  // operating-system error.
  std::size_t read(std::span<std::byte> buffer);
  // Reads up to `buffer.size()` bytes at byte `offset`; returns the number
  // read, 0 at or past the end. Where the current position is left afterwards
  // is not promised. Throws an operating-system error.
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> buffer);
  // Reads as read_at does, but only bytes the system already holds in memory,
  // never waiting on the device: returns the number read (0 at or past the
  // end, fewer than asked when only the first part is held), or absent when
  // the first byte is not held or the system has no such read. The bytes are
  // those read_at gives. Linux: preadv2 with RWF_NOWAIT. Windows has no
  // buffered read that cannot wait: always absent. Throws an operating-system
  // error when the read fails otherwise.
  std::optional<std::size_t> read_at_if_cached(std::uint64_t offset, std::span<std::byte> buffer);
  // Returns the open file's current size. Throws an operating-system error.
  std::uint64_t size() const;
  // Returns the path the file was opened by.
  const std::filesystem::path& path() const { return path_; }

 private:
  friend struct LockedFileAccess;
  std::unique_ptr<struct LockedHandle> handle_;
  std::filesystem::path path_;
};

// Returns the size of the file `path` names when it is a regular file, or
// absent when it is missing, is anything else or cannot be read: one status
// read, the least a check of a listed file costs before it opens it. POSIX
// follows a link in its place; on Windows a reparse point counts as not a
// regular file (the walks that list files refuse links either way).
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);

// What the system reports about an open file's identity, as Windows reads it:
// FILE_BASIC_INFO (times in 100-nanosecond units since 1601-01-01 UTC, and the
// attributes) and BY_HANDLE_FILE_INFORMATION (volume, index, size, links).
struct HandleIdentity {
  std::uint32_t volume_serial = 0;
  std::uint64_t file_id = 0;  // nFileIndexHigh << 32 | nFileIndexLow
  std::uint64_t size = 0;
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::uint32_t attributes = 0;
  std::uint32_t link_count = 0;
};

// FILE_ATTRIBUTE_REPARSE_POINT.
inline constexpr std::uint32_t kReparsePointAttribute = 0x400;

// The queries below never throw for a failure of the system call: they return
// absent, and the caller falls back to hashing.

// Returns the identity of the open `file`, or absent when either information
// call fails. POSIX: always absent, since it has no identity that a Windows
// stamp could be built from.
std::optional<HandleIdentity> handle_identity(const LockedFile& file);
// Returns the name of the file system of the volume holding `file` ("NTFS",
// "exFAT", ...), or absent when it cannot be read. POSIX: always absent.
std::optional<std::string> volume_file_system(const LockedFile& file);
// Returns the bytes FSCTL_READ_FILE_USN_DATA gives for `file` (a USN record of
// some version, unparsed), or absent when the call fails. POSIX: always absent.
std::optional<std::vector<std::byte>> usn_record(const LockedFile& file);

}  // namespace beta::platform
