#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "beta_publish/signing.h"
#include "platform/json.h"
#include "platform/tuf/fetcher.h"
#include "support/tuf_signing.h"

// A TUF repository made and signed at run time for tests: keys that can be
// saved and loaded unencrypted, the four top-level roles, root versions,
// consistent snapshots, hash-named targets, tampering on demand, and a
// document root on disk with `metadata/` and `targets/`. The documents are
// the owners' publishing unit's (beta_publish); this builder adds the
// tampering and the in-memory keys only tests want.
namespace beta::test {

// A private key that outlives the process as a PEM file. Copies share the key.
class RepoKey : public SigningKey {
 public:
  // Generates a key pair of `kind`.
  explicit RepoKey(KeyKind kind = KeyKind::ecdsa_p256) : SigningKey(kind) {}
  // Reads an unencrypted PKCS#8 PEM private key (EC P-256, Ed25519 or RSA),
  // the fixtures' form (owners' keys are always encrypted). Throws
  // std::runtime_error naming the file.
  static RepoKey load(const std::filesystem::path& pem_file);
  // Writes the private key as unencrypted PKCS#8 PEM, readable by its owner
  // only, replacing the file atomically.
  void save(const std::filesystem::path& pem_file) const;

  // Returns {"keyid", "sig"} over the canonical form of `signed_value`.
  json::Value signature(const json::Value& signed_value) const;

 private:
  RepoKey(KeyKind kind, std::shared_ptr<EVP_PKEY> pkey) : SigningKey(kind, std::move(pkey)) {}
};

// How one top-level role is keyed, dated and signed.
struct RoleSetup {
  std::vector<RepoKey> keys;  // listed for the role in the root
  std::int64_t threshold = 1;
  std::string expires = "2099-01-01T00:00:00Z";
  // The version of the role's last signed document (0: none); signing makes
  // the next one. Lower it to sign an older version number again. A root's
  // is the length of the chain (change a root's own with edit_signed).
  std::int64_t version = 0;

  // Tampering, applied to every later signing of the role.
  // Keys that sign instead of the usual ones when not empty (for a root, the
  // usual ones are the previous root's root keys and the new root's).
  std::vector<RepoKey> signers;
  // Runs on `signed` just before it is signed.
  std::function<void(json::Value& signed_value)> edit_signed;
  // Runs on the signatures once they are made, e.g. to repeat one.
  std::function<void(json::Array& signatures, const json::Value& signed_value)> edit_signatures;
};

// TUF's expiry times, YYYY-MM-DDTHH:MM:SSZ: of an instant, and of now plus
// an offset (a negative one gives a past date).
using publish::expires_in;
using publish::format_expires;

class RepoBuilder {
 public:
  // Gives each top-level role one fresh key of `kind`, threshold 1; nothing
  // is signed yet.
  explicit RepoBuilder(KeyKind kind = KeyKind::ecdsa_p256);

  // Returns the setup of "root", "timestamp", "snapshot" or "targets".
  // Throws std::invalid_argument for any other name.
  RoleSetup& role(std::string_view name);
  const RoleSetup& role(std::string_view name) const;

  bool consistent_snapshot = true;
  // The owners' policy member of the root (x-silvertangent-owner-policy),
  // left out when absent.
  std::optional<std::string> owner_policy;
  // Whether the timestamp and the snapshot give the length and the SHA-256 of
  // the file they list, besides its version.
  bool meta_lengths = true;
  bool meta_hashes = true;

  // Lists `bytes` as target `path` from the next targets version on.
  void add_target(const std::string& path, std::string bytes);
  void remove_target(std::string_view path);
  // Returns the path, relative to the document root, where the current bytes
  // of `target_path` are published.
  std::string target_file(std::string_view target_path) const;

  // Signs the next root version from the role setups, by the previous root's
  // root keys and the new root's; returns its bytes.
  const std::string& sign_root();
  // Sign the next version of one role; the snapshot lists the last signed
  // targets, the timestamp the last signed snapshot. Return the bytes.
  const std::string& sign_targets();
  const std::string& sign_snapshot();
  const std::string& sign_timestamp();
  // Signs new targets, snapshot and timestamp versions, in that order.
  void release();

  // Takes `roots` (versions 1, 2, ...) as the root chain already signed, for
  // a repository whose state was saved; the role setups must describe the last.
  void adopt_roots(std::vector<std::string> roots);

  // Writes what signing later versions needs into `keys_dir`: each key as a
  // PEM file named after its key id, `repository.json` (the roles' key files
  // and thresholds, consistent snapshots, the owner policy) and the root
  // chain as `roots/<v>.root.json`. Keys are written before the files naming
  // them.
  void save(const std::filesystem::path& keys_dir) const;
  // Returns the builder save() wrote to `keys_dir`, with its root chain
  // adopted and the root's expiry that of the last root. Throws
  // std::runtime_error or MalformedInput for a directory it cannot read.
  static RepoBuilder load(const std::filesystem::path& keys_dir);

  // Returns the bytes of root `version` (1 for the first).
  const std::string& root(std::int64_t version) const;
  std::int64_t root_version() const { return static_cast<std::int64_t>(roots_.size()); }
  // Returns the last signed document of a non-root role.
  const std::string& document(std::string_view role_name) const;

  // Writes into `docroot` every target ever listed (under targets/, named by
  // target_file) and every document signed by this builder (under metadata/:
  // <v>.root.json, <v>.targets.json, <v>.snapshot.json, timestamp.json; the
  // unversioned snapshot.json and targets.json without consistent snapshots),
  // the timestamp last, so that a reader never sees it before what it lists.
  void publish(const std::filesystem::path& docroot) const;

 private:
  json::Value meta_entry(std::int64_t version, const std::string& bytes) const;
  std::string sign(std::string_view role_name, json::Value signed_value, std::vector<RepoKey> default_signers);

  std::map<std::string, RoleSetup, std::less<>> roles_;
  std::map<std::string, std::string, std::less<>> targets_;            // path, bytes
  std::map<std::string, std::string, std::less<>> published_targets_;  // file under docroot, bytes
  std::vector<std::string> roots_;                                     // version i + 1 at i
  std::vector<RepoKey> last_root_keys_;
  std::map<std::int64_t, std::string> snapshots_;
  std::map<std::int64_t, std::string> targets_documents_;
  std::string timestamp_;
};

// Writes `bytes` to `path` atomically (temporary, fsync, rename), creating
// the parent directories.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Returns the whole content of `path`; throws std::runtime_error naming it.
std::string read_file_bytes(const std::filesystem::path& path);

// Serves a document root to the TUF client: the part of a URL after
// `base_url`, percent-decoded, names a file under `docroot`; a missing file
// answers HTTP 404. Records what was asked and read.
class DirectoryFetcher : public tuf::Fetcher {
 public:
  explicit DirectoryFetcher(std::filesystem::path docroot, std::string base_url = "https://repo.test/");
  std::unique_ptr<tuf::Download> download_file(const std::string& url, std::uint64_t max_length) override;

  // Each request's URL after the base, as sent (still percent-encoded), in order.
  std::vector<std::string> requests;
  // Statuses answered instead of the file, by request as recorded above.
  std::map<std::string, int> statuses;
  // The bytes handed out by each request's reads, summed (by request).
  std::map<std::string, std::uint64_t> bytes_read;
  // The requests whose downloads were accepted, in order.
  std::vector<std::string> accepted;
  // Called when a download is accepted, with its request.
  std::function<void(const std::string& request)> on_accept;

 private:
  std::filesystem::path docroot_;
  std::string base_url_;
};

}  // namespace beta::test
