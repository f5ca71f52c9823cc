#include "platform/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>
#include <string>

#include "platform/crash_point.h"
#include "platform/errors.h"
#include "platform/posix/directory_handle.h"

namespace beta::platform {

Directory::Directory(std::unique_ptr<DirectoryHandle> handle, std::filesystem::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
Directory::~Directory() = default;
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;

Directory Directory::open(const std::filesystem::path& path) {
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  // Components on the way are opened for lookup only (O_PATH needs no read
  // permission); the directory itself is opened for reading, which syncing
  // needs.
  constexpr int kWalk = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  constexpr int kLast = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  std::vector<std::string> names;
  for (const auto& component : absolute.relative_path())
    if (!component.empty()) names.push_back(component.string());

  auto current = std::make_unique<DirectoryHandle>();
  current->fd = open_retrying(AT_FDCWD, "/", names.empty() ? kLast : kWalk);
  if (current->fd < 0) throw os_error("open", "/", errno);
  std::filesystem::path reached = "/";
  for (std::size_t i = 0; i < names.size(); ++i) {
    reached /= names[i];
    auto next = std::make_unique<DirectoryHandle>();
    next->fd = open_retrying(current->fd, names[i].c_str(), i + 1 == names.size() ? kLast : kWalk);
    if (next->fd < 0) {
      int code = errno;
      // O_DIRECTORY answers a link with ENOTDIR; say what it is.
      struct stat st {};
      if (code == ENOTDIR && ::fstatat(current->fd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        code = ELOOP;
      throw os_error("open", reached, code);
    }
    current = std::move(next);
  }
  return Directory(std::move(current), absolute);
}

DirectoryIdentity Directory::identity() const {
  struct stat st {};
  if (::fstat(handle_->fd, &st) != 0) throw os_error("fstat", path_, errno);
  struct statfs fs {};
  if (::fstatfs(handle_->fd, &fs) != 0) throw os_error("fstatfs", path_, errno);
  std::uint32_t words[2];
  static_assert(sizeof(fs.f_fsid) == sizeof(words));
  std::memcpy(words, &fs.f_fsid, sizeof(words));
  return DirectoryIdentity{(std::uint64_t{words[0]} << 32) | words[1], static_cast<std::uint64_t>(st.st_ino)};
}

void Directory::sync() const {
  crash_point(CrashPoint::before_sync, path_);
  // Some file systems cannot sync a directory at all; what was renamed stands.
  if (::fsync(handle_->fd) != 0 && errno != EINVAL) throw os_error("fsync", path_, errno);
}

}  // namespace beta::platform
