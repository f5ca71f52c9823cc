#include "beta_install/legacy_activation.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "beta_guard/journal.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_guard/verification.h"
#include "beta_install/legacy_layout.h"
#include "beta_install/live_path.h"
#include "platform/atomic_file.h"
#include "platform/durable_move.h"
#include "platform/file_holds.h"
#include "platform/file_io.h"
#include "platform/file_status.h"
#include "platform/utc_time.h"
#include "platform/random.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettings = "Data/LauncherLib/GameSettings.ini";
constexpr std::uint64_t kMaxSettings = 16384;
constexpr std::array<std::string_view, 6> kProbedSuffixes = {".hf", ".pf", ".asi", ".dll", ".exe", ".flt"};

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  return platform::utc_text(when, "%04d%02u%02u%02u%02u%02u");
}

// The journal beside the client root, rewritten whole at every phase.
class Journal {
 public:
  Journal(fs::path path, json::Value value) : path_(std::move(path)), value_(std::move(value)) {}
  void write(std::string_view phase) {
    json::Value next = value_;
    next.set("phase", phase);
    save_journal(path_, next);
    value_ = std::move(next);
  }

 private:
  fs::path path_;
  json::Value value_;
};

// Sets a finished journal of this client aside, or refuses while the previous
// activation may not have finished.
void set_earlier_journal_aside(const fs::path& root, const fs::path& parent, const std::string& client) {
  const fs::path journal = safe_local(parent, std::string(kLegacyJournal));
  if (!platform::entry_status(journal).exists) return;
  const json::Value earlier = read_json_object(journal, "Legacy activation journal");
  const std::string phase = text_member(earlier, "phase");
  if ((phase != "activated" && phase != "rolled-back") || text_member(earlier, "client") != client ||
      !platform::entry_status(root).is_directory)
    throw SecurityError("Interrupted activation: preserve backup and recover before retrying");
  const fs::path archived = safe_local(parent, ".beta-activation-" + platform::random_hex(16) + ".json");
  platform::move_replacing(journal, archived);
}

bool probed(std::string_view name) {
  const std::string suffix = path_suffix(name);
  for (const std::string_view s : kProbedSuffixes)
    if (suffix == s) return true;
  return false;
}

// Holds every executable and pack file below `dir`, never through a link.
void hold_tree(const fs::path& dir, platform::FileHolds& held) {
  for (const platform::DirEntryStatus& entry : platform::list_directory_with_status(dir)) {
    const fs::path path = dir / platform::path_from_utf8(entry.name);
    if (entry.status.is_directory && !entry.status.is_link) {
      hold_tree(path, held);
    } else if (entry.status.is_regular && probed(entry.name) && !held.hold(path)) {
      throw SecurityError("File in use; close game and launcher: " + entry.name);
    }
  }
}

void carry_settings(const fs::path& root, const fs::path& candidate, const ReleaseManifest& manifest) {
  const std::string key = path_key(kSettings);
  for (const ManifestRow& row : manifest.at("Files").as_array())
    if (path_key(row.at("Path").as_string()) == key) return;  // the release ships its own
  const fs::path source = safe_local(root, std::string(kSettings));
  if (!platform::entry_status(source).is_regular) return;
  std::string content;
  try {
    content = platform::read_file(source, kMaxSettings);
  } catch (const std::length_error&) {
    return;  // larger than any settings file the launcher writes
  }
  const fs::path target = safe_local(candidate, std::string(kSettings));
  create_parents_durably(target);
  platform::AtomicFile copy = platform::AtomicFile::create_unique(target.parent_path(), ".GameSettings-", ".tmp");
  copy.write(content);
  copy.commit_as(target);
}

}  // namespace

LegacyActivation activate_legacy(const fs::path& root_arg, const std::optional<fs::path>& staged,
                                 const ReleaseManifest& manifest, const MoveOperation& move,
                                 const LegacySeams& seams) {
  const fs::path root = absolute_lexical(root_arg);
  if (!staged || staged->empty()) throw SecurityError("Missing staged candidate");
  const fs::path candidate = absolute_lexical(*staged);
  const fs::path parent = root.parent_path();
  const std::string candidate_name = client_name(candidate);
  if (candidate.parent_path() != parent / ".beta-staging" || !candidate_name.starts_with("release-"))
    throw SecurityError("Candidate must be a sibling beta staging directory");

  const std::string client = client_name(root);
  safe_local(parent, client);
  safe_local(candidate, "VTO.exe");

  if (!verify_files(candidate, manifest, /*incremental=*/false).changed.empty())
    throw SecurityError("Staged candidate changed");

  set_earlier_journal_aside(root, parent, client);
  {
    platform::FileHolds held;  // every hold closes when the walk ends, refused or not
    hold_tree(root, held);
  }
  carry_settings(root, candidate, manifest);

  const auto now = seams.now ? seams.now() : std::chrono::system_clock::now();
  const std::string backup_name =
      client + "-backup-" + utc_stamp(now) + "-" + (seams.suffix ? seams.suffix() : platform::random_hex(4));
  const fs::path backup = safe_local(parent, backup_name);
  if (platform::entry_status(backup).exists) throw SecurityError("Backup collision");

  // The caller's guard is on the lock file inside the tree that moves away;
  // the tree that takes the root's place carries its own, held from before
  // the swap, so that a run started on the root after it is still refused.
  auto guard = std::make_unique<ExclusiveGuard>(candidate);

  json::Object fields;
  fields.push_back({"client", client});
  fields.push_back({"staged", ".beta-staging/" + candidate_name});
  fields.push_back({"backup", backup_name});
  fields.push_back({"phase", "prepared"});
  fields.push_back({"version", manifest.at("Version")});
  Journal journal(safe_local(parent, std::string(kLegacyJournal)), json::Value(std::move(fields)));
  journal.write("prepared");

  // What is at the root's path after a failure is told apart by identity:
  // the old client (the first rename never happened), the new tree (the
  // second one did, and what failed came after it), or a stranger.
  const platform::EntryStatus old_tree = platform::entry_status(root);
  const platform::EntryStatus new_tree = platform::entry_status(candidate);
  const auto is = [](const platform::EntryStatus& entry, const platform::EntryStatus& tree) {
    return entry.exists && entry.device == tree.device && entry.file_id == tree.file_id;
  };
  try {
    move(root, backup);
    journal.write("old-backed-up");
    move(candidate, root);
  } catch (...) {
    const platform::EntryStatus at_root = platform::entry_status(root);
    if (is(at_root, new_tree)) {
      platform::move_replacing(root, candidate);
    } else if (at_root.exists && !is(at_root, old_tree)) {
      // Someone else's directory holds the root's path while the old client
      // lies under the backup name: nothing can be put back, and the journal
      // must not say otherwise.
      throw;
    }
    if (!platform::entry_status(root).exists && platform::entry_status(backup).exists)
      platform::move_replacing(backup, root);
    journal.write("rolled-back");
    throw;
  }
  journal.write("activated");
  return {backup, std::move(guard)};
}

}  // namespace beta
