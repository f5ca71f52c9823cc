#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Processes as the handoff sees them: the running program itself, another
// process opened by id for waiting, a launcher file held so that only reads
// can reach it while it is checked and started, and the modal error message.
namespace beta::platform {

// Returns the running program's own process id.
std::int64_t own_process_id();

// Returns the absolute path of the running program's executable file.
// POSIX (Linux): the target of /proc/self/exe. Windows: GetModuleFileNameW.
std::filesystem::path own_executable();

// Returns the start time of the running process in the unit that
// WatchedProcess::start_time reads for any process, so that a launcher can
// name itself. Linux: field 22 of /proc/self/stat, clock ticks since the
// system booted. Windows: the creation FILETIME of GetProcessTimes.
std::int64_t own_start_time();

// Another process, opened by its id for reading its start time and for
// waiting until it ends. The open refers to that process itself, not to its
// id: once opened, a process that ends and whose id is given to a new process
// is never mistaken for the new one.
//
// Linux: a pidfd (pidfd_open, close-on-exec); the start time is field 22 of
// /proc/<pid>/stat read while the pidfd is held and accepted only when the
// pidfd shows the process still running afterwards, so the figure read is that
// process's own. Windows: OpenProcess(SYNCHRONIZE |
// PROCESS_QUERY_LIMITED_INFORMATION) and GetProcessTimes.
class WatchedProcess {
 public:
  // Opens process `pid`. Returns null when no such process can be opened
  // (it has ended, or it is not ours to watch).
  static std::unique_ptr<WatchedProcess> open(std::int64_t pid);
  ~WatchedProcess();
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

  // Returns the process's start time, or absent when it cannot be read or
  // the process has ended meanwhile.
  std::optional<std::int64_t> start_time() const;
  // Waits up to `limit_ms` milliseconds for the process to end; returns true
  // when it has ended, false on a time-out or a failure of the wait.
  bool wait(std::int64_t limit_ms);

 private:
  WatchedProcess();
  std::unique_ptr<struct ProcessHandle> handle_;
};

// An executable file held from before it is hashed until after it has been
// started, so that the file hashed is the file started.
//
// Linux: opened read-only with a read lease on that descriptor (F_SETLEASE
// F_RDLCK), which is refused while anyone has the file open for writing and
// holds off new writers until it is released; the digest is read through the
// descriptor and the process is started from it (execveat with
// AT_EMPTY_PATH), so renaming another file into the path changes nothing. On
// a file system that offers no leases, a sealed memory copy (memfd_create,
// F_SEAL_WRITE, F_SEAL_GROW, F_SEAL_SHRINK) is hashed and started instead.
// Windows: CreateFileW(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING).
class HeldExecutable {
 public:
  // Opens and holds the file at `path`. Returns null when the hold is refused
  // (the file is missing, open for writing elsewhere, or not ours to hold).
  static std::unique_ptr<HeldExecutable> hold(const std::filesystem::path& path);
  ~HeldExecutable();  // releases the hold and closes the file
  HeldExecutable(const HeldExecutable&) = delete;
  HeldExecutable& operator=(const HeldExecutable&) = delete;

  // Returns the lower-case hex SHA-256 of the held content. Throws an
  // operating-system error.
  std::string digest();

  // Starts the held file as a new process that this one does not wait for:
  // `argv0` is its only command-line element, `cwd` its working directory,
  // the environment this process's own, and no descriptor of this process
  // reaches it beyond the three standard streams. Throws an operating-system
  // error when it cannot be started (the system's own description).
  //
  // Linux starts a file with a "#!" line by handing the interpreter the path
  // /dev/fd/3 of that file; for such a script that one read-only descriptor of
  // the script itself is open in the new process as well.
  void start(const std::filesystem::path& argv0, const std::filesystem::path& cwd);

 private:
  HeldExecutable();
  std::unique_ptr<struct HeldFile> held_;
};

// Shows `text` under `title` as a modal error message with one OK button and
// returns once the user has closed it. Where no message can be shown (no
// desktop session), writes "<title>: <text>" on standard error instead.
//
// Linux: the dialog program /usr/bin/zenity (by that absolute path, never
// looked up through PATH) with --error, without markup; it finds the user's
// desktop session through the environment this process passes on unread. When
// it is not installed or cannot open a window, the text goes to standard
// error. Windows: MessageBoxW(nullptr, text, title, MB_ICONERROR).
void show_error_box(std::string_view title, std::string_view text);

}  // namespace beta::platform
