#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/https_client.h"
#include "platform/tuf/fetcher.h"
#include "platform/tuf/metadata.h"

// The client workflow of The Update Framework (TUF 1.0.31, section
// 5) over a metadata directory and a target directory of our own.
namespace beta::tuf {

// What the top-level targets role says of one target.
struct TargetInfo {
  std::string path;  // the target path as listed
  std::uint64_t length = 0;
  std::vector<std::pair<std::string, std::string>> hashes;  // algorithm, hex digest, in document order
  // Returns the digest for `algorithm`, or nullptr.
  const std::string* hash(std::string_view algorithm) const;
};

struct UpdaterSettings {
  // The most new root versions one refresh looks for.
  std::uint32_t max_root_rotations = 256;
  // Download bounds for metadata whose parent gives no length.
  std::uint64_t root_max_length = 512000;
  std::uint64_t timestamp_max_length = 16384;
  std::uint64_t snapshot_max_length = 2000000;
  std::uint64_t targets_max_length = 5000000;
  // The UTC clock expiry is judged by.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Settings of the HTTPS client behind the default fetcher.
  platform::HttpsOptions https;
};

class Updater {
 public:
  // Trusts `bootstrap_root` (never a root read from disk) after checking that
  // it is signed by its own root role. `fetcher` may be null: the updater then
  // fetches with its own HttpsFetcher. The directories must exist. Nothing is
  // written until refresh().
  Updater(std::filesystem::path metadata_dir, std::string metadata_base_url, std::filesystem::path target_dir,
          std::string target_base_url, std::shared_ptr<Fetcher> fetcher, std::string_view bootstrap_root,
          UpdaterSettings settings = {});
  virtual ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Writes the bootstrap root to `<metadata_dir>/root_history/<version>.root.json`
  // when that file does not already hold it, takes the next root versions
  // from that history as far as each verifies (signed by the old and the new
  // root), calls on_root_trusted(), then runs the client workflow: root
  // rotation over the network (at most max_root_rotations new versions, each
  // written to the history and followed by on_root_trusted(), a 403 or 404
  // ending the search, the final root not expired), then timestamp, snapshot
  // and targets with every signature, threshold, version, rollback, expiry,
  // length and hash check. Cached timestamp and snapshot files are kept
  // across rotations and ignored when they do not verify under the final
  // root, so a rotation of the timestamp key (of both keys for the snapshot)
  // recovers from a fast-forward attack. Throws RepositoryError, MalformedInput, fetch
  // failures or operating-system errors; nothing unverified is stored. A
  // root version accepted before a failure stays in force. May be called
  // again; each call starts over from the root in force and the cached files.
  void refresh();

  // Returns the root in force.
  const Metadata& trusted_root() const;
  const std::filesystem::path& metadata_dir() const { return metadata_dir_; }

  // Returns what the top-level targets role lists for `target_path`, or
  // absent. Requires a completed refresh().
  std::optional<TargetInfo> get_targetinfo(std::string_view target_path) const;
  // Returns the path of a file in the target directory (or `destination`)
  // that already matches the info's length and every hash, or absent (also
  // for an info without hashes or with an algorithm the client cannot check).
  std::optional<std::filesystem::path> find_cached_target(
      const TargetInfo& info, const std::optional<std::filesystem::path>& destination = {}) const;
  // Downloads the target from the target base under its consistent-snapshot
  // name (the last component prefixed by "<sha256>.", or by the first listed
  // digest when no SHA-256 is listed), percent-encoded; verifies its length
  // and every listed hash of the SHA-2 and SHA-3 families (other algorithms
  // are passed over; none of those, or no hash at all, fails);
  // writes it atomically to `destination`, or to the target directory under
  // the percent-encoded target path; returns the path written.
  std::filesystem::path download_target(const TargetInfo& info,
                                        const std::optional<std::filesystem::path>& destination = {});

 protected:
  // The root-cache hook: runs after each root history file is written, the
  // bootstrap's included (at the start of refresh(), since a constructor
  // cannot call an override), with trusted_root() already the new root. By
  // default it writes `<metadata_dir>/root.json` atomically with the root's
  // bytes. Subclasses replace it.
  virtual void on_root_trusted();

 private:
  struct State;
  std::filesystem::path metadata_dir_;
  std::unique_ptr<State> state_;
};

}  // namespace beta::tuf
