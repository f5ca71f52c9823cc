#include "platform/seal_key.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace beta::platform {
namespace {

constexpr const char* kKeyName = "seal.key";
constexpr mode_t kKeyMode = 0600;
constexpr mode_t kDirMode = 0700;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Removes a temporary name on every path out of the key creation.
struct RemoveName {
  int dir_fd;
  const std::string& name;
  ~RemoveName() { ::unlinkat(dir_fd, name.c_str(), 0); }
};

void require_own(const struct stat& st, const std::filesystem::path& path) {
  if (st.st_uid != ::geteuid()) throw os_error("owner check", path, EACCES);
}

// Returns the key directory opened without following a link, or absent when it
// does not exist; refuses one that others could read, write or enter.
std::optional<Descriptor> open_private_dir(const std::filesystem::path& dir) {
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw os_error("open", dir, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error("fstat", dir, errno);
  require_own(st, dir);
  if ((st.st_mode & 077) != 0) throw os_error("permission check", dir, EACCES);
  return fd;
}

std::optional<SealKey> read_key_at(int dir_fd, const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kKeyName;
  // O_NONBLOCK keeps a FIFO planted in the key's place from stalling the open;
  // the type check below then refuses it.
  Descriptor fd(::openat(dir_fd, kKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw os_error("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error("fstat", path, errno);
  require_own(st, path);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != kKeyMode || st.st_size != static_cast<off_t>(kSealKeySize))
    throw os_error("key file check", path, EACCES);
  SealKey key{};
  for (std::size_t done = 0; done < key.size();) {
    const ssize_t n = ::read(fd.get(), key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::explicit_bzero(key.data(), key.size());
      throw os_error("read", path, n < 0 ? errno : EIO);
    }
    done += static_cast<std::size_t>(n);
  }
  return key;
}

void write_all(int fd, const SealKey& key, const std::filesystem::path& path) {
  for (std::size_t done = 0; done < key.size();) {
    const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw os_error("write", path, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
}

// Creates `dir` and its missing ancestors, each private to the account.
void make_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) throw os_error("lstat", p, errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kDirMode) == 0) {
      // The umask may have taken the owner's own bits away.
      if (::chmod(it->c_str(), kDirMode) != 0) throw os_error("chmod", *it, errno);
    } else if (errno != EEXIST) {
      throw os_error("mkdir", *it, errno);
    }
  }
}

}  // namespace

std::uint64_t current_user_id() { return static_cast<std::uint64_t>(::geteuid()); }

std::filesystem::path default_seal_key_dir() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 16384;
  for (;;) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE && size < (std::size_t{1} << 20)) {
      size *= 2;
      continue;
    }
    if (rc != 0) throw os_error("getpwuid_r", {}, rc);
    if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/')
      throw os_error("getpwuid_r", {}, ENOENT);
    return std::filesystem::path(entry.pw_dir) / ".local" / "share" / "beta-guard";
  }
}

std::optional<SealKey> read_seal_key(const std::filesystem::path& dir) {
  std::optional<Descriptor> dir_fd = open_private_dir(dir);
  if (!dir_fd) return std::nullopt;
  return read_key_at(dir_fd->get(), dir);
}

SealKey create_seal_key(const std::filesystem::path& dir, const SealKey& candidate) {
  make_private_dirs(dir);
  std::optional<Descriptor> dir_fd = open_private_dir(dir);
  if (!dir_fd) throw os_error("open", dir, ENOENT);
  if (std::optional<SealKey> existing = read_key_at(dir_fd->get(), dir)) return *existing;

  // The key is written whole under a name of its own and then linked to its
  // final name, which fails rather than replaces when another creator got there
  // first: nobody ever sees a partial key, and a key in use is never replaced.
  static std::atomic<unsigned> sequence{0};
  const std::string temporary =
      std::string(kKeyName) + "." + std::to_string(::getpid()) + "." + std::to_string(sequence++) + ".tmp";
  const std::filesystem::path temporary_path = dir / temporary;
  {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Descriptor fd(::openat(dir_fd->get(), temporary.c_str(), kFlags, kKeyMode));
    if (fd.get() < 0 && errno == EEXIST) {
      // Only a dead process of the same id can have left this name behind.
      ::unlinkat(dir_fd->get(), temporary.c_str(), 0);
      fd = Descriptor(::openat(dir_fd->get(), temporary.c_str(), kFlags, kKeyMode));
    }
    if (fd.get() < 0) throw os_error("open", temporary_path, errno);
    const RemoveName remove{dir_fd->get(), temporary};
    if (::fchmod(fd.get(), kKeyMode) != 0) throw os_error("fchmod", temporary_path, errno);
    write_all(fd.get(), candidate, temporary_path);
    if (::fsync(fd.get()) != 0) throw os_error("fsync", temporary_path, errno);
    if (::close(fd.release()) != 0) throw os_error("close", temporary_path, errno);
    if (::linkat(dir_fd->get(), temporary.c_str(), dir_fd->get(), kKeyName, 0) != 0 && errno != EEXIST)
      throw os_error("link", dir / kKeyName, errno);
  }
  // Losing the key loses every record sealed with it, so its name is made
  // durable before anything is sealed.
  if (::fsync(dir_fd->get()) != 0) throw os_error("fsync", dir, errno);
  std::optional<SealKey> stored = read_key_at(dir_fd->get(), dir);
  if (!stored) throw os_error("open", dir / kKeyName, ENOENT);
  return *stored;
}

}  // namespace beta::platform
