#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "beta_progress/stage_progress.h"
#include "platform/https_client.h"
#include "platform/tuf/fetcher.h"

// Whole targets of the stage action fetched by verified HTTPS byte ranges into
// a partial file that survives any interruption, and the redirect refusal
// every download of target data uses.
namespace beta {

namespace platform {
class AppendFile;
}

// The redirect policy of every HTTPS client that fetches target data: a
// response that would redirect to a new location raises SecurityError
// "Download redirect refused" instead of being followed.
struct NoRedirect {
  [[noreturn]] void operator()(int status, const std::string& location) const;
};

// Returns `options` with NoRedirect as its redirect policy: the settings of
// every HTTPS client that downloads for the TUF client or for staging, so a
// redirect of any download, metadata and small targets included, fails the
// same way.
platform::HttpsOptions refusing_redirects(platform::HttpsOptions options);

// Sends one GET with exactly `headers` and returns once the status and the
// headers have arrived; throws platform::RetryableError for the failures worth
// retrying.
using RangeOpener =
    std::function<std::unique_ptr<platform::HttpsResponse>(const std::string& url, const platform::Headers& headers)>;
// Pauses the calling thread for a back-off.
using Sleeper = std::function<void(std::chrono::seconds)>;

struct ResumeSettings {
  // Progress of ranged downloads; none by default. Replaceable later with
  // ResumeFetcher::set_report.
  TransferReport report;
  // The largest range one request asks for.
  std::uint64_t segment = 67108864;
  // The smallest maximum length fetched by ranges; below it the TUF client's
  // own fetching is used.
  std::uint64_t threshold = 8388608;
  // Consecutive failed requests that end a download.
  unsigned attempts = 5;
  // The transport of every ranged request. Empty: the fetcher's own HTTPS
  // client (made with `https` and NoRedirect, kept for the fetcher's life),
  // the one its delegated downloads use too, so that all of them share its
  // connections.
  RangeOpener opener;
  // Empty: the thread really sleeps.
  Sleeper sleeper;
  // Settings of the delegated fetching and of the default opener: extra
  // certificate authorities, the 30-second connect and read time-outs and
  // the floor on the rate. Both refuse redirects with NoRedirect, whatever
  // hook these name.
  platform::HttpsOptions https;
};

// The TUF client's HTTPS fetcher with a resumable download operation: a target
// of `threshold` bytes or more under the target base is fetched into
// `<cache>/<key>.part` by ranges of at most `segment` bytes, each response
// checked before a byte of it is kept and the file forced to disk after every
// range and every failure; anything else goes through the ordinary fetching.
class ResumeFetcher : public tuf::HttpsFetcher {
 public:
  // Checks `cache` for links with safe_local (after making it absolute),
  // creates it with its parents, and keeps `target_url` with its trailing "/"
  // made exactly one. Throws SecurityError "HTTPS required" when that does
  // not begin with "https://" (the directory already exists by then), or
  // safe_local's refusal.
  ResumeFetcher(const std::filesystem::path& cache, std::string_view target_url, ResumeSettings settings = {});

  // Returns a stream holding exactly `max_length` bytes of `url`, fetched by
  // ranges into the partial file named by the SHA-256 of the URL and the
  // length; a URL outside the target base or a length below the threshold is
  // delegated. The stream's accept() deletes the partial file; a stream
  // dropped without it renames the file `<key>.rejected-<32 hex>`, so the next
  // attempt starts from byte 0, and deletes the key's older rejected files.
  // A partial file an earlier run left, once complete, must hash to the
  // SHA-256 that prefixes the URL's name (a power cut may have kept its
  // length and lost its bytes): otherwise it is set aside the same way and the
  // whole target fetched again, once. Throws SecurityError for a refused name,
  // partial file or response, and "Connection interrupted; partial download
  // saved. Retry to resume." after `attempts` consecutive failed requests
  // (pausing 1, 2, 4, 8 seconds between them); every failure leaves the
  // partial file for the next attempt to extend.
  std::unique_ptr<tuf::Download> download_file(const std::string& url, std::uint64_t max_length) override;

  // Replaces the progress report of later downloads.
  void set_report(TransferReport report);

  // Returns the transport of the ranged requests, safe to call from several
  // threads at once when it is the default one: other downloads of the same
  // run (a pack's blocks) send their requests through it, so that the whole
  // run shares one client's connections.
  const RangeOpener& opener() const { return opener_; }

  const std::filesystem::path& cache() const { return cache_; }
  const std::string& target_url() const { return target_url_; }

 private:
  // Appends to `file` by ranges of `request_url` until it holds
  // `max_length` bytes, retrying as download_file says, and forces it.
  void fetch_rest(platform::AppendFile& file, const std::string& request_url, std::uint64_t max_length);

  std::filesystem::path cache_;
  std::string target_url_;
  TransferReport report_;
  std::uint64_t segment_;
  std::uint64_t threshold_;
  unsigned attempts_;
  RangeOpener opener_;
  Sleeper sleeper_;
};

// Returns the name under which the partial file of `url` with `max_length`
// is kept: the hex SHA-256 of the URL's bytes as given, a line feed and the
// decimal length, followed by ".part".
std::string partial_file_name(std::string_view url, std::uint64_t max_length);

// Returns `url` with its path percent-encoded from UTF-8: every byte other
// than ASCII letters and digits and "_.-~/%" becomes '%' and two upper-case
// hex digits, so escapes already present stay as they are. Scheme, authority,
// query and fragment are left unchanged.
std::string encode_request_url(std::string_view url);

}  // namespace beta
