#include "platform/file_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/errors.h"

namespace beta::platform {

namespace {

EntryStatus from_stat(const struct stat& st) {
  EntryStatus status;
  status.exists = true;
  status.is_link = S_ISLNK(st.st_mode);
  status.is_regular = S_ISREG(st.st_mode);
  status.is_directory = S_ISDIR(st.st_mode);
  status.link_count = static_cast<std::uint64_t>(st.st_nlink);
  status.device = static_cast<std::uint64_t>(st.st_dev);
  status.file_id = static_cast<std::uint64_t>(st.st_ino);
  return status;
}

}  // namespace

bool names_ignore_case() { return false; }

EntryStatus entry_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw os_error("lstat", path, errno);
  }
  return from_stat(st);
}

std::optional<ChangeIdentity> change_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
  const auto nanoseconds = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  ChangeIdentity identity;
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.file_id = static_cast<std::uint64_t>(st.st_ino);
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.modified = nanoseconds(st.st_mtim);
  identity.changed = nanoseconds(st.st_ctim);
  identity.link_count = static_cast<std::uint64_t>(st.st_nlink);
  return identity;
}

bool exists_followed(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string read_link_text(const std::filesystem::path& path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) throw os_error("readlink", path, errno);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

namespace {

// Calls `visit(fd, entry)` for every entry of `dir` but "." and "..", where
// `fd` is the open directory.
// With `follow` false a link in the folder's own place is not followed
// (ELOOP, or ENOTDIR): a walk that checked the folder was no link must not list whatever
// a link put there since points to.
template <typename Visit>
void for_each_entry(const std::filesystem::path& dir, Visit visit, bool follow = true) {
  int opened;
  do {
    opened = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) throw os_error("opendir", dir, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::fdopendir(opened), ::closedir);
  if (!handle) {
    const int error = errno;
    ::close(opened);
    throw os_error("opendir", dir, error);
  }
  const int fd = ::dirfd(handle.get());
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(handle.get());
    if (e == nullptr) {
      if (errno != 0) throw os_error("readdir", dir, errno);
      return;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) visit(fd, *e);
  }
}

}  // namespace

std::vector<DirEntry> list_directory(const std::filesystem::path& dir) {
  std::vector<DirEntry> entries;
  for_each_entry(dir, [&](int fd, const dirent& e) {
    bool is_dir = e.d_type == DT_DIR;
    if (e.d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({e.d_name, is_dir});
  });
  return entries;
}

namespace {

// Reads the type and link count of entry `name` of the open directory `fd`
// without following it: the name is looked up in that directory alone, and
// only those two fields are asked for. The identity is not read. The status
// is synchronised as stat does: a network file system must not answer a link
// count from an expired cache, or a hard link made meanwhile would pass.
EntryStatus status_at(int fd, const char* name, const std::filesystem::path& dir) {
  struct statx sx {};
  constexpr int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT;
  constexpr unsigned mask = STATX_TYPE | STATX_NLINK;
  if (::statx(fd, name, flags, mask, &sx) != 0) {
    if (errno == ENOENT) return {};
    throw os_error("lstat", dir / name, errno);
  }
  // A file system leaves out of stx_mask what it cannot give; an entry whose
  // kind or link count is unknown must not pass for a plain file.
  if ((sx.stx_mask & mask) != mask) throw os_error("lstat", dir / name, EOPNOTSUPP);
  EntryStatus status;
  status.exists = true;
  status.is_link = S_ISLNK(sx.stx_mode);
  status.is_regular = S_ISREG(sx.stx_mode);
  status.is_directory = S_ISDIR(sx.stx_mode);
  status.link_count = sx.stx_nlink;
  return status;
}

}  // namespace

std::vector<DirEntryStatus> list_directory_with_status(const std::filesystem::path& dir) {
  std::vector<DirEntryStatus> entries;
  for_each_entry(
      dir,
      [&](int fd, const dirent& e) {
        entries.push_back({e.d_name, status_at(fd, e.d_name, dir)});
      },
      /*follow=*/false);
  return entries;
}

void for_each_entry_status(const std::filesystem::path& dir,
                           const std::function<void(std::string_view name, const EntryStatus& status)>& visit) {
  for_each_entry(
      dir, [&](int fd, const dirent& e) { visit(e.d_name, status_at(fd, e.d_name, dir)); },
      /*follow=*/false);
}

}  // namespace beta::platform
