// The C runtime's _putenv_s changes its own table, which getenv reads, and
// the process's, which GetEnvironmentVariable reads; an empty value removes
// the variable.
#include "support/environment.h"

#include <stdlib.h>

#include <stdexcept>

namespace beta::test {

void set_environment(const std::string& name, const std::optional<std::string>& value) {
  if (value && value->empty()) throw std::invalid_argument("Windows has no empty environment variable: " + name);
  if (::_putenv_s(name.c_str(), value ? value->c_str() : "") != 0) throw std::runtime_error("cannot set " + name);
}

}  // namespace beta::test
