#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An HTTPS client on libcurl that takes no input from the environment: no proxy,
// CA or other variable is read; the server is authenticated against the
// system's certificate store plus the certificates the caller adds.
namespace beta::platform {

// A failure worth retrying: the server cannot be reached, the name does not
// resolve, the connection or TLS handshake fails, a time-out, a reset, a
// malformed response, a body that ends before its announced length, or a
// status outside 200..299 that is not a redirect with a new location.
class RetryableError : public std::runtime_error {
 public:
  explicit RetryableError(const std::string& what, int status = 0) : std::runtime_error(what), status_(status) {}
  // Returns the HTTP status when the failure is an unwanted status, else 0.
  int status() const { return status_; }

 private:
  int status_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpsOptions {
  // PEM certificates trusted in addition to the system store.
  std::string extra_ca_pem;
  std::chrono::milliseconds connect_timeout{30000};
  // The longest wait for any byte of the response.
  std::chrono::milliseconds read_timeout{30000};
  // The floor on the rate, so that a transfer either progresses or ends: one
  // that receives fewer than `low_speed_limit` bytes per second, on average,
  // for `low_speed_time` fails as a time-out (RetryableError), however often
  // single bytes keep the read time-out from firing. Time the transfer spends
  // paused because the reader has not taken what arrived does not count.
  // Whole seconds; zero turns the floor off.
  std::uint32_t low_speed_limit = 1024;
  std::chrono::seconds low_speed_time{30};
  // Called for a redirect that names a new location, with the status and the
  // location; it may throw to refuse. Redirects are never followed: when the
  // hook returns, or there is none, the request fails with a non-retryable
  // std::runtime_error.
  std::function<void(int status, const std::string& location)> on_redirect;
};

// One response, read in bounded pieces; closed when the object goes away.
class HttpsResponse {
 public:
  virtual ~HttpsResponse() = default;
  // Returns the status code (200..299 or a redirect that the hook let through
  // never reach the caller: other statuses have already failed the request).
  virtual int status() const = 0;
  // Returns the last value of header `name` (compared without regard to letter
  // case), or absent.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // Reads up to `buffer.size()` bytes of the body; returns 0 at its end.
  // Throws RetryableError for a transfer failure or a body that ends early.
  virtual std::size_t read(std::span<std::byte> buffer) = 0;
};

// A client keeps the connections of its finished requests, at most four, and
// the next request to the same server takes one of them instead of a new TLS
// handshake. It may be used from several threads at once: each request has a
// connection of its own while its response is open, so a client that no more
// than four requests use at a time never holds more than four connections.
class HttpsClient {
 public:
  explicit HttpsClient(HttpsOptions options = {});
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sends GET `url` (https only) with exactly `headers` besides the ones HTTP
  // itself needs (Host), and returns once the status and headers have arrived.
  // Throws RetryableError as described above; std::invalid_argument for a URL
  // that is not https.
  std::unique_ptr<HttpsResponse> get(const std::string& url, const Headers& headers = {});

 private:
  std::unique_ptr<struct ClientState> state_;
};

// Returns `path` percent-encoded from UTF-8: every byte other than ASCII
// letters, digits and "_.-~/" is written as '%' and two upper-case hex digits.
// With `keep_escapes`, '%' is kept too, so escapes already present stay.
std::string percent_encode_path(std::string_view path, bool keep_escapes = false);

}  // namespace beta::platform
