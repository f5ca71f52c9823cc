#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace beta::platform {

class Directory;

// A regular file opened for reading in byte mode; closed when the object goes
// away. The open never follows a link in the file's own place and never waits:
// a link, a FIFO or a device planted where a file is expected is refused at
// once instead of being followed or stalling the run.
class InputFile {
 public:
  // Opens `path` for reading. Throws an operating-system error when it cannot
  // be opened, when a link stands in its place (POSIX: ELOOP), or when the
  // open file is not a regular file (EISDIR for a directory, EINVAL for
  // anything else), as read from the open file itself.
  explicit InputFile(const std::filesystem::path& path);
  // Same for the entry `name` of the held directory `dir`: no component on
  // the way is looked up again by path.
  InputFile(const Directory& dir, const std::filesystem::path& name);
  ~InputFile();
  InputFile(InputFile&&) noexcept;
  InputFile& operator=(InputFile&&) noexcept;

  // Reads up to `buffer.size()` bytes at the current position; returns the
  // number read, 0 at the end of the file. Throws an operating-system error.
  std::size_t read(std::span<std::byte> buffer);
  // Returns the file's current size.
  std::uint64_t size() const;

 private:
  std::unique_ptr<struct FileHandle> handle_;
  std::filesystem::path path_;
};

// Returns the rest of `file` from its current position, read straight into a
// string sized from the file's size (no copy through a buffer, no regrowth
// while the file stays as it is), or absent when it holds more than `limit`
// bytes: reading stops one byte past the limit, so a file that grows while it
// is read is still caught. Throws an operating-system error.
std::optional<std::string> read_rest(InputFile& file, std::uint64_t limit = UINT64_MAX);

// Returns the whole content of the file at `path`. Throws an operating-system
// error when it cannot be read, and std::length_error when it holds more than
// `limit` bytes (reading stops one byte past the limit).
std::string read_file(const std::filesystem::path& path, std::uint64_t limit = UINT64_MAX);

}  // namespace beta::platform
