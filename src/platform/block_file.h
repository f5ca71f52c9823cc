#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/file_identity.h"

namespace beta::platform {

// A regular file read and written at explicit offsets: the partial file of a
// pack rebuilt block by block. Closed when the object goes away. Opening never
// follows a link in the file's own place and never waits on a FIFO.
class BlockFile {
 public:
  // Opens `path` for reading and writing without truncating it, or creates it
  // exclusively when it is missing (and then forces its directory to disk, so
  // the new name survives a crash). Throws an operating-system error when it
  // cannot be opened, when a link stands in its place (POSIX: ELOOP) or when
  // the open file is not a regular file.
  static BlockFile open_or_create(const std::filesystem::path& path);
  // Same, but a missing file is an error (ENOENT).
  static BlockFile open_existing(const std::filesystem::path& path);

  ~BlockFile();
  BlockFile(BlockFile&&) noexcept;
  BlockFile& operator=(BlockFile&&) noexcept;

  // Returns the file's current size, read from the open file.
  std::uint64_t size() const;
  // Returns true when the entry at `path`, not followed, is this open file:
  // its identity read from the open file (POSIX: device and inode of fstat;
  // Windows: volume serial and file index of the handle) equals the one
  // entry_status reads for `path`. False when nothing is there. Throws an
  // operating-system error when either cannot be read.
  bool named_by(const std::filesystem::path& path) const;
  // Reads up to `buffer.size()` bytes at `offset`, as many as the file holds
  // there; returns the number read (short only at the end of the file).
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> buffer) const;
  // Writes all of `data` at `offset`, growing the file when needed.
  void write_at(std::uint64_t offset, std::span<const std::byte> data);
  // Copies `length` bytes of `source` from `from` into this file at `at`,
  // growing it when needed, and returns the number copied: fewer only when
  // `source` ends first. POSIX hands the copy to the kernel
  // (copy_file_range, which shares the extents where the file system can)
  // and falls back to reads and writes where it cannot; Windows reads and
  // writes through the two open handles.
  std::uint64_t copy_from(LockedFile& source, std::uint64_t from, std::uint64_t at, std::uint64_t length);
  // Makes the file exactly `length` bytes long: cut, or extended with zeros.
  void set_length(std::uint64_t length);
  // Forces the file's data and size to disk (fsync; FlushFileBuffers on
  // Windows).
  void sync();

  const std::filesystem::path& path() const { return path_; }

 private:
  BlockFile(const std::filesystem::path& path, bool create);
  // The copy through this process's memory, 1 MiB at a time.
  std::uint64_t copy_through(LockedFile& source, std::uint64_t from, std::uint64_t at, std::uint64_t length);
  std::unique_ptr<struct BlockHandle> handle_;
  std::filesystem::path path_;
};

}  // namespace beta::platform
