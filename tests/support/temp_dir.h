#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace beta::test {

// A fresh directory under the system's temporary directory, removed with all
// its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Removes `path` and everything below it, never anything a link in it points
// to; a failure is ignored. Under Wine the tree is removed from the Unix side,
// since links planted there confuse the Windows removal.
void remove_tree(const std::filesystem::path& path) noexcept;

// Writes `content` to `path`, creating its parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);
// Returns the whole content of `path`.
std::string read_file(const std::filesystem::path& path);

}  // namespace beta::test
