#include "platform/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include "platform/errors.h"
#include "platform/posix/descriptor.h"

namespace beta::platform {
namespace {

[[noreturn]] void fail(const std::string& what) { throw KeyFileError(what); }

// Appends bytes read one at a time from `fd` to `line` up to a line end or
// the end of input; returns false when nothing at all was read. The line goes
// straight into the passphrase's own buffer; a line too long for it is
// refused.
bool read_line(int fd, Passphrase& line) {
  bool any = false;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  c = 0;
  if (!line.empty() && line.text().back() == '\r') line.pop_back();
  return any;
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw os_error("write", path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_directory(const std::filesystem::path& dir) {
  Descriptor d;
  d.fd = open_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd < 0 || ::fsync(d.fd) != 0) throw os_error("fsync", dir, errno);
}

// The terminal whose echo is off while a passphrase is typed, for the signal
// handler to turn it back on when the user interrupts the prompt.
volatile sig_atomic_t quiet_tty = -1;
termios quiet_tty_saved{};

extern "C" void restore_echo_and_reraise(int signal) {
  if (quiet_tty >= 0) ::tcsetattr(quiet_tty, TCSAFLUSH, &quiet_tty_saved);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Restores the terminal's settings and the signals' dispositions when the
// prompt ends, however it ends.
class QuietTerminal {
 public:
  QuietTerminal(int fd, const termios& saved) {
    quiet_tty_saved = saved;
    quiet_tty = fd;
    struct sigaction action {};
    action.sa_handler = restore_echo_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) ::sigaction(kPromptSignals[i], &action, &previous_[i]);
  }
  ~QuietTerminal() {
    ::tcsetattr(quiet_tty, TCSAFLUSH, &quiet_tty_saved);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) ::sigaction(kPromptSignals[i], &previous_[i], nullptr);
    quiet_tty = -1;
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  struct sigaction previous_[std::size(kPromptSignals)] {};
};

std::filesystem::path parent_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

Passphrase read_passphrase_fd(int fd) {
  Passphrase line;
  if (!read_line(fd, line)) fail("no passphrase on descriptor " + std::to_string(fd));
  return line;
}

Passphrase read_passphrase_terminal(std::string_view prompt) {
  Descriptor tty;
  tty.fd = open_retrying(AT_FDCWD, "/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios saved{};
  if (tty.fd < 0 || ::tcgetattr(tty.fd, &saved) != 0)
    fail("no terminal to ask for a passphrase; give one with --passphrase-fd");
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  Passphrase line;
  bool read = false;
  {
    // An interrupted prompt (Ctrl-C, a hang-up) turns the echo back on
    // before the signal ends the process.
    const QuietTerminal restore(tty.fd, saved);
    if (::tcsetattr(tty.fd, TCSAFLUSH, &quiet) != 0) fail("cannot turn the terminal's echo off");
    write_all(tty.fd, prompt, "/dev/tty");
    read = read_line(tty.fd, line);
  }
  if (!read) fail("no passphrase was typed");
  return line;
}

void make_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    sync_directory(parent_of(dir));
    return;
  }
  if (errno != EEXIST) throw os_error("mkdir", dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw os_error("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) fail(dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) fail(dir.string() + " belongs to another user; keep keys in a directory of your own");
  if ((st.st_mode & 077) != 0)
    fail(dir.string() + " is open to other users; make it private: chmod 700 " + dir.string());
}

void write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // The key is written under a private temporary name, then linked to its own
  // name, which fails rather than replace a file already there.
  const std::filesystem::path dir = parent_of(path);
  std::filesystem::path temporary = path;
  temporary += ".new";
  {
    Descriptor file;
    file.fd = open_retrying(AT_FDCWD, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0) {
      if (errno == EEXIST) fail(temporary.string() + " exists: an earlier write was interrupted; remove it");
      throw os_error("open", temporary, errno);
    }
    try {
      if (::fchmod(file.fd, 0600) != 0) throw os_error("fchmod", temporary, errno);
      write_all(file.fd, bytes, temporary);
      if (::fsync(file.fd) != 0) throw os_error("fsync", temporary, errno);
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int error = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) {
    if (error == EEXIST) fail(path.string() + " exists; a key file is never replaced");
    throw os_error("link", path, error);
  }
  sync_directory(dir);
}

std::string read_private_file(const std::filesystem::path& path) {
  Descriptor file;
  file.fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file.fd < 0) throw os_error("open", path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw os_error("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) fail(path.string() + " is not a regular file");
  if ((st.st_mode & 077) != 0)
    fail(path.string() + " is readable by other users; make it private: chmod 600 " + path.string());
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error("read", path, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) fail(path.string() + " is too large for a key file");
  }
  return text;
}

void rename_private_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) fail(to.string() + " exists; a key file is never replaced");
    throw os_error("link", to, errno);
  }
  if (::unlink(from.c_str()) != 0) throw os_error("unlink", from, errno);
  sync_directory(parent_of(to));
}

}  // namespace beta::platform
