#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

// A directory held open, so that names inside it are opened relative to the
// directory itself and not looked up again by path: a link swapped into the
// path after it was checked cannot redirect what is opened through it.
namespace beta::platform {

// Who a directory is, independent of how its path is spelled: the volume it
// lies on and its index there. POSIX: the file system id of statfs (which,
// unlike the device number, stays the same across reboots on ext4, btrfs and
// network file systems) and the inode. Windows: the volume serial number and
// the file index.
struct DirectoryIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
};

class Directory {
 public:
  // Opens the directory at `path` (made absolute against the working
  // directory) by walking from the top of the file system one component at a
  // time, each opened relative to the one before without following a link.
  // Throws an operating-system error: the system's code for a link at any
  // component (ELOOP on POSIX), ENOENT or ENOTDIR when it does not exist.
  static Directory open(const std::filesystem::path& path);
  ~Directory();
  Directory(Directory&&) noexcept;
  Directory& operator=(Directory&&) noexcept;

  // Returns the absolute path the directory was opened by.
  const std::filesystem::path& path() const { return path_; }
  // Returns the identity of the open directory. Throws an operating-system
  // error.
  DirectoryIdentity identity() const;
  // Forces the directory's entries to disk. A file system that cannot sync a
  // directory at all is not an error. Throws an operating-system error.
  void sync() const;

  // The OS handle (a descriptor on POSIX), for the platform's own files only.
  const struct DirectoryHandle& handle() const { return *handle_; }

 private:
  Directory(std::unique_ptr<struct DirectoryHandle> handle, std::filesystem::path path);
  std::unique_ptr<struct DirectoryHandle> handle_;
  std::filesystem::path path_;
};

}  // namespace beta::platform
