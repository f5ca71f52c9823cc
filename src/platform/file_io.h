#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace beta::platform {

// A file opened for reading in byte mode; closed when the object goes away.
class InputFile {
 public:
  // Opens `path` for reading; throws an operating-system error on failure.
  explicit InputFile(const std::filesystem::path& path);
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

// Returns the whole content of the file at `path`. Throws an operating-system
// error when it cannot be read, and std::length_error when it holds more than
// `limit` bytes (nothing beyond the limit is read).
std::string read_file(const std::filesystem::path& path, std::uint64_t limit = UINT64_MAX);

}  // namespace beta::platform
