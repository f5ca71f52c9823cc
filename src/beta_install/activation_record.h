#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "beta_guard/manifest.h"
#include "platform/json.h"

// The delta activation journal: the sealed record `.launcher/activation.dat`
// that makes the replacement of live client files one transaction. Every file
// an activation replaces or deletes is first moved to
// `.launcher/rollback/<id>/<path>`, so that recovery can put it back.
namespace beta {

// The name of the journal's sealed record in the workspace.
inline constexpr const char* kActivationRecord = "activation.dat";

// One change an activation applies to one release path.
struct ActivationChange {
  std::string path;                // the release path, spelled as its manifest names it
  std::optional<std::string> old_sha256;  // "old": the live file's SHA-256 before; absent: no file
  std::optional<std::string> new_sha256;  // "new": the SHA-256 it becomes; absent: deleted as obsolete

  // Returns {"path", "old", "new"} in that order, an absent digest as null.
  json::Value to_json() const;
};

// The journal's content, as an activation writes it.
struct ActivationRecord {
  std::string root;   // activation_root_text of the client root
  std::string id;     // 32 lower-case hex digits
  std::string phase;  // "prepared", "committed" or "rolled-back"
  std::int64_t version = 0;  // Version of the manifest being installed
  std::string stage;         // "release-<manifest id>"
  std::vector<ActivationChange> files;       // in the order they are applied
  std::optional<ReleaseManifest> manifest;  // set once the phase is "committed"

  // Returns {"schema": 1, "root", "id", "phase", "version", "stage", "files"}
  // followed by "manifest" when it is set.
  json::Value to_json() const;
};

// Returns the text a journal names its client root by: the root made absolute
// (without resolving ".." or links) under the full Unicode upper-case mapping.
// Bytes of the path that are not UTF-8 stand as U+FFFD.
std::string activation_root_text(const std::filesystem::path& root);

// Returns the rows of the journal `record` after checking, in this order:
// `schema` is 1 and `root` is activation_root_text(root) ("Wrong activation
// journal"); `id` (absent counts as "") is 32 characters of 0-9 and a-f
// ("Invalid transaction identity"); then for each row in order: its path's
// first component is not ".launcher" and its path key is new ("Unsafe journal
// path"), the path and `.launcher/rollback/<id>/<path>` both pass safe_local
// under `root` (its refusals unchanged), and `old`, then `new`, is null or 64
// characters of 0-9 and a-f ("Invalid transaction hash"). Throws SecurityError
// with the first failing check's message, and MalformedInput for a `files`
// that is not an array or a row that is not an object with a string `path`
// and both `old` and `new`. Changes nothing on disk.
std::vector<ActivationChange> activation_entries(const std::filesystem::path& root, const json::Value& record);

}  // namespace beta
