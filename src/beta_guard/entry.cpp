#include "beta_guard/entry.h"

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "beta_guard/command_line.h"
#include "beta_guard/exclusive_guard.h"
#include "beta_guard/refresh.h"
#include "beta_guard/runner.h"
#include "beta_guard/trust_policy.h"
#include "beta_handoff/handoff.h"
#include "beta_trust/trust.h"
#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/startup.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

void run_parsed(const CommandLine& args) {
  platform::initialize_libraries();
  // The anchor is checked before any file is opened, for every action.
  _validate_root_authorities(trust::ROOT_BYTES);
  if (args.action == "handoff") {
    // The worker takes the guard itself, once its launcher has ended.
    run_handoff(args, program_services([](const std::filesystem::path& state) {
                  tuf::UpdaterSettings settings;
                  settings.https.extra_ca_pem = std::string(trust::EXTRA_CA_PEM);
                  return refresh(state, trust::ROOT_BYTES, trust::METADATA_URL, trust::TARGET_URL, nullptr,
                                 std::move(settings))
                      .manifest;
                }));
    return;
  }
  ExclusiveGuard guard(platform::path_from_utf8(args.client));
  run_command(args);
}

}  // namespace

int run_main(int argc, char** argv) {
  // First of all: a launcher that stops reading must see status 2 and the
  // error, not a process killed by a signal.
  platform::keep_running_on_broken_pipe();
  platform::fill_closed_standard_streams();
  CommandLine parsed;
  try {
    parsed = parse_command_line(platform::command_arguments(argc, argv));
  } catch (const CommandLineError& e) {
    platform::write_stderr_line(usage());
    platform::write_stderr_line(std::string("beta-guard: error: ") + e.what());
    return 2;
  } catch (const std::exception& e) {  // a command line that cannot be read as text
    platform::write_stderr_line(failure_text(e));
    return 2;
  }
  // The guard lives inside run_parsed, so it is released before the message is
  // written.
  try {
    run_parsed(parsed);
    return 0;
  } catch (const std::exception& e) {
    platform::write_stderr_line(failure_text(e));
  } catch (...) {
    platform::write_stderr_line("Unexpected failure");
  }
  return 2;
}

}  // namespace beta
