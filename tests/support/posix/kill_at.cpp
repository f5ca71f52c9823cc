/*
 * Keeps an environment variable set during an object's lifetime; destruction unsets it, restoring
 * nothing.
 */
#include <stdlib.h>

#include <string>

#include "support/crash_points.h"

namespace beta::test {

KillAt::KillAt(long point) { ::setenv("BETA_TEST_KILL_AT", std::to_string(point).c_str(), 1); }
KillAt::~KillAt() { ::unsetenv("BETA_TEST_KILL_AT"); }

}  // namespace beta::test
