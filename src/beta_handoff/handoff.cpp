#include "beta_handoff/handoff.h"

#include <exception>
#include <optional>

#include "beta_guard/activate.h"
#include "beta_guard/exclusive_guard.h"
#include "beta_guard/journal.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_handoff/handoff_paths.h"
#include "beta_install/live_path.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "platform/new_file.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLauncherKey = "vto launcher.exe";

void write_ready_marker(const fs::path& ready, std::int64_t pid) {
  json::Object marker;
  marker.push_back({"state", "waiting-for-launcher"});
  marker.push_back({"pid", pid});
  // Its appearance is the launcher's signal to exit; created exclusively, so
  // that of two workers given one marker only one goes on.
  platform::write_new_file(ready, json::dump(marker, json::Separators::spaced));
}

// The launcher reads result.json after a restart and housekeeping decides by
// it whether the worker directory may go, so it is replaced atomically: a
// crash leaves the old result or the new, never a torn one.
void write_result(const fs::path& result, json::Object members) { save_journal(result, members); }

// Holds the installed launcher, checks it against its release row and starts
// it; the hold covers both, so the file hashed is the file started.
void restart_launcher(const fs::path& client, const ReleaseManifest& manifest) {
  const ManifestRow* row = nullptr;
  for (const auto& candidate : manifest.at("Files").as_array())
    if (path_key(candidate.at("Path").as_string()) == kLauncherKey) {
      row = &candidate;
      break;
    }
  if (row == nullptr) throw SecurityError(std::string("Missing required target ") + kLauncherKey);
  // Found under the spelling it has on disk, as activation installed it.
  const fs::path launcher = safe_local(client, live_spelling(client, row->at("Path").as_string()));
  const auto held = platform::HeldExecutable::hold(launcher);
  if (!held) throw SecurityError("Cannot lock approved launcher");
  if (held->digest() != row->at("Sha256").as_string()) throw SecurityError("Launcher changed before restart");
  held->start(launcher, client);
}

}  // namespace

HandoffServices program_services(std::function<ReleaseManifest(const fs::path&)> authenticate) {
  HandoffServices services;
  services.executable = platform::own_executable();
  services.pid = platform::own_process_id();
  services.authenticate = std::move(authenticate);
  services.error_box = [](const std::string& title, const std::string& text) {
    platform::show_error_box(title, text);
  };
  return services;
}

void run_handoff(const CommandLine& args, const HandoffServices& services, std::int64_t wait_limit_ms) {
  const HandoffPaths paths = handoff_paths(args, services.executable);
  {
    ParentProcess parent(args.parent_pid, args.parent_start);
    // The parent is released on leaving this block, whether the marker and
    // the wait succeeded or not.
    write_ready_marker(paths.ready, services.pid);
    parent.wait(wait_limit_ms);
  }

  const fs::path result = paths.ready.parent_path() / "result.json";
  try {
    ExclusiveGuard guard(paths.client);
    const ReleaseManifest manifest = services.authenticate(platform::path_from_utf8(args.state));
    const std::optional<fs::path> backup = activate(paths.client, paths.staged, manifest);
    json::Object activated;
    activated.push_back({"state", "activated"});
    activated.push_back({"backup", backup ? platform::utf8_of(*backup) : "None"});
    activated.push_back({"version", manifest.at("Version")});
    write_result(result, std::move(activated));
    if (services.before_restart) services.before_restart();
    restart_launcher(paths.client, manifest);
  } catch (const std::exception& failure) {
    const std::string message = failure_text(failure);
    json::Object failed;
    failed.push_back({"state", "failed"});
    failed.push_back({"error", message});
    write_result(result, std::move(failed));
    if (services.error_box) services.error_box(kErrorBoxTitle, std::string(kErrorBoxLead) + "\n" + message);
    throw;
  }
}

}  // namespace beta
