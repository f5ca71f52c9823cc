/*
 * Sets an environment variable, replacing any earlier value, or removes it when the value is
 * absent.
 */
#include "support/environment.h"

#include <stdlib.h>

#include <stdexcept>

namespace beta::test {

void set_environment(const std::string& name, const std::optional<std::string>& value) {
  if ((value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str())) != 0)
    throw std::runtime_error("cannot set " + name);
}

}  // namespace beta::test
