#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/tuf_scenarios.h"

// tuf-js, an independent TUF client, run by node on a repository served over
// HTTPS. scripts/test installs it into <build>/node; tests skip without it.
namespace beta::test {

// tuf-js as installed by scripts/test, with the node that runs it.
struct TufJs {
  std::filesystem::path node;
  std::filesystem::path module;
};

// Returns node and the installed tuf-js, or absent when either is missing.
std::optional<TufJs> find_tuf_js();

#define REQUIRE_TUF_JS(found)                                                   \
  const std::optional<::beta::test::TufJs> found = ::beta::test::find_tuf_js(); \
  if (!found)                                                                   \
  GTEST_SKIP() << "node or tuf-js is missing (scripts/test installs tuf-js under " << BETA_BINARY_DIR << "/node)"

// Where tuf-js is pointed and what it trusts.
struct TufJsClient {
  std::filesystem::path metadata;  // its metadata directory; root.json here is the trusted root
  std::filesystem::path targets;   // where it stores downloaded targets
  std::string metadata_url;        // the base URLs, each ending in '/'
  std::string targets_url;
  std::string ca_pem;  // the authority of the server's certificate
};

// What one run made of the repository: the refresh's error, or for each
// target path asked for either the error or the bytes stored.
struct TufJsVerdict {
  std::optional<std::string> refresh_error;
  std::map<std::string, std::string> target_errors;
  Files stored;    // the target directory after the run
  Files metadata;  // the metadata directory after the run
  bool refused(const std::string& target) const { return refresh_error || target_errors.contains(target); }
};

// Runs tuf-js once: writes `bootstrap` as the trusted root when the metadata
// directory holds none, refreshes, then downloads each of `targets`. Its
// scripts go in `work`. A hang ends it after two minutes; no fetch is
// retried. Records test failures when the run itself goes wrong.
TufJsVerdict run_tuf_js(const TufJs& tuf_js, const std::filesystem::path& work, const TufJsClient& client,
                        const std::string& bootstrap, const std::vector<std::string>& targets);

}  // namespace beta::test
