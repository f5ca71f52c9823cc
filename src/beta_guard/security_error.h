#pragma once

#include <stdexcept>
#include <string>

namespace beta {

// The program's one refusal: a message and nothing else. Every check that
// refuses raises it with its exact text, and the entry point prints that text.
class SecurityError : public std::runtime_error {
 public:
  explicit SecurityError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace beta
