#include "beta_install/activation.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "beta_cache/disk_turns.h"
#include "beta_cache/hash_pool.h"
#include "beta_cache/integrity_cache.h"
#include "beta_cache/locked_read.h"
#include "beta_guard/inventory.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_guard/verification.h"
#include "beta_install/activation_record.h"
#include "beta_install/installed_manifest.h"
#include "beta_install/live_path.h"
#include "beta_install/manifest_id.h"
#include "beta_install/recovery.h"
#include "beta_install/sealed_record.h"
#include "beta_install/tree_safe.h"
#include "platform/durable_move.h"
#include "platform/errors.h"
#include "platform/file_holds.h"
#include "platform/file_status.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

const std::string& row_path(const json::Value& row) { return row.at("Path").as_string(); }

// The live file a release path names, found by path key.
fs::path live_path(const fs::path& root, const std::string& path) {
  return safe_local(root, live_spelling(root, path));
}

void refuse_pending_cleanup(const fs::path& root, const platform::Sealer& sealer) {
  const std::optional<json::Value> record = read_sealed(root, kActivationRecord, sealer);
  if (!record || !record->is_object()) return;
  const json::Value* phase = record->find("phase");
  if (phase != nullptr && phase->is_string() && phase->as_string() == "committed")
    throw SecurityError("Previous update cleanup pending; close running game and retry");
}

// Every file the candidate holds must be one the release names; its markers
// are the only others. Returns the path keys of the release files it holds:
// a row whose key is not among them has no staged file.
std::unordered_set<std::string> refuse_unexpected_payload(const fs::path& candidate, const json::Array& rows) {
  std::unordered_set<std::string> keys;
  for (const auto& row : rows) keys.insert(path_key(row_path(row)));
  std::unordered_set<std::string> staged;
  // A candidate removed since it was named holds nothing; its rows then meet
  // the client checks like rows without a staged file.
  if (!platform::entry_status(candidate).is_directory) return staged;
  for (auto it = fs::recursive_directory_iterator(candidate); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->path().filename() == "update.json") continue;
    std::string key = path_key(platform::generic_utf8_of(it->path().lexically_relative(candidate)));
    if (!keys.contains(key)) throw SecurityError("Unexpected staged payload");
    staged.insert(std::move(key));
  }
  return staged;
}

// A staged file is moved onto a regular file or into a free place below
// folders; a move onto a folder or a special file, or below a file, would
// fail only after the journal is written. So every existing component of
// `spelled` but the last must be a folder, and the last a regular file.
void refuse_blocked_place(const fs::path& root, const std::string& spelled) {
  fs::path at = root;
  for (std::size_t start = 0;;) {
    const std::size_t slash = spelled.find('/', start);
    at /= platform::path_from_utf8(
        std::string_view(spelled).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    const platform::EntryStatus status = platform::entry_status(at);
    if (!status.exists) return;
    if (slash == std::string::npos) {
      if (!status.is_regular) throw SecurityError("Not a regular file where the release puts one: " + spelled);
      return;
    }
    if (!status.is_directory)
      throw SecurityError("Not a folder where the release puts one: " + spelled.substr(0, slash));
    start = slash + 1;
  }
}

// Whether the row has a staged file: only a row whose key the candidate's
// files have can, and it is looked at under the row's own spelling.
bool has_staged_file(const fs::path& candidate, const std::unordered_set<std::string>& staged_keys,
                     const ManifestRow& row) {
  const std::string& path = row_path(row);
  return staged_keys.contains(path_key(path)) && platform::entry_status(safe_local(candidate, path)).is_regular;
}

// What a row with a staged file needs hashed: the staged file, which must
// still be the row's, and the live file it replaces, whose digest the
// journal keeps. Filled on a hashing thread; `error` holds what that threw.
struct StagedFile {
  const ManifestRow* row = nullptr;
  fs::path staged;
  std::string spelled;  // the live file's path as spelled in the client
  fs::path live;
  bool intact = false;  // the staged file has the row's size and SHA-256
  std::optional<std::string> old;
  std::exception_ptr error;
};

// The lower-case hex SHA-256 of the file at `path`, read through `scratch`.
std::string hex_digest(const fs::path& path, HashScratch& scratch) {
  LockedRead file = locked_read(path);
  return platform::to_hex(stream_digest(file, scratch));
}

void hash_staged_file(StagedFile& file, HashScratch& scratch) {
  if (file.error) return;
  try {
    const auto size = file.row->at("Size").as_int64();
    file.intact = size && fs::file_size(file.staged) == static_cast<std::uintmax_t>(*size) &&
                  hex_digest(file.staged, scratch) == file.row->at("Sha256").as_string();
    if (file.intact && platform::entry_status(file.live).is_regular) file.old = hex_digest(file.live, scratch);
  } catch (...) {
    file.error = std::current_exception();
  }
}

// Hashes the staged files and the live files they replace on `threads`
// threads, each taking the next file in row order, the reads that must wait
// on the disk of `root` taking its turns; a failure stays with its file, to
// be raised in that row's turn.
void hash_staged_files(const fs::path& root, std::vector<StagedFile>& files, unsigned threads) {
  std::atomic<std::size_t> next{0};
  DiskTurns turns(disk_readers(root));
  const auto work = [&] {
    // The one scratch each hashing thread reads every file through.
    HashScratch scratch(turns);
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) hash_staged_file(files[i], scratch);
  };
  std::vector<std::jthread> pool;
  for (std::size_t i = 1; i < std::min<std::size_t>(threads, files.size()); ++i) pool.emplace_back(work);
  work();
}

// The change of a row with a staged file, hashed by hash_staged_files.
ActivationChange staged_change(const fs::path& root, const StagedFile& file) {
  if (file.error) std::rethrow_exception(file.error);
  if (!file.intact) throw SecurityError("Staged candidate changed");
  const std::string& path = row_path(*file.row);
  // Where the live file is taken from, and where the staged file goes (the
  // two differ when a folder is spelled otherwise than the row).
  refuse_blocked_place(root, file.spelled);
  const std::string target = install_spelling(root, path);
  (void)safe_local(root, target);
  refuse_blocked_place(root, target);
  return ActivationChange{path, file.old, file.row->at("Sha256").as_string()};
}

// The changes of the rows in row order, and the first refusal in row order:
// a staged file that is no longer the row's, or a live file without a staged
// copy that no longer matches. The live files are checked on the hashing
// threads as verification checks them, at the paths the inventory holds;
// the staged files and the live files they replace are hashed on as many
// threads first. Every live file found equal whose change identity stayed
// the same from before its check began until its outcome was known goes
// into `vouched`, for the verification after the moves.
std::vector<ActivationChange> staged_changes(const fs::path& root, const fs::path& candidate, const json::Array& rows,
                                             const std::unordered_set<std::string>& staged_keys,
                                             const Inventory& inventory, IntegrityCache& cache, VouchedFiles& vouched) {
  std::vector<StagedFile> staged;
  std::unordered_map<const ManifestRow*, std::size_t> staged_index;
  for (const auto& row : rows) {
    // A path refused here is refused in its row's turn, as every other
    // failure of a staged row.
    StagedFile file;
    file.row = &row;
    try {
      if (!has_staged_file(candidate, staged_keys, row)) continue;
      file.staged = safe_local(candidate, row_path(row));
      file.spelled = live_spelling(root, row_path(row));
      file.live = safe_local(root, file.spelled);
    } catch (...) {
      file.error = std::current_exception();
    }
    staged_index.emplace(&row, staged.size());
    staged.push_back(std::move(file));
  }
  const unsigned threads = hashing_threads();
  hash_staged_files(cache.root(), staged, threads);

  // The live files' change identities read just before their checks began,
  // with the paths they were read at; filled and emptied on this thread.
  struct Before {
    fs::path live;
    platform::ChangeIdentity identity;
  };
  std::unordered_map<const ManifestRow*, Before> before;
  std::vector<ActivationChange> changes;
  check_rows(
      cache, rows, inventory, threads,
      [&](const ManifestRow& row) {
        if (staged_index.contains(&row)) return false;
        if (std::optional<fs::path> live = inventory.find(path_key(row_path(row))))
          if (const std::optional<platform::ChangeIdentity> identity = platform::change_identity(*live))
            before.emplace(&row, Before{std::move(*live), *identity});
        return true;
      },
      [&](const ManifestRow& row, std::optional<bool> equal) {
        if (!equal) {
          changes.push_back(staged_change(root, staged[staged_index.at(&row)]));
          return;
        }
        if (!*equal) throw SecurityError("Client changed since staging: " + row_path(row));
        const auto read = before.find(&row);
        if (read == before.end()) return;
        if (platform::change_identity(read->second.live) == read->second.identity)
          vouched.insert_or_assign(path_key(row_path(row)),
                                   VouchedFile{read->second.identity, row.at("Sha256").as_string()});
        before.erase(read);
      });
  return changes;
}

void append_obsolete_changes(const fs::path& root, const json::Array& obsolete,
                             std::vector<ActivationChange>& changes) {
  for (const auto& row : obsolete) {
    const std::string& path = row_path(row);
    const fs::path live = live_path(root, path);
    if (!platform::entry_status(live).is_regular) continue;
    const std::string& sha = row.at("Sha256").as_string();
    if (digest(live) != sha) throw SecurityError("Obsolete file was modified: " + path);
    changes.push_back(ActivationChange{path, sha, std::nullopt});
  }
}

// Recovery refuses a journal row whose rollback path breaks the path rules;
// such a row (only an obsolete one can be long enough) is refused here,
// before the journal exists, instead of leaving a journal nothing can undo.
void refuse_unsafe_rollback_paths(const std::string& rollback, const std::vector<ActivationChange>& changes) {
  for (const ActivationChange& change : changes) {
    try {
      (void)safe_relative(rollback + "/" + change.path);
    } catch (const SecurityError&) {
      throw SecurityError("Unsafe rollback path: " + change.path);
    }
  }
}

void refuse_files_in_use(const fs::path& root, const std::vector<ActivationChange>& changes) {
  const auto in_use = [](const fs::path& path) {
    return SecurityError("File in use; close game and launcher: " + platform::utf8_of(path.filename()));
  };
  for (const char* program : {"VTO.exe", "VTO LAUNCHER.exe"}) {
    const fs::path path = live_path(root, program);
    platform::FileHolds probe;  // closed at once
    if (platform::entry_status(path).exists && !probe.hold(path)) throw in_use(path);
  }
  // Every file a change touches is held at the same time; the holds close
  // when this returns, refused or not.
  platform::FileHolds held;
  for (const ActivationChange& change : changes) {
    const fs::path path = live_path(root, change.path);
    if (platform::entry_status(path).exists && !held.hold(path)) throw in_use(path);
  }
}

void apply(const fs::path& root, const fs::path& candidate, const std::string& rollback,
           const std::vector<ActivationChange>& changes, const MoveOperation& move) {
  for (const ActivationChange& change : changes) {
    // The live file is looked up before anything moves: it may be spelled
    // otherwise than the row, and it leaves before the row's spelling arrives.
    const fs::path live = live_path(root, change.path);
    if (change.old_sha256) {
      const fs::path backup = safe_local(root, rollback + "/" + change.path);
      create_parents_durably(backup);
      move(live, backup);
    }
    if (change.new_sha256) {
      const fs::path target = safe_local(root, install_spelling(root, change.path));
      create_parents_durably(target);
      move(safe_local(candidate, change.path), target);
    }
  }
}

}  // namespace

MoveOperation default_move() { return &platform::move_replacing; }

void activate_delta(const fs::path& root_arg, const fs::path& staged, const ReleaseManifest& manifest,
                    const MoveOperation& move, const platform::Sealer& sealer) {
  const fs::path root = absolute_lexical(root_arg);
  const fs::path candidate = absolute_lexical(staged);
  recover(root, sealer);
  refuse_pending_cleanup(root, sealer);

  const std::string stage = "release-" + manifest_id(manifest);
  if (!same_path(candidate.parent_path(), root / ".launcher" / "staging") ||
      platform::utf8_of(candidate.filename()) != stage)
    throw SecurityError("Wrong internal staged candidate");
  (void)tree_safe(root, ".launcher/staging/" + stage);

  const json::Array obsolete = obsolete_files(root, manifest, sealer);
  std::unordered_set<std::string> obsolete_keys;
  for (const auto& row : obsolete) obsolete_keys.insert(path_key(row_path(row)));
  const Inventory inventory = inspect_resources(root, manifest, obsolete_keys);
  const json::Array& rows = validate_manifest(manifest);

  IntegrityCache cache(root, /*force=*/false, CacheSeams{sealer});
  const std::unordered_set<std::string> staged_keys = refuse_unexpected_payload(candidate, rows);
  // What the checks found equal and no one touched while they looked: the
  // verification after the moves takes these from here instead of reading
  // them again, for as long as their change identities hold. Kept in memory
  // for this activation only.
  VouchedFiles vouched;
  std::vector<ActivationChange> changes = staged_changes(root, candidate, rows, staged_keys, inventory, cache, vouched);
  append_obsolete_changes(root, obsolete, changes);

  ActivationRecord record;
  record.root = activation_root_text(root);
  record.id = platform::random_hex(16);
  record.phase = "prepared";
  const std::optional<std::int64_t> version = manifest.at("Version").as_int64();
  if (!version) throw MalformedInput("Release version does not fit the activation journal");
  record.version = *version;
  record.stage = stage;
  record.files = std::move(changes);
  const std::string rollback = ".launcher/rollback/" + record.id;
  refuse_unsafe_rollback_paths(rollback, record.files);
  refuse_files_in_use(root, record.files);

  // The journal is checked as recovery will read it before it is written:
  // from this write on, recovery must be able to undo whatever happens.
  (void)activation_entries(root, record.to_json());
  write_sealed(root, kActivationRecord, record.to_json(), sealer);
  try {
    apply(root, candidate, rollback, record.files, move);
    cache.save();
    if (!verify_files(root, manifest, /*incremental=*/true, CacheSeams{sealer}, /*threads=*/0, &vouched)
             .changed.empty())
      throw SecurityError("Installed release failed verification");
  } catch (...) {
    // Whatever stopped the moves (a refusal, an OS error, an interruption
    // that arrives as an exception) is reported after the client is whole
    // again; a failing recovery reports its own failure instead.
    recover(root, sealer);
    throw;
  }

  record.phase = "committed";
  record.manifest = manifest;
  const json::Value committed = record.to_json();
  write_sealed(root, kActivationRecord, committed, sealer);  // the commit point
  cleanup_committed(root, committed, sealer);
}

}  // namespace beta
