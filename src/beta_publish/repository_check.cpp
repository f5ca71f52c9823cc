#include "beta_publish/repository_check.h"

#include <fstream>

#include "beta_guard/refresh.h"
#include "platform/file_io.h"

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

bool is_safe_request(const std::string& request) {
  if (request.empty() || request.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = request.find('/', start);
    const std::string part = request.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('%') != std::string::npos) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

LocalRepositoryFetcher::LocalRepositoryFetcher(fs::path docroot, std::string base_url)
    : docroot_(std::move(docroot)), base_url_(std::move(base_url)) {}

std::unique_ptr<tuf::Download> LocalRepositoryFetcher::download_file(const std::string& url, std::uint64_t) {
  // Names are served as they are asked: a request with escapes or dot
  // segments is not one this repository's layout makes.
  const std::string request = url.compare(0, base_url_.size(), base_url_) == 0 ? url.substr(base_url_.size()) : "";
  const fs::path file = docroot_ / request;
  if (!is_safe_request(request) || !fs::is_regular_file(file))
    throw tuf::DownloadHttpError("HTTP 404 for " + url, 404);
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
