/*
 * Binds a process handle to the pid and start time the caller expects, so a different process that
 * later received the same pid is refused before any waiting.
 */
#include "beta_handoff/parent_process.h"

#include "beta_guard/security_error.h"

namespace beta {

ParentProcess::ParentProcess(std::optional<std::int64_t> pid, std::optional<std::int64_t> start) {
  if (!pid || *pid == 0 || !start || *start == 0) throw SecurityError("Missing parent identity");
  handle_ = platform::WatchedProcess::open(*pid);
  if (!handle_) throw SecurityError("Launcher already closed or inaccessible; retry from launcher");
  if (handle_->start_time() != start) {
    close();
    throw SecurityError("Parent PID identity mismatch");
  }
}

void ParentProcess::wait(std::int64_t limit_ms) {
  // A closed handle is refused just like a wait that fails.
  if (!handle_ || !handle_->wait(limit_ms)) throw SecurityError("Launcher did not exit; no files replaced");
}

}  // namespace beta
