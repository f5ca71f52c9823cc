#include "beta_guard/runner.h"

#include <memory>
#include <optional>
#include <system_error>

#include "beta_guard/activate.h"
#include "beta_guard/command_result.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/refresh.h"
#include "beta_guard/verification.h"
#include "beta_install/housekeeping.h"
#include "beta_install/installed_manifest.h"
#include "beta_install/recovery.h"
#include "beta_install/staging.h"
#include "beta_progress/stage_progress.h"
#include "beta_resume/resume_fetcher.h"
#include "beta_trust/trust.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/startup.h"
#include "platform/utf8_path.h"

namespace beta {

std::filesystem::path stage(const std::filesystem::path& root, const std::filesystem::path& state,
                            tuf::Updater& updater, const ReleaseManifest& manifest, StageProgress* progress,
                            const RangeOpener& blocks) {
  return stage_delta(root, state, updater, manifest, progress, blocks);
}

void run_command(const CommandLine& args) {
  const std::filesystem::path client = platform::path_from_utf8(args.client);
  const std::filesystem::path root = absolute_lexical(client);
  const std::filesystem::path state = platform::path_from_utf8(args.state);
  // Before anything reads the client or the network: an interrupted
  // activation is undone, or a committed one's cleanup finished, so that
  // every action starts from one whole release.
  recover(root);

  tuf::UpdaterSettings settings;
  settings.https.extra_ca_pem = std::string(trust::EXTRA_CA_PEM);

  // Staging downloads its targets resumably; every other action keeps the TUF
  // client's own fetcher. The fetcher reports nowhere until the manifest is
  // known, so the refresh's downloads make no progress lines.
  std::shared_ptr<ResumeFetcher> fetcher;
  if (args.action == "stage") {
    ResumeSettings resume;
    resume.https = settings.https;
    fetcher =
        std::make_shared<ResumeFetcher>(safe_local(root, ".launcher/downloads"), trust::TARGET_URL, std::move(resume));
    // Written before any network access, and not through the emitter: never
    // throttled, and only these two members.
    platform::write_stderr_line(R"(VTO_PROGRESS {"Phase": 0, "Message": "Checking signed update metadata..."})");
  }
  Refreshed refreshed =
      refresh(state, trust::ROOT_BYTES, trust::METADATA_URL, trust::TARGET_URL, fetcher, std::move(settings));

  // Only staging downloads through the TUF client; every other action lets it
  // go now, with its metadata (the targets role lists every client file
  // again), before the pass over the client.
  if (args.action != "stage") {
    refreshed.updater.reset();
    platform::release_free_memory();
  }

  CommandResult result;
  // Held until the run ends once a sibling activation has put a new tree,
  // with its own lock file, at the client root's path.
  std::unique_ptr<ExclusiveGuard> new_root_guard;
  if (args.action == "verify" || args.action == "repair") {
    Verification pass = verify_files(root, refreshed.manifest, /*incremental=*/args.action == "verify");
    result.changed_files = std::move(pass.changed);
    result.integrity_metrics = pass.metrics;
    if (result.changed_files.empty()) {
      remember_manifest(root, refreshed.manifest);
      // Only an operating-system error is left for a later clean run; it
      // stops the housekeeping where it stands. Refusals and malformed
      // records end the run.
      try {
        migrate_legacy(root, refreshed.manifest);
        cleanup_workers(root);
      } catch (const std::system_error& error) {
        result.cleanup_pending = failure_text(error);
      }
    }
  } else if (args.action == "stage") {
    // From here on the fetcher's downloads are the staging's and report
    // through the progress stream. The pack blocks go through the fetcher's
    // client too: one set of connections serves the refresh, the whole-file
    // downloads and every pack.
    StageProgress progress(refreshed.manifest);
    fetcher->set_report(progress.report());
    const std::filesystem::path staged =
        stage(client, state, *refreshed.updater, refreshed.manifest, &progress, fetcher->opener());
    result.staged_directory = platform::utf8_of(staged);
  } else {
    std::optional<std::filesystem::path> staged;
    if (args.staged) staged = platform::path_from_utf8(*args.staged);
    const std::optional<std::filesystem::path> backup =
        activate(client, staged, refreshed.manifest, default_move(), &new_root_guard);
    // The delta activation leaves no backup directory: its rollback tree is
    // gone once it commits.
    result.backup_directory = backup ? platform::utf8_of(*backup) : "None";
  }
  result.manifest = std::move(refreshed.manifest);
  // The line can be megabytes long: it goes out in pieces as it is written.
  result.write_to(platform::write_stdout);
  platform::write_stdout_line("");
}

}  // namespace beta
