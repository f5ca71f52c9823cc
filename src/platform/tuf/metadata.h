#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

// Signed metadata of The Update Framework (TUF 1.0.31): parsing that
// keeps every member of `signed`, the canonical bytes signatures cover, and the
// threshold check of a delegating role.
namespace beta::tuf {

// A refusal by the TUF client: a signature threshold not met, a repeated
// signature key id, a version or expiry rule broken, a length or hash that
// does not match. Its text says what was refused.
class RepositoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A public key as a role lists it.
struct Key {
  std::string keytype;  // "ecdsa", "ed25519", "rsa"
  std::string scheme;   // "ecdsa-sha2-nistp256", "ed25519", "rsassa-pss-sha256"
  json::Value keyval;   // the whole keyval object ({"public": ...})
};

struct Role {
  std::vector<std::string> keyids;  // in document order, repeats kept
  std::int64_t threshold = 0;
};

struct Signature {
  std::string keyid;
  std::string sig;  // hex
};

// One parsed metadata document: {"signatures": [...], "signed": {...}}.
class Metadata {
 public:
  // Parses `bytes` (UTF-8 JSON). Throws MalformedInput for text that is not
  // JSON or lacks the members every role has (`_type`, `spec_version`,
  // `version`, `expires`, and for a root `consistent_snapshot`, `keys`,
  // `roles`), or has them with the wrong type; `expires` must be exactly
  // YYYY-MM-DDTHH:MM:SSZ, `version` at least 1 and `spec_version` "1.x" or
  // "1.x.y". Throws RepositoryError for a signatures list that names one key
  // id twice.
  static Metadata parse(std::string_view bytes);

  const std::string& type() const { return type_; }
  std::int64_t version() const { return version_; }
  const std::string& expires() const { return expires_; }
  // Returns true when `now` is at or past `expires`.
  bool is_expired(std::chrono::system_clock::time_point now) const;

  // Returns the whole `signed` object, every member kept in document order;
  // compare two of them with json::Value's equality.
  const json::Value& signed_value() const { return signed_; }
  // Returns the OLPC canonical JSON of `signed`, the bytes signatures cover.
  const std::string& canonical_signed() const { return canonical_; }
  // Frees the canonical text, which only signature checks read: a caller
  // keeping a large role once its signatures are checked calls this, and
  // canonical_signed() is empty afterwards.
  void forget_canonical_signed() { std::string().swap(canonical_); }
  const std::vector<Signature>& signatures() const { return signatures_; }

  // Root only (empty or false for other types).
  bool consistent_snapshot() const { return consistent_snapshot_; }
  // The roles in document order.
  const std::vector<std::pair<std::string, Role>>& roles() const { return roles_; }
  // The keys in document order.
  const std::vector<std::pair<std::string, Key>>& keys() const { return keys_; }
  // Returns the role named `name`, or nullptr.
  const Role* find_role(std::string_view name) const;
  // Returns the key with id `keyid`, or nullptr.
  const Key* find_key(std::string_view keyid) const;

  // Returns the member `name` of `signed` when TUF does not define it for this
  // type (for a root anything but _type, spec_version, version, expires,
  // consistent_snapshot, keys, roles), or nullptr when absent or defined.
  const json::Value* unrecognized(std::string_view name) const;

 private:
  std::string type_;
  std::int64_t version_ = 0;
  std::string expires_;
  std::chrono::sys_seconds expires_at_{};
  json::Value signed_;
  std::string canonical_;
  std::vector<Signature> signatures_;
  bool consistent_snapshot_ = false;
  std::vector<std::pair<std::string, Role>> roles_;
  std::vector<std::pair<std::string, Key>> keys_;
};

// Returns true when `sig_hex` is a valid signature by `key` over `message`.
// Supports ecdsa-sha2-nistp256 (PEM public key, hex DER signature), ed25519
// (hex raw public key and signature) and rsassa-pss-sha256 (PEM public key).
// An unknown scheme or an unreadable key or signature gives false.
bool verify_signature(const Key& key, std::string_view sig_hex, std::string_view message);

// Returns what identifies `key` whatever text spells it: the DER encoding of
// the public key for a key verify_signature can read, otherwise its type,
// scheme and keyval text. Two PEM spellings of one key give one identity.
std::string key_identity(const Key& key);

// Checks that `delegate` is signed by at least the threshold of distinct keys
// that `delegator` lists for `role_name`: each key counts once, signatures by
// keys the role does not list are ignored, and invalid extra signatures do not
// spoil a met threshold. Keys are told apart by key_identity(). Throws RepositoryError when the threshold (at least
// 1) is not met or the role is missing; MalformedInput when the role names a
// key id missing from the delegator's keys.
void verify_delegate(const Metadata& delegator, std::string_view role_name, const Metadata& delegate);

}  // namespace beta::tuf
