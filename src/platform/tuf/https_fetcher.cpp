#include <charconv>
#include <string>
#include <system_error>

#include "platform/tuf/fetcher.h"
#include "platform/tuf/metadata.h"

namespace beta::tuf {
namespace {

class HttpsDownload final : public Download {
 public:
  HttpsDownload(std::unique_ptr<platform::HttpsResponse> response, std::string url, std::uint64_t max_length)
      : response_(std::move(response)), url_(std::move(url)), max_length_(max_length) {}

  std::size_t read(std::span<std::byte> buffer) override {
    if (buffer.empty()) return 0;
    if (!checked_length_) {
      checked_length_ = true;
      // An announced length over the bound is refused before any byte is
      // read; the count below still guards a server that announces none.
      if (const auto length = response_->header("Content-Length"); length && exceeds(*length)) too_long();
    }
    // Asking for at most one byte past the bound is enough to see it crossed
    // without ever holding more.
    const std::uint64_t room = max_length_ - received_;
    if (room < buffer.size()) buffer = buffer.first(static_cast<std::size_t>(room) + 1);
    const std::size_t n = response_->read(buffer);
    received_ += n;
    if (received_ > max_length_) too_long();
    return n;
  }

 private:
  bool exceeds(const std::string& length) const {
    std::uint64_t announced = 0;
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), announced);
    if (end != length.data() + length.size()) return false;
    return error == std::errc::result_out_of_range || (error == std::errc() && announced > max_length_);
  }

  [[noreturn]] void too_long() const {
    throw RepositoryError("Download of " + url_ + " exceeds " + std::to_string(max_length_) + " bytes");
  }

  std::unique_ptr<platform::HttpsResponse> response_;
  std::string url_;
  std::uint64_t max_length_;
  std::uint64_t received_ = 0;
  bool checked_length_ = false;
};

}  // namespace

HttpsFetcher::HttpsFetcher(platform::HttpsOptions options)
    : client_(std::make_shared<platform::HttpsClient>(std::move(options))) {}

HttpsFetcher::HttpsFetcher(std::shared_ptr<platform::HttpsClient> client) : client_(std::move(client)) {
  if (!client_) throw std::invalid_argument("HttpsFetcher needs a client");
}

std::unique_ptr<Download> HttpsFetcher::download_file(const std::string& url, std::uint64_t max_length) {
  std::unique_ptr<platform::HttpsResponse> response;
  try {
    response = client_->get(url);
  } catch (const platform::RetryableError& e) {
    // The TUF client tells an unwanted status (403 and 404 end its search for
    // newer roots) from a transfer failure by this type.
    if (e.status() != 0) throw DownloadHttpError(e.what(), e.status());
    throw;
  }
  // Partial content or a body-less success is not the file that was asked for.
  if (response->status() != 200)
    throw DownloadHttpError("HTTP " + std::to_string(response->status()) + " for " + url, response->status());
  return std::make_unique<HttpsDownload>(std::move(response), url, max_length);
}

}  // namespace beta::tuf
