#include "beta_guard/runner.h"

#include <stdexcept>

#include "beta_guard/command_result.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/refresh.h"
#include "beta_guard/verification.h"
#include "beta_install/installed_manifest.h"
#include "beta_install/recovery.h"
#include "beta_trust/trust.h"
#include "platform/console.h"

namespace beta {

void run_command(const CommandLine& args) {
  const std::filesystem::path root = absolute_lexical(args.client);
  // Before anything reads the client or the network: an interrupted
  // activation is undone, or a committed one's cleanup finished, so that
  // every action starts from one whole release.
  recover(root);

  tuf::UpdaterSettings settings;
  settings.https.extra_ca_pem = std::string(trust::EXTRA_CA_PEM);
  Refreshed refreshed =
      refresh(args.state, trust::ROOT_BYTES, trust::METADATA_URL, trust::TARGET_URL, nullptr, std::move(settings));

  CommandResult result;
  if (args.action == "verify" || args.action == "repair") {
    Verification pass = verify_files(root, refreshed.manifest, /*incremental=*/args.action == "verify");
    result.changed_files = std::move(pass.changed);
    result.integrity_metrics = pass.metrics;
    if (result.changed_files.empty()) remember_manifest(root, refreshed.manifest);
  } else {
    // Staging and activation are wired here as they arrive; until then the
    // action fails openly rather than printing a result nothing has done.
    throw std::runtime_error("The action '" + args.action + "' is not available in this build yet");
  }
  result.manifest = std::move(refreshed.manifest);
  platform::write_stdout_line(result.text());
}

}  // namespace beta
