/*
 * Computes a digest piece by piece over an OpenSSL context that each object owns. The factory is
 * the only way in: it picks the algorithm and initialises the context, so update and finish can
 * rely on a ready one. Failures of OpenSSL calls surface as exceptions, while an unlisted name
 * yields null.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "platform/sha256.h"

namespace beta::platform {

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest() : context_(std::make_unique<DigestContext>()) {}
Digest::~Digest() = default;

std::unique_ptr<Digest> Digest::named(std::string_view algorithm) {
  // A fixed table, not EVP_get_digestbyname: the names are TUF's, and a
  // name OpenSSL happens to know (md5, sha1) must not become acceptable.
  static const std::array<std::pair<std::string_view, const EVP_MD* (*)()>, 8> kAlgorithms = {{
      {"sha224", EVP_sha224},
      {"sha256", EVP_sha256},
      {"sha384", EVP_sha384},
      {"sha512", EVP_sha512},
      {"sha3-224", EVP_sha3_224},
      {"sha3-256", EVP_sha3_256},
      {"sha3-384", EVP_sha3_384},
      {"sha3-512", EVP_sha3_512},
  }};
  for (const auto& [name, md] : kAlgorithms) {
    if (name != algorithm) continue;
    std::unique_ptr<Digest> digest(new Digest());
    // The constructor does not check the context's allocation, so it is tested here before OpenSSL
    // uses it.
    if (digest->context_->ctx == nullptr || EVP_DigestInit_ex(digest->context_->ctx, md(), nullptr) != 1)
      throw std::runtime_error("digest " + std::string(algorithm) + " is not available");
    return digest;
  }
  return nullptr;
}

void Digest::update(std::string_view data) {
  if (!data.empty() && EVP_DigestUpdate(context_->ctx, data.data(), data.size()) != 1)
    throw std::runtime_error("digest update failed");
}

std::string Digest::finish_hex() {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  // OpenSSL sets length to the digest's real size, so only that part of the buffer is converted:
  // SHA-256 fills 32 bytes and gives 64 hex digits.
  if (EVP_DigestFinal_ex(context_->ctx, out.data(), &length) != 1) throw std::runtime_error("digest final failed");
  return to_hex(std::span(out.data(), length));
}

}  // namespace beta::platform
