/*
 * Computes SHA-256 digests through OpenSSL, piece by piece or in one call for a string or a file,
 * and turns bytes into hex. The constructor sets up the context, update feeds it and finish closes
 * it; after that, reset must come before further use.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "platform/file_io.h"

namespace beta::platform {

struct DigestState {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestState() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<DigestState>()) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

// Defined here because the header only declares DigestState, and the unique_ptr needs the full
// type to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> data) {
  if (!data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

void Sha256::update(std::string_view data) { update(std::as_bytes(std::span(data.data(), data.size()))); }

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("SHA-256 final failed");
  return out;
}

void Sha256::reset() {
  // Null for the digest type keeps the SHA-256 chosen in the constructor.
  if (EVP_DigestInit_ex(state_->ctx, nullptr, nullptr) != 1) throw std::runtime_error("SHA-256 reset failed");
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish_hex();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  // 1 MiB reads keep the system-call cost negligible against hashing while the
  // buffer stays small and independent of the file's size.
  constexpr std::size_t kChunk = 1 << 20;
  InputFile file(path);
  std::vector<std::byte> buffer(kChunk);
  Sha256 h;
  // A read of 0 bytes ends the loop; after a short read only the n bytes delivered are hashed.
  for (std::size_t n; (n = file.read(buffer)) > 0;) h.update(std::span(buffer.data(), n));
  return h.finish_hex();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High half first: 0xA3 gives 'a' and then '3'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace beta::platform
