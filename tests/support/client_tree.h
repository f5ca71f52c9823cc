#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// What transaction tests compare and plant in a client root.
namespace beta::test {

// Relative `/`-separated path to bytes.
using Tree = std::map<std::string, std::string>;

// Returns every regular file under `root` outside its top-level workspace
// `.launcher`, keyed by its path as spelled on disk.
Tree client_files(const std::filesystem::path& root);

// Runs `fn`; returns the message of the SecurityError it raises, or "" when
// it returns. Any other failure propagates.
std::string refusal(const std::function<void()>& fn);

// Runs `fn`; returns the code of the operating-system error it raises, or 0
// when it returns. Any other failure propagates.
int os_failure(const std::function<void()>& fn);

// Sets the immutable attribute on a file for its lifetime: even root's
// changes to it then fail with an operating-system error, as a file held
// open by the running game does on Windows. Needs CAP_LINUX_IMMUTABLE;
// active() says whether it took.
class Immutable {
 public:
  explicit Immutable(std::filesystem::path path);
  ~Immutable();
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  void release();
  bool active() const { return active_; }

 private:
  bool set(bool on);
  std::filesystem::path path_;
  bool active_ = false;
};

// Appends `value` to `out` as 8 bytes big-endian.
void append_big_endian(std::string& out, std::uint64_t value);

// Returns a sealed envelope built from its documented layout with OpenSSL
// alone, independently of the sealer: "BGS" and `version`, a fixed nonce, the
// AES-256-GCM ciphertext of `plain` under the 32-byte `key`, and the tag over
// the 4 header bytes, `uid` as 8 bytes big-endian and `binding`.
std::string documented_envelope(std::string_view key, std::string_view plain, std::uint8_t version,
                                std::uint64_t uid, std::string_view binding);

// Returns the binding that envelopes of the earlier version carry for the
// sealed file `name` of the client root `root`: the name's length as 8 bytes
// big-endian, the name, then the root's file system id (the two words of
// statfs's f_fsid, first in the high half) and its inode, 8 bytes big-endian
// each.
std::string earlier_file_binding(const std::filesystem::path& root, std::string_view name);

}  // namespace beta::test
