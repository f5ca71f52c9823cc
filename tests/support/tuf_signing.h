#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/tuf/metadata.h"

// Keys and signed TUF metadata made at run time, for tests that need a
// repository's documents without files checked in.
namespace beta::test {

enum class KeyKind {
  ecdsa_p256,      // keytype "ecdsa", scheme "ecdsa-sha2-nistp256", PEM public key
  ed25519,         // keytype "ed25519", scheme "ed25519", hex raw public key
  rsa_pss_sha256,  // keytype "rsa", scheme "rsassa-pss-sha256", PEM public key (2048 bits)
};

// A fresh key pair. Copies share the same key.
class SigningKey {
 public:
  // Generates a key pair of `kind`.
  explicit SigningKey(KeyKind kind);
  // Takes the existing key pair `pkey` of `kind`.
  SigningKey(KeyKind kind, std::shared_ptr<EVP_PKEY> pkey);

  KeyKind kind() const { return kind_; }
  // Returns the TUF key object: {"keytype", "scheme", "keyval": {"public"}}.
  const json::Value& public_key() const { return public_key_; }
  // Returns the key id securesystemslib gives public_key().
  const std::string& keyid() const { return keyid_; }
  // Returns the public key as the parser reads it from a root.
  tuf::Key key() const;
  // Returns the hex signature of `message` by this key's scheme.
  std::string sign(std::string_view message) const;
  // Returns the OpenSSL key, for tests that build signatures by other means.
  EVP_PKEY* native() const { return pkey_.get(); }

 private:
  KeyKind kind_;
  std::shared_ptr<EVP_PKEY> pkey_;
  json::Value public_key_;
  std::string keyid_;
};

// Returns `key`'s public key object with its PEM text wrapped at 76
// columns and ending in an extra line end: the same key spelled otherwise,
// under another key id. PEM keys only.
json::Value respelled_public_key(const SigningKey& key);

// Returns the lower-case hex SHA-256 of the canonical JSON of `key_object`.
std::string key_id_of(const json::Value& key_object);

// Returns {"keyid": key.keyid(), "sig": ...} signing dump_canonical(signed_value).
json::Value signature_entry(const SigningKey& key, const json::Value& signed_value);

// Returns the document {"signatures": signatures, "signed": signed_value},
// compact with sorted keys; `signatures` is used as given, so a test can put
// forged or repeated entries in it.
std::string metadata_document(const json::Value& signed_value, json::Array signatures);

// Returns the document `signed_value` signed by each of `keys` in order.
std::string sign_metadata(const json::Value& signed_value, const std::vector<SigningKey>& keys);

// Returns {"_type", "spec_version": "1.0.31", "version", "expires"}; add the
// type's own members with json::Value::set.
json::Value signed_common(std::string_view type, std::int64_t version,
                          std::string_view expires = "2099-01-01T00:00:00Z");

struct RootRole {
  std::vector<std::string> keyids;  // repeats kept
  std::int64_t threshold = 1;
};

// The members of a root's `signed`, listed in the order they are written.
struct RootContent {
  std::int64_t version = 1;
  std::string expires = "2099-01-01T00:00:00Z";
  bool consistent_snapshot = true;
  std::vector<std::pair<std::string, json::Value>> keys;  // key id, key object
  std::vector<std::pair<std::string, RootRole>> roles;    // role name, role
  json::Object extra;  // written after the others, e.g. an owner policy member

  // Lists `key` under its own key id unless that id is listed already.
  RootContent& add_key(const SigningKey& key);
  // Lists each of `role_keys` and sets role `name` to them with `threshold`.
  RootContent& add_role(std::string name, const std::vector<SigningKey>& role_keys, std::int64_t threshold = 1);
};

// Returns the `signed` object of a root with `content`.
json::Value root_signed(const RootContent& content);

// Returns content whose four top-level roles each list `key` with threshold 1.
RootContent single_key_root(const SigningKey& key);

}  // namespace beta::test
