#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/process.h"

namespace beta {

// How long a worker waits for its launcher to end, in milliseconds.
inline constexpr std::int64_t kLauncherExitLimitMs = 120000;

// The launcher process that started a worker, identified by its process id
// and its start time together, so that another process that later receives
// the same id is never taken for it.
//
// The start time is in the unit platform::own_start_time reads: on Linux the
// clock ticks between the system's boot and the process's start (field 22 of
// /proc/<pid>/stat), on Windows the creation FILETIME.
class ParentProcess {
 public:
  // Opens the process. Throws SecurityError "Missing parent identity" when
  // `pid` or `start` is absent or zero, "Launcher already closed or
  // inaccessible; retry from launcher" when no running process has the id,
  // and "Parent PID identity mismatch" when its start time cannot be read or
  // differs from `start`.
  ParentProcess(std::optional<std::int64_t> pid, std::optional<std::int64_t> start);

  // Waits up to `limit_ms` for the process to end. Throws SecurityError
  // "Launcher did not exit; no files replaced" on a time-out or a failed wait,
  // and after close().
  void wait(std::int64_t limit_ms = kLauncherExitLimitMs);
  // Releases the process; may be called more than once.
  void close() { handle_.reset(); }

 private:
  std::unique_ptr<platform::WatchedProcess> handle_;
};

}  // namespace beta
