#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/https_client.h"
#include "platform/tuf/fetcher.h"

// The owners' view of a published repository as a client sees it: a full
// refresh through the program's own TUF client and release checks, then
// each role's version and expiry.
namespace beta::publish {

struct RoleStatus {
  std::string role;
  std::int64_t version = 0;
  std::string expires;
  bool expires_within_margin = false;
};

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
// (null: the HTTPS client with `https`). Returns the status of root,
// timestamp, snapshot and targets, each marked when it expires within
// `margin` of now. Throws whatever the client refuses.
std::vector<RoleStatus> check_repository(const std::filesystem::path& state, const std::string& root_bytes,
                                         const std::string& repository, std::shared_ptr<tuf::Fetcher> fetcher,
                                         const platform::HttpsOptions& https, std::chrono::seconds margin);

}  // namespace beta::publish
