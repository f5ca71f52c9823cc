#pragma once

#include <optional>
#include <string>

namespace beta::test {

// Sets the test process's environment variable `name` to `value`, or removes
// it when `value` is absent, where the libraries it links read it.
void set_environment(const std::string& name, const std::optional<std::string>& value);

}  // namespace beta::test
