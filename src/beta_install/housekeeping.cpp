#include "beta_install/housekeeping.h"

#include <cerrno>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_install/legacy_layout.h"
#include "beta_install/live_path.h"
#include "beta_install/tree_safe.h"
#include "beta_install/workspace.h"
#include "platform/atomic_file.h"
#include "platform/durable_move.h"
#include "platform/errors.h"
#include "platform/file_holds.h"
#include "platform/file_io.h"
#include "platform/file_status.h"
#include "platform/sha256.h"
#include "platform/unicode.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

bool all_of(std::string_view text, bool (*accept)(char)) {
  for (const char c : text)
    if (!accept(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// `prefix` followed by exactly `count` characters that `accept` takes.
bool matches(std::string_view text, std::string_view prefix, std::size_t count, bool (*accept)(char)) {
  return text.size() == prefix.size() + count && text.starts_with(prefix) && all_of(text.substr(prefix.size()), accept);
}

bool is_worker_name(std::string_view name) { return matches(name, "worker-", 32, is_hex); }

// `<client>-backup-<14 digits>-<8 hex>`, the client's name taken literally.
bool is_backup_name(std::string_view name, const std::string& client) {
  const std::string prefix = client + "-backup-";
  if (!name.starts_with(prefix)) return false;
  const std::string_view rest = name.substr(prefix.size());
  return rest.size() == 23 && all_of(rest.substr(0, 14), is_digit) && rest[14] == '-' &&
         all_of(rest.substr(15), is_hex);
}

std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) throw os_error("stat", path, ec.value());
  return size;
}

// Whether `path` is a regular file with the size and digest of the regular
// file `other`; digests are taken only when the sizes agree.
bool same_content(const fs::path& path, const fs::path& other) {
  return platform::entry_status(path).is_regular && size_of(path) == size_of(other) && digest(path) == digest(other);
}

// Copies the content of `from` to `to`, where nothing is yet, durably: the
// folders made for it are forced into their parents and the file is complete
// under its name before the call returns, so `from` may then be deleted.
// Never replaces a file: one at `to` is an operating-system error (EEXIST).
void copy_content(const fs::path& from, const fs::path& to) {
  create_parents_durably(to);
  platform::InputFile source(from);
  platform::AtomicFile copy = platform::AtomicFile::create_unique(to.parent_path(), ".copy-", ".tmp");
  std::vector<std::byte> buffer(1 << 16);
  for (std::size_t n; (n = source.read(buffer)) != 0;)
    copy.write(std::string_view(reinterpret_cast<const char*>(buffer.data()), n));
  copy.commit_new(to);
}

// Calls `visit` with every regular file at or below `path` (whose own status
// is `status`) and its '/'-separated path `relative`, never following a link.
void visit_files(const fs::path& path, const platform::EntryStatus& status, const std::string& relative,
                 const std::function<void(const fs::path& file, const std::string& relative)>& visit) {
  if (status.is_link) return;
  if (status.is_regular) visit(path, relative);
  if (!status.is_directory) return;
  for (const platform::DirEntryStatus& entry : platform::list_directory_with_status(path))
    visit_files(path / platform::path_from_utf8(entry.name), entry.status, relative + "/" + entry.name, visit);
}

// `name` with `tag` inserted before its extension: "shot.png" -> "shot<tag>.png",
// ".beta-activation.json" -> ".beta-activation<tag>.json", "notes" -> "notes<tag>".
std::string tagged_name(const std::string& name, const std::string& tag) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + tag;
  return name.substr(0, dot) + tag + name.substr(dot);
}

// The name of the legacy downloads directory of this client root.
std::string download_identity(const fs::path& root) {
  std::string text = unicode::lossy_utf8(platform::utf8_of(root));
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  std::string hex = platform::sha256_hex(unicode::to_upper(text));
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return hex;
}

class Migration {
 public:
  Migration(const fs::path& root, const ReleaseManifest& manifest, const RemoveOperation& remove)
      : root_(absolute_lexical(root)), parent_(root_.parent_path()), client_(client_name(root_)), remove_(remove) {
    for (const ManifestRow& row : manifest.at("Files").as_array()) keys_.insert(path_key(row.at("Path").as_string()));
  }

  void run() {
    std::vector<std::string> journals{std::string(kLegacyJournal)};
    for (const platform::DirEntry& entry : platform::list_directory(parent_))
      if (is_journal_name(entry.name, ".beta-activation-")) journals.push_back(entry.name);
    for (const std::string& name : journals) retire_journal(name);
    remove_if_empty(".beta-downloads/" + download_identity(root_));
    remove_if_empty(".beta-downloads");
    remove_if_empty(".beta-staging");
    retire_workers();
    retire_lock();
  }

 private:
  static bool is_journal_name(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() + 5 && name.starts_with(prefix) && name.ends_with(".json");
  }

  void retire_journal(const std::string& name) {
    const fs::path journal = safe_local(parent_, name);
    if (!platform::entry_status(journal).is_regular) return;
    const json::Value value = read_json_object(journal, "Legacy activation journal");
    if (text_member(value, "client") != client_ || text_member(value, "phase") != "activated") return;
    const std::string backup_name = text_member(value, "backup");
    if (!is_backup_name(backup_name, client_)) throw SecurityError("Unsafe legacy backup");
    const fs::path backup = tree_safe(parent_, backup_name);
    if (platform::entry_status(backup).is_directory) {
      keep_user_files(backup, backup_name, journal, name);
      remove_(backup);
    }

    // The archive copy first: the journal goes only once it is kept.
    const fs::path archived = safe_local(root_, ".launcher/history/" + name);
    if (platform::entry_status(archived).exists) {
      if (platform::read_file(archived) != platform::read_file(journal))
        throw SecurityError("Legacy receipt collision");
    } else {
      copy_content(journal, archived);
    }
    remove_(journal);

    const std::string staged = text_member(value, "staged");
    if (matches(staged, ".beta-staging/release-", 64, is_hex)) {
      const fs::path marker = safe_local(parent_, staged + ".json");
      if (platform::entry_status(marker).is_regular) remove_(marker);
    }
  }

  // Copies every file of the backup directory `backup` that neither the
  // release lists nor the client holds with the same content to
  // `.launcher/recovered-user-files/<backup name>/`. The backup's own
  // workspace is the old client's: of it only what an earlier migration kept
  // there moves on (carry_earlier_results); the rest is that updater's state
  // (records sealed to that tree, candidates, downloads), not the user's, and
  // copied its deep paths would break the path rules and fail every later
  // clean verification. `journal` is the journal being retired, `journal_name`
  // its file name.
  void keep_user_files(const fs::path& backup, const std::string& backup_name, const fs::path& journal,
                       const std::string& journal_name) {
    for (const platform::DirEntryStatus& entry : platform::list_directory_with_status(backup)) {
      if (path_key(entry.name) == ".launcher") {
        if (entry.name == ".launcher" && entry.status.is_directory && !entry.status.is_link)
          carry_earlier_results(backup / platform::path_from_utf8(entry.name), backup_name, journal, journal_name);
        continue;
      }
      const fs::path below = backup / platform::path_from_utf8(entry.name);
      visit_files(below, entry.status, entry.name, [&](const fs::path& file, const std::string& rel) {
        if (keys_.contains(path_key(rel)) || same_content(safe_local(root_, rel), file)) return;
        const fs::path kept = safe_local(root_, ".launcher/recovered-user-files/" + backup_name + "/" + rel);
        if (!platform::entry_status(kept).exists) {
          copy_content(file, kept);
        } else if (!same_content(kept, file)) {
          throw SecurityError("Preserved user file conflict");
        }  // else the same copy is there already
      });
    }
  }

  // Moves on what an earlier migration of the old client kept in its
  // workspace `old` (the backup's `.launcher`): every file below
  // `recovered-user-files` and each journal in `history`, to the same place
  // in the client's workspace.
  void carry_earlier_results(const fs::path& old, const std::string& backup_name, const fs::path& journal,
                             const std::string& journal_name) {
    const std::string recovered = "recovered-user-files";
    const platform::EntryStatus status = platform::entry_status(old / recovered);
    if (status.is_directory)
      visit_files(old / recovered, status, ".launcher/" + recovered,
                  [&](const fs::path& file, const std::string& rel) { carry(file, rel, backup_name, {}); });
    if (!platform::entry_status(old / "history").is_directory) return;
    for (const platform::DirEntryStatus& entry : platform::list_directory_with_status(old / "history")) {
      if (!entry.status.is_regular || entry.status.is_link) continue;
      // The journal retired now takes its own name in the history next.
      const fs::path owner = entry.name == journal_name ? journal : fs::path();
      carry(old / "history" / platform::path_from_utf8(entry.name), ".launcher/history/" + entry.name, backup_name,
            owner);
    }
  }

  // Copies `file` to `relative` under the client root unless that holds the
  // same content already. A name held by another file, or reserved for
  // `owner`'s copy when `owner` has other content, is never replaced: the
  // copy takes the first of "<stem>.from-<backup name><ext>",
  // "<stem>.from-<backup name>-2<ext>", ... that is free or already holds it.
  void carry(const fs::path& file, const std::string& relative, const std::string& backup_name, const fs::path& owner) {
    const std::size_t slash = relative.rfind('/');
    const std::string dir = relative.substr(0, slash + 1);
    const std::string name = relative.substr(slash + 1);
    for (int n = 1;; ++n) {
      std::string tag;
      if (n > 1) tag.append(".from-").append(backup_name);
      if (n > 2) tag.append("-").append(std::to_string(n - 1));
      const fs::path target = safe_local(root_, dir + tagged_name(name, tag));
      if (n == 1 && !owner.empty() && !same_content(file, owner)) continue;
      if (!platform::entry_status(target).exists) {
        copy_content(file, target);
        return;
      }
      if (same_content(target, file)) return;
    }
  }

  void remove_if_empty(const std::string& relative) {
    const fs::path dir = safe_local(parent_, relative);
    if (!platform::entry_status(dir).is_directory || !platform::list_directory(dir).empty()) return;
    // fs::remove takes only an empty directory: an entry another client's run
    // made since the listing keeps it.
    std::error_code ec;
    fs::remove(dir, ec);
    if (ec && ec.value() != ENOTEMPTY && ec.value() != EEXIST) throw os_error("remove directory", dir, ec.value());
  }

  void retire_workers() {
    const fs::path updater = safe_local(parent_, ".beta-updater");
    if (!platform::entry_status(updater).is_directory) return;
    for (const platform::DirEntry& entry : platform::list_directory(updater)) {
      if (!is_worker_name(entry.name)) continue;
      const std::string worker = ".beta-updater/" + entry.name;
      const fs::path result = safe_local(parent_, worker + "/result.json");
      try {
        if (!platform::entry_status(result).is_regular) continue;
        const json::Value value = read_json_object(result, "Legacy worker result");
        if (text_member(value, "state") != "activated") continue;
        const fs::path backup = platform::path_from_utf8(text_member(value, "backup"));
        if (backup.parent_path() != parent_ || !client_name(backup).starts_with(client_ + "-backup-")) continue;
        remove_(tree_safe(parent_, worker));
      } catch (const std::system_error&) {
        // The worker stays for a later run.
      }
    }
    remove_if_empty(".beta-updater");
  }

  void retire_lock() {
    const fs::path lock = safe_local(parent_, ".beta-protection.lock");
    if (!platform::entry_status(lock).is_regular) return;
    for (const platform::DirEntry& entry : platform::list_directory(parent_))
      if (is_journal_name(entry.name, ".beta-activation")) return;
    for (const char* dir : {".beta-updater", ".beta-staging", ".beta-downloads"})
      if (platform::entry_status(parent_ / dir).exists) return;
    {
      platform::FileHolds probe;
      // Kept unless it is proved that no other process has it open.
      if (!probe.hold(lock) || !probe.proven()) return;
    }
    try {
      remove_(lock);
    } catch (const std::system_error&) {
      // The lock stays for a later run.
    }
  }

  fs::path root_;
  fs::path parent_;
  std::string client_;
  const RemoveOperation& remove_;
  std::set<std::string> keys_;
};

}  // namespace

RemoveOperation default_remove() {
  return [](const fs::path& path) {
    const platform::EntryStatus status = platform::entry_status(path);
    if (status.is_directory && !status.is_link) {
      remove_directory_tree(path);
      platform::sync_directory(path.parent_path());
    } else {
      platform::remove_file_durably(path);
    }
  };
}

void migrate_legacy(const fs::path& root, const ReleaseManifest& manifest, const RemoveOperation& remove) {
  Migration(root, manifest, remove).run();
}

void cleanup_workers(const fs::path& root_arg) {
  const fs::path root = absolute_lexical(root_arg);
  const fs::path workers = safe_local(root, ".launcher/workers");
  if (!platform::entry_status(workers).is_directory) return;
  for (const platform::DirEntry& entry : platform::list_directory(workers)) {
    if (!is_worker_name(entry.name)) continue;
    const std::string worker = ".launcher/workers/" + entry.name;
    const fs::path result = safe_local(root, worker + "/result.json");
    if (!platform::entry_status(result).is_regular) continue;
    try {
      json::Value value;
      try {
        value = json::parse(platform::read_file(result, 1 << 20));
      } catch (const MalformedInput&) {
        continue;  // not JSON (yet): the worker stays
      } catch (const std::length_error&) {
        continue;
      }
      if (!value.is_object()) throw MalformedInput("Worker result is not a JSON object: " + platform::utf8_of(result));
      if (text_member(value, "state") == "activated") remove_tree(root, worker);
    } catch (const std::system_error&) {
      // Unreadable, or held by a program still running: a later run retries.
    }
  }
}

}  // namespace beta
