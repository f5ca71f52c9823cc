#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// Owners' signing keys: generation, signatures in the schemes TUF names,
// private keys at rest as encrypted PKCS#8 (scrypt, AES-256), passphrases read
// without echo, and key files private to their owner.
namespace beta::platform {

enum class KeyKind {
  ecdsa_p256,      // keytype "ecdsa", scheme "ecdsa-sha2-nistp256", PEM public key
  ed25519,         // keytype "ed25519", scheme "ed25519", hex raw public key
  rsa_pss_sha256,  // keytype "rsa", scheme "rsassa-pss-sha256", PEM public key (2048 bits)
};

// A refused key file or passphrase: wrong passphrase, unencrypted or
// unreadable key, a file or directory open to others, a key file that exists.
// Its text names the file and never holds key or passphrase bytes.
class KeyFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A passphrase held in memory: in one buffer of fixed size allocated once, so
// that no copy of it is ever left behind by a reallocation or a move, and
// wiped whole when the object goes away.
class Passphrase {
 public:
  // The longest passphrase held, in bytes.
  static constexpr std::size_t kMaxSize = 1023;

  Passphrase();
  // Takes `text` and wipes the string it came in. Throws KeyFileError when it
  // is longer than kMaxSize.
  explicit Passphrase(std::string text);
  ~Passphrase();
  Passphrase(Passphrase&& other) noexcept;
  Passphrase& operator=(Passphrase&& other) noexcept;
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;

  std::string_view text() const { return {data_.get(), size_}; }
  bool empty() const { return size_ == 0; }
  // Appends one byte; throws KeyFileError past kMaxSize.
  void push_back(char c);
  // Removes the last byte, wiping it; does nothing when empty.
  void pop_back();

 private:
  void wipe();
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// A private signing key in memory. Copies share the key.
class SigningKey {
 public:
  // Returns a fresh key pair of `kind`.
  static SigningKey generate(KeyKind kind);
  // Returns the key in `pem`, an encrypted PKCS#8 PEM text, decrypted with
  // `passphrase`. `name` (the file) goes into the errors: KeyFileError
  // "wrong passphrase for <name>", "<name> is not an encrypted private key".
  static SigningKey from_encrypted_pem(std::string_view pem, const Passphrase& passphrase, std::string_view name);
  // Returns the key in an unencrypted PKCS#8 PEM text: test fixtures only,
  // an owner's key is always read encrypted.
  static SigningKey from_plain_pem(std::string_view pem, std::string_view name);

  KeyKind kind() const { return kind_; }
  // Returns the public key as TUF's keyval "public" spells it: PEM for
  // ECDSA and RSA, the hex raw key for Ed25519.
  const std::string& public_text() const { return public_text_; }
  // Returns the hex signature of `message` by this key's scheme.
  std::string sign(std::string_view message) const;
  // Returns the private key as encrypted PKCS#8 PEM: scrypt (N 2^14, r 8,
  // p 1, 16-byte random salt) deriving an AES-256-CBC key. Throws
  // KeyFileError for an empty passphrase.
  std::string encrypted_pem(const Passphrase& passphrase) const;
  // Returns the private key as unencrypted PKCS#8 PEM: test fixtures only.
  std::string plain_pem() const;

 private:
  struct Handle;
  SigningKey(KeyKind kind, std::shared_ptr<Handle> handle);
  KeyKind kind_ = KeyKind::ecdsa_p256;
  std::shared_ptr<Handle> handle_;
  std::string public_text_;
};

// Returns the next line read from the open descriptor `fd`, without its line
// end (LF or CR LF), reading byte by byte so that the next line stays for the
// next call. Throws KeyFileError when the descriptor gives no line.
Passphrase read_passphrase_fd(int fd);
// Asks on the controlling terminal with `prompt` and reads one line with echo
// turned off, restoring the terminal afterwards. Throws KeyFileError when the
// process has no terminal.
Passphrase read_passphrase_terminal(std::string_view prompt);

// Creates `dir` (not its parents) with access for its owner only, or checks
// that an existing `dir` is a directory that no one else may enter. Throws
// KeyFileError otherwise (POSIX: mode 0700, no group or other bits; Windows:
// the ACL of the user's profile).
void make_private_directory(const std::filesystem::path& dir);
// Writes `bytes` as the new file `path`, readable and writable by its owner
// only, complete and forced to disk before its name appears. Throws
// KeyFileError when `path` exists: a key file is never replaced.
void write_new_private_file(const std::filesystem::path& path, std::string_view bytes);
// Returns the content of the key file `path` after checking that it is a
// regular file no one but its owner may read. Throws KeyFileError otherwise.
std::string read_private_file(const std::filesystem::path& path);
// Moves the file `from` to the new name `to` in the same directory without
// replacing anything at `to`. Throws KeyFileError when `to` exists.
void rename_private_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace beta::platform
