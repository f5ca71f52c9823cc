#include "support/tuf_signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "platform/sha256.h"

namespace beta::test {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("tuf_signing: " + what); }

EVP_PKEY* generate(KeyKind kind) {
  EVP_PKEY* pkey = nullptr;
  switch (kind) {
    case KeyKind::ecdsa_p256:
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyKind::ed25519:
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyKind::rsa_pss_sha256:
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
      break;
  }
  if (pkey == nullptr) fail("key generation failed");
  return pkey;
}

std::string public_pem(EVP_PKEY* pkey) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey) != 1) fail("cannot write a public key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string public_raw_hex(EVP_PKEY* pkey) {
  std::vector<std::uint8_t> raw(32);
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(pkey, raw.data(), &size) != 1 || size != raw.size())
    fail("cannot read an Ed25519 public key");
  return platform::to_hex(raw);
}

}  // namespace

SigningKey::SigningKey(KeyKind kind) : SigningKey(kind, std::shared_ptr<EVP_PKEY>(generate(kind), EVP_PKEY_free)) {}

SigningKey::SigningKey(KeyKind kind, std::shared_ptr<EVP_PKEY> pkey) : kind_(kind), pkey_(std::move(pkey)) {
  std::string keytype, scheme, public_text;
  switch (kind) {
    case KeyKind::ecdsa_p256:
      keytype = "ecdsa";
      scheme = "ecdsa-sha2-nistp256";
      public_text = public_pem(pkey_.get());
      break;
    case KeyKind::ed25519:
      keytype = "ed25519";
      scheme = "ed25519";
      public_text = public_raw_hex(pkey_.get());
      break;
    case KeyKind::rsa_pss_sha256:
      keytype = "rsa";
      scheme = "rsassa-pss-sha256";
      public_text = public_pem(pkey_.get());
      break;
  }
  public_key_ = json::Object{
      {"keytype", keytype}, {"scheme", scheme}, {"keyval", json::Object{{"public", public_text}}}};
  keyid_ = key_id_of(public_key_);
}

tuf::Key SigningKey::key() const {
  return tuf::Key{public_key_.at("keytype").as_string(), public_key_.at("scheme").as_string(),
                  public_key_.at("keyval")};
}

std::string SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* digest = kind_ == KeyKind::ed25519 ? nullptr : EVP_sha256();
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, digest, nullptr, pkey_.get()) != 1) fail("sign init failed");
  // securesystemslib signs PSS with a salt as long as the digest.
  if (kind_ == KeyKind::rsa_pss_sha256 &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    fail("cannot set PSS parameters");
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t size = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()) != 1) fail("sign failed");
  std::vector<std::uint8_t> sig(size);
  if (EVP_DigestSign(ctx.get(), sig.data(), &size, data, message.size()) != 1) fail("sign failed");
  sig.resize(size);
  return platform::to_hex(sig);
}

std::string key_id_of(const json::Value& key_object) {
  return platform::sha256_hex(json::dump_canonical(key_object));
}

json::Value signature_entry(const SigningKey& key, const json::Value& signed_value) {
  return json::Object{{"keyid", key.keyid()}, {"sig", key.sign(json::dump_canonical(signed_value))}};
}

std::string metadata_document(const json::Value& signed_value, json::Array signatures) {
  const json::Value document = json::Object{{"signatures", std::move(signatures)}, {"signed", signed_value}};
  return json::dump(document, json::Separators::compact, /*sort_keys=*/true);
}

std::string sign_metadata(const json::Value& signed_value, const std::vector<SigningKey>& keys) {
  json::Array signatures;
  for (const SigningKey& key : keys) signatures.push_back(signature_entry(key, signed_value));
  return metadata_document(signed_value, std::move(signatures));
}

json::Value signed_common(std::string_view type, std::int64_t version, std::string_view expires) {
  return json::Object{
      {"_type", type}, {"spec_version", "1.0.31"}, {"version", version}, {"expires", expires}};
}

json::Value respelled_public_key(const SigningKey& key) {
  json::Value object = key.public_key();
  const std::string& pem = object.find("keyval")->find("public")->as_string();
  const std::size_t begin = pem.find('\n') + 1, end = pem.find("-----END");
  std::string body;
  for (const char c : pem.substr(begin, end - begin))
    if (c != '\n') body.push_back(c);
  std::string respelled = pem.substr(0, begin);
  for (std::size_t i = 0; i < body.size(); i += 76) respelled += body.substr(i, 76) + "\n";
  respelled += pem.substr(end) + "\n";
  object.find("keyval")->set("public", respelled);
  return object;
}

RootContent& RootContent::add_key(const SigningKey& key) {
  for (const auto& listed : keys)
    if (listed.first == key.keyid()) return *this;
  keys.emplace_back(key.keyid(), key.public_key());
  return *this;
}

RootContent& RootContent::add_role(std::string name, const std::vector<SigningKey>& role_keys,
                                   std::int64_t threshold) {
  RootRole role{{}, threshold};
  for (const SigningKey& key : role_keys) {
    add_key(key);
    role.keyids.push_back(key.keyid());
  }
  roles.emplace_back(std::move(name), std::move(role));
  return *this;
}

json::Value root_signed(const RootContent& content) {
  json::Value value = signed_common("root", content.version, content.expires);
  value.set("consistent_snapshot", content.consistent_snapshot);
  json::Object keys;
  for (const auto& [keyid, key] : content.keys) keys.push_back({keyid, key});
  value.set("keys", std::move(keys));
  json::Object roles;
  for (const auto& [name, role] : content.roles) {
    json::Array keyids(role.keyids.begin(), role.keyids.end());
    roles.push_back({name, json::Object{{"keyids", std::move(keyids)}, {"threshold", role.threshold}}});
  }
  value.set("roles", std::move(roles));
  for (const auto& extra : content.extra) value.set(extra.key, extra.value);
  return value;
}

RootContent single_key_root(const SigningKey& key) {
  RootContent content;
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) content.add_role(role, {key});
  return content;
}

}  // namespace beta::test
