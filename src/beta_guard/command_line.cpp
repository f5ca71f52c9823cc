#include "beta_guard/command_line.h"

#include <array>
#include <charconv>
#include <string_view>

namespace beta {
namespace {

constexpr std::array<std::string_view, 5> kActions = {"verify", "repair", "stage", "activate", "handoff"};

std::int64_t parse_integer(std::string_view option, std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  std::errc ec = std::errc::invalid_argument;
  if (all_digits) {
    const char* first = text.data() + (text.front() == '+' ? 1 : 0);
    const auto result = std::from_chars(first, text.data() + text.size(), value);
    ec = result.ptr == text.data() + text.size() ? result.ec : std::errc::invalid_argument;
  }
  if (ec != std::errc())
    throw CommandLineError("argument " + std::string(option) + ": invalid integer value: '" + std::string(text) + "'");
  return value;
}

}  // namespace

std::string usage() {
  return "usage: beta-guard {verify,repair,stage,activate,handoff} --client PATH --state PATH "
         "[--staged PATH] [--parent-pid N] [--parent-start N] [--ready PATH]";
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  std::optional<std::string> action, client, state, pid_text, start_text;
  struct Option {
    std::string_view name;
    std::optional<std::string>* slot;
  };
  const std::array<Option, 6> options = {{{"--client", &client},
                                          {"--state", &state},
                                          {"--staged", &cl.staged},
                                          {"--parent-pid", &pid_text},
                                          {"--parent-start", &start_text},
                                          {"--ready", &cl.ready}}};

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("-") || arg == "-") {
      if (action) throw CommandLineError("unrecognized argument: " + arg);
      action = arg;
      continue;
    }
    const std::size_t eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, eq);
    const Option* option = nullptr;
    for (const auto& o : options)
      if (o.name == name) option = &o;
    if (option == nullptr) throw CommandLineError("unrecognized argument: " + arg);
    // An option given again replaces its earlier value.
    if (eq != std::string::npos) {
      *option->slot = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      *option->slot = args[++i];
    } else {
      throw CommandLineError("argument " + std::string(name) + ": expected one argument");
    }
  }

  if (!action) throw CommandLineError("the following argument is required: action");
  bool known = false;
  for (const auto a : kActions) known = known || *action == a;
  if (!known)
    throw CommandLineError("argument action: invalid choice: '" + *action +
                           "' (choose from 'verify', 'repair', 'stage', 'activate', 'handoff')");
  if (!client) throw CommandLineError("the following argument is required: --client");
  if (!state) throw CommandLineError("the following argument is required: --state");

  cl.action = *action;
  // An empty path names the working directory, as making it absolute would.
  cl.client = client->empty() ? "." : *client;
  cl.state = state->empty() ? "." : *state;
  if (pid_text) cl.parent_pid = parse_integer("--parent-pid", *pid_text);
  if (start_text) cl.parent_start = parse_integer("--parent-start", *start_text);
  return cl;
}

}  // namespace beta
