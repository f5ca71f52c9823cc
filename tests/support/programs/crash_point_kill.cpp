// Linked into the test builds of the program in place of its silent crash
// points. With BETA_TEST_KILL_AT=N in its environment the process kills itself
// at the Nth crash point it reaches (counted from 1), as a power cut or a task
// manager would end it there: SIGKILL on POSIX, TerminateProcess on Windows
// (exit status kCrashKillStatus), neither of which runs any handler or
// destructor. Without it, nothing happens. The shipped program has no such
// definition and reads no environment.
#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif

#include <cstdlib>

#include "platform/crash_point.h"
#include "support/programs/crash_kill_status.h"

namespace beta::platform {
namespace {

long kill_at() {
  static const long n = [] {
    const char* value = std::getenv("BETA_TEST_KILL_AT");
    return value ? std::strtol(value, nullptr, 10) : 0L;
  }();
  return n;
}

long reached = 0;  // the program reaches its crash points on one thread

void kill_self() {
#if defined(_WIN32)
  ::TerminateProcess(::GetCurrentProcess(), test::kCrashKillStatus);
#else
  std::raise(SIGKILL);
#endif
}

}  // namespace

void crash_point(CrashPoint, const std::filesystem::path&) {
  if (kill_at() > 0 && ++reached == kill_at()) kill_self();
}

}  // namespace beta::platform
