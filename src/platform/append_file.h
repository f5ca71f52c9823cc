#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace beta::platform {

// A regular file that grows only at its end and can be read back from any
// offset: the partial file of a resumable download. Closed when the object
// goes away. The open never follows a link in the file's own place and never
// waits on a FIFO.
class AppendFile {
 public:
  // Opens `path` for appending and reading, creating it when missing (and then
  // forcing its directory to disk, so the new name survives a crash). Throws
  // an operating-system error when it cannot be opened, when a link stands in
  // its place (POSIX: ELOOP) or when the open file is not a regular file.
  explicit AppendFile(const std::filesystem::path& path);
  ~AppendFile();
  AppendFile(AppendFile&&) noexcept;
  AppendFile& operator=(AppendFile&&) noexcept;

  // Returns the file's current size, read from the open file.
  std::uint64_t size() const;
  // Writes all of `data` at the end of the file.
  void append(std::span<const std::byte> data);
  // Forces the file's data to disk (fsync; FlushFileBuffers on Windows).
  void sync();
  // Reads up to `buffer.size()` bytes at `offset`; returns the number read,
  // 0 at the end of the file.
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> buffer) const;
  // Closes the file now; later calls other than the destructor are errors.
  void close();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::unique_ptr<struct AppendHandle> handle_;
  std::filesystem::path path_;
};

}  // namespace beta::platform
