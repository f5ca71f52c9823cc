/*
 * Starts child processes in three ways: run to the end with output collected, kept running and
 * read by line, or forked to run a function of this process. Each way waits for its child, so no
 * zombie is left after normal use, and repeats a wait that a signal interrupts. Pipes are created
 * close-on-exec, so only the copies made for the child's standard streams pass through exec.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace beta::test {
namespace {

// The result points into `args` and `program_text`, so both must outlive its use and stay
// unchanged; the caller owns the text for that reason.
std::vector<char*> make_argv(const std::filesystem::path& program, const std::vector<std::string>& args,
                             std::string& program_text) {
  program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, Stdout out) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (out == Stdout::closed_pipe) {
    ::close(out_pipe[0]);
    // poll skips a negative descriptor, so the slot can stay in the array below.
    out_pipe[0] = -1;
  }
  // Everything the child needs is made before the fork: with other threads
  // running (a test's HTTPS server), an allocation in the child can wait
  // forever on a lock that a thread of the parent held at the fork.
  std::string program_text;
  auto argv = make_argv(program, args, program_text);
  const char* directory = cwd.empty() ? nullptr : cwd.c_str();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Status 127 reports a failed chdir or exec, as shells do for a command not found. _exit keeps
    // the copy from running the parent's exit handlers.
    if (directory != nullptr && ::chdir(directory) != 0) ::_exit(127);
    ::execv(program_text.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  // Both pipes are watched together: reading one to its end first could block forever once the
  // child fills the other. The parent's writing ends are closed above, or the end of output would
  // never arrive.
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_count = out_pipe[0] >= 0 ? 2 : 1;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, since a hang-up may come without POLLIN; the read then returns
      // 0 and the slot is retired.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string program_text;
  auto argv = make_argv(program, args, program_text);
  const int rc = ::posix_spawn(&pid_, program_text.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  // A throwing constructor runs no destructor, so the reading end is closed here.
  if (rc != 0) {
    ::close(out_pipe[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  out_fd_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_) kill_and_wait(SIGKILL);
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Reads single bytes so that nothing after the newline is taken from the pipe. A blank line and
// the end of output both return an empty string.
std::string ChildProcess::read_line() {
  std::string line;
  char c;
  while (::read(out_fd_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int ChildProcess::kill_and_wait(int signal) {
  int status = 0;
  // Once reaped, the process id may belong to another process, so no signal is sent and 0 is
  // returned.
  if (reaped_) return status;
  ::kill(pid_, signal);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

ForkedEnd run_forked(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // Stays 3 when `child` throws; the exception must not unwind into the parent's code running in
    // the copy.
    int status = 3;
    try {
      status = child();
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  // Only SIGKILL counts as killed; another signal gives killed = false and exit_status -1.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return {.killed = true};
  return {.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

void kill_self() {
  ::raise(SIGKILL);
  ::_exit(137);  // never reached: SIGKILL cannot be caught
}

}  // namespace beta::test
