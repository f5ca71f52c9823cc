/*
 * Turns signing keys and passphrases into OpenSSL calls and reports failures as KeyFileError. A
 * key enters by generation, from encrypted PEM or from plain PEM; each route ends in the private
 * constructor, which derives the public text once from the finished key. Signing and both PEM
 * writers then work from the same shared handle. Passphrase bytes reach OpenSSL only as a view
 * into one fixed buffer, which is wiped before it is freed.
 */
#include "platform/key_file.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/sha256.h"

namespace beta::platform {

// Copies of a SigningKey share one Handle, so the EVP_PKEY is freed once, with the last copy.
// EVP_PKEY_free accepts null, so a handle whose key was never created can be destroyed too.
struct SigningKey::Handle {
  EVP_PKEY* pkey = nullptr;
  ~Handle() { EVP_PKEY_free(pkey); }
};

namespace {

template <auto Free>
struct Deleter {
  void operator()(auto* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using P8Info = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using P8Sig = std::unique_ptr<X509_SIG, Deleter<X509_SIG_free>>;
using Algor = std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR_free>>;

// scrypt at the cost OpenSSL's own PKCS#8 reader accepts (its default memory
// bound is 32 MiB; 2^15 would pass it), the cost `openssl pkcs8 -scrypt` uses.
constexpr std::uint64_t kScryptN = 1u << 14;
// scrypt needs about 128 * N * r bytes: 128 * 16384 * 8 is 16 MiB, half of the 32 MiB bound.
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;

// Being noreturn lets kind_of end in a call to it without a return value.
[[noreturn]] void fail(const std::string& what) { throw KeyFileError(what); }

// The BIO reads `text` in place without copying it, so the characters must outlive the BIO.
Bio memory_bio(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) fail("out of memory");
  return bio;
}

// The pointer refers to memory the BIO owns, so the text is copied out before the caller's BIO is
// freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string public_pem(EVP_PKEY* pkey) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey) != 1) fail("cannot write a public key");
  return bio_text(bio.get());
}

// `size` goes in as the room available and comes back as the length written; 32 raw bytes become
// 64 hex digits.
std::string public_raw_hex(EVP_PKEY* pkey) {
  std::array<std::uint8_t, 32> raw{};
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(pkey, raw.data(), &size) != 1 || size != raw.size())
    fail("cannot read an Ed25519 public key");
  return to_hex(raw);
}

// OpenSSL reports the P-256 curve as "prime256v1", although generate asks for it as "P-256". An EC
// key on another curve, such as secp384r1, falls through to the error.
KeyKind kind_of(EVP_PKEY* pkey, std::string_view name) {
  if (EVP_PKEY_is_a(pkey, "ED25519")) return KeyKind::ed25519;
  if (EVP_PKEY_is_a(pkey, "RSA")) return KeyKind::rsa_pss_sha256;
  char group[64] = {};
  std::size_t group_size = 0;
  if (EVP_PKEY_is_a(pkey, "EC") &&
      EVP_PKEY_get_utf8_string_param(pkey, "group", group, sizeof group, &group_size) == 1 &&
      std::string_view(group, group_size) == "prime256v1")
    return KeyKind::ecdsa_p256;
  fail(std::string(name) + " holds a key of a kind these repositories do not use");
}

}  // namespace

// The trailing () zeroes the buffer. The extra byte is never given to the passphrase, so a zero
// follows even one of 1023 bytes.
Passphrase::Passphrase() : data_(new char[kMaxSize + 1]()) {}

Passphrase::Passphrase(std::string text) : Passphrase() {
  const bool fits = text.size() <= kMaxSize;
  if (fits) {
    std::copy(text.begin(), text.end(), data_.get());
    size_ = text.size();
  }
  // The wipe comes before the length check throws, so a refused passphrase is cleared from `text`
  // as well.
  OPENSSL_cleanse(text.data(), text.capacity());
  if (!fits) fail("a passphrase has at most " + std::to_string(kMaxSize) + " bytes");
}

Passphrase::~Passphrase() { wipe(); }

// A move hands the buffer over: the bytes stay where they are.
Passphrase::Passphrase(Passphrase&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  // The source is left with no buffer and size 0, so it reads as empty; push_back allocates a new
  // buffer if it is used again.
  other.size_ = 0;
}

Passphrase& Passphrase::operator=(Passphrase&& other) noexcept {
  if (this != &other) {
    // Assigning data_ frees the old buffer without clearing it, so it must be wiped first. The
    // self-assignment test keeps this from erasing the passphrase being kept.
    wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void Passphrase::wipe() {
  // data_ is null after a move. OPENSSL_cleanse is used because a compiler may drop a plain memset
  // on memory about to be freed.
  if (data_) OPENSSL_cleanse(data_.get(), kMaxSize + 1);
  size_ = 0;
}

void Passphrase::push_back(char c) {
  if (!data_) data_.reset(new char[kMaxSize + 1]());
  // The 1023rd byte goes to index 1022; the next call throws and leaves the contents unchanged.
  if (size_ >= kMaxSize) fail("a passphrase has at most " + std::to_string(kMaxSize) + " bytes");
  data_[size_++] = c;
}

void Passphrase::pop_back() {
  if (size_ == 0) return;
  // With "abc" held, size_ drops to 2 and index 2, the 'c', is cleared.
  OPENSSL_cleanse(&data_[--size_], 1);
}

// Expects a handle with a key already in it. The body uses handle_, since the parameter has been
// moved from.
SigningKey::SigningKey(KeyKind kind, std::shared_ptr<Handle> handle) : kind_(kind), handle_(std::move(handle)) {
  public_text_ = kind_ == KeyKind::ed25519 ? public_raw_hex(handle_->pkey) : public_pem(handle_->pkey);
}

SigningKey SigningKey::generate(KeyKind kind) {
  auto handle = std::make_shared<Handle>();
  switch (kind) {
    case KeyKind::ecdsa_p256:
      handle->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyKind::ed25519:
      handle->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyKind::rsa_pss_sha256:
      // The bit count is read from variadic arguments as a size_t, so the cast is required; a bare
      // int would have the wrong type.
      handle->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
      break;
  }
  if (handle->pkey == nullptr) fail("key generation failed");
  return SigningKey(kind, std::move(handle));
}

SigningKey SigningKey::from_encrypted_pem(std::string_view pem, const Passphrase& passphrase, std::string_view name) {
  const Bio bio = memory_bio(pem);
  // This only parses the encrypted container and decrypts nothing, so an unencrypted PEM is
  // refused here, before the passphrase is looked at.
  const P8Sig encrypted(PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr));
  if (!encrypted) fail(std::string(name) + " is not an encrypted private key");
  if (passphrase.empty()) fail("no passphrase given for " + std::string(name));
  const P8Info info(PKCS8_decrypt(encrypted.get(), passphrase.text().data(), static_cast<int>(passphrase.text().size())));
  // Decryption also fails on damaged data, which gets this same message.
  if (!info) fail("wrong passphrase for " + std::string(name));
  auto handle = std::make_shared<Handle>();
  handle->pkey = EVP_PKCS82PKEY(info.get());
  if (handle->pkey == nullptr) fail(std::string(name) + " holds no readable private key");
  // Determined in its own statement because the handle is moved in the next one; within a single
  // call the order of the two arguments would be unspecified.
  const KeyKind kind = kind_of(handle->pkey, name);
  return SigningKey(kind, std::move(handle));
}

SigningKey SigningKey::from_plain_pem(std::string_view pem, std::string_view name) {
  const Bio bio = memory_bio(pem);
  auto handle = std::make_shared<Handle>();
  handle->pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (handle->pkey == nullptr) fail(std::string(name) + " holds no readable private key");
  const KeyKind kind = kind_of(handle->pkey, name);
  return SigningKey(kind, std::move(handle));
}

std::string SigningKey::sign(std::string_view message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 hashes internally and requires a null digest here. It also works only in one shot,
  // hence EVP_DigestSign rather than separate update and final calls.
  const EVP_MD* digest = kind_ == KeyKind::ed25519 ? nullptr : EVP_sha256();
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, digest, nullptr, handle_->pkey) != 1) fail("sign init failed");
  // securesystemslib signs PSS with a salt as long as the digest.
  if (kind_ == KeyKind::rsa_pss_sha256 &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    fail("cannot set PSS parameters");
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t size = 0;
  // With a null buffer this call only reports the largest size the signature can have.
  if (EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()) != 1) fail("sign failed");
  std::vector<std::uint8_t> sig(size);
  if (EVP_DigestSign(ctx.get(), sig.data(), &size, data, message.size()) != 1) fail("sign failed");
  // An ECDSA signature is DER and varies in length: for P-256 up to 72 bytes are reserved and
  // often 70 or 71 are used. The unused tail must not reach the hex text.
  sig.resize(size);
  return to_hex(sig);
}

std::string SigningKey::encrypted_pem(const Passphrase& passphrase) const {
  if (passphrase.empty()) fail("an empty passphrase does not protect a key");
  std::array<unsigned char, 16> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) fail("no random salt");
  // The null argument is the IV, which makes OpenSSL generate a random one. With the fresh salt,
  // encrypting the same key twice gives different text.
  Algor pbe(PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), salt.data(), static_cast<int>(salt.size()), nullptr, kScryptN,
                                  kScryptR, kScryptP));
  const P8Info info(EVP_PKEY2PKCS8(handle_->pkey));
  if (!pbe || !info) fail("cannot prepare the key's encryption");
  // On success the encrypted key owns the algorithm parameters.
  P8Sig encrypted(PKCS8_set0_pbe(passphrase.text().data(), static_cast<int>(passphrase.text().size()), info.get(),
                                 pbe.get()));
  if (!encrypted) fail("cannot encrypt the key");
  // Released only after the check above: had encryption failed, `pbe` would still own the
  // parameters and free them, while keeping it now would free them twice.
  static_cast<void>(pbe.release());
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8(bio.get(), encrypted.get()) != 1) fail("cannot write the encrypted key");
  return bio_text(bio.get());
}

std::string SigningKey::plain_pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher is what leaves the output unencrypted, so no passphrase or callback is needed.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), handle_->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("cannot write a private key");
  return bio_text(bio.get());
}

}  // namespace beta::platform
