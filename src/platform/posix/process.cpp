#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <sstream>
#include <vector>

#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/posix/descriptor.h"
#include "platform/sha256.h"

extern char** environ;

namespace beta::platform {
namespace {

constexpr const char* kDialogProgram = "/usr/bin/zenity";

// Returns field 22 (starttime, clock ticks after boot) of a /proc/<pid>/stat
// text, or absent when the text has no such field. The command name in field
// 2 may hold spaces and parentheses, so the fields are counted from the last
// ')'.
std::optional<std::int64_t> start_field(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int number = 3; fields >> field; ++number) {
    if (number != 22) continue;
    try {
      std::size_t used = 0;
      const long long value = std::stoll(field, &used);
      if (used != field.size() || value < 0) return std::nullopt;
      return value;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> read_start_time(const std::string& stat_path) {
  try {
    return start_field(read_file(stat_path, 4096));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns true when the pidfd shows its process ended (or the poll failed).
bool has_ended(int pidfd, int timeout_ms) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return true;
  }
}

// Writes the whole of `data`, retrying short writes; returns false on failure.
bool write_whole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes at `offset`; returns the count, -1 on failure.
ssize_t pread_retrying(int fd, char* buffer, std::size_t size, off_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

std::int64_t own_process_id() { return ::getpid(); }

std::filesystem::path own_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw os_error("readlink", "/proc/self/exe", ec.value());
  return exe;
}

std::int64_t own_start_time() {
  const std::string stat = read_file("/proc/self/stat", 4096);
  const auto start = start_field(stat);
  if (!start) throw os_error("read start time", "/proc/self/stat", EINVAL);
  return *start;
}

struct ProcessHandle : Descriptor {
  pid_t pid = 0;
};

WatchedProcess::WatchedProcess() : handle_(std::make_unique<ProcessHandle>()) {}
WatchedProcess::~WatchedProcess() = default;

std::unique_ptr<WatchedProcess> WatchedProcess::open(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return nullptr;
  std::unique_ptr<WatchedProcess> process(new WatchedProcess());
  // pidfd_open gives a close-on-exec descriptor of the process itself.
  process->handle_->fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (process->handle_->fd < 0) return nullptr;
  process->handle_->pid = static_cast<pid_t>(pid);
  // A process that has already ended is as good as closed, even while its
  // parent has not collected it.
  if (has_ended(process->handle_->fd, 0)) return nullptr;
  return process;
}

std::optional<std::int64_t> WatchedProcess::start_time() const {
  const auto start = read_start_time("/proc/" + std::to_string(handle_->pid) + "/stat");
  // Still running after the read: the id was not yet free for another process
  // when it was read, so the figure is this process's own.
  if (!start || has_ended(handle_->fd, 0)) return std::nullopt;
  return start;
}

bool WatchedProcess::wait(std::int64_t limit_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms);
  pollfd p{handle_->fd, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

struct HeldFile : Descriptor {
  bool leased = false;
  struct sigaction previous_sigio {};
  bool sigio_saved = false;
  ~HeldFile() {
    if (leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    if (sigio_saved) ::sigaction(SIGIO, &previous_sigio, nullptr);
  }
};

HeldExecutable::HeldExecutable() : held_(std::make_unique<HeldFile>()) {}
HeldExecutable::~HeldExecutable() = default;

namespace {

// Replaces the descriptor in `held` by a sealed memory copy of its content,
// with the file's permission bits `mode`, so that a file nobody may run does
// not become runnable by the copy. Returns false when no such copy can be
// made.
bool seal_copy(HeldFile& held, mode_t mode) {
  // Newer kernels may refuse to run a memory file not created executable.
#ifdef MFD_EXEC
  int memfd = ::memfd_create("launcher", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (memfd < 0 && errno == EINVAL)
#else
  int memfd = -1;
#endif
    memfd = ::memfd_create("launcher", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memfd < 0) return false;
  Descriptor copy;
  copy.fd = memfd;
  std::vector<char> buffer(1 << 16);
  for (off_t offset = 0;;) {
    const ssize_t n = pread_retrying(held.fd, buffer.data(), buffer.size(), offset);
    if (n < 0) return false;
    if (n == 0) break;
    if (!write_whole(copy.fd, buffer.data(), static_cast<std::size_t>(n))) return false;
    offset += n;
  }
  if (::fchmod(copy.fd, mode & 0777) != 0) return false;
  if (::fcntl(copy.fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) return false;
  std::swap(held.fd, copy.fd);  // the file itself is closed with `copy`
  return true;
}

}  // namespace

std::unique_ptr<HeldExecutable> HeldExecutable::hold(const std::filesystem::path& path) {
  std::unique_ptr<HeldExecutable> file(new HeldExecutable());
  HeldFile& held = *file->held_;
  held.fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (held.fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(held.fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // A writer that asks while the lease is held makes the system signal the
  // holder (SIGIO, which would end the process); the request simply waits for
  // the release instead.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGIO, &ignore, &held.previous_sigio) == 0) held.sigio_saved = true;
  if (::fcntl(held.fd, F_SETLEASE, F_RDLCK) == 0) {
    held.leased = true;
    // A script is read by its interpreter only after the start, through a
    // new open of the file, when the lease is gone: what it runs is a sealed
    // copy taken while no writer could reach the file.
    char head[2] = {0, 0};
    if (pread_retrying(held.fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!') {
      if (!seal_copy(held, st.st_mode)) return nullptr;
      held.leased = false;  // the leased descriptor was closed with the copy's swap
    }
    return file;
  }
  // Someone has the file open for writing: it cannot be held.
  if (errno == EAGAIN || errno == EBUSY) return nullptr;
  // No leases here (a file system without them, a file of another owner): a
  // sealed copy that nobody can change is what gets hashed and started.
  if (!seal_copy(held, st.st_mode)) return nullptr;
  return file;
}

std::string HeldExecutable::digest() {
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  for (off_t offset = 0;;) {
    const ssize_t n = pread_retrying(held_->fd, buffer.data(), buffer.size(), offset);
    if (n < 0) throw os_error("read", "held executable", errno);
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  return sha.finish_hex();
}

void HeldExecutable::start(const std::filesystem::path& argv0, const std::filesystem::path& cwd) {
  // The first bytes decide how the file is handed over: a script goes to its
  // interpreter as /dev/fd/3.
  char head[2] = {0, 0};
  const bool script = pread_retrying(held_->fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';

  const std::string arg0 = argv0.string();
  const std::string dir = cwd.string();
  char* const argv[] = {const_cast<char*>(arg0.c_str()), nullptr};

  // The start's failure travels back through a close-on-exec pipe: nothing
  // arrives when the program has replaced the child. Both ends sit above 3,
  // which a script's descriptor takes in the child.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw os_error("pipe", argv0, errno);
  Descriptor read_end, write_end;
  read_end.fd = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 4);
  write_end.fd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 4);
  ::close(ends[0]);
  ::close(ends[1]);
  if (read_end.fd < 0 || write_end.fd < 0) throw os_error("fcntl", argv0, errno);

  const int source = held_->fd;
  const int report = write_end.fd;
  // Started from a child that exits at once, so the launcher is nobody's
  // child here and never waits as a zombie for this process.
  const pid_t middle = ::fork();
  if (middle < 0) throw os_error("fork", argv0, errno);
  if (middle == 0) {
    auto fail = [report](int code) {
      write_whole(report, reinterpret_cast<const char*>(&code), sizeof code);
      ::_exit(127);
    };
    const pid_t child = ::fork();
    if (child < 0) fail(errno);
    if (child > 0) ::_exit(0);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGIO}) ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    if (::chdir(dir.c_str()) != 0) fail(errno);
    int program = source;
    if (script) {
      // The interpreter opens the script as /dev/fd/3.
      if (source != 3 && ::dup2(source, 3) < 0) fail(errno);
      if (::fcntl(3, F_SETFD, 0) != 0) fail(errno);
      program = 3;
    }
    // Everything else is closed by the start itself.
    if (::close_range(script ? 4 : 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
    ::syscall(SYS_execveat, program, "", argv, environ, AT_EMPTY_PATH);
    fail(errno);
  }
  ::close(write_end.fd);
  write_end.fd = -1;
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  ssize_t n;
  while ((n = ::read(read_end.fd, &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof code)) throw std::system_error(code, std::generic_category(), arg0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw os_error("start", argv0, ECHILD);
}

void show_error_box(std::string_view title, std::string_view text) {
  const std::string title_arg = "--title=" + std::string(title);
  const std::string text_arg = "--text=" + std::string(text);
  if (::access(kDialogProgram, X_OK) == 0) {
    char* const argv[] = {const_cast<char*>(kDialogProgram), const_cast<char*>("--error"),
                          const_cast<char*>("--modal"), const_cast<char*>("--no-markup"),
                          const_cast<char*>(title_arg.c_str()), const_cast<char*>(text_arg.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, kDialogProgram, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // 0: the box was shown and confirmed. 1 is also what the toolkit
      // exits with when it finds no display, so it cannot prove the box was
      // seen; then, and for anything else, the text goes to standard error.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    }
  }
  std::string line(title);
  line += ": ";
  line += text;
  line += '\n';
  write_whole(STDERR_FILENO, line.data(), line.size());
}

}  // namespace beta::platform
