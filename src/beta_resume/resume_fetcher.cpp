#include "beta_resume/resume_fetcher.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "platform/append_file.h"
#include "platform/durable_move.h"
#include "platform/file_status.h"
#include "platform/random.h"
#include "platform/sha256.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

// The largest piece read from a response before it is written: the bound on
// the memory one download holds, whatever the target's size.
constexpr std::uint64_t kReadPiece = 1048576;
constexpr std::chrono::seconds kLongestPause{8};
constexpr const char* kUserAgent = "SilverTangent-Verified-Recovery/1";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Returns true when `name` is "<64 lower-case hex>.<rest>", the rest at least
// one character and free of '/', '?' and '#': the hash-prefixed name a
// consistent-snapshot repository gives a target, so that the URL names
// exactly one content.
bool has_hash_prefix(std::string_view name) {
  if (name.size() < 66 || name[64] != '.') return false;
  if (!std::all_of(name.begin(), name.begin() + 64, is_hex_digit)) return false;
  return name.substr(65).find_first_of("/?#") == std::string_view::npos;
}

std::string partial_key(std::string_view url, std::uint64_t max_length) {
  std::string text(url);
  text += '\n';
  text += std::to_string(max_length);
  return platform::sha256_hex(text);
}

// Returns 32 lower-case hex digits of a random (version 4) UUID.
std::string random_uuid_hex() {
  std::string hex = platform::random_hex(16);
  hex[12] = '4';
  const char nibble = hex[16];
  const int value = nibble <= '9' ? nibble - '0' : nibble - 'a' + 10;
  hex[16] = "89ab"[value & 3];
  return hex;
}

// Returns true when `name` is "<key>.rejected-<32 lower-case hex>", a
// refused copy of the download `key` names.
bool is_rejected_copy(std::string_view name, std::string_view key) {
  constexpr std::string_view kMarker = ".rejected-";
  if (name.size() != key.size() + kMarker.size() + 32 || !name.starts_with(key)) return false;
  name.remove_prefix(key.size());
  if (!name.starts_with(kMarker)) return false;
  name.remove_prefix(kMarker.size());
  return std::all_of(name.begin(), name.end(), is_hex_digit);
}

// Forces what is already in the partial file to disk while another failure
// is on its way out; that failure, not this one, is what the caller sees.
void sync_quietly(platform::AppendFile& file) noexcept {
  try {
    file.sync();
  } catch (const std::exception&) {
    // The failure being propagated says more than a failed flush would.
  }
}

// Renames the partial file `part` of download `key`, when it exists, to a
// `.rejected-` name in `cache`.
void set_aside_refused(const fs::path& part, const fs::path& cache, const std::string& key) {
  if (!platform::entry_status(part).exists) return;
  const std::string kept = key + ".rejected-" + random_uuid_hex();
  platform::move_replacing(part, safe_local(cache, kept));
  // Only the newest refused copy of a key stays: a server that keeps
  // sending wrong bytes would otherwise cost a whole copy per attempt. The
  // new one is in place before the older ones go, so a crash in between
  // leaves two, never none.
  for (const platform::DirEntry& entry : platform::list_directory(cache))
    if (!entry.is_directory && entry.name != kept && is_rejected_copy(entry.name, key))
      platform::remove_file_durably(safe_local(cache, entry.name));
}

// The complete partial file, read from its start. accept() ends the scope
// normally and deletes the file; any other end sets it aside under a
// `.rejected-` name, since the TUF client refused it or never finished
// checking it.
class PartialDownload final : public tuf::Download {
 public:
  PartialDownload(platform::AppendFile file, fs::path cache, std::string key)
      : file_(std::move(file)), cache_(std::move(cache)), key_(std::move(key)) {}

  ~PartialDownload() override {
    if (accepted_) return;
    try {
      set_aside();
    } catch (const std::exception&) {
      // A destructor cannot report. A failed rename leaves the complete file
      // as `.part`, and the next attempt hands the same bytes to the TUF
      // client, which refuses them again and retries it; a failed deletion
      // leaves an older copy for the next refusal to delete.
    }
  }

  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;

  std::size_t read(std::span<std::byte> buffer) override {
    const std::size_t n = file_.read_at(offset_, buffer);
    offset_ += n;
    return n;
  }

  void accept() override {
    accepted_ = true;
    file_.close();
    platform::remove_file_durably(file_.path());
  }

 private:
  void set_aside() {
    file_.close();
    set_aside_refused(file_.path(), cache_, key_);
  }

  platform::AppendFile file_;
  fs::path cache_;
  std::string key_;
  std::uint64_t offset_ = 0;
  bool accepted_ = false;
};

}  // namespace

void NoRedirect::operator()(int, const std::string&) const { throw SecurityError("Download redirect refused"); }

std::string partial_file_name(std::string_view url, std::uint64_t max_length) {
  return partial_key(url, max_length) + ".part";
}

std::string encode_request_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t path_begin = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t path_end = std::min(url.find_first_of("?#", path_begin), url.size());

  return std::string(url.substr(0, path_begin)) +
         platform::percent_encode_path(url.substr(path_begin, path_end - path_begin), /*keep_escapes=*/true) +
         std::string(url.substr(path_end));
}

platform::HttpsOptions refusing_redirects(platform::HttpsOptions options) {
  options.on_redirect = NoRedirect{};
  return options;
}

ResumeFetcher::ResumeFetcher(const fs::path& cache, std::string_view target_url, ResumeSettings settings)
    : tuf::HttpsFetcher(std::make_shared<platform::HttpsClient>(refusing_redirects(settings.https))),
      cache_(absolute_lexical(cache)),
      report_(std::move(settings.report)),
      segment_(settings.segment),
      threshold_(settings.threshold),
      attempts_(settings.attempts),
      opener_(std::move(settings.opener)),
      sleeper_(std::move(settings.sleeper)) {
  safe_local(cache_, "probe");
  fs::create_directories(cache_);

  std::string_view base = target_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  target_url_ = std::string(base) + "/";
  if (!target_url_.starts_with("https://")) throw SecurityError("HTTPS required");

  if (!report_) report_ = [](std::uint64_t, std::uint64_t, TransferState) {};
  if (!opener_) {
    opener_ = [client = client()](const std::string& url, const platform::Headers& headers) {
      return client->get(url, headers);
    };
  }
  if (!sleeper_) sleeper_ = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
}

void ResumeFetcher::set_report(TransferReport report) {
  report_ = report ? std::move(report) : [](std::uint64_t, std::uint64_t, TransferState) {};
}

std::unique_ptr<tuf::Download> ResumeFetcher::download_file(const std::string& url, std::uint64_t max_length) {
  // Metadata never lies under the target base, so all of it goes this way too.
  if (max_length < threshold_ || !url.starts_with(target_url_))
    return tuf::HttpsFetcher::download_file(url, max_length);

  if (!has_hash_prefix(std::string_view(url).substr(url.rfind('/') + 1)))
    throw SecurityError("Resumable target must have a signed hash prefix");

  // The key comes from the URL exactly as the TUF client gave it: a
  // hash-prefixed name stands for one content, so one key is one file.
  const std::string key = partial_key(url, max_length);
  const fs::path part = safe_local(cache_, key + ".part");
  const std::string request_url = encode_request_url(url);

  platform::AppendFile file(part);
  std::uint64_t size = file.size();
  if (size > max_length) throw SecurityError("Partial download exceeds signed size");
  // What an earlier run left may not be what it wrote: a power cut can keep
  // a partial file's length and lose the bytes not yet forced, as zeros.
  const bool resumed = size > 0;

  report_(size, max_length, TransferState::downloading);
  fetch_rest(file, request_url, max_length);
  if (resumed && platform::sha256_file_hex(part) != url.substr(url.rfind('/') + 1, 64)) {
    // Not the signed content (its hash prefixes the name): set aside as a
    // refused copy, and the whole target fetched once more from its start.
    file.close();
    set_aside_refused(part, cache_, key);
    file = platform::AppendFile(part);
    report_(0, max_length, TransferState::downloading);
    fetch_rest(file, request_url, max_length);
  }
  report_(max_length, max_length, TransferState::verifying);
  return std::make_unique<PartialDownload>(std::move(file), cache_, key);
}

void ResumeFetcher::fetch_rest(platform::AppendFile& file, const std::string& request_url, std::uint64_t max_length) {
  std::uint64_t size = file.size();
  unsigned failures = 0;
  std::vector<std::byte> buffer;
  while (size < max_length) {
    const std::uint64_t start = size;
    const std::uint64_t end = std::min(start + segment_, max_length) - 1;
    try {
      const std::unique_ptr<platform::HttpsResponse> response =
          opener_(request_url, {{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)},
                                {"Accept-Encoding", "identity"},
                                {"User-Agent", kUserAgent}});
      // The answer is checked whole before a byte of its body is kept.
      if (response->status() != 206) throw SecurityError("Server did not honor the resume range");
      if (response->header("Content-Range") !=
          "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(max_length))
        throw SecurityError("Incorrect Content-Range");
      if (response->header("Content-Length") != std::to_string(end - start + 1))
        throw SecurityError("Incorrect range length");
      if (const auto encoding = response->header("Content-Encoding"); encoding && *encoding != "identity")
        throw SecurityError("Encoded ranges refused");

      std::uint64_t remaining = end - start + 1;
      while (remaining > 0) {
        buffer.resize(static_cast<std::size_t>(std::min(kReadPiece, remaining)));
        const std::size_t n = response->read(buffer);
        if (n == 0)
          throw platform::RetryableError("Range " + std::to_string(start) + "-" + std::to_string(end) + " of " +
                                         request_url + " ended early");
        if (n > remaining) throw SecurityError("Range overflow");
        file.append(std::span(buffer.data(), n));
        size += n;
        remaining -= n;
        report_(size, max_length, TransferState::downloading);
      }
      std::byte extra[1];
      if (response->read(extra) != 0) throw SecurityError("Extra range bytes");
    } catch (const platform::RetryableError&) {
      // The bytes appended before the failure are kept and not asked for again.
      file.sync();
      ++failures;
      report_(size, max_length, TransferState::retrying);
      if (failures >= attempts_)
        throw SecurityError("Connection interrupted; partial download saved. Retry to resume.");
      sleeper_(std::min(std::chrono::seconds(std::int64_t{1} << std::min(failures - 1, 3u)), kLongestPause));
      continue;
    } catch (...) {
      sync_quietly(file);
      throw;
    }
    file.sync();
    // Only a whole range proves the connection good again.
    failures = 0;
  }
  file.sync();
}

}  // namespace beta
