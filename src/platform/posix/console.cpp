#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"

namespace beta::platform {
namespace {

// Returns 0 when all of `text` was written to `fd`, the error code otherwise.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

void keep_running_on_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

void fill_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is this one, since every lower one is open.
    int opened;
    do {
      opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    } while (opened < 0 && errno == EINTR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void write_stdout(std::string_view text) {
  if (const int code = write_all(STDOUT_FILENO, text); code != 0) throw os_error("write", "<stdout>", code);
}

void write_stdout_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_stdout(line);
}

void write_stderr_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(STDERR_FILENO, line);
}

void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace beta::platform
