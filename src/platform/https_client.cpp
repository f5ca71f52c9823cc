#include "platform/https_client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/system_roots.h"

namespace beta::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A transfer pauses once this much of its body waits unread, and resumes
// when the reader has drained it, so memory stays bounded however fast the
// server sends. Most of a body never waits here: a read hands libcurl the
// reader's own span (see on_body), so what waits is what one pass of libcurl
// delivered beyond that span. The buffer holds at most this plus one delivery
// (kDelivery); a larger bound only copied more of the body twice and grew
// each transfer's buffer to 512 KiB on a fast connection.
constexpr std::size_t kMaxBuffered = std::size_t{64} << 10;
// libcurl's receive buffer (CURLOPT_BUFFERSIZE), the most one call of on_body
// delivers. Its default: a TLS record carries at most 16 KiB, and OpenSSL
// hands over one record per read, so a larger buffer reads no more at once.
constexpr long kDelivery = 16L * 1024;
// The longest body of an unwanted status that is read to keep its connection.
constexpr std::uint64_t kMaxDrained = 64 * 1024;
// Idle transfers kept for their open connections; more would only hold
// sockets the next requests cannot all use.
constexpr std::size_t kMaxIdleTransfers = 4;
// Without a connection there is no read deadline yet (curl's connect
// time-out governs); this only bounds one wait for curl's own timers.
constexpr std::chrono::milliseconds kIdlePoll{1000};

struct CurlEasyFree {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct CurlMultiFree {
  void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};
struct CurlSlistFree {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

using EasyPtr = std::unique_ptr<CURL, CurlEasyFree>;
using MultiPtr = std::unique_ptr<CURLM, CurlMultiFree>;
using SlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void global_init() {
  // curl_global_init is not thread-safe on every build; a function-local
  // static runs it exactly once whatever thread gets here first.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) throw std::runtime_error(std::string("libcurl initialisation failed: ") +
                                                   curl_easy_strerror(result));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
         });
}

bool is_token(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::vector<X509Ptr> parse_certificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  if (pem.empty()) return certs;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc();
  ERR_clear_error();
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) certs.push_back(std::move(cert));
  // Reading stops at the end of the text or at a block it cannot parse; only
  // the first is "no start line", and a broken certificate must not be
  // skipped silently.
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_LIB(error) != ERR_LIB_PEM || ERR_GET_REASON(error) != PEM_R_NO_START_LINE || certs.empty())
    throw std::invalid_argument("extra_ca_pem is not a list of PEM certificates");
  return certs;
}

// A failure of the transfer itself (not of a status) that a later attempt may
// not meet again. Certificate verification failures are in this set: a
// captive portal or a mis-deployed server can present one for a while.
bool is_retryable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

// The authorities a connection trusts: those the operating system trusts
// (platform/system_roots.h), plus the client's extra certificates. Parsed once and shared by every connection that trusts the
// same set (OpenSSL locks a store internally, so connections on several
// threads may verify against it at once), instead of being parsed again into
// each connection's own store.
class TrustStore {
 public:
  explicit TrustStore(const std::vector<X509Ptr>& extra) : store_(X509_STORE_new()) {
    if (store_ == nullptr) throw std::bad_alloc();
    if (const char* failure = load_system_roots(store_)) fail(failure);
    for (const auto& cert : extra)
      if (X509_STORE_add_cert(store_, cert.get()) != 1) fail("cannot add a certificate authority");
    // The flags libcurl sets on the store of every connection it verifies.
    if (X509_STORE_set_flags(store_, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) != 1)
      fail("cannot set the verification flags");
    // A certificate decodes its extensions on first use, and OpenSSL reads
    // them elsewhere without the certificate's lock; done here, before the
    // store is shared, the verifications on several threads only read.
    const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); cert != nullptr)
        X509_check_purpose(cert, -1, 0);
  }
  ~TrustStore() { X509_STORE_free(store_); }
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  X509_STORE* get() const { return store_; }

 private:
  [[noreturn]] void fail(const char* what) {
    X509_STORE_free(store_);
    ERR_clear_error();
    throw std::runtime_error(what);
  }
  X509_STORE* store_;
};

// Returns the store for the extra authorities `pem` (parsed as `extra`),
// shared with every client alive that has the same text; it goes when the
// last of them does.
std::shared_ptr<TrustStore> shared_trust(const std::string& pem, const std::vector<X509Ptr>& extra) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<TrustStore>> stores;
  std::lock_guard lock(mutex);
  std::erase_if(stores, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<TrustStore>& slot = stores[pem];
  if (std::shared_ptr<TrustStore> store = slot.lock()) return store;
  auto store = std::make_shared<TrustStore>(extra);
  slot = store;
  return store;
}

// What every transfer of one client uses. Responses hold it too, so that it
// outlives the client while one of them is open.
struct Shared {
  std::chrono::milliseconds connect_timeout{};
  std::chrono::milliseconds read_timeout{};
  std::uint32_t low_speed_limit = 0;
  std::chrono::seconds low_speed_time{};
  std::string extra_ca_pem;
  std::vector<X509Ptr> extra_cas;

  std::mutex trust_mutex;
  std::shared_ptr<TrustStore> trust;  // made for the first connection

  std::mutex idle_mutex;
  std::vector<std::unique_ptr<struct Transfer>> idle;
};

// Runs for each new connection, on its fresh SSL_CTX, before libcurl
// prepares the context's own store; that one stays empty (the transfers name
// no CA file or directory) and only receives libcurl's flags, while the
// peer's chain is verified against the shared store set here. Nothing of
// libcurl ever writes to the shared store.
CURLcode install_trust(CURL*, void* ssl_ctx, void* userptr) noexcept {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // libcurl honours SSLKEYLOGFILE from the environment; session secrets must
  // not leave the process whatever the environment says.
  SSL_CTX_set_keylog_callback(ctx, nullptr);
  auto* shared = static_cast<Shared*>(userptr);
  std::shared_ptr<TrustStore> trust;
  try {
    std::lock_guard lock(shared->trust_mutex);
    if (!shared->trust) shared->trust = shared_trust(shared->extra_ca_pem, shared->extra_cas);
    trust = shared->trust;
  } catch (const std::exception&) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  // The context takes a reference of its own.
  if (SSL_CTX_set1_verify_cert_store(ctx, trust->get()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

void set(CURL* easy, CURLoption option, long value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK)
    throw std::runtime_error("libcurl refused option " + std::to_string(option));
}
template <typename T>
void set_ptr(CURL* easy, CURLoption option, T* value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK)
    throw std::runtime_error("libcurl refused option " + std::to_string(option));
}

// One easy handle in its own multi handle. The multi keeps the connection
// cache, so a transfer returned to the pool keeps its connection for reuse.
// Each is used by one thread at a time: libcurl does not support sharing a
// connection cache between concurrent threads.
struct Transfer {
  MultiPtr multi;
  SlistPtr headers;  // declared before `easy`: the easy handle points at it
  EasyPtr easy;
  std::array<char, CURL_ERROR_SIZE> error{};
};

class CurlResponse final : public HttpsResponse {
 public:
  CurlResponse(std::shared_ptr<Shared> shared, std::unique_ptr<Transfer> transfer, std::string url)
      : shared_(std::move(shared)), transfer_(std::move(transfer)), url_(std::move(url)) {}

  ~CurlResponse() override {
    if (!attached_) return;
    curl_multi_remove_handle(transfer_->multi.get(), transfer_->easy.get());
    // Only a transfer that ended cleanly leaves its connection in a state
    // the next request can use; libcurl closes any other one on removal.
    if (!done_ || result_ != CURLE_OK) return;
    // Nothing in an idle transfer may point at this response or its headers.
    CURL* easy = transfer_->easy.get();
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    transfer_->headers.reset();
    std::lock_guard lock(shared_->idle_mutex);
    if (shared_->idle.size() < kMaxIdleTransfers) shared_->idle.push_back(std::move(transfer_));
  }

  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  void start(const Headers& headers) {
    CURL* easy = transfer_->easy.get();
    SlistPtr list;
    bool has_accept = false;
    for (const auto& [name, value] : headers) {
      if (!is_token(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw std::invalid_argument("Malformed request header: " + name);
      if (equals_ignoring_case(name, "Accept")) has_accept = true;
      // "Name;" is how libcurl is told to send a header with an empty value.
      append(list, value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl adds "Accept: */*" unless told to send no Accept at all.
    if (!has_accept) append(list, "Accept:");
    transfer_->headers = std::move(list);
    transfer_->error[0] = '\0';

    set_ptr(easy, CURLOPT_URL, url_.c_str());
    set_ptr(easy, CURLOPT_HTTPHEADER, transfer_->headers.get());
    set_ptr(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));
    set_ptr(easy, CURLOPT_HEADERDATA, static_cast<void*>(this));
    set_ptr(easy, CURLOPT_PREREQDATA, static_cast<void*>(this));
    if (curl_multi_add_handle(transfer_->multi.get(), easy) != CURLM_OK)
      throw std::runtime_error("libcurl refused a transfer for " + url_);
    attached_ = true;
  }

  // Waits for the final response's headers; throws as the contract says.
  void await_headers(const std::function<void(int, const std::string&)>& on_redirect) {
    while (!headers_done_ && !done_) pump();
    if (!headers_done_) fail_transfer();
    if (status_ >= 200 && status_ <= 299) return;
    if (status_ >= 300 && status_ <= 399) {
      if (auto location = header("Location"); location && !location->empty()) {
        if (on_redirect) on_redirect(status_, *location);
        throw std::runtime_error("Redirect to " + *location + " not followed");
      }
    }
    drain_small_body();
    throw RetryableError("HTTP " + std::to_string(status_) + " for " + url_, status_);
  }

  int status() const override { return status_; }

  std::optional<std::string> header(std::string_view name) const override {
    for (auto it = headers_.rbegin(); it != headers_.rend(); ++it)
      if (equals_ignoring_case(it->first, name)) return it->second;
    return std::nullopt;
  }

  std::size_t read(std::span<std::byte> out) override {
    if (out.empty()) return 0;
    while (pending() == 0) {
      if (done_) {
        finish();
        return 0;
      }
      // Nothing is buffered: what libcurl delivers now goes straight into
      // `out`, and only what does not fit is buffered.
      direct_ = out;
      direct_used_ = 0;
      try {
        if (paused_) {
          paused_ = false;
          // May call on_body right away with the data libcurl held back.
          if (curl_easy_pause(transfer_->easy.get(), CURLPAUSE_CONT) != CURLE_OK)
            throw RetryableError("Transfer of " + url_ + " could not resume");
        } else {
          pump();
        }
      } catch (...) {
        direct_ = {};
        throw;
      }
      direct_ = {};
      if (direct_used_ > 0) return direct_used_;
    }
    const std::size_t n = std::min(out.size(), pending());
    std::memcpy(out.data(), buffer_.data() + read_pos_, n);
    read_pos_ += n;
    if (read_pos_ == buffer_.size()) {
      buffer_.clear();
      read_pos_ = 0;
    } else if (read_pos_ >= buffer_.size() / 2) {
      buffer_.erase(0, read_pos_);
      read_pos_ = 0;
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* self = static_cast<CurlResponse*>(userdata);
    const std::size_t total = size * count;
    std::size_t direct = 0;
    if (self->pending() == 0 && self->direct_used_ < self->direct_.size()) {
      // Bytes go to the reader's span only while nothing earlier is buffered,
      // so they keep their order.
      direct = std::min(total, self->direct_.size() - self->direct_used_);
      std::memcpy(self->direct_.data() + self->direct_used_, data, direct);
      self->direct_used_ += direct;
    } else if (self->pending() >= kMaxBuffered) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Room for the usual most (the bound plus one delivery) at once, rather
    // than growing by doubling to twice that.
    if (total > direct && self->buffer_.capacity() < kMaxBuffered + kDelivery)
      self->buffer_.reserve(kMaxBuffered + kDelivery);
    self->buffer_.append(data + direct, total - direct);
    self->received_ += total;
    self->progress_ = true;
    return total;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* self = static_cast<CurlResponse*>(userdata);
    const std::string_view line(data, size * count);
    self->progress_ = true;
    // Trailers after a chunked body arrive here too; they are not headers of
    // the response the caller saw.
    if (self->headers_done_) return size * count;
    if (line.starts_with("HTTP/")) {
      self->headers_.clear();
      self->status_ = parse_status(line);
    } else if (trim(line).empty()) {
      // 1xx answers precede the real one and end with their own blank line.
      if (self->status_ >= 200) self->headers_done_ = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      self->headers_.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
  }

  static int on_connected(void* userdata, char*, char*, int, int) {
    auto* self = static_cast<CurlResponse*>(userdata);
    self->connected_ = true;
    self->progress_ = true;
    return CURL_PREREQFUNC_OK;
  }

 private:
  static void append(SlistPtr& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
  }

  static int parse_status(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    int status = 0;
    for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') return 0;
      status = status * 10 + (line[i] - '0');
    }
    return status;
  }

  std::size_t pending() const { return buffer_.size() - read_pos_; }

  // Reads the short body of an unwanted status (a 404 while looking for the
  // next root version, say) to its end, so that the transfer ends cleanly and
  // its connection goes back to the pool instead of being closed: the next
  // request of the run then needs no new TLS handshake. The body is dropped
  // unseen; a body announced as longer than kMaxDrained, or none announced,
  // is not waited for. A failure here only costs the connection: the caller
  // still gets the status error.
  void drain_small_body() noexcept {
    const std::optional<std::string> length = header("Content-Length");
    std::uint64_t announced = 0;
    if (!length || length->empty() || length->size() > 6 ||
        !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return;
    for (const char c : *length) announced = announced * 10 + static_cast<std::uint64_t>(c - '0');
    if (announced > kMaxDrained) return;
    try {
      while (!done_ && !paused_ && received_ <= kMaxDrained) {
        buffer_.clear();
        read_pos_ = 0;
        pump();
      }
    } catch (const std::exception&) {
      // The transfer stays unfinished, so the destructor closes its connection.
    }
    buffer_.clear();
    read_pos_ = 0;
  }

  // Runs libcurl until something arrives or the transfer ends. Once connected,
  // waiting longer than the read time-out for that is a failure; each call
  // starts the clock afresh, so a reader's own pauses never count.
  void pump() {
    std::optional<Clock::time_point> deadline;
    if (connected_) deadline = Clock::now() + shared_->read_timeout;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(transfer_->multi.get(), &running) != CURLM_OK)
        throw std::runtime_error("libcurl failed while transferring " + url_);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(transfer_->multi.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        done_ = true;
        result_ = msg->data.result;
      }
      if (done_ || progress_ || paused_) {
        progress_ = false;
        return;
      }
      auto wait = kIdlePoll;
      if (deadline) {
        const auto now = Clock::now();
        if (now >= *deadline)
          throw RetryableError("No data from " + url_ + " for " + std::to_string(shared_->read_timeout.count()) +
                               " ms");
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      }
      if (curl_multi_poll(transfer_->multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK)
        throw std::runtime_error("libcurl failed while waiting for " + url_);
    }
  }

  [[noreturn]] void fail_transfer() const {
    if (result_ == CURLE_OK) throw RetryableError("No response from " + url_);
    const std::string message =
        (transfer_->error[0] != '\0' ? std::string(transfer_->error.data()) : curl_easy_strerror(result_)) + " (" +
        url_ + ")";
    if (result_ == CURLE_URL_MALFORMAT) throw std::invalid_argument(message);
    if (result_ == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
    if (is_retryable(result_)) throw RetryableError(message);
    throw std::runtime_error(message);
  }

  // Checks the end of the body: libcurl's verdict, then the announced length.
  void finish() const {
    if (result_ != CURLE_OK) fail_transfer();
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer_->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0 && static_cast<std::uint64_t>(length) != received_)
      throw RetryableError("Body of " + url_ + " ended after " + std::to_string(received_) + " of " +
                           std::to_string(length) + " bytes");
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Transfer> transfer_;
  std::string url_;
  bool attached_ = false;

  int status_ = 0;
  Headers headers_;
  bool headers_done_ = false;

  std::string buffer_;
  std::size_t read_pos_ = 0;
  std::span<std::byte> direct_;  // the reader's span while read() runs libcurl
  std::size_t direct_used_ = 0;
  std::uint64_t received_ = 0;
  bool paused_ = false;

  bool connected_ = false;
  bool progress_ = false;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

std::unique_ptr<Transfer> new_transfer(Shared& shared) {
  auto t = std::make_unique<Transfer>();
  t->multi.reset(curl_multi_init());
  t->easy.reset(curl_easy_init());
  if (!t->multi || !t->easy) throw std::bad_alloc();
  CURL* easy = t->easy.get();

  set_ptr(easy, CURLOPT_ERRORBUFFER, t->error.data());
  set_ptr(easy, CURLOPT_PROTOCOLS_STR, "https");
  set_ptr(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(easy, CURLOPT_FOLLOWLOCATION, 0L);
  set(easy, CURLOPT_NOSIGNAL, 1L);
  // One transfer per multi handle gains nothing from HTTP/2 multiplexing, and
  // HTTP/1.1 keeps pausing and framing simple and predictable.
  set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  // An empty proxy and "*" as the exception list shut out every *_proxy
  // variable of the environment.
  set_ptr(easy, CURLOPT_PROXY, "");
  set_ptr(easy, CURLOPT_NOPROXY, "*");

  set(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // No CA file or directory for libcurl to parse into every new connection:
  // the callback below has the chain verified against the client's shared
  // store instead, built from explicit locations, so OpenSSL's SSL_CERT_FILE
  // and SSL_CERT_DIR stay out of the decision of whom to trust. Nor does
  // libcurl keep a store of its own between connections.
  set_ptr(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set_ptr(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, install_trust) != CURLE_OK)
    throw std::runtime_error("libcurl is not built with OpenSSL");
  set_ptr(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&shared));

  set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(shared.connect_timeout.count()));
  // The read time-out below restarts with every byte; this floor does not, so
  // a server that drips a byte now and then cannot hold a transfer for ever.
  // libcurl fails it with CURLE_OPERATION_TIMEDOUT and skips the check while
  // the transfer is paused for the reader.
  set(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(shared.low_speed_limit));
  set(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(shared.low_speed_time.count()));
  set(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  set(easy, CURLOPT_BUFFERSIZE, kDelivery);
  if (curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CurlResponse::on_body) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, CurlResponse::on_header) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, CurlResponse::on_connected) != CURLE_OK)
    throw std::runtime_error("libcurl refused a callback");
  return t;
}

}  // namespace

struct ClientState {
  std::shared_ptr<Shared> shared;
  std::function<void(int, const std::string&)> on_redirect;
};

HttpsClient::HttpsClient(HttpsOptions options) : state_(std::make_unique<ClientState>()) {
  global_init();
  state_->shared = std::make_shared<Shared>();
  state_->shared->connect_timeout = options.connect_timeout;
  state_->shared->read_timeout = options.read_timeout;
  state_->shared->low_speed_limit = options.low_speed_limit;
  state_->shared->low_speed_time = options.low_speed_time;
  state_->shared->extra_cas = parse_certificates(options.extra_ca_pem);
  state_->shared->extra_ca_pem = std::move(options.extra_ca_pem);
  state_->on_redirect = std::move(options.on_redirect);
}

HttpsClient::~HttpsClient() = default;

std::unique_ptr<HttpsResponse> HttpsClient::get(const std::string& url, const Headers& headers) {
  if (url.size() < 8 || !equals_ignoring_case(std::string_view(url).substr(0, 8), "https://"))
    throw std::invalid_argument("Not an https URL: " + url);
  std::unique_ptr<Transfer> transfer;
  {
    std::lock_guard lock(state_->shared->idle_mutex);
    if (!state_->shared->idle.empty()) {
      transfer = std::move(state_->shared->idle.back());
      state_->shared->idle.pop_back();
    }
  }
  if (!transfer) transfer = new_transfer(*state_->shared);
  auto response = std::make_unique<CurlResponse>(state_->shared, std::move(transfer), url);
  response->start(headers);
  response->await_headers(state_->on_redirect);
  return response;
}

std::string percent_encode_path(std::string_view path, bool keep_escapes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '.' ||
        b == '-' || b == '~' || b == '/' || (keep_escapes && b == '%')) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

}  // namespace beta::platform
