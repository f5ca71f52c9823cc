#include "beta_install/staging.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "beta_cache/disk_turns.h"
#include "beta_cache/hash_pool.h"
#include "beta_cache/integrity_cache.h"
#include "beta_guard/inventory.h"
#include "beta_guard/journal.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_guard/verification.h"
#include "beta_install/installed_manifest.h"
#include "beta_install/live_path.h"
#include "beta_install/manifest_id.h"
#include "beta_install/recovery.h"
#include "beta_install/workspace.h"
#include "beta_pack/pack_plan.h"
#include "beta_trust/trust.h"
#include "platform/errors.h"
#include "platform/file_status.h"
#include "platform/new_file.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

// Packs prepared at once: each holds a block buffer and, while its pieces
// are searched, the search's buffers, so a few keep a stage run's memory
// small.
constexpr unsigned kPackPrepareThreads = 3;

// One needed row through planning and download.
struct Needed {
  const ManifestRow* row;
  std::uint64_t transfer = 0;    // bytes it still has to receive
  bool verified = false;         // its staged file already has the signed bytes
  std::optional<PackPlan> plan;  // set for a pack row not yet staged
};

std::uint64_t row_size(const ManifestRow& row) { return static_cast<std::uint64_t>(*row.at("Size").as_int64()); }
const std::string& row_path(const ManifestRow& row) { return row.at("Path").as_string(); }

void create_parents(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw os_error("create directory", file.parent_path(), ec.value());
}

fs::path ensure_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) throw os_error("create directory", dir, ec.value());
  return dir;
}

// Whether the file at `path` (already through safe_local) has exactly the
// row's size and SHA-256; every byte is read when the size fits.
bool holds_row(const fs::path& path, const ManifestRow& row) {
  if (!platform::entry_status(path).is_regular) return false;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) throw os_error("stat", path, ec.value());
  return size == row_size(row) && digest(path) == row.at("Sha256").as_string();
}

// The signed target of a row, looked up by its client target name.
std::optional<tuf::TargetInfo> target_of(const tuf::Updater& updater, const ManifestRow& row) {
  return updater.get_targetinfo("client/" + row_path(row));
}

// The marker's names at the top of the candidate, as path keys.
bool is_marker_name(const std::string& key) { return key == "update.json" || key == "update.tmp"; }

}  // namespace

fs::path stage_delta(const fs::path& root_arg, const fs::path& /*state*/, tuf::Updater& updater,
                     const ReleaseManifest& manifest, StageProgress* progress, const RangeOpener& blocks) {
  const fs::path root = absolute_lexical(root_arg);
  recover(root);

  const json::Array obsolete = obsolete_files(root, manifest);
  std::unordered_set<std::string> obsolete_keys;
  for (const auto& row : obsolete) obsolete_keys.insert(path_key(row_path(row)));
  // An unexpected file, a link or a hard link in the client ends staging
  // before the candidate is touched. The live file of each row is then taken
  // from the inventory, as verification takes it, without looking it up again.
  const Inventory inventory = inspect_resources(root, manifest, obsolete_keys);

  const json::Array& rows = validate_manifest(manifest);
  // The marker lives at the candidate's top, where such a release file would
  // be staged: one of the two would overwrite the other.
  for (const auto& row : rows)
    if (is_marker_name(path_key(row_path(row))))
      throw SecurityError("Release file conflicts with staging marker: " + row_path(row));

  workspace(root);
  (void)safe_local(root, ".launcher/staging/probe");
  ensure_directory(safe_local(root, ".launcher/staging"));
  const std::string id = manifest_id(manifest);
  const fs::path candidate = ensure_directory(safe_local(root, ".launcher/staging/release-" + id));

  const fs::path marker = safe_local(candidate, "update.json");
  {
    json::Object preparing;
    preparing.push_back({"manifest", id});
    preparing.push_back({"state", "preparing"});
    save_journal(marker, preparing);
  }

  std::optional<StageProgress> own_progress;
  if (progress == nullptr) progress = &own_progress.emplace(manifest);

  IntegrityCache cache(root, /*force=*/false);
  progress->emit(3, 0, "Checking changed files...", true);
  std::vector<Needed> needed;
  check_rows(cache, rows, inventory, /*threads=*/0, {}, [&](const ManifestRow& row, std::optional<bool> equal) {
    if (!*equal) needed.push_back(Needed{&row, 0, false, std::nullopt});
  });
  cache.save();
  progress->files = needed.size();

  // Planning in row order: a staged file that already verifies transfers
  // nothing, a pack row has its signed target checked, any other row
  // transfers its Size. The first refusal ends the loop; it is raised after
  // the packs of the rows before it have been prepared, so the run leaves
  // what one row after the other would.
  std::vector<PackJob> jobs;
  std::vector<Needed*> pack_items;
  std::exception_ptr refusal;
  try {
    for (auto& item : needed) {
      const ManifestRow& row = *item.row;
      const fs::path staged = safe_local(candidate, row_path(row));
      create_parents(staged);
      if (holds_row(staged, row)) {
        item.verified = true;
        continue;
      }
      if (row.find("Chunks") != nullptr) {
        const auto info = target_of(updater, row);
        const std::string* sha = info ? info->hash("sha256") : nullptr;
        if (!info || info->length != row_size(row) || sha == nullptr || *sha != row.at("Sha256").as_string())
          throw SecurityError("Partial pack target differs from authenticated release");
        // The live pack, found by path key as verification finds it, is the
        // source of the blocks it still holds.
        jobs.push_back(PackJob{safe_local(root, live_spelling(root, row_path(row))), staged, &row});
        pack_items.push_back(&item);
      } else {
        item.transfer = row_size(row);
      }
    }
  } catch (...) {
    refusal = std::current_exception();
  }
  // The packs are prepared a few at a time, each holding a block buffer (and
  // on a rotational disk no more at once than may read it), and their block
  // lines count the bytes examined over all of them together; the emitter's
  // row is the pack that reported last.
  unsigned preparers = std::min(hashing_threads(), kPackPrepareThreads);
  if (const unsigned readers = disk_readers(root); readers != 0) preparers = std::min(preparers, readers);
  std::size_t reporting = jobs.size();
  std::vector<std::optional<PackPlan>> plans =
      prepare_packs(jobs, preparers, [&](std::size_t job, std::uint64_t current, std::uint64_t total) {
        if (job != reporting) progress->row = *jobs[reporting = job].row;
        progress->emit(3, 0,
                       std::string("Checking reusable pack blocks: ")
                           .append(std::to_string(current))
                           .append("/")
                           .append(std::to_string(total))
                           .append(" bytes"));
      });
  if (refusal) std::rethrow_exception(refusal);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    pack_items[i]->plan = std::move(plans[i]);
    pack_items[i]->transfer = pack_items[i]->plan->download_bytes();
  }

  progress->total = 0;
  for (const auto& item : needed) progress->total += item.transfer;

  PackDownloadSettings pack_settings;
  pack_settings.report = progress->report();
  pack_settings.https.extra_ca_pem = std::string(trust::EXTRA_CA_PEM);
  if (blocks) {
    pack_settings.opener = blocks;
    pack_settings.workers = 4;
  }
  std::uint64_t index = 0;
  for (const auto& item : needed) {
    const ManifestRow& row = *item.row;
    progress->index = ++index;
    ManifestRow shown = row;
    shown.set("Size", item.transfer);
    progress->row = std::move(shown);
    progress->emit(4, 0, "", true);

    const fs::path staged = safe_local(candidate, row_path(row));
    create_parents(staged);
    if (item.plan) {
      item.plan->download(trust::TARGET_URL, pack_settings);
    } else if (!item.verified) {
      // The refresh matched every row with its signed target; a row without
      // one cannot be fetched and must not be staged.
      const auto info = target_of(updater, row);
      if (!info) throw SecurityError("Invalid downloaded file");
      updater.download_target(*info, staged);
    }
    // A whole download is judged once more where it now lies. A rebuilt pack
    // is not: its download hashed every byte of it after the last write.
    if (!item.verified && !item.plan && !holds_row(staged, row)) throw SecurityError("Invalid downloaded file");
    // The release lists no file modes: programs are known by their suffix.
    // The mode travels with the file when activation moves it into place.
    platform::set_owner_executable(staged, path_suffix(row_path(row)) == ".exe");
    progress->done += item.transfer;
    progress->emit(5, 0, "Verified downloaded or reconstructed file.", true);
  }

  json::Array changed;
  for (const auto& item : needed) changed.push_back(row_path(*item.row));
  json::Object finished;
  finished.push_back({"manifest", id});
  finished.push_back({"changed", std::move(changed)});
  save_journal(marker, finished);

  progress->emit(6, 0, "Preparing installation and launcher restart...", true);
  return candidate;
}

}  // namespace beta
