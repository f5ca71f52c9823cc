#include "platform/https_client.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/sha256.h"
#include "platform/tuf/fetcher.h"
#include "platform/utf8_path.h"
#include "support/environment.h"
#include "support/https_server.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Headers;
using platform::HttpsClient;
using platform::HttpsOptions;
using platform::HttpsResponse;
using platform::RetryableError;
using test::Fault;
using test::HttpsServer;
using test::TempDir;

using test::random_bytes;

std::string read_all(HttpsResponse& response, std::size_t piece) {
  std::string out;
  std::vector<std::byte> buffer(piece);
  while (const std::size_t n = response.read(buffer)) out.append(reinterpret_cast<const char*>(buffer.data()), n);
  return out;
}

std::string fetch(HttpsClient& client, const std::string& url, const Headers& headers = {}) {
  auto response = client.get(url, headers);
  return read_all(*response, 4096);
}

// Returns the bytes read from `response` until it fails, as a transfer
// failure must: retryable and without an HTTP status.
std::string read_until_failure(HttpsResponse& response) {
  std::string got;
  std::array<std::byte, 777> piece{};
  try {
    while (const std::size_t n = response.read(piece)) got.append(reinterpret_cast<const char*>(piece.data()), n);
    ADD_FAILURE() << "accepted";
  } catch (const RetryableError& e) {
    EXPECT_EQ(e.status(), 0) << e.what();
  }
  return got;
}

// libcurl opens the file SSLKEYLOGFILE names once, at its initialisation, and
// writes every TLS secret to it. Set before main, so that it would catch the
// secrets of every transfer this program makes.
class KeyLogFile {
 public:
  KeyLogFile() { test::set_environment("SSLKEYLOGFILE", platform::utf8_of(path_)); }
  const fs::path& path() const { return path_; }

 private:
  TempDir dir_;
  fs::path path_ = dir_ / "keylog";
};
const KeyLogFile key_log;

// Returns a port nobody listens on: the one a server had until it went away.
std::uint16_t closed_port(const fs::path& root) { return HttpsServer(root).port(); }

class HttpsClientTest : public ::testing::Test {
 protected:
  HttpsOptions trusting(std::chrono::milliseconds read_timeout = 30s) const {
    HttpsOptions o;
    o.extra_ca_pem = server_.ca_pem();
    o.read_timeout = read_timeout;
    return o;
  }

  std::string put(const std::string& rel, std::string content) {
    test::write_file(dir_ / rel, content);
    return content;
  }

  TempDir dir_;
  HttpsServer server_{dir_.path()};
};

TEST_F(HttpsClientTest, ReadsBodiesExactlyAndReusesTheConnection) {
  const std::string first = put("client/Data/first.bin", random_bytes(300'000, 1));
  const std::string second = put("client/Data/second.bin", random_bytes(5'000, 2));
  HttpsClient client(trusting());

  auto response = client.get(server_.url("/client/Data/first.bin"));
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("CONTENT-length"), "300000");
  EXPECT_EQ(response->header("X-Absent"), std::nullopt);
  EXPECT_EQ(read_all(*response, 1000), first);
  std::array<std::byte, 8> after_end{};
  EXPECT_EQ(response->read(after_end), 0u);
  response.reset();

  EXPECT_EQ(fetch(client, server_.url("/client/Data/second.bin")), second);
  EXPECT_EQ(server_.connection_count(), 1u);

  // A response dropped half-read takes its connection with it; the next
  // request must not see the rest of that body.
  auto abandoned = client.get(server_.url("/client/Data/first.bin"));
  std::array<std::byte, 100> piece{};
  EXPECT_EQ(abandoned->read(piece), piece.size());
  abandoned.reset();
  EXPECT_EQ(fetch(client, server_.url("/client/Data/second.bin")), second);
}

TEST_F(HttpsClientTest, AReaderMayPauseLongerThanTheReadTimeout) {
  // Three buffers' worth: the transfer pauses while the reader sleeps and
  // must resume with a fresh wait, not with the time already spent.
  const std::string content = put("f", random_bytes(3 << 20, 6));
  HttpsClient client(trusting(300ms));
  auto response = client.get(server_.url("/f"));
  std::vector<std::byte> buffer(256 * 1024);
  std::string got;
  for (int reads = 1; const std::size_t n = response->read(buffer); ++reads) {
    got.append(reinterpret_cast<const char*>(buffer.data()), n);
    if (reads == 1 || reads == 6) std::this_thread::sleep_for(400ms);
  }
  EXPECT_EQ(got, content);
}

TEST_F(HttpsClientTest, SendsExactlyTheCallersHeaders) {
  put("f", "0123456789abcdef");
  const std::vector<Headers> cases = {
      {},
      {{"Range", "bytes=0-9"}, {"Accept-Encoding", "gzip"}, {"User-Agent", "beta-guard/1.0"}},
      {{"Accept", "application/json"}, {"X-Empty", ""}},
  };
  HttpsClient client(trusting());
  for (const Headers& headers : cases) {
    SCOPED_TRACE(testing::PrintToString(headers));
    auto response = client.get(server_.url("/f"), headers);
    const auto sent = server_.requests().back();
    Headers others;
    for (const auto& h : sent.headers)
      if (h.first != "Host") others.push_back(h);
    EXPECT_EQ(others, headers);
    EXPECT_EQ(sent.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  }
}

TEST_F(HttpsClientTest, AnswersARangeWithPartialContent) {
  const std::string content = put("f", random_bytes(1000, 3));
  HttpsClient client(trusting());
  auto response = client.get(server_.url("/f"), {{"Range", "bytes=100-199"}});
  EXPECT_EQ(response->status(), 206);
  EXPECT_EQ(response->header("Content-Range"), "bytes 100-199/1000");
  EXPECT_EQ(read_all(*response, 7), content.substr(100, 100));
}

TEST_F(HttpsClientTest, UnwantedStatusesAreRetryableAndCarryTheStatus) {
  put("f", "body");
  struct Case {
    std::string path;
    std::optional<Fault> fault;
    int status;
  };
  const std::vector<Case> cases = {
      {"/missing", std::nullopt, 404},
      {"/f", Fault::with_status(500), 500},
      {"/f", Fault::with_status(403), 403},
      {"/f", Fault::with_status(301), 301},  // a redirect without a Location
      {"/f", Fault::redirect(302, ""), 302},
  };
  HttpsClient client(trusting());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.clear_faults();
    if (c.fault) server_.set_fault(c.path, *c.fault);
    try {
      client.get(server_.url(c.path));
      ADD_FAILURE() << "accepted";
    } catch (const RetryableError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), "HTTP " + std::to_string(c.status) + " for " + server_.url(c.path));
    }
  }
}

// The TUF client looks for the next root version by asking for a file that is
// usually missing; the answer must not cost the connection the rest of the
// run goes on with.
TEST_F(HttpsClientTest, AnUnwantedStatusKeepsTheConnection) {
  put("f", "body");
  HttpsClient client(trusting());
  for (int i = 0; i < 2; ++i) {
    try {
      client.get(server_.url("/missing"));
      ADD_FAILURE() << "accepted";
    } catch (const RetryableError& e) {
      EXPECT_EQ(e.status(), 404);
    }
    EXPECT_EQ(fetch(client, server_.url("/f")), "body");
  }
  EXPECT_EQ(server_.connection_count(), 1u);
}

TEST_F(HttpsClientTest, RedirectsGoToTheHookAndAreNeverFollowed) {
  put("f", "body");
  put("elsewhere", "other");
  const std::string location = server_.url("/elsewhere");
  server_.set_fault("/f", Fault::redirect(307, location));
  const std::string refused = "Redirect to " + location + " not followed";

  {
    HttpsClient client(trusting());
    try {
      client.get(server_.url("/f"));
      ADD_FAILURE() << "accepted";
    } catch (const RetryableError&) {
      ADD_FAILURE() << "a redirect is not a retryable failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), refused);
    }
  }
  {
    std::vector<std::pair<int, std::string>> seen;
    HttpsOptions o = trusting();
    o.on_redirect = [&](int status, const std::string& where) { seen.emplace_back(status, where); };
    HttpsClient client(o);
    try {
      client.get(server_.url("/f"));
      ADD_FAILURE() << "accepted";
    } catch (const RetryableError&) {
      ADD_FAILURE() << "a redirect is not a retryable failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), refused);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{307, location}}));
  }
  {
    struct Refused {
      int status;
    };
    HttpsOptions o = trusting();
    o.on_redirect = [](int status, const std::string&) { throw Refused{status}; };
    HttpsClient client(o);
    try {
      client.get(server_.url("/f"));
      ADD_FAILURE() << "accepted";
    } catch (const Refused& r) {
      EXPECT_EQ(r.status, 307);
    }
  }
  for (const auto& r : server_.requests()) EXPECT_EQ(r.target, "/f");
}

TEST_F(HttpsClientTest, BrokenTransfersAreRetryable) {
  const std::string content = put("f", random_bytes(100'000, 4));
  struct Case {
    const char* name;
    Fault fault;
    std::optional<std::size_t> readable;  // bytes read before the failure; none: get() fails
  };
  Fault dropped;
  dropped.drop_after = 1000;
  Fault stalled_body;
  stalled_body.stall = test::Stall{1000, 10s};
  Fault stalled_headers;
  stalled_headers.stall_before_headers = 10s;
  Fault short_body;
  short_body.set_headers = {{"Content-Length", std::to_string(content.size() + 10)}};
  const std::vector<Case> cases = {
      {"dropped mid-body", dropped, 1000},
      {"stalled mid-body", stalled_body, 1000},
      {"stalled before the headers", stalled_headers, std::nullopt},
      {"shorter than its Content-Length", short_body, content.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_fault("/f", c.fault);
    HttpsClient client(trusting(300ms));
    std::unique_ptr<HttpsResponse> response;
    try {
      response = client.get(server_.url("/f"));
    } catch (const RetryableError& e) {
      EXPECT_FALSE(c.readable) << e.what();
      EXPECT_EQ(e.status(), 0);
      continue;
    }
    ASSERT_TRUE(c.readable);
    // The bytes that did arrive are delivered before the failure is.
    EXPECT_EQ(read_until_failure(*response), content.substr(0, *c.readable));
  }
}

// A byte now and then keeps the read time-out from ever firing; only the
// floor on the rate ends such a transfer. A reader that stops taking bytes
// for longer than the floor's window is no slow server.
TEST_F(HttpsClientTest, ABodyDrippedBelowTheRateFloorIsATimeOutButAPausingReaderIsNot) {
  const std::string content = put("f", random_bytes(100'000, 8));
  const std::string fast = put("g", random_bytes(3 << 20, 9));
  Fault drip;
  // 10 bytes a second for 10 s, every byte well within the read time-out;
  // then the rest at once.
  drip.drip = test::Drip{1000, 100, 100ms};
  server_.set_fault("/f", drip);
  HttpsOptions o = trusting(300ms);
  o.low_speed_time = 2s;
  HttpsClient client(o);

  std::string got = read_until_failure(*client.get(server_.url("/f")));
  EXPECT_GE(got.size(), 1000u);
  EXPECT_LT(got.size(), 1100u) << "the drip ran to its end";
  EXPECT_EQ(got, content.substr(0, got.size()));

  auto paused = client.get(server_.url("/g"));
  std::vector<std::byte> buffer(256 * 1024);
  got.clear();
  for (int reads = 1; const std::size_t n = paused->read(buffer); ++reads) {
    got.append(reinterpret_cast<const char*>(buffer.data()), n);
    if (reads == 1) std::this_thread::sleep_for(3s);
  }
  EXPECT_EQ(got, fast);
}

TEST_F(HttpsClientTest, RefusedConnectionsAndCertificatesAreRetryable) {
  put("f", "body");
  HttpsServer misnamed(dir_.path(), {.identity = test::TlsIdentity::generate({"other.invalid"}, {})});
  struct Case {
    const char* name;
    std::string url;
    std::string ca;
  };
  const std::vector<Case> cases = {
      {"nothing listens", "https://127.0.0.1:" + std::to_string(closed_port(dir_.path())) + "/f", server_.ca_pem()},
      {"signed by an authority not trusted", server_.url("/f"), test::TlsIdentity::generate().ca_pem},
      {"only the system's authorities", server_.url("/f"), ""},
      {"certificate for another name", misnamed.url("/f"), misnamed.ca_pem()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsOptions o;
    o.extra_ca_pem = c.ca;
    HttpsClient client(o);
    try {
      client.get(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const RetryableError& e) {
      EXPECT_EQ(e.status(), 0);
    }
  }
  // Several certificates in extra_ca_pem are all trusted.
  HttpsOptions o;
  o.extra_ca_pem = test::TlsIdentity::generate().ca_pem + server_.ca_pem();
  HttpsClient client(o);
  EXPECT_EQ(fetch(client, server_.url("/f")), "body");
}

TEST_F(HttpsClientTest, ConnectionsSharingTrustStillRefuseOtherAuthoritiesAndNames) {
  // Connections whose clients trust the same authorities verify against one
  // store; clients with other authorities, alive at the same time on other
  // threads, must never see that store's certificates, nor it theirs, and a
  // trusted authority must not excuse a certificate for another name.
  put("f", "body");
  HttpsServer misnamed(dir_.path(), {.identity = test::TlsIdentity::generate({"other.invalid"}, {})});
  const std::string stranger = test::TlsIdentity::generate().ca_pem;
  struct Case {
    const char* name;
    std::string url;
    std::string ca;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"trusted", server_.url("/f"), server_.ca_pem(), true},
      {"trusted among others", server_.url("/f"), stranger + server_.ca_pem(), true},
      {"another authority", server_.url("/f"), stranger, false},
      {"only the system's authorities", server_.url("/f"), "", false},
      {"certificate for another name", misnamed.url("/f"), misnamed.ca_pem(), false},
  };
  // Kept alive throughout, so the threads' clients with its authorities
  // reuse its store rather than build their own.
  HttpsClient keeper(trusting());
  EXPECT_EQ(fetch(keeper, server_.url("/f")), "body");

  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (unsigned round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < cases.size(); ++i) {
          const Case& c = cases[(i + t) % cases.size()];
          HttpsOptions o;
          o.extra_ca_pem = c.ca;
          HttpsClient client(o);  // a new connection every time
          bool accepted = false;
          try {
            accepted = fetch(client, c.url) == "body";
          } catch (const RetryableError&) {
          }
          if (accepted != c.accepted) {
            std::lock_guard lock(mutex);
            wrong.push_back(c.name);
          }
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<std::string>{});
  HttpsClient system_only;
  EXPECT_THROW(system_only.get(server_.url("/f")), RetryableError);
}

TEST_F(HttpsClientTest, RefusesUrlsThatAreNotHttpsAndCaTextThatIsNotPem) {
  HttpsClient client(trusting());
  for (const std::string url : {"http://127.0.0.1/f", "ftp://127.0.0.1/f", "127.0.0.1/f", ""})
    EXPECT_THROW(client.get(url), std::invalid_argument) << url;
  for (const std::string& pem : {std::string("not a certificate"), server_.ca_pem().substr(0, 200)}) {
    HttpsOptions o;
    o.extra_ca_pem = pem;
    EXPECT_THROW(HttpsClient{o}, std::invalid_argument);
  }
}

// Sets environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::map<std::string, std::string> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      test::set_environment(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) test::set_environment(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Returns the OpenSSL subject-hash file name ("xxxxxxxx.0") of a PEM certificate.
std::string hashed_name(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  return name;
}

TEST_F(HttpsClientTest, TakesNoProxyAuthorityOrKeyLogFromTheEnvironment) {
  put("f", "body");
  // The server's authority offered through OpenSSL's variables must not be
  // trusted; every proxy variable points at a port nobody listens on.
  test::write_file(dir_ / "env/ca.pem", server_.ca_pem());
  test::write_file(dir_ / "env/certs" / hashed_name(server_.ca_pem()), server_.ca_pem());
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port(dir_.path()));
  ScopedEnv env({{"https_proxy", dead},
                 {"HTTPS_PROXY", dead},
                 {"all_proxy", dead},
                 {"ALL_PROXY", dead},
                 {"SSL_CERT_FILE", platform::utf8_of(dir_ / "env/ca.pem")},
                 {"SSL_CERT_DIR", platform::utf8_of(dir_ / "env/certs")},
                 {"CURL_CA_BUNDLE", platform::utf8_of(dir_ / "env/ca.pem")}});

  HttpsClient trusting_client(trusting());
  EXPECT_EQ(fetch(trusting_client, server_.url("/f")), "body");
  HttpsClient system_only;
  EXPECT_THROW(system_only.get(server_.url("/f")), RetryableError);

  std::error_code absent;
  const auto written = fs::file_size(key_log.path(), absent);
  EXPECT_TRUE(absent || written == 0) << "TLS secrets written to " << key_log.path();
}

TEST_F(HttpsClientTest, ReadsOfEverySizeKeepTheBodyInOrder) {
  // A read larger than what libcurl holds takes the body straight into its
  // span; what does not fit waits for the next read, which may be tiny.
  const std::string content = put("f", random_bytes(5 << 20, 7));
  HttpsClient client(trusting());
  auto response = client.get(server_.url("/f"));
  std::vector<std::byte> buffer(2 << 20);
  std::string got;
  const std::size_t sizes[] = {2 << 20, 7, 1, 300'000, 2 << 20, 65'536};
  for (std::size_t i = 0;; ++i) {
    const std::size_t n = response->read(std::span(buffer).first(sizes[i % std::size(sizes)]));
    if (n == 0) break;
    got.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  EXPECT_EQ(got, content);
}

TEST_F(HttpsClientTest, StreamsAHugeBodyToASlowReader) {
  // 64 MiB is far beyond the client's buffer: it holds together only when the
  // transfer pauses while the reader lags.
  {
    std::string block = random_bytes(1 << 20, 5);
    std::ofstream f(dir_ / "huge", std::ios::binary);
    for (int i = 0; i < 64; ++i) {
      block[0] = static_cast<char>(i);
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    f.close();
    ASSERT_TRUE(f) << "cannot write " << dir_ / "huge";
  }
  HttpsClient client(trusting());
  auto response = client.get(server_.url("/huge"));
  platform::Sha256 actual;
  std::array<std::byte, 1024> piece{};
  std::uint64_t total = 0;
  while (const std::size_t n = response->read(piece)) {
    actual.update(std::span(piece.data(), n));
    total += n;
  }
  EXPECT_EQ(total, 64u << 20);
  EXPECT_EQ(actual.finish_hex(), platform::sha256_file_hex(dir_ / "huge"));
}

TEST_F(HttpsClientTest, KeepsConcurrentResponsesApart) {
  std::vector<std::string> contents;
  for (unsigned i = 0; i < 4; ++i) contents.push_back(put("f" + std::to_string(i), random_bytes(3 << 20, 10 + i)));
  HttpsClient client(trusting());

  // Interleaved on one thread: each paused transfer resumes on its own.
  auto a = client.get(server_.url("/f0"));
  auto b = client.get(server_.url("/f1"));
  std::string got_a, got_b;
  std::vector<std::byte> buffer(64 * 1024);
  for (bool more = true; more;) {
    const std::size_t na = a->read(buffer);
    got_a.append(reinterpret_cast<const char*>(buffer.data()), na);
    const std::size_t nb = b->read(buffer);
    got_b.append(reinterpret_cast<const char*>(buffer.data()), nb);
    more = na + nb > 0;
  }
  EXPECT_EQ(got_a, contents[0]);
  EXPECT_EQ(got_b, contents[1]);

  // From several threads at once, through the same pool of connections.
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (unsigned t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < 3; ++i) {
        const unsigned k = (t + i) % 4;
        if (fetch(client, server_.url("/f" + std::to_string(k))) != contents[k]) ++wrong[t];
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST_F(HttpsClientTest, FetcherBoundsTheBodyAndReportsStatuses) {
  put("100", std::string(100, 'x'));
  put("101", std::string(101, 'x'));
  struct Case {
    const char* path;
    std::uint64_t max_length;
    bool announced;  // Content-Length sent
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"/100", 100, true, true},  {"/101", 100, true, false},
      {"/101", 100, false, false}, {"/100", 100, false, true},
      {"/100", UINT64_MAX, true, true},
  };
  tuf::HttpsFetcher fetcher(trusting());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.announced ? " announced" : " unannounced"));
    server_.clear_faults();
    if (!c.announced) {
      Fault no_length;
      no_length.remove_headers = {"Content-Length"};
      server_.set_fault(c.path, no_length);
    }
    auto download = fetcher.download_file(server_.url(c.path), c.max_length);
    std::string got;
    std::array<std::byte, 4096> buffer{};
    try {
      while (const std::size_t n = download->read(buffer)) got.append(reinterpret_cast<const char*>(buffer.data()), n);
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(got, std::string(100, 'x'));
    } catch (const RetryableError& e) {
      ADD_FAILURE() << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(std::string(e.what()), "Download of " + server_.url(c.path) + " exceeds 100 bytes");
      EXPECT_LE(got.size(), 100u);
    }
  }

  server_.clear_faults();
  server_.set_fault("/500", Fault::with_status(500));
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{{"/missing", 404}, {"/500", 500}}) {
    try {
      fetcher.download_file(server_.url(path), 100);
      ADD_FAILURE() << "accepted " << path;
    } catch (const tuf::DownloadHttpError& e) {
      EXPECT_EQ(e.status(), status);
    }
  }
  // A failed transfer is no HTTP status.
  tuf::HttpsFetcher unreachable(trusting());
  try {
    unreachable.download_file("https://127.0.0.1:" + std::to_string(closed_port(dir_.path())) + "/100", 100);
    ADD_FAILURE() << "accepted";
  } catch (const tuf::DownloadHttpError&) {
    ADD_FAILURE() << "reported as an HTTP status";
  } catch (const RetryableError& e) {
    EXPECT_EQ(e.status(), 0);
  }
}

TEST(PercentEncodePath, EncodesEveryByteButUnreservedCharactersAndSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"client/Data/a b.txt", "client/Data/a%20b.txt"},
      {"AZaz09_.-~/", "AZaz09_.-~/"},
      {"\xC3\xA9", "%C3%A9"},
      {"%41", "%2541"},
      {"a?b#c+d&e=f:g@h", "a%3Fb%23c%2Bd%26e%3Df%3Ag%40h"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::percent_encode_path(in), out) << in;
}

}  // namespace
}  // namespace beta
