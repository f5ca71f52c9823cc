#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/crash_point.h"
#include "platform/errors.h"
#include "platform/posix/directory_handle.h"

namespace beta::platform {

Directory::Directory(std::unique_ptr<DirectoryHandle> handle, std::filesystem::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
Directory::~Directory() = default;
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;

namespace {

// Components on the way are opened for lookup only (O_PATH needs no read
// permission); a directory that is used itself is opened for reading, which
// syncing and listing need.
constexpr int kWalk = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kHeld = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens directory `name` inside the open directory `dir_fd` without following
// a link. Throws an operating-system error naming `path`: ELOOP for a link.
int open_below(int dir_fd, const char* name, int flags, const std::filesystem::path& path) {
  const int fd = open_retrying(dir_fd, name, flags);
  if (fd >= 0) return fd;
  int code = errno;
  // O_DIRECTORY answers a link with ENOTDIR; say what it is.
  struct stat st {};
  if (code == ENOTDIR && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) code = ELOOP;
  throw os_error("open", path, code);
}

// Refuses a name that is not a single entry of its directory: a separator
// in it would be looked up through whatever the components before it are.
const char* single_name(const std::filesystem::path& name, const std::filesystem::path& path) {
  if (name.empty() || name.has_parent_path() || name == "." || name == "..") throw os_error("open", path, EINVAL);
  return name.c_str();
}

// Returns the names in the open directory `fd`, without "." and "..".
std::vector<std::string> entry_names(int fd, const std::filesystem::path& path) {
  // The listing reads through a descriptor of its own, which closedir closes.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw os_error("opendir", path, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own), ::closedir);
  if (!dir) {
    const int error = errno;
    ::close(own);
    throw os_error("opendir", path, error);
  }
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) throw os_error("readdir", path, errno);
      return names;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
}

// Deletes entry `name` of the open directory `dir_fd`, and everything in it
// when it is a directory, relative to held descriptors only.
bool remove_entry(int dir_fd, const char* name, const std::filesystem::path& path) {
  // Whatever is not a directory (a link among them) goes by its own name.
  if (::unlinkat(dir_fd, name, 0) == 0) return true;
  if (errno == ENOENT) return false;
  if (errno != EISDIR) throw os_error("unlink", path, errno);
  Descriptor dir;
  dir.fd = open_retrying(dir_fd, name, kHeld);
  if (dir.fd < 0) {
    if (errno == ENOENT) return false;
    throw os_error("open", path, errno);  // no longer a directory: swapped meanwhile
  }
  // The names are read before any goes, so the listing never runs over
  // entries deleted under it.
  for (const std::string& entry : entry_names(dir.fd, path)) remove_entry(dir.fd, entry.c_str(), path / entry);
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) throw os_error("rmdir", path, errno);
  return true;
}

}  // namespace

Directory Directory::open(const std::filesystem::path& path) {
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  std::vector<std::string> names;
  for (const auto& component : absolute.relative_path())
    if (!component.empty()) names.push_back(component.string());

  auto current = std::make_unique<DirectoryHandle>();
  current->fd = open_retrying(AT_FDCWD, "/", names.empty() ? kHeld : kWalk);
  if (current->fd < 0) throw os_error("open", "/", errno);
  std::filesystem::path reached = "/";
  for (std::size_t i = 0; i < names.size(); ++i) {
    reached /= names[i];
    auto next = std::make_unique<DirectoryHandle>();
    next->fd = open_below(current->fd, names[i].c_str(), i + 1 == names.size() ? kHeld : kWalk, reached);
    current = std::move(next);
  }
  return Directory(std::move(current), absolute);
}

Directory Directory::make_directory(const std::filesystem::path& name) const {
  const std::filesystem::path path = path_ / name;
  const char* entry = single_name(name, path);
  const bool made = ::mkdirat(handle_->fd, entry, 0777) == 0;
  if (!made && errno != EEXIST) throw os_error("mkdir", path, errno);
  auto child = std::make_unique<DirectoryHandle>();
  child->fd = open_below(handle_->fd, entry, kHeld, path);
  if (made) sync();
  return Directory(std::move(child), path);
}

bool Directory::remove_tree(const std::filesystem::path& name) const {
  const std::filesystem::path path = path_ / name;
  return remove_entry(handle_->fd, single_name(name, path), path);
}

void Directory::rename_entry(const std::filesystem::path& name, const Directory& to,
                             const std::filesystem::path& to_name) const {
  if (::renameat(handle_->fd, name.c_str(), to.handle_->fd, to_name.c_str()) != 0)
    throw os_error("rename", path_ / name, errno);
}

bool Directory::remove_file(const std::filesystem::path& name) const {
  if (::unlinkat(handle_->fd, name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  throw os_error("unlink", path_ / name, errno);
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
