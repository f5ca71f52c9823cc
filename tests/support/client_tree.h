#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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

// Makes `at` a symbolic link to `target` (kept as written: relative to the
// link's folder, or absolute). On Windows under Wine the link is made from
// the Unix side, as CreateSymbolicLinkW makes nothing there; Wine then shows
// a link to a folder as a folder with the reparse-point attribute, a link to
// a file as that file, and a link to nothing as nothing at all.
void plant_link(const std::filesystem::path& target, const std::filesystem::path& at);

// The numeric user id the POSIX sealer binds its envelopes to (the effective
// one). Windows seals with DPAPI, whose envelopes carry none: there it throws.
std::uint64_t sealing_user_id();

// What the system keeps of a file that every rewrite of it changes: its
// number on the volume and the time of its last change, in nanoseconds
// (POSIX: the inode and st_ctim) or 100-nanosecond units (Windows: the file
// index and the change time of FILE_BASIC_INFO). Absent when it cannot be read.
struct ChangeIdentity {
  std::uint64_t file_id = 0;
  std::int64_t change_time = 0;
};
std::optional<ChangeIdentity> change_identity(const std::filesystem::path& path);

// Returns the modification time of the file at `path` in the system's own
// units (POSIX: st_mtim in nanoseconds; Windows: the FILETIME LastWriteTime),
// and sets it to such a value exactly (utimensat; SetFileTime), as
// std::filesystem does not on Windows. Both throw when they cannot.
std::int64_t modification_time(const std::filesystem::path& path);
void set_modification_time(const std::filesystem::path& path, std::int64_t time);

// Rewrites the first byte of the file at `path` in place (flipping its low
// bit), so that its size stays, then puts its modification time back: only
// its change time can show the edit. Before writing, waits until a file
// written now in `scratch` gets a later change time than `path` has, so that
// the edit lands in a later tick of a coarse file-system clock.
void edit_in_place_unseen(const std::filesystem::path& path, const std::filesystem::path& scratch);

// Returns a regular file in `dir` (or elsewhere) that this process cannot
// open for reading, or absent when there is none to be had: as root every
// ordinary file opens, and under Wine no access list is enforced.
std::optional<std::filesystem::path> unopenable_file(const std::filesystem::path& dir);

// Appends `value` to `out` as 8 bytes big-endian.
void append_big_endian(std::string& out, std::uint64_t value);

// Returns a sealed envelope built from its documented layout with OpenSSL
// alone, independently of the sealer: "BGS" and `version`, a fixed nonce, the
// AES-256-GCM ciphertext of `plain` under the 32-byte `key`, and the tag over
// the 4 header bytes, `uid` as 8 bytes big-endian and `binding`.
std::string documented_envelope(std::string_view key, std::string_view plain, std::uint8_t version, std::uint64_t uid,
                                std::string_view binding);

// Returns the binding that envelopes of the earlier version carry for the
// sealed file `name` of the client root `root`: the name's length as 8 bytes
// big-endian, the name, then the root's file system id (the two words of
// statfs's f_fsid, first in the high half) and its inode, 8 bytes big-endian
// each.
std::string earlier_file_binding(const std::filesystem::path& root, std::string_view name);

}  // namespace beta::test
