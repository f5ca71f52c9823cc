#pragma once

#include "beta_guard/command_line.h"

namespace beta {

// Runs `verify`, `repair`, `stage` or `activate` under the caller's exclusive
// guard and prints the CommandResult on standard output.
void run_command(const CommandLine& args);

}  // namespace beta
