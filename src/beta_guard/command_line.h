#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace beta {

// The parsed command line. An option that was not given is absent; the program
// supplies no defaults.
struct CommandLine {
  std::string action;  // verify, repair, stage, activate or handoff
  std::string client;
  std::string state;
  std::optional<std::string> staged;
  std::optional<std::int64_t> parent_pid;
  std::optional<std::int64_t> parent_start;
  std::optional<std::string> ready;
};

// A command line that cannot be run; what() names the problem.
class CommandLineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns the usage summary, one line without a line end.
std::string usage();

// Parses the arguments after the program name. The action may stand before or
// after the options; each option takes exactly one value, as the next argument
// or after '='; an option given more than once keeps its last value. An empty
// --client or --state is read as "." (the working directory). Throws
// CommandLineError for a missing action, --client or --state, an unknown
// action, an option without its value, a --parent-pid or --parent-start that
// is not a decimal integer, or any other argument.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace beta
