/*
 * Encrypts and authenticates bytes with AES-256-GCM under a key kept in the key directory, and
 * opens such envelopes again. Sealing loads or creates the key, lays header, nonce, ciphertext and
 * tag into one string, and feeds header, user id and binding to the cipher as additional data.
 * Unsealing checks the header before it reads the key, rebuilds the same additional data and hands
 * out the plain bytes after the tag check. Both run inside a wrapper that turns standard
 * exceptions into one error text, so the cause survives only as an error code.
 */
#include "platform/sealing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/errors.h"
#include "platform/seal_key.h"

namespace beta::platform {
namespace {

constexpr std::string_view kFailure = "Cannot protect integrity cache";
// "BGS" and then the version byte.
using Header = std::array<std::uint8_t, 4>;
constexpr Header header_of(std::uint8_t version) { return {'B', 'G', 'S', version}; }
constexpr Header kHeader = header_of(kSealVersion);
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 4 + 12 + 16 = 32 bytes, so 3 bytes of data make an envelope of 35.
constexpr std::size_t kOverhead = kHeader.size() + kNonceSize + kTagSize;
// EVP takes int lengths; larger inputs go through in pieces of this size.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// Wipes the key from memory however the operation ends.
struct KeyHolder {
  SealKey bytes{};
  ~KeyHolder() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

OsTextError crypto_failure() { return os_error_text(kFailure, EIO); }

// The envelope's header, the account's user id (8 bytes big-endian), then the
// caller's binding as given.
std::string additional_data(const Header& header, std::string_view binding) {
  std::string aad(header.begin(), header.end());
  const std::uint64_t uid = current_user_id();
  // The highest byte goes first: for user id 1000 (0x3E8) the shifts 56 to 16 give six zero bytes,
  // shift 8 gives 0x03 and shift 0 gives 0xE8.
  for (std::size_t i = 0; i < 8; ++i) aad += static_cast<char>(static_cast<std::uint8_t>(uid >> (56 - 8 * i)));
  aad += binding;
  return aad;
}

CipherContext new_context() {
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) throw crypto_failure();
  return ctx;
}

// Runs `update` (EVP_EncryptUpdate or EVP_DecryptUpdate) over `in` into `out`,
// which has room for in.size() bytes: GCM is a stream mode and writes as much
// as it reads.
template <typename Update>
void run_cipher(EVP_CIPHER_CTX* ctx, Update update, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  // An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB; an empty one skips the loop without a
  // call to the cipher.
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(kPiece, size - done);
    int written = 0;
    if (update(ctx, out + done, &written, in + done, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece)
      throw crypto_failure();
    done += piece;
  }
}

std::filesystem::path key_dir_or_default(const std::filesystem::path& key_dir) {
  return key_dir.empty() ? default_seal_key_dir() : key_dir;
}

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }
std::uint8_t* bytes_of(std::string& text) { return reinterpret_cast<std::uint8_t*>(text.data()); }

// Every failure leaves as the one fixed text; the system's code is kept when
// there is one, for whoever inspects it.
template <typename Operation>
std::string with_fixed_failure(Operation operation) {
  // std::system_error has to be caught first: it derives from std::exception, and the second
  // handler would drop its code. A code outside the generic category is not taken as an errno
  // value and becomes EIO.
  try {
    return operation();
  } catch (const std::system_error& e) {
    throw os_error_text(kFailure, e.code().category() == std::generic_category() ? e.code().value() : EIO);
  } catch (const std::exception&) {
    throw os_error_text(kFailure, EIO);
  }
}

}  // namespace

Sealer::Sealer(std::filesystem::path key_dir) : key_dir_(std::move(key_dir)) {}

std::string Sealer::seal(std::string_view data, std::string_view binding) const {
  return with_fixed_failure([&] {
    const std::filesystem::path dir = key_dir_or_default(key_dir_);
    KeyHolder key;
    if (std::optional<SealKey> existing = read_seal_key(dir)) {
      key.bytes = *existing;
      // The holder wipes its own copy alone, so the one left in the optional is wiped here.
      OPENSSL_cleanse(existing->data(), existing->size());
    } else {
      KeyHolder fresh;
      if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) throw crypto_failure();
      // Another creator may have stored its key first, and the returned key is then that one.
      // Sealing with the fresh bytes instead would give an envelope that the stored key cannot
      // open.
      key.bytes = create_seal_key(dir, fresh.bytes);
    }

    std::string envelope(data.size() + kOverhead, '\0');
    std::uint8_t* out = bytes_of(envelope);
    std::copy(kHeader.begin(), kHeader.end(), out);
    std::uint8_t* nonce = out + kHeader.size();
    // GCM loses its protection when a nonce repeats under one key, so each seal draws a new one.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) throw crypto_failure();

    const std::string aad = additional_data(kHeader, binding);
    CipherContext ctx = new_context();
    int written = 0;
    // The order matters: cipher, nonce length, then key and nonce. A null output pointer marks the
    // bytes as additional data, which must go in before the data to encrypt.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &written, bytes_of(aad), static_cast<int>(aad.size())) != 1)
      throw crypto_failure();
    std::uint8_t* body = nonce + kNonceSize;
    run_cipher(ctx.get(), EVP_EncryptUpdate, bytes_of(data), data.size(), body);
    std::uint8_t* tag = body + data.size();
    std::array<std::uint8_t, 16> none{};  // GCM's final step writes no bytes
    if (EVP_EncryptFinal_ex(ctx.get(), none.data(), &written) != 1 || written != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1)
      throw crypto_failure();
    return envelope;
  });
}

std::string Sealer::unseal(std::string_view envelope, std::string_view binding) const {
  return with_fixed_failure([&] {
    const std::optional<std::uint8_t> version = version_of(envelope);
    // Fewer than 32 bytes would make the size subtraction further down wrap around; exactly 32 is
    // accepted and stands for empty data.
    if (envelope.size() < kOverhead || !version) throw crypto_failure();
    KeyHolder key;
    std::optional<SealKey> stored = read_seal_key(key_dir_or_default(key_dir_));
    if (!stored) throw os_error_text(kFailure, ENOENT);
    key.bytes = *stored;
    OPENSSL_cleanse(stored->data(), stored->size());

    const std::uint8_t* nonce = bytes_of(envelope) + kHeader.size();
    const std::uint8_t* body = nonce + kNonceSize;
    const std::size_t size = envelope.size() - kOverhead;
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy_n(body + size, kTagSize, tag.begin());

    // The version found in the envelope is used, not the current one, so that both versions
    // authenticate. Changing the byte from 3 to 2 passes version_of but alters the additional
    // data, and the tag check then fails.
    const std::string aad = additional_data(header_of(*version), binding);
    CipherContext ctx = new_context();
    int written = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &written, bytes_of(aad), static_cast<int>(aad.size())) != 1)
      throw crypto_failure();
    std::string data(size, '\0');
    std::array<std::uint8_t, 16> none{};  // GCM's final step writes no bytes
    run_cipher(ctx.get(), EVP_DecryptUpdate, body, size, bytes_of(data));
    // The plain bytes are returned only once the tag has matched them.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), none.data(), &written) != 1 || written != 0) {
      // Bytes decrypted without a matching tag are unverified, so they are wiped before the string
      // is freed.
      OPENSSL_cleanse(data.data(), data.size());
      throw crypto_failure();
    }
    return data;
  });
}

std::optional<std::uint8_t> Sealer::version_of(std::string_view envelope) {
  if (envelope.size() < kHeader.size()) return std::nullopt;
  const std::uint8_t version = bytes_of(envelope)[kHeader.size() - 1];
  if (version != kSealVersion && version != kEarlierSealVersion) return std::nullopt;
  const Header header = header_of(version);
  if (!std::equal(header.begin(), header.end(), bytes_of(envelope))) return std::nullopt;
  return version;
}

}  // namespace beta::platform
