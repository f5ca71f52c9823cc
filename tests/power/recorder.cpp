// A library preloaded into a test run of the program: it wraps the C
// library's calls that change what a power cut can leave on disk and appends
// each successful one, in the order the calls completed, to the trace file
// that BETA_TEST_POWER_TRACE names. Paths are absolute, the *at() forms
// resolved through /proc/self/fd of their directory descriptor; writes carry
// their offset and bytes. Nothing is recorded when the variable is unset.
// When BETA_TEST_POWER_REFUSE_RENAME names a path, the first rename of that
// path fails with EPERM (and is not recorded), as a rename the system refuses.
//
// One line per operation, fields separated by tabs, paths with '%', tab and
// line end escaped as %XX, bytes in hex:
//   create P MODE | mkdir P MODE | chmod P MODE | trunc P LENGTH
//   write P OFFSET HEX | fsync P | fsyncdir P
//   rename FROM TO | link FROM TO | unlink P | rmdir P
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenAt = int (*)(int, const char*, int, ...);
using Write = ssize_t (*)(int, const void*, size_t);
using PWrite = ssize_t (*)(int, const void*, size_t, off_t);
using WriteV = ssize_t (*)(int, const iovec*, int);
using Truncate = int (*)(int, off_t);
using Sync = int (*)(int);
using RenameAt2 = int (*)(int, const char*, int, const char*, unsigned);
using RenameAt = int (*)(int, const char*, int, const char*);
using Rename = int (*)(const char*, const char*);
using LinkAt = int (*)(int, const char*, int, const char*, int);
using Link = int (*)(const char*, const char*);
using UnlinkAt = int (*)(int, const char*, int);
using PathOnly = int (*)(const char*);
using MkdirAt = int (*)(int, const char*, mode_t);
using Mkdir = int (*)(const char*, mode_t);
using FChmod = int (*)(int, mode_t);

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int trace_fd = -2;  // -2: not yet opened, -1: not tracing

// Serialises the wrapped calls, so the trace's order is the order in which
// they took effect.
struct Locked {
  Locked() { pthread_mutex_lock(&lock); }
  ~Locked() { pthread_mutex_unlock(&lock); }
};

bool tracing() {
  if (trace_fd == -2) {
    const char* name = getenv("BETA_TEST_POWER_TRACE");
    trace_fd =
        name == nullptr ? -1 : real<OpenAt>("openat")(AT_FDCWD, name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  return trace_fd >= 0;
}

std::string escaped(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '%' || c == '\t' || c == '\n') {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string hex(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The path an open descriptor names now; empty when it names no file of the
// tree (a pipe, a deleted file).
std::string fd_path(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return "";
  std::string path(target, static_cast<size_t>(n));
  if (path.front() != '/' || path.ends_with(" (deleted)")) return "";
  return path;
}

// `name` as an absolute path, relative names taken from `dir_fd`.
std::string resolve(int dir_fd, const char* name) {
  if (name[0] == '/') return name;
  std::string base;
  if (dir_fd == AT_FDCWD) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return name;
    base = cwd;
  } else {
    base = fd_path(dir_fd);
  }
  return base + (base.ends_with("/") ? "" : "/") + name;
}

void emit(const std::string& line) {
  const std::string text = line + "\n";
  const Write write_fn = real<Write>("write");
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write_fn(trace_fd, text.data() + done, text.size() - done);
    if (n <= 0) abort();  // a trace with a hole would prove nothing
    done += static_cast<size_t>(n);
  }
}

bool regular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int open_traced(int dir_fd, const char* name, int flags, mode_t mode) {
  const Locked held;
  const OpenAt open_fn = real<OpenAt>("openat");
  if (!tracing() || (flags & (O_CREAT | O_TRUNC)) == 0) return open_fn(dir_fd, name, flags, mode);
  struct stat before {};
  const bool existed = fstatat(dir_fd, name, &before, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0) == 0;
  const int fd = open_fn(dir_fd, name, flags, mode);
  if (fd < 0) return fd;
  const std::string path = fd_path(fd);
  if (path.empty() || !regular(fd)) return fd;
  if (!existed) {
    const mode_t mask = umask(0);
    umask(mask);
    emit("create\t" + escaped(path) + "\t" + std::to_string(mode & ~mask & 07777));
  } else if (flags & O_TRUNC) {
    emit("trunc\t" + escaped(path) + "\t0");
  }
  return fd;
}

void record_write(int fd, off_t offset, const void* data, size_t size) {
  if (size == 0 || !regular(fd)) return;
  const std::string path = fd_path(fd);
  if (!path.empty()) emit("write\t" + escaped(path) + "\t" + std::to_string(offset) + "\t" + hex(data, size));
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// Whether this rename of `path` is the one to refuse; only the first is.
bool refused(const std::string& path) {
  static bool done = false;
  const char* name = getenv("BETA_TEST_POWER_REFUSE_RENAME");
  if (done || name == nullptr || path != name) return false;
  done = true;
  return true;
}

int rename_traced(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  const Locked held;
  const RenameAt2 rename_fn = real<RenameAt2>("renameat2");
  if (!tracing()) return rename_fn(from_dir, from, to_dir, to, flags);
  // Resolved before the call: afterwards `from` names nothing.
  const std::string a = resolve(from_dir, from), b = resolve(to_dir, to);
  if (refused(a)) {
    errno = EPERM;
    return -1;
  }
  const int rc = rename_fn(from_dir, from, to_dir, to, flags);
  if (rc == 0)
    emit((flags != 0 ? "rename" + std::to_string(flags) : std::string("rename")) + "\t" + escaped(a) + "\t" +
         escaped(b));
  return rc;
}

int link_traced(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  const Locked held;
  const int rc = real<LinkAt>("linkat")(from_dir, from, to_dir, to, flags);
  if (rc == 0 && tracing()) emit("link\t" + escaped(resolve(from_dir, from)) + "\t" + escaped(resolve(to_dir, to)));
  return rc;
}

int unlink_traced(int dir_fd, const char* name, int flags) {
  const Locked held;
  if (!tracing()) return real<UnlinkAt>("unlinkat")(dir_fd, name, flags);
  const std::string path = resolve(dir_fd, name);
  const int rc = real<UnlinkAt>("unlinkat")(dir_fd, name, flags);
  if (rc == 0) emit(std::string((flags & AT_REMOVEDIR) ? "rmdir" : "unlink") + "\t" + escaped(path));
  return rc;
}

int mkdir_traced(int dir_fd, const char* name, mode_t mode) {
  const Locked held;
  const int rc = real<MkdirAt>("mkdirat")(dir_fd, name, mode);
  if (rc == 0 && tracing()) {
    const mode_t mask = umask(0);
    umask(mask);
    emit("mkdir\t" + escaped(resolve(dir_fd, name)) + "\t" + std::to_string(mode & ~mask & 07777));
  }
  return rc;
}

int sync_traced(const char* name, int fd) {
  const Locked held;
  const int rc = real<Sync>(name)(fd);
  if (rc == 0 && tracing()) {
    struct stat st {};
    const std::string path = fd_path(fd);
    if (!path.empty() && fstat(fd, &st) == 0) {
      if (S_ISDIR(st.st_mode)) emit("fsyncdir\t" + escaped(path));
      if (S_ISREG(st.st_mode)) emit("fsync\t" + escaped(path));
    }
  }
  return rc;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_traced(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_traced(AT_FDCWD, path, flags, mode);
}
int openat(int dir_fd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_traced(dir_fd, path, flags, mode);
}
int openat64(int dir_fd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_traced(dir_fd, path, flags, mode);
}
int creat(const char* path, mode_t mode) { return open_traced(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return open_traced(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

ssize_t write(int fd, const void* data, size_t size) {
  const Locked held;
  const ssize_t n = real<Write>("write")(fd, data, size);
  if (n > 0 && tracing()) record_write(fd, lseek(fd, 0, SEEK_CUR) - n, data, static_cast<size_t>(n));
  return n;
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  const Locked held;
  const ssize_t n = real<PWrite>("pwrite")(fd, data, size, offset);
  if (n > 0 && tracing()) record_write(fd, offset, data, static_cast<size_t>(n));
  return n;
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) { return pwrite(fd, data, size, offset); }
ssize_t writev(int fd, const iovec* iov, int count) {
  const Locked held;
  const ssize_t n = real<WriteV>("writev")(fd, iov, count);
  if (n > 0 && tracing()) {
    std::string bytes;
    for (int i = 0; i < count && bytes.size() < static_cast<size_t>(n); ++i)
      bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    bytes.resize(static_cast<size_t>(n));
    record_write(fd, lseek(fd, 0, SEEK_CUR) - n, bytes.data(), bytes.size());
  }
  return n;
}
int ftruncate(int fd, off_t length) {
  const Locked held;
  const int rc = real<Truncate>("ftruncate")(fd, length);
  if (rc == 0 && tracing() && regular(fd)) {
    const std::string path = fd_path(fd);
    if (!path.empty()) emit("trunc\t" + escaped(path) + "\t" + std::to_string(length));
  }
  return rc;
}
int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }
int fsync(int fd) { return sync_traced("fsync", fd); }
int fdatasync(int fd) { return sync_traced("fdatasync", fd); }

int fchmod(int fd, mode_t mode) {
  const Locked held;
  const int rc = real<FChmod>("fchmod")(fd, mode);
  if (rc == 0 && tracing() && regular(fd)) {
    const std::string path = fd_path(fd);
    if (!path.empty()) emit("chmod\t" + escaped(path) + "\t" + std::to_string(mode & 07777));
  }
  return rc;
}

int rename(const char* from, const char* to) { return rename_traced(AT_FDCWD, from, AT_FDCWD, to, 0); }
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return rename_traced(from_dir, from, to_dir, to, 0);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return rename_traced(from_dir, from, to_dir, to, flags);
}
int link(const char* from, const char* to) { return link_traced(AT_FDCWD, from, AT_FDCWD, to, 0); }
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return link_traced(from_dir, from, to_dir, to, flags);
}
int unlink(const char* path) { return unlink_traced(AT_FDCWD, path, 0); }
int unlinkat(int dir_fd, const char* path, int flags) { return unlink_traced(dir_fd, path, flags); }
int rmdir(const char* path) { return unlink_traced(AT_FDCWD, path, AT_REMOVEDIR); }
// The C library's remove() calls unlink and rmdir inside itself, where no
// wrapper sees them.
int remove(const char* path) {
  struct stat st {};
  const bool dir = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
  return unlink_traced(AT_FDCWD, path, dir ? AT_REMOVEDIR : 0);
}
int mkdir(const char* path, mode_t mode) { return mkdir_traced(AT_FDCWD, path, mode); }
int mkdirat(int dir_fd, const char* path, mode_t mode) { return mkdir_traced(dir_fd, path, mode); }

}  // extern "C"
