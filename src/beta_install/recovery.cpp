#include "beta_install/recovery.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "beta_guard/journal.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_install/activation_record.h"
#include "beta_install/installed_manifest.h"
#include "beta_install/legacy_layout.h"
#include "beta_install/live_path.h"
#include "beta_install/sealed_record.h"
#include "beta_install/workspace.h"
#include "platform/durable_move.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/file_status.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCandidatePrefix = "release-";


bool is_member(const json::Value& object, std::string_view key, std::string_view text) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() && value->as_string() == text;
}

bool is_candidate_name(std::string_view name) {
  if (!name.starts_with(kCandidatePrefix) || name.size() != kCandidatePrefix.size() + 64) return false;
  for (const char c : name.substr(kCandidatePrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An unfinished swap of the older whole-directory layout has no automatic
// undo: the client directory itself may be missing or be the new one.
void refuse_interrupted_legacy(const fs::path& root) {
  const fs::path journal = safe_local(root.parent_path(), ".beta-activation.json");
  if (!platform::entry_status(journal).is_regular) return;
  const json::Value value = read_json_file(journal, "Legacy activation journal");
  if (!value.is_object()) throw MalformedInput("Legacy activation journal is not a JSON object");
  if (is_member(value, "client", platform::utf8_of(root.filename())) && !is_member(value, "phase", "activated") &&
      !is_member(value, "phase", "rolled-back"))
    throw SecurityError("Interrupted legacy activation: recover before retrying");
}

// Puts the client path of one row back as it was before the activation.
void undo_row(const fs::path& root, const std::string& rollback, const ActivationChange& row) {
  // The live file is found by path key, as verification finds it: the
  // activation may have found it spelled otherwise than the row.
  const fs::path live = safe_local(root, live_spelling(root, row.path));
  const fs::path backup = safe_local(root, rollback + "/" + row.path);
  const platform::EntryStatus live_status = platform::entry_status(live);
  const bool live_exists = live_status.exists;
  if (platform::entry_status(backup).exists) {
    if (!row.old_sha256 || digest(backup) != *row.old_sha256) throw SecurityError("Rollback data changed");
    if (live_exists) {
      const std::string now = digest(live);
      if (now != *row.old_sha256 && now != row.new_sha256) throw SecurityError("Recovery conflict: " + row.path);
    }
    const fs::path target = live_exists ? live : safe_local(root, install_spelling(root, row.path));
    create_parents_durably(target);
    platform::move_replacing(backup, target);
  } else if (!row.old_sha256) {
    // The activation created this file: it goes, unless someone changed it.
    // The activation moves only regular files in, so a folder or another
    // entry there (the move onto it failed) means the row was never applied.
    if (!live_status.is_regular) return;
    if (!row.new_sha256 || digest(live) != *row.new_sha256) throw SecurityError("Recovery conflict: " + row.path);
    platform::remove_file_durably(live);
  } else {
    // Not moved yet: the old file must still be in place.
    if (!live_status.is_regular || digest(live) != *row.old_sha256)
      throw SecurityError("Missing rollback data: " + row.path);
  }
}

void roll_back(const fs::path& root, const json::Value& record, const std::vector<ActivationChange>& rows,
               const platform::Sealer& sealer) {
  const std::string rollback = ".launcher/rollback/" + record.at("id").as_string();
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) undo_row(root, rollback, *row);
  json::Value rolled_back = record;
  rolled_back.set("phase", "rolled-back");
  write_sealed(root, kActivationRecord, rolled_back, sealer);
  remove_tree(root, rollback);
}

// Removes every staged candidate whose marker names the candidate's own
// manifest id; others (no marker, another id, other names) stay.
void remove_marked_candidates(const fs::path& root) {
  const fs::path staging = safe_local(root, ".launcher/staging");
  if (!platform::entry_status(staging).is_directory) return;
  for (const platform::DirEntry& entry : platform::list_directory(staging)) {
    if (!is_candidate_name(entry.name)) continue;
    const std::string candidate = ".launcher/staging/" + entry.name;
    const fs::path marker = safe_local(root, candidate + "/update.json");
    if (!platform::entry_status(marker).is_regular) continue;
    const json::Value value = read_json_file(marker, "Staging marker");
    if (is_member(value, "manifest", std::string_view(entry.name).substr(kCandidatePrefix.size())))
      remove_tree(root, candidate);
  }
}

}  // namespace

void recover(const fs::path& root, const platform::Sealer& sealer) {
  const fs::path base = absolute_lexical(root);
  refuse_interrupted_legacy(base);
  // Records an earlier build sealed open only in the folder they were sealed
  // in, and some are rewritten rarely (a finished journal, the installed
  // release of a client that does not verify clean): each action makes them
  // current first, so that a client copied or moved later still opens them.
  reseal_earlier_form(base, kActivationRecord, sealer);
  reseal_earlier_form(base, kInstalledRecord, sealer);
  const std::optional<json::Value> record = read_sealed(base, kActivationRecord, sealer);
  if (!record || is_empty_record(*record)) return;
  // A rolled-back transaction is finished whatever client path it was written
  // under: a client copied or moved after a rollback is not held up by it, and
  // the next activation replaces it.
  if (is_member(*record, "phase", "rolled-back")) return;
  const std::vector<ActivationChange> rows = activation_entries(base, *record);
  if (is_member(*record, "phase", "committed")) {
    cleanup_committed(base, *record, sealer);
  } else {
    roll_back(base, *record, rows, sealer);
  }
}

void cleanup_committed(const fs::path& root, const json::Value& record, const platform::Sealer& sealer) {
  const fs::path base = absolute_lexical(root);
  const std::vector<ActivationChange> rows = activation_entries(base, record);
  const std::string id = record.at("id").as_string();
  // The receipt is formed before anything is removed, so that a record it
  // cannot be formed from changes nothing.
  json::Object receipt;
  receipt.push_back({"state", "installed"});
  receipt.push_back({"changed", static_cast<std::uint64_t>(rows.size())});
  receipt.push_back({"version", record.at("version")});
  receipt.push_back({"backupRetained", false});

  try {
    const json::Value* manifest = record.find("manifest");
    if (manifest != nullptr && !is_empty_record(*manifest)) remember_manifest(base, *manifest, sealer);
    remove_tree(base, ".launcher/rollback/" + id);
    const json::Value* stage = record.find("stage");
    if (stage != nullptr && stage->is_string() && is_candidate_name(stage->as_string()))
      remove_tree(base, ".launcher/staging/" + stage->as_string());
    remove_marked_candidates(base);
    remove_tree(base, ".launcher/downloads");
    save_journal(safe_local(base, ".launcher/last-update.json"), receipt);
    platform::remove_file_durably(safe_local(base, std::string(".launcher/") + kActivationRecord));
  } catch (const std::system_error&) {
    // A file held open (by the running game, say) keeps its tree for now. The
    // journal stays "committed", and the next recovery runs this again; every
    // step done so far finds nothing left to do then.
  }
}

}  // namespace beta
