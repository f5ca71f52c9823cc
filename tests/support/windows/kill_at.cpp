#include <stdlib.h>

#include <string>

#include "support/crash_points.h"

namespace beta::test {

// An empty value removes the variable from the environment.
KillAt::KillAt(long point) { ::_putenv_s("BETA_TEST_KILL_AT", std::to_string(point).c_str()); }
KillAt::~KillAt() { ::_putenv_s("BETA_TEST_KILL_AT", ""); }

}  // namespace beta::test
