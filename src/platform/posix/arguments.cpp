/*
 * Copies the arguments after the program name; an argc of 0 yields none.
 */
#include "platform/arguments.h"

namespace beta::platform {

std::vector<std::string> command_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace beta::platform
