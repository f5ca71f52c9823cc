#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "beta_cache/file_stamp.h"
#include "beta_cache/locked_read.h"
#include "beta_guard/manifest.h"
#include "platform/json.h"
#include "platform/sealing.h"

// The integrity cache: lets a verification accept a data file without reading
// it when the file provably has not changed since it was last hashed and found
// equal to the signed SHA-256. Its entries only ever save work; wherever it
// cannot vouch for a file, the file is hashed in full.
//
// `.launcher/integrity.dat` holds the sealed (user-bound, and bound to its name
// by protect_file) UTF-8 bytes of one compact ASCII JSON object:
//
//   {"schema":1,"root":<root identity>,"entries":{<path key>:
//     {"stamp":[<seven FileStamp values>],"sha":<64 hex>,"verified":<seconds>},...}}
//
// `verified` is the time in seconds since 1970-01-01 UTC, with a fraction, read
// just before the hit test of the check that stored the entry. Entries keep
// the order they were loaded in, new keys follow in the order stored, and a
// replaced entry keeps its place.
namespace beta {

// The longest time an entry is trusted, in seconds (seven days).
inline constexpr double kMaxEntryAge = 604800.0;
// The largest integrity.dat that is read, in bytes (32 MiB).
inline constexpr std::uint64_t kMaxIntegrityFile = 33554432;

// Returns the identity that binds a cache to one installation path, from the
// absolute path `root` as UTF-8 text: '/' made '\', every trailing '\' removed,
// then the full Unicode upper-case mapping ("C:\Games\Straße\" gives
// "C:\GAMES\STRASSE", "C:\" gives "C:"). Bytes that are not UTF-8 become
// U+FFFD.
std::string root_identity(std::string_view root);

// Returns the current time in seconds since 1970-01-01 UTC, with its fraction.
double unix_time_now();

// The SHA-256 of a file.
using Digest = std::array<std::uint8_t, 32>;
// Hashes an open file from its start through the calling thread's scratch.
// Called from hashing threads: it must be safe to call from several at once.
using Digester = std::function<Digest(LockedRead&, HashScratch&)>;

// What a cache seals with, how it reads a file's stamp, what time it is and
// how it hashes a file. The defaults are the current account's sealing, the
// system's stamp, the system clock and stream_digest; tests put their own in.
// stamp_of, now and digest are called from hashing threads too: each must be
// safe to call from several threads at once.
struct CacheSeams {
  platform::Sealer sealer;
  std::function<std::optional<FileStamp>(const platform::LockedFile&)> stamp_of =
      [](const platform::LockedFile& file) { return stamp(file); };
  std::function<double()> now = &unix_time_now;
  Digester digest = [](LockedRead& file, HashScratch& scratch) { return stream_digest(file, scratch); };
};

// The outcome of one check.
struct FileCheck {
  bool equal = false;       // the file has exactly the signed size and SHA-256
  bool from_cache = false;  // accepted from its stamp, without reading a byte
  std::uint64_t hashed_bytes = 0;  // the row's Size when the file was hashed, else 0

  explicit operator bool() const { return equal; }
};

// One file's check, begun by IntegrityCache::begin, examined (on any thread)
// by IntegrityCache::examine and ended by IntegrityCache::finish. Between
// examine and finish it holds the outcome and no open file.
class PendingCheck {
 public:
  // The bytes the file holds when it is equal (its row's Size).
  std::uint64_t bytes() const { return size_; }

 private:
  friend class IntegrityCache;
  std::filesystem::path path_;
  std::string key_;
  const std::string* signed_sha_ = nullptr;
  // The cache's entry for the key as begin found it: an entry is only ever
  // replaced by the finish of its own key, and entries stay in place.
  const json::Value* prior_ = nullptr;
  bool odd_entries_ = false;
  std::uint64_t size_ = 0;
  // Set by examine.
  std::optional<FileCheck> decided_;  // without a digest: another size, or a hit
  std::optional<FileStamp> before_;
  double now_ = 0.0;  // read just before the hit test
  std::optional<FileStamp> after_;
  Digest digest_{};
};

class IntegrityCache {
 public:
  // Opens the cache of directory `root` (made absolute; a client root or a
  // staged candidate). With `force`, no file is ever accepted from the cache.
  // A cache file that is missing, unreadable, larger than kMaxIntegrityFile,
  // unsealable, not JSON, not an object with `schema` 1, the root identity of
  // `root` and `entries`, gives a cache without entries. Throws only the path
  // rules' SecurityError for `.launcher/integrity.dat`.
  explicit IntegrityCache(const std::filesystem::path& root, bool force = false, CacheSeams seams = {});

  // Returns whether the file at `path` (its actual name on disk) has exactly
  // the `Size` and `Sha256` of manifest `row`, whose `Path` gives the entry's
  // key. A path that is no regular file, or of another size, is not equal and
  // is not opened. Otherwise the file is opened with locked_read and accepted
  // from its entry when not forced, its name has no code suffix, and its stamp,
  // the signed SHA-256 and an age of [0, kMaxEntryAge) seconds all agree;
  // failing that it is hashed from that one open file, a differing file loses
  // its entry, and an equal one is remembered under the stamp read before the
  // hash when the stamp read after it is the same. Throws the operating-system
  // error of locked_read, ending the caller's pass (nothing is written unless
  // save is called), and MalformedInput for a malformed row or for entries
  // altered into shapes this cache never writes.
  FileCheck matches(const std::filesystem::path& path, const ManifestRow& row);

  // matches in three steps, so that the file work can run on other threads:
  // begin, on the thread that owns the cache and in the order the files are
  // to be checked, counts the check and looks up its entry, touching no file;
  // examine, on any thread and at the same time as other checks' examine,
  // does the size test, the open, the stamp, reads the clock, the hit test
  // and, unless that decides, the hash and the stamp after it, and closes the
  // file; finish, on the owning thread and in the order the checks were
  // begun, counts a hit or the hashed bytes and updates the entry. Each throws what matches throws
  // at that point. `key` is the path key of the row's `Path`, which callers
  // have at hand from the inventory lookup. `row` must outlive the check, and
  // no check may be begun twice for one key while another is pending.
  PendingCheck begin(std::filesystem::path path, std::string key, const ManifestRow& row);
  void examine(PendingCheck& check, HashScratch& scratch) const;
  FileCheck finish(PendingCheck&& check);

  const CacheSeams& seams() const { return seams_; }

  // Writes the entries to `.launcher/integrity.dat` through
  // `.launcher/integrity.new` and an atomic rename, creating the workspace
  // when missing. Throws the path rules' SecurityError for either file and an
  // operating-system error when the workspace cannot be created. Every later
  // failure (sealing, writing, renaming) is silent: integrity.new is removed
  // and the previous integrity.dat stays.
  void save() const;

  // Return the pass's metrics so far: the signed Size summed over every file
  // that was hashed (HashedBytes), the files accepted from the cache without
  // being read (CacheHits), and the calls of matches (CheckedFiles).
  std::uint64_t hashed_bytes() const { return hashed_bytes_; }
  std::uint64_t hits() const { return hits_; }
  std::uint64_t checked() const { return checked_; }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& identity() const { return identity_; }

 private:
  struct Slot {
    std::string key;
    json::Value entry;
    bool removed = false;
  };

  void load();
  const json::Value* find(const std::string& key) const;
  void store(const std::string& key, json::Value entry);
  void remove(const std::string& key);
  bool accepts(const PendingCheck& check) const;
  std::string plaintext() const;

  std::filesystem::path root_;
  std::filesystem::path path_;
  std::string identity_;
  bool force_;
  CacheSeams seams_;
  // The entries in file order; a removed key leaves a hole so that indexes
  // stay valid, and comes back at the end if stored again. A deque, so that
  // an entry stays in place while others are added: examine reads it on
  // another thread.
  std::deque<Slot> slots_;
  std::unordered_map<std::string, std::size_t> index_;
  // An `entries` member that is not an object, kept as read: the first check
  // that needs an entry fails on it, and a save writes it back unchanged.
  std::optional<json::Value> odd_entries_;
  // The scratch of matches, made at its first call and kept for the next (its
  // buffer is never written before a hash, so an unused one costs no memory).
  std::unique_ptr<HashScratch> scratch_;
  std::uint64_t hashed_bytes_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t checked_ = 0;
};

}  // namespace beta
