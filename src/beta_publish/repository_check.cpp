#include "beta_publish/repository_check.h"

#include <fstream>
#include <optional>
#include <string_view>

#include "beta_guard/refresh.h"
#include "platform/file_io.h"
#include "platform/utf8_path.h"

namespace beta::publish {

namespace fs = std::filesystem;

namespace {

class FileDownload final : public tuf::Download {
 public:
  explicit FileDownload(const fs::path& path) : in_(path, std::ios::binary) {}
  std::size_t read(std::span<std::byte> buffer) override {
    in_.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    if (in_.bad()) throw std::runtime_error("read failed");
    return static_cast<std::size_t>(in_.gcount());
  }

 private:
  std::ifstream in_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns `text` with every %XX escape decoded, or absent for a broken
// escape or an encoded NUL.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

bool is_safe_request(const std::string& request) {
  if (request.empty() || request.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = request.find('/', start);
    const std::string part = request.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

LocalRepositoryFetcher::LocalRepositoryFetcher(fs::path docroot, std::string base_url)
    : docroot_(std::move(docroot)), base_url_(std::move(base_url)) {}

std::unique_ptr<tuf::Download> LocalRepositoryFetcher::download_file(const std::string& url, std::uint64_t) {
  // A request decoded to dot segments or an absolute path is not one this
  // repository's layout makes: it is answered as missing.
  const auto request =
      percent_decoded(url.compare(0, base_url_.size(), base_url_) == 0 ? url.substr(base_url_.size()) : "");
  if (!request || !is_safe_request(*request) || !fs::is_regular_file(docroot_ / platform::path_from_utf8(*request)))
    throw tuf::DownloadHttpError("HTTP 404 for " + url, 404);
  const fs::path file = docroot_ / platform::path_from_utf8(*request);
  return std::make_unique<FileDownload>(file);
}

std::vector<RoleStatus> check_repository(const fs::path& state, const std::string& root_bytes,
                                         const std::string& repository, std::shared_ptr<tuf::Fetcher> fetcher,
                                         const platform::HttpsOptions& https, std::chrono::seconds margin) {
  tuf::UpdaterSettings settings;
  settings.https = https;
  const Refreshed refreshed =
      refresh(state, root_bytes, repository + "metadata/", repository + "targets/", std::move(fetcher), settings);
  const auto later = std::chrono::system_clock::now() + margin;
  std::vector<RoleStatus> statuses;
  const auto add = [&](const tuf::Metadata& meta) {
    statuses.push_back({meta.type(), meta.version(), meta.expires(), meta.is_expired(later)});
  };
  add(refreshed.updater->trusted_root());
  for (const char* role : {"timestamp", "snapshot", "targets"})
    add(tuf::Metadata::parse(platform::read_file(state / "metadata" / (std::string(role) + ".json"))));
  return statuses;
}

}  // namespace beta::publish
