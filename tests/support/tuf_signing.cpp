/*
 * Makes test keys and signs TUF metadata with them, leaving key objects, signature entries and
 * document layout to the publishing unit. Each key is held in two forms, a platform signer and an
 * OpenSSL key, and PEM text carries it from one to the other, whichever existed first. The public
 * key object and then the key id are derived from the signer, so both constructors end in the same
 * state. Root contents are built from these test keys by handing their public key objects to the
 * publishing unit's own builder.
 */
#include "support/tuf_signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace beta::test {
namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// Returns the OpenSSL key of `signer`, read back from its PEM text.
std::shared_ptr<EVP_PKEY> native_of(const platform::SigningKey& signer) {
  const std::string pem = signer.plain_pem();
  // The BIO reads `pem` in place without copying it, so `pem` must outlive `bio`.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (pkey == nullptr) throw std::runtime_error("tuf_signing: cannot read a key back");
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

platform::SigningKey signer_of(EVP_PKEY* pkey) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("tuf_signing: cannot write a private key");
  char* data = nullptr;
  // `data` points into memory the BIO still owns, so the key has to be parsed before `bio` goes
  // out of scope.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return platform::SigningKey::from_plain_pem(std::string_view(data, static_cast<std::size_t>(size)), "test key");
}

}  // namespace

SigningKey::SigningKey(KeyKind kind) : kind_(kind), signer_(platform::SigningKey::generate(kind)) {
  pkey_ = native_of(signer_);
  public_key_ = publish::public_key_object(signer_);
  keyid_ = key_id_of(public_key_);
}

// `pkey_` is declared before `signer_` and so is initialized first; the signer must read the
// member, because the parameter has been moved from by then.
SigningKey::SigningKey(KeyKind kind, std::shared_ptr<EVP_PKEY> pkey)
    : kind_(kind), pkey_(std::move(pkey)), signer_(signer_of(pkey_.get())) {
  public_key_ = publish::public_key_object(signer_);
  keyid_ = key_id_of(public_key_);
}

tuf::Key SigningKey::key() const {
  return tuf::Key{public_key_.at("keytype").as_string(), public_key_.at("scheme").as_string(),
                  public_key_.at("keyval")};
}

std::string SigningKey::sign(std::string_view message) const { return signer_.sign(message); }

json::Value signature_entry(const SigningKey& key, const json::Value& signed_value) {
  return publish::signature_entry(key.signer(), signed_value);
}

std::string sign_metadata(const json::Value& signed_value, const std::vector<SigningKey>& keys) {
  json::Array signatures;
  // Nothing is deduplicated: a key listed twice signs twice, and an empty list gives a document
  // without signatures.
  for (const SigningKey& key : keys) signatures.push_back(signature_entry(key, signed_value));
  return metadata_document(signed_value, std::move(signatures));
}

json::Value respelled_public_key(const SigningKey& key) {
  json::Value object = key.public_key();
  const std::string& pem = object.find("keyval")->find("public")->as_string();
  const std::size_t begin = pem.find('\n') + 1, end = pem.find("-----END");
  std::string body;
  for (const char c : pem.substr(begin, end - begin))
    if (c != '\n') body.push_back(c);
  std::string respelled = pem.substr(0, begin);
  // The last piece may be shorter: a body of 124 characters becomes lines of 76 and 48.
  for (std::size_t i = 0; i < body.size(); i += 76) respelled += body.substr(i, 76) + "\n";
  respelled += pem.substr(end) + "\n";
  // `pem` refers to the string replaced here, so this comes after its last use.
  object.find("keyval")->set("public", respelled);
  return object;
}

RootContent& RootContent::add_key(const SigningKey& key) {
  publish::RootContent::add_key(key.keyid(), key.public_key());
  return *this;
}

RootContent& RootContent::add_role(std::string name, const std::vector<SigningKey>& role_keys,
                                   std::int64_t threshold) {
  std::vector<json::Value> objects;
  for (const SigningKey& key : role_keys) objects.push_back(key.public_key());
  publish::RootContent::add_role(std::move(name), objects, threshold);
  return *this;
}

RootContent single_key_root(const SigningKey& key) {
  RootContent content;
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) content.add_role(role, {key});
  return content;
}

}  // namespace beta::test
