#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "beta_publish/signing.h"
#include "platform/json.h"
#include "platform/key_file.h"
#include "platform/tuf/metadata.h"

// Keys and signed TUF metadata made at run time, for tests that need a
// repository's documents without files checked in. The signing itself is the
// owners' publishing unit's; this layer adds what only tests want: the
// OpenSSL key behind each key, and keys that sign from memory.
namespace beta::test {

using KeyKind = platform::KeyKind;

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
  // Returns the key as the publishing unit holds it.
  const platform::SigningKey& signer() const { return signer_; }

 private:
  KeyKind kind_;
  std::shared_ptr<EVP_PKEY> pkey_;
  platform::SigningKey signer_;
  json::Value public_key_;
  std::string keyid_;
};

// Returns `key`'s public key object with its PEM text wrapped at 76
// columns and ending in an extra line end: the same key spelled otherwise,
// under another key id. PEM keys only.
json::Value respelled_public_key(const SigningKey& key);

using publish::key_id_of;
using publish::metadata_document;
using publish::RootRole;
using publish::signed_common;

// Returns {"keyid": key.keyid(), "sig": ...} signing dump_canonical(signed_value).
json::Value signature_entry(const SigningKey& key, const json::Value& signed_value);

// Returns the document `signed_value` signed by each of `keys` in order.
std::string sign_metadata(const json::Value& signed_value, const std::vector<SigningKey>& keys);

// The members of a root's `signed`, with keys given as test keys.
struct RootContent : publish::RootContent {
  using publish::RootContent::add_key;
  // Lists `key` under its own key id unless that id is listed already.
  RootContent& add_key(const SigningKey& key);
  // Lists each of `role_keys` and sets role `name` to them with `threshold`.
  RootContent& add_role(std::string name, const std::vector<SigningKey>& role_keys, std::int64_t threshold = 1);
};

using publish::root_signed;

// Returns content whose four top-level roles each list `key` with threshold 1.
RootContent single_key_root(const SigningKey& key);

}  // namespace beta::test
