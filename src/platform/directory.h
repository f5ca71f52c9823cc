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

  // Creates the directory `name` (one component) inside this one, forces
  // this directory's entries to disk, and returns the new directory held
  // open. A directory already there (not a link to one) is returned as it is,
  // and nothing is forced. Throws an operating-system error: the system's
  // code for a link in its place (ELOOP on POSIX), never followed, and for a
  // file there (ENOTDIR on POSIX), and for a `name` that is not one
  // component (EINVAL on POSIX).
  Directory make_directory(const std::filesystem::path& name) const;

  // Deletes the entry `name` (one component) of this directory: a directory
  // together with everything in it, anything else (a file, a link) itself.
  // Every directory on the way is opened relative to the one above it
  // without following a link, and every entry is deleted relative to its
  // held directory, so a link met anywhere, or swapped in while the deletion
  // runs, is removed itself and what it points to stays untouched. Returns
  // false when nothing had that name. Nothing is forced to disk. Throws an
  // operating-system error, leaving deleted what was deleted before it, and
  // refuses a `name` that is not one component as make_directory does.
  bool remove_tree(const std::filesystem::path& name) const;

  // Renames the entry `name` (one component) of this directory to `to_name`
  // in the directory `to` in one atomic step, replacing a file already there.
  // The entry is moved as itself: a link is never followed. Nothing is forced
  // to disk. Throws an operating-system error.
  void rename_entry(const std::filesystem::path& name, const Directory& to, const std::filesystem::path& to_name) const;

  // Deletes the entry `name` (one component) of this directory that is not a
  // directory: a file, or a link itself and never what it names. Returns
  // false when nothing had that name. Nothing is forced to disk. Throws an
  // operating-system error.
  bool remove_file(const std::filesystem::path& name) const;

  // The OS handle (a descriptor on POSIX), for the platform's own files only.
  const struct DirectoryHandle& handle() const { return *handle_; }

 private:
  Directory(std::unique_ptr<struct DirectoryHandle> handle, std::filesystem::path path);
  std::unique_ptr<struct DirectoryHandle> handle_;
  std::filesystem::path path_;
};

}  // namespace beta::platform
