#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/https_client.h"

namespace beta::tuf {

// A download whose server answered with an HTTP status it should not have
// (403 and 404 end the search for newer root versions).
class DownloadHttpError : public platform::RetryableError {
 public:
  using platform::RetryableError::RetryableError;
};

// One download, readable until the object goes away: that is the fetcher's
// scope. The TUF client calls accept() once it has verified and stored the
// bytes; an object destroyed without accept() ends its scope by failure.
class Download {
 public:
  virtual ~Download() = default;
  // Reads up to `buffer.size()` bytes; returns 0 at the end.
  virtual std::size_t read(std::span<std::byte> buffer) = 0;
  // Tells the fetcher that the client accepted the bytes.
  virtual void accept() {}
};

// The replaceable download operation every metadata file and target goes through.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Returns a stream with the bytes at `url`; a stream holding more than
  // `max_length` bytes is refused by the reader. Throws on transfer failures.
  virtual std::unique_ptr<Download> download_file(const std::string& url, std::uint64_t max_length) = 0;
};

// The TUF client's own fetcher: one GET per file through an HttpsClient, status
// 200 required, body bounded by the maximum length.
class HttpsFetcher : public Fetcher {
 public:
  // Fetches through a client of its own made with `options`.
  explicit HttpsFetcher(platform::HttpsOptions options = {});
  // Fetches through `client` (not null), whose connections other users of it
  // share.
  explicit HttpsFetcher(std::shared_ptr<platform::HttpsClient> client);
  std::unique_ptr<Download> download_file(const std::string& url, std::uint64_t max_length) override;

 protected:
  const std::shared_ptr<platform::HttpsClient>& client() const { return client_; }

 private:
  std::shared_ptr<platform::HttpsClient> client_;
};

}  // namespace beta::tuf
