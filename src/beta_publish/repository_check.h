#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/https_client.h"
#include "platform/tuf/fetcher.h"

// The owners' view of a published repository as a client sees it: a full
// refresh through the program's own TUF client and release checks, each
// role's version and expiry, then every target read back and checked.
namespace beta::publish {

struct RoleStatus {
  std::string role;
  std::int64_t version = 0;
  std::string expires;
  bool expires_within_margin = false;
};

// A target that does not hold what the repository says of it.
struct TargetFault {
  std::string path;     // the target path as the targets role lists it
  std::string problem;  // what the check found
};

struct RepositoryReport {
  std::vector<RoleStatus> roles;  // root, timestamp, snapshot, targets
  std::uint64_t targets_read = 0;
  std::uint64_t bytes_read = 0;
  std::vector<TargetFault> faults;  // in target path order
};

// Called after each target read with the bytes read so far and the bytes
// every listed target holds together.
using ReadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Serves a local document root to the TUF client: the part of a URL after
// `base_url` names a file under `docroot`; a missing file answers 404.
class LocalRepositoryFetcher : public tuf::Fetcher {
 public:
  LocalRepositoryFetcher(std::filesystem::path docroot, std::string base_url);
  std::unique_ptr<tuf::Download> download_file(const std::string& url, std::uint64_t max_length) override;

 private:
  std::filesystem::path docroot_;
  std::string base_url_;
};

// The base URL under which check_repository serves a local document root.
inline constexpr const char* kLocalRepositoryUrl = "https://repository.local/";

// Refreshes a client whose state lives in `state` from `root_bytes` (the
// root builds are provisioned with) against `repository`, a base URL ending
// in '/' whose metadata/ and targets/ are served, read through `fetcher`
// (null: the HTTPS client with `https`). Reports the status of root,
// timestamp, snapshot and targets, each marked when it expires within
// `margin` of now. With `read_targets`, it then downloads every target the
// trusted targets role lists, one at a time into `state`, checking its length
// and every listed hash, and for each release row with a block map, that the
// map's block hashes are those of the bytes; each target that fails is a
// fault, and the next is read all the same. Throws whatever the client
// refuses of the metadata and the release.
RepositoryReport check_repository(const std::filesystem::path& state, const std::string& root_bytes,
                                  const std::string& repository, std::shared_ptr<tuf::Fetcher> fetcher,
                                  const platform::HttpsOptions& https, std::chrono::seconds margin,
                                  bool read_targets = true, const ReadProgress& progress = {});

}  // namespace beta::publish
