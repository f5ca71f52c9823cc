/*
 * Reads client trees into maps, edits a file so that its size and modification time stay the same,
 * turns expected exceptions into plain values, and builds sealed envelopes by hand. The edit waits
 * on the file system's clock through change_identity before it writes. It and the envelope builder
 * throw std::runtime_error when a step they check fails, so a test stops there instead of going on
 * with a half-made fixture.
 */
#include "support/client_tree.h"

#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "beta_guard/security_error.h"
#include "support/temp_dir.h"

namespace beta::test {

namespace fs = std::filesystem;

Tree client_files(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    // `rel` is the whole relative path, so only the workspace at the root matches: the files of a
    // nested Data/.launcher are still read.
    if (rel == ".launcher") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      tree[rel] = read_file(it->path());
    }
  }
  return tree;
}

void edit_in_place_unseen(const fs::path& path, const fs::path& scratch) {
  const std::optional<ChangeIdentity> before = change_identity(path);
  if (!before) throw std::runtime_error("no change time for " + path.string());
  const fs::path probe = scratch / "clock-probe";
  for (int tries = 0;; ++tries) {
    write_file(probe, "tick");
    const std::optional<ChangeIdentity> now = change_identity(probe);
    // Strictly later: with an equal time the edit could fall in the same clock tick and leave the
    // change time as it was.
    if (now && now->change_time > before->change_time) break;
    if (tries == 10000) throw std::runtime_error("the change time never passed that of " + path.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::remove(probe);
  const std::int64_t modified = modification_time(path);
  {
    // Opening for both input and output keeps the content; output alone would truncate the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    char first = 0;
    if (!file.get(first)) throw std::runtime_error("cannot read " + path.string());
    first = static_cast<char>(first ^ 1);
    // The read left the position at 1, and a stream needs a seek between reading and writing.
    file.seekp(0);
    if (!file.put(first).flush()) throw std::runtime_error("cannot write " + path.string());
  }
  // Done after the inner scope has closed the stream, since a write moves the modification time.
  set_modification_time(path, modified);
}

std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
    return "";
  } catch (const SecurityError& e) {
    return e.what();
  }
}

int os_failure(const std::function<void()>& fn) {
  try {
    fn();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

Immutable::Immutable(fs::path path) : path_(std::move(path)) { active_ = set(true); }

Immutable::~Immutable() { release(); }

void Immutable::release() {
  // False when set(true) failed or after an earlier release, so the destructor does nothing after
  // an explicit release.
  if (active_) set(false);
  active_ = false;
}

void append_big_endian(std::string& out, std::uint64_t value) {
  // The top byte goes first: 0x0102 gives six zero bytes, then 01 and 02.
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string documented_envelope(std::string_view key, std::string_view plain, std::uint8_t version, std::uint64_t uid,
                                std::string_view binding) {
  const std::string header = std::string("BGS") + static_cast<char>(version);
  const std::string nonce = "0123456789ab";
  std::string aad = header;
  append_big_endian(aad, uid);
  aad += binding;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM ciphertext is as long as its plaintext, so the 16 extra bytes hold the tag, which starts
  // at plain.size().
  std::string body(plain.size() + 16, '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(body.data());
  int n = 0;
  int last = 0;
  // The key's size is checked first because the cipher reads 32 bytes whatever the view holds. GCM
  // then fixes the order: key and nonce, the authenticated data (passed with a null output), the
  // text, and the tag only after the final step.
  if (key.size() != 32 || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + plain.size()) != 1)
    throw std::runtime_error("cannot build a documented envelope");
  return header + nonce + body;
}

}  // namespace beta::test
