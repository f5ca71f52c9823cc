#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An HTTPS/1.1 server on 127.0.0.1 for tests: it serves the files under a
// directory and misbehaves on request, with certificates made at run time.
namespace beta::test {

// PEM texts of a certificate authority and of a server certificate and key it
// issued (EC P-256 keys, SHA-256 signatures).
struct TlsIdentity {
  std::string ca_pem;
  std::string certificate_pem;
  std::string key_pem;

  // Returns a fresh authority and a server certificate naming `dns_names` and
  // `ip_addresses` as its subject alternative names.
  static TlsIdentity generate(const std::vector<std::string>& dns_names = {"localhost"},
                              const std::vector<std::string>& ip_addresses = {"127.0.0.1"});
  // Reads ca.pem, server.pem and server.key from `dir`.
  static TlsIdentity load(const std::filesystem::path& dir);
  // Writes ca.pem, server.pem and server.key (readable by the owner only) to
  // `dir`, creating it.
  void write(const std::filesystem::path& dir) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Holds the response for `duration` once `after_bytes` body bytes are sent.
struct Stall {
  std::uint64_t after_bytes = 0;
  std::chrono::milliseconds duration{0};
};

// Sends the body one byte at a time, `interval` before each, from byte
// `after_bytes` on and for `bytes` bytes; the rest follows at full speed.
struct Drip {
  std::uint64_t after_bytes = 0;
  std::uint64_t bytes = UINT64_MAX;
  std::chrono::milliseconds interval{0};
};

// Misbehaviour for the requests a rule matches. Every member left as it is
// changes nothing; a response with any rule closes its connection afterwards.
struct Fault {
  std::optional<int> status;                // replaces the status
  HeaderList set_headers;                   // replace same-named headers or add
  std::vector<std::string> remove_headers;  // by name, any letter case
  std::optional<std::string> body;          // served instead of the file
  std::optional<std::chrono::milliseconds> stall_before_headers;
  std::optional<Stall> stall;
  std::optional<Drip> drip;
  std::optional<std::uint64_t> drop_after;  // body bytes, then a close without TLS close_notify
  std::string extra_bytes;                  // sent after the body

  // Returns a rule that answers with `status` and the normal body.
  static Fault with_status(int status);
  // Returns a rule that answers with `status` and a Location header.
  static Fault redirect(int status, std::string location);
};

struct RequestRecord {
  std::string method;
  std::string target;  // as sent, with any query
  HeaderList headers;  // in the order received, names as sent

  // Returns the last value of header `name` (any letter case), or absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpsServerOptions {
  // 0 picks a free port. POSIX binds a fixed one with SO_REUSEADDR, so that
  // it is taken again at once after an earlier server's connections; Windows
  // without, as there SO_REUSEADDR would let two servers share the port.
  std::uint16_t port = 0;
  // Generated for 127.0.0.1 and localhost when absent.
  std::optional<TlsIdentity> identity;
  // The longest wait for one read or write of a client before the server
  // drops the connection.
  std::chrono::milliseconds io_timeout{30000};
};

// Serves GET and HEAD of the regular files under `root` ("/a/b" is root/a/b);
// a path with a ".." segment is refused (400), a missing file is 404. Answers
// a single "Range: bytes=a-b", "a-" or "-n" with 206 and Content-Range, an
// unsatisfiable one with 416; always sends Content-Length; keeps connections
// open between requests. The destructor stops every thread and joins it.
class HttpsServer {
 public:
  explicit HttpsServer(std::filesystem::path root, HttpsServerOptions options = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const;
  // Returns "https://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  const TlsIdentity& identity() const;
  // Returns the authority clients must trust to accept this server.
  const std::string& ca_pem() const;

  // Applies `fault` to requests for exactly `path` (without the query);
  // replaces any rule for that path. Takes effect for the next request.
  void set_fault(const std::string& path, Fault fault);
  // Applies `fault` to requests whose path starts with `prefix`, when no
  // exact rule matches; the longest prefix wins.
  void set_prefix_fault(const std::string& prefix, Fault fault);
  // Applies `faults` one per request to the next requests for exactly `path`,
  // in order, before any other rule; an absent entry serves its request
  // normally. Replaces whatever is still queued for that path.
  void queue_faults(const std::string& path, std::vector<std::optional<Fault>> faults);
  void clear_faults();

  // Returns every request received so far, in order.
  std::vector<RequestRecord> requests() const;
  std::size_t request_count() const;
  // Returns the number of TLS connections accepted so far.
  std::size_t connection_count() const;

  // Holds every later request whose path starts with `prefix` after it is
  // logged and before its response, until release_held lets it go, so a
  // test can see how many requests a client keeps open at once.
  void hold_requests(const std::string& prefix);
  // Lets `count` held requests (or requests still to come) go, oldest first.
  void release_held(std::size_t count);
  // Waits until at least `count` requests are held at once; returns false
  // when that has not happened within `limit`.
  bool wait_held(std::size_t count, std::chrono::milliseconds limit) const;
  // Returns the most requests ever held at once.
  std::size_t peak_held() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace beta::test
