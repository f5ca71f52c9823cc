#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "beta_guard/command_line.h"
#include "beta_guard/manifest.h"
#include "beta_handoff/parent_process.h"

namespace beta {

// The title and first line of the error box a failed handoff shows.
inline constexpr const char* kErrorBoxTitle = "Vaskoru Tangent Beta";
inline constexpr const char* kErrorBoxLead = "A atualizacao nao foi concluida. O backup foi preservado.";

// What a worker takes from its surroundings; the program fills it from the
// platform and its embedded trust root, tests with their own.
struct HandoffServices {
  // The running program's own executable and process id.
  std::filesystem::path executable;
  std::int64_t pid = 0;
  // Returns the authenticated release, refreshed from the state directory
  // `--state` with the TUF client's own fetcher.
  std::function<ReleaseManifest(const std::filesystem::path& state)> authenticate;
  // Shows the modal error box (title, text) and returns once it is closed.
  std::function<void(const std::string& title, const std::string& text)> error_box;
  // Runs between writing the "activated" result and holding the installed
  // launcher; empty in the program.
  std::function<void()> before_restart;
};

// Returns `services` with the program's own executable, process id and
// error box filled in.
HandoffServices program_services(std::function<ReleaseManifest(const std::filesystem::path&)> authenticate);

// Runs the handoff worker: checks its paths and its launcher's identity,
// writes `ready.json` ({"state": "waiting-for-launcher", "pid": N}) and waits
// up to `wait_limit_ms` for the launcher to end. Then, under the client's
// exclusive guard: authenticates the release, activates `--staged`, records
// `result.json` ({"state": "activated", "backup": "None", "version": V}),
// holds the installed launcher (the release's `VTO Launcher.exe`), checks its
// digest against the release and starts it with no arguments in the client
// root, without waiting for it.
//
// A failure up to the end of the wait propagates as it is, with no result and
// no box. A failure after it replaces the result with {"state": "failed",
// "error": message}, shows the error box, then propagates; when writing that
// result fails, its own error propagates and no box is shown.
void run_handoff(const CommandLine& args, const HandoffServices& services,
                 std::int64_t wait_limit_ms = kLauncherExitLimitMs);

}  // namespace beta
