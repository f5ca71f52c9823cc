/*
 * Reads the public keys that TUF metadata lists and checks single signatures with OpenSSL. Both
 * public functions start alike: scheme_of() picks a supported scheme from the key's two text
 * fields, and a reader for that scheme turns the key text into an EVP_PKEY, or null when it
 * cannot. verify_signature() then makes sure the key is of the kind the scheme needs before
 * verifying, and answers false when a step fails. key_identity() encodes the key as DER instead
 * and falls back to its text.
 */
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/rsa.h>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "platform/tuf/metadata.h"

namespace beta::tuf {
namespace {

// These deleters let the early returns below release what OpenSSL allocated.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Leaves OpenSSL's per-thread error queue empty on every exit: a refused key
// or signature must not surface later as the cause of an unrelated TLS error.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text is an error, so a returned vector holds at least one byte. Digits of either case are
// accepted.
std::optional<std::vector<unsigned char>> from_hex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "4f" gives 4 << 4 | 15 = 79.
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return out;
}

// The pointer leads into key.keyval and is valid only as long as `key` is.
const std::string* public_text(const Key& key) {
  const json::Value* value = key.keyval.find("public");
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// Accepts whatever kind of public key the PEM text holds, so a caller that needs a certain kind
// must test for it, as verify_signature() does.
PkeyPtr read_pem_public(const Key& key) {
  const std::string* pem = public_text(key);
  // The BIO takes its length as an int, and a negative one would mean text ending in a null byte,
  // so the size is bounded before the cast.
  if (pem == nullptr || pem->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// Only the named curve is accepted: explicit curve parameters, even ones equal
// to P-256, are how forged curves get past a verifier.
bool is_named_p256(EVP_PKEY* pkey) {
  if (EVP_PKEY_is_a(pkey, "EC") != 1) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1)
    return false;
  // prime256v1 is OpenSSL's name for P-256.
  if (std::string_view(group, length) != "prime256v1") return false;
  // Starts as 1, so that the key counts as using a named curve only when OpenSSL reports so.
  int explicit_params = 1;
  return EVP_PKEY_get_int_param(pkey, OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS, &explicit_params) == 1 &&
         explicit_params == 0;
}

PkeyPtr read_ed25519_public(const Key& key) {
  const std::string* text = public_text(key);
  // A raw Ed25519 public key is 32 bytes, hence 64 hex digits.
  if (text == nullptr || text->size() != 64) return nullptr;
  const auto raw = from_hex(*text);
  if (!raw) return nullptr;
  return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
}

enum class Scheme { ecdsa_p256, ed25519, rsa_pss_sha256 };

// Type and scheme must agree: scheme "ed25519" with key type "rsa" gives no scheme, so the key is
// not read at all.
std::optional<Scheme> scheme_of(const Key& key) {
  // securesystemslib wrote "ecdsa-sha2-nistp256" as the key type before it
  // settled on "ecdsa"; both name the same keys.
  if (key.scheme == "ecdsa-sha2-nistp256" && (key.keytype == "ecdsa" || key.keytype == "ecdsa-sha2-nistp256"))
    return Scheme::ecdsa_p256;
  if (key.scheme == "ed25519" && key.keytype == "ed25519") return Scheme::ed25519;
  if (key.scheme == "rsassa-pss-sha256" && key.keytype == "rsa") return Scheme::rsa_pss_sha256;
  return std::nullopt;
}

}  // namespace

std::string key_identity(const Key& key) {
  // Declared first so that it is destroyed last, after the OpenSSL handles below are freed.
  const ErrorQueueGuard clear_errors;
  PkeyPtr pkey;
  if (const auto scheme = scheme_of(key)) pkey = *scheme == Scheme::ed25519 ? read_ed25519_public(key) : read_pem_public(key);
  if (pkey) {
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, and it has to go back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(pkey.get(), &der);
    if (length > 0) {
      std::string identity = "der:" + std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
      OPENSSL_free(der);
      return identity;
    }
  }
  // The "text:" and "der:" prefixes keep an unreadable key from sharing an identity with a
  // readable one.
  return "text:" + key.keytype + '\n' + key.scheme + '\n' + json::dump(key.keyval, json::Separators::compact, true);
}

bool verify_signature(const Key& key, std::string_view sig_hex, std::string_view message) {
  const ErrorQueueGuard clear_errors;
  const auto scheme = scheme_of(key);
  const auto sig = from_hex(sig_hex);
  if (!scheme || !sig) return false;

  PkeyPtr pkey;
  // Stays null for Ed25519, which does its own hashing and takes no separate digest.
  const EVP_MD* digest = nullptr;
  switch (*scheme) {
    case Scheme::ecdsa_p256:
      pkey = read_pem_public(key);
      if (!pkey || !is_named_p256(pkey.get())) return false;
      digest = EVP_sha256();
      break;
    case Scheme::ed25519:
      pkey = read_ed25519_public(key);
      // An Ed25519 signature is exactly 64 bytes; for the other schemes the length is left to
      // OpenSSL.
      if (!pkey || sig->size() != 64) return false;
      break;
    case Scheme::rsa_pss_sha256:
      pkey = read_pem_public(key);
      if (!pkey || EVP_PKEY_is_a(pkey.get(), "RSA") != 1) return false;
      digest = EVP_sha256();
      break;
  }

  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, digest, nullptr, pkey.get()) != 1) return false;
  // These settings need the context that EVP_DigestVerifyInit has just supplied, and the padding
  // goes first because the salt length applies only to PSS. With the automatic setting the salt
  // length is recovered from the signature.
  if (*scheme == Scheme::rsa_pss_sha256 &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1))
    return false;
  // An empty string_view may carry a null pointer; this byte gives OpenSSL a valid address to go
  // with length 0.
  static const unsigned char kEmpty = 0;
  const auto* data = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  // The one-shot call is needed because Ed25519 cannot be fed in pieces. It may return a negative
  // value on errors other than a mismatch, so the result is compared with 1 and not tested for
  // non-zero.
  return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), data, message.size()) == 1;
}

}  // namespace beta::tuf
