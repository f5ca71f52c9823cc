#include "beta_guard/runner.h"

#include <stdexcept>

#include "beta_guard/path_rules.h"

namespace beta {

void run_command(const CommandLine& args) {
  const std::filesystem::path root = absolute_lexical(args.client);
  (void)root;
  // Crash recovery, the authenticated refresh and the actions themselves are
  // wired here as they arrive; until then the action fails openly rather than
  // printing a result that nothing has checked.
  throw std::runtime_error("The action '" + args.action + "' is not available in this build yet");
}

}  // namespace beta
