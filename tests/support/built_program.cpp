/*
 * Joins a path relative to the build's binary directory with the platform's executable suffix.
 */
#include "support/process.h"

namespace beta::test {

std::filesystem::path built_program(const std::string& relative) {
  std::filesystem::path program = std::filesystem::path(BETA_BINARY_DIR) / relative;
  program += BETA_EXECUTABLE_SUFFIX;
  return program;
}

}  // namespace beta::test
