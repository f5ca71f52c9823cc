#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "beta_publish/signing.h"
#include "platform/byte_lock.h"
#include "platform/json.h"
#include "platform/tuf/metadata.h"

// The served side of an update repository: a document root with metadata/
// (versioned roles, timestamp.json) and targets/ (hash-named files), the
// owners' proposals of new role versions, their signatures merged, and each
// version checked the way every client checks it before it is written.
namespace beta::publish {

// What the targets role lists of one target.
struct TargetEntry {
  std::uint64_t length = 0;
  std::string sha256;
};

// The owner directory each known key id came from, for naming keys in
// messages.
using KeyOrigins = std::map<std::string, std::string>;

// Returns, when `document` lacks the threshold that `authority` sets for
// `role`, the lines naming the role's key ids that signed it and those of
// which more are still needed, each with its owner directory from `origins`
// where known; absent when the threshold is met.
std::optional<std::string> signers_report(const tuf::Metadata& authority, std::string_view role,
                                          const tuf::Metadata& document, const KeyOrigins& origins);

class ServedRepository {
 public:
  explicit ServedRepository(std::filesystem::path docroot);
  const std::filesystem::path& docroot() const { return docroot_; }

  // Returns the highest N of metadata/<N>.<role>.json, or for "timestamp"
  // the version of metadata/timestamp.json; 0 when there is none.
  std::int64_t last_version(std::string_view role) const;
  // Returns the bytes of metadata/<version>.<role>.json. Throws
  // std::runtime_error naming the file when it is missing.
  std::string document(std::string_view role, std::int64_t version) const;
  // Returns the bytes of metadata/timestamp.json (throws when missing).
  std::string timestamp() const;
  // Returns the bytes of the last root version. Throws std::runtime_error
  // when the repository holds no root yet.
  std::string root_in_force() const;

  // Copies `source` into targets/ under its consistent-snapshot name unless
  // a file is there already; returns its length and SHA-256.
  TargetEntry stage_target(std::string_view target_path, const std::filesystem::path& source) const;
  // Returns whether targets/ holds `target_path` with this entry's SHA-256
  // and length.
  bool holds_target(std::string_view target_path, const TargetEntry& entry) const;

  // Writes metadata/<version>.<role>.json atomically under a name no other
  // file has: an existing file of that version is never replaced, even by a
  // writer racing this one. Throws std::runtime_error when a different file
  // of that version is served: a published version never changes.
  void write_document(std::string_view role, std::int64_t version, std::string_view bytes) const;
  // Replaces metadata/timestamp.json atomically.
  void write_timestamp(std::string_view bytes) const;

 private:
  std::filesystem::path docroot_;
};

// Returns the repository at `docroot` after checking that it is a directory
// holding a published root. Throws std::runtime_error "no repository at
// <docroot>: ..." otherwise; only a first root creates a repository.
ServedRepository existing_repository(std::filesystem::path docroot);

// The `signed` parts of the roles a release publishes.
// `custom` gives the "custom" member of the targets that have one.
json::Value targets_signed(std::int64_t version, std::string_view expires,
                           const std::map<std::string, TargetEntry>& targets,
                           const std::map<std::string, json::Object>& custom = {});
json::Value snapshot_signed(std::int64_t version, std::string_view expires, std::int64_t targets_version,
                            std::string_view targets_bytes);
json::Value timestamp_signed(std::int64_t version, std::string_view expires, std::int64_t snapshot_version,
                             std::string_view snapshot_bytes);

// Returns `document` (a signed TUF document) with `key`'s signature over its
// signed part added; an earlier signature by the same key id is replaced.
std::string add_signature(std::string_view document, const SigningKey& key);

// Holds the repository `docroot` for one writer: the lock file
// <docroot>/.beta-repo.lock, locked until the object goes away. Throws
// std::runtime_error when another writer holds it.
platform::ByteLock lock_repository(const std::filesystem::path& docroot);

struct Merged {
  std::string document;
  // The key ids whose signatures were dropped: none of them verifies against
  // a key `authorities` list for the document's role.
  std::vector<std::string> dropped;
};
// Returns one document carrying, per key id, the first signature of `copies`
// that verifies against a key listed for the document's role by one of
// `authorities` (for a root, the candidate itself and the root in force; for
// the other roles, the root in force). Throws std::runtime_error when the
// copies' signed parts differ.
Merged merge_signatures(const std::vector<std::string>& copies, const std::vector<const tuf::Metadata*>& authorities);

// Returns `candidate` parsed after the checks a client makes of a new root,
// in the client's order: for a first root the owners' policy, then its own
// threshold; after `previous`, the previous root's threshold, that it is the
// next version, its own threshold, the owners' policy and the policy
// transition. The refusals are the client's own.
tuf::Metadata check_root_succession(std::string_view candidate, const std::optional<std::string>& previous);
// Returns `document` parsed after checking that it is of type `role` and
// meets the threshold `root` sets for that role (the client's refusal).
tuf::Metadata check_role_signed(const tuf::Metadata& root, std::string_view role, std::string_view document);

// The steps of publishing, each checking what it writes.

// Merges the signed copies of a proposed root, checks it against the root in
// force (when any) and writes it as metadata/<version>.root.json. Returns its
// bytes; the key ids of signatures dropped by the merge go to `dropped`. A
// refusal for want of signatures names who signed and who is missing (with
// `origins`).
std::string publish_root(const ServedRepository& repo, const std::vector<std::string>& copies,
                         std::vector<std::string>* dropped = nullptr, const KeyOrigins& origins = {});

// Returns an unsigned proposal of the next targets version listing
// release.json and every file under `client` as client/<path>, each staged
// into targets/ first. The entry of release.json carries, for the signers,
// the release's channel and version and the served release's version
// (custom "channel", "version", "served_version"; the last absent before a
// first release).
std::string propose_targets(const ServedRepository& repo, const std::filesystem::path& release_file,
                            const std::filesystem::path& client, std::string_view expires);
// Returns the Version of the release the last published targets version
// lists, as its decimal digits, or absent when no targets version is
// published.
std::optional<std::string> served_release_version(const ServedRepository& repo);
// Throws std::runtime_error naming `override_flag` when the release in
// `release_file` does not have a Version greater than the served release's:
// players would be offered a changed client under a version they have, or
// an older one.
void require_newer_release(const ServedRepository& repo, const std::filesystem::path& release_file,
                           std::string_view override_flag);

// Returns an unsigned proposal of the next snapshot version listing the last
// published targets.
std::string propose_snapshot(const ServedRepository& repo, std::string_view expires);
// Returns an unsigned proposal of the next timestamp version listing the
// last published snapshot.
std::string propose_timestamp(const ServedRepository& repo, std::string_view expires);

// Merges the signed copies of a targets or snapshot proposal, checks that it
// is the next version, meets the root's threshold, and lists only what is
// served (staged targets; the published targets version and its hash), then
// writes it. Returns its bytes.
std::string publish_role(const ServedRepository& repo, std::string_view role, const std::vector<std::string>& copies,
                         std::vector<std::string>* dropped = nullptr, const KeyOrigins& origins = {});
// Checks a signed timestamp the same way and replaces timestamp.json.
void publish_timestamp(const ServedRepository& repo, std::string_view document, const KeyOrigins& origins = {});

// Returns the document with every key of `keys` signing it.
std::string sign_with(std::string document, const std::vector<SigningKey>& keys);

}  // namespace beta::publish
