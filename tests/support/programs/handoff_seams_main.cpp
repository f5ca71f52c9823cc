// The entry point of the Windows test build of the program. Without the two
// variables below it is the program's own run_main. For `handoff` it offers
// the worker's two seams to the tests that run it under Wine, through its
// environment (the shipped program reads none):
//
//   BETA_TEST_WAIT_MS=N      the worker waits N milliseconds for its launcher
//                            instead of two minutes;
//   BETA_TEST_ERROR_BOX=FILE the error box is not shown but appended to FILE
//                            as the title, a line feed, the text and a line
//                            feed, for runs that must not open a window.
//
// The handoff then runs as the program runs it: the embedded root checked
// first, the release authenticated with the embedded root and URLs, a
// failure written as one line on standard error with exit status 2.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "beta_guard/command_line.h"
#include "beta_guard/entry.h"
#include "beta_guard/refresh.h"
#include "beta_guard/trust_policy.h"
#include "beta_handoff/handoff.h"
#include "beta_trust/trust.h"
#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/startup.h"

namespace {

int run_handoff_with_seams(const beta::CommandLine& args, const char* wait_ms, const char* box_file) {
  using namespace beta;
  try {
    platform::initialize_libraries();
    _validate_root_authorities(trust::ROOT_BYTES);
    HandoffServices services = program_services([](const std::filesystem::path& state) {
      tuf::UpdaterSettings settings;
      settings.https.extra_ca_pem = std::string(trust::EXTRA_CA_PEM);
      return refresh(state, trust::ROOT_BYTES, trust::METADATA_URL, trust::TARGET_URL, nullptr, std::move(settings))
          .manifest;
    });
    if (box_file != nullptr) {
      const std::string file = box_file;
      services.error_box = [file](const std::string& title, const std::string& text) {
        std::FILE* out = std::fopen(file.c_str(), "ab");
        if (out == nullptr) throw std::runtime_error("cannot record the error box in " + file);
        std::fprintf(out, "%s\n%s\n", title.c_str(), text.c_str());
        std::fclose(out);
      };
    }
    run_handoff(args, services, wait_ms != nullptr ? std::strtoll(wait_ms, nullptr, 10) : kLauncherExitLimitMs);
    return 0;
  } catch (const std::exception& e) {
    platform::write_stderr_line(failure_text(e));
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* wait_ms = std::getenv("BETA_TEST_WAIT_MS");
  const char* box_file = std::getenv("BETA_TEST_ERROR_BOX");
  if (wait_ms != nullptr || box_file != nullptr) {
    try {
      const beta::CommandLine args = beta::parse_command_line(beta::platform::command_arguments(argc, argv));
      if (args.action == "handoff") return run_handoff_with_seams(args, wait_ms, box_file);
    } catch (const std::exception&) {
      // A command line the program refuses: run_main says so as it always does.
    }
  }
  return beta::run_main(argc, argv);
}
