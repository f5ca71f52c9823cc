#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace beta::test {

struct ProcessResult {
  int exit_status = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Where a child's standard output goes: a pipe read into ProcessResult::out,
// or a pipe whose reading end is already closed, as a reader that went away
// leaves it (the child's writes fail, or raise SIGPIPE where it is not ignored).
enum class Stdout { captured, closed_pipe };

// Runs `program` with `args` in `cwd` (the current directory when empty),
// standard input closed and SIGPIPE at its default action, as a launcher
// starts it, and returns its exit status and both outputs.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd = {}, Stdout out = Stdout::captured);

// A child process whose standard output is read line by line; killed and
// reaped when the object goes away.
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Returns the next line of the child's standard output, without the line
  // end; empty at its end.
  std::string read_line();
  // Sends `signal` and waits for the child to end; returns the raw wait status.
  int kill_and_wait(int signal);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;          // POSIX: the reading end of the child's output
  void* process_ = nullptr;  // Windows: the process handle
  void* out_ = nullptr;      // Windows: the reading end of the child's output
  bool reaped_ = false;
};

// The signal that ends a process at once, SIGKILL, which Windows's headers
// lack; there the process is terminated with it as its exit code.
inline constexpr int kKillSignal = 9;

// How a function run in a forked copy of this process ended: killed by
// kill_self, or returned (or exited) with `exit_status`.
struct ForkedEnd {
  bool killed = false;
  int exit_status = -1;
};
// Runs `child` in a forked copy of this process, whose exit status is what
// `child` returns (3 when it throws), and waits for the copy to end. Only
// POSIX can fork: on Windows it throws std::logic_error.
ForkedEnd run_forked(const std::function<int()>& child);
// Ends this process at once, as SIGKILL does: no handler, no destructor, no
// buffer flushed.
[[noreturn]] void kill_self();

// Returns the path of the program built beside the tests, by its name.
std::filesystem::path built_program(const std::string& relative);

}  // namespace beta::test
