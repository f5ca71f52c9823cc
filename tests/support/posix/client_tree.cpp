/*
 * Reads and changes file attributes on Linux: the immutable flag, inode, change and modification
 * times, links and permissions. The functions share no state. Setting the flag and reading a
 * change identity report a refusal in their result, while a modification time or a binding that
 * cannot be obtained throws.
 */
#include "support/client_tree.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "support/temp_dir.h"

namespace beta::test {

namespace fs = std::filesystem;

bool Immutable::set(bool on) {
  // Read-only suffices for both ioctls, and a file already immutable could not be opened for
  // writing to clear its flag.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // The flags are read first because the set call replaces the whole word; the file's other flags
  // must survive.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

std::uint64_t sealing_user_id() { return ::geteuid(); }

// Pairs the inode with the change time in nanoseconds, which utimensat cannot set back: 5 s and 7
// ns give 5000000007.
std::optional<ChangeIdentity> change_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ChangeIdentity{.file_id = st.st_ino, .change_time = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

std::int64_t modification_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path.string());
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

void set_modification_time(const fs::path& path, std::int64_t time) {
  // UTIME_OMIT leaves the access time alone. A time of 1500000000 splits into 1 s and 500000000
  // ns.
  const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                    {.tv_sec = time / 1000000000, .tv_nsec = time % 1000000000}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "utimensat " + path.string());
}

std::optional<fs::path> unopenable_file(const fs::path& dir) {
  // Permission bits do not stop root from reading, so root needs the kernel setting below.
  if (::geteuid() != 0) {
    const fs::path path = dir / "locked.pf";
    write_file(path, "");
    fs::permissions(path, fs::perms::none);
    return path;
  }
  // A write-only kernel setting: a regular file, and refused even to root.
  const fs::path setting = "/proc/sys/vm/compact_memory";
  std::error_code ec;
  if (!fs::is_regular_file(setting, ec) || ::access(setting.c_str(), R_OK) == 0) return std::nullopt;
  return setting;
}

void plant_link(const fs::path& target, const fs::path& at) { fs::create_symlink(target, at); }

std::string earlier_file_binding(const fs::path& root, std::string_view name) {
  struct stat st {};
  struct statfs volume {};
  if (::stat(root.c_str(), &st) != 0 || ::statfs(root.c_str(), &volume) != 0)
    throw std::runtime_error("cannot read the identity of " + root.string());
  // The filesystem id is opaque, so its bytes are copied out; words 1 and 2 combine to
  // 0x0000000100000002 below.
  std::uint32_t words[2];
  static_assert(sizeof(volume.f_fsid) == sizeof(words));
  std::memcpy(words, &volume.f_fsid, sizeof(words));
  std::string binding;
  // The length before the name marks where the name ends and the identifiers begin.
  append_big_endian(binding, name.size());
  binding += name;
  append_big_endian(binding, (std::uint64_t{words[0]} << 32) | words[1]);
  append_big_endian(binding, static_cast<std::uint64_t>(st.st_ino));
  return binding;
}

}  // namespace beta::test
