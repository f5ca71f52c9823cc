// Linked into the test builds of the program in place of its silent crash
// points. With BETA_TEST_KILL_AT=N in its environment the process kills itself
// with SIGKILL at the Nth crash point it reaches (counted from 1), as a power
// cut or a task manager would end it there; without it, nothing happens. The
// shipped program has no such definition and reads no environment.
#include <csignal>
#include <cstdlib>

#include "platform/crash_point.h"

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

}  // namespace

void crash_point(CrashPoint, const std::filesystem::path&) {
  if (kill_at() > 0 && ++reached == kill_at()) std::raise(SIGKILL);
}

}  // namespace beta::platform
