/*
 * Serves files below a root directory over TLS on a loopback port and distorts its answers on
 * request, so that tests can see how a client copes. The constructor builds the OpenSSL context,
 * listens and starts an accept thread, which gives each connection its own thread. That thread
 * shakes hands, cuts request heads out of the stream and, for each valid one, logs it, waits if
 * its path is held, looks up a fault and responds. One mutex guards faults, log and connection
 * count; another guards stopping and holding, and the two are never held together.
 */
#include "support/https_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace beta::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// These stateless deleters let unique_ptr release OpenSSL objects on the error paths too, where
// fail() throws past them.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

[[noreturn]] void fail(const std::string& what) {
  // OpenSSL keeps a queue of errors per thread, and SSL_get_error consults it. Entries left behind
  // here could make a later, unrelated operation on this thread look failed.
  ERR_clear_error();
  throw std::runtime_error("https_server: " + what);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, whatever the locale, which is what header names need.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same_name(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// ---- certificates ----

PkeyPtr new_key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("EC key generation failed");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values refer to the certificates: "hash" is computed from the subject's
  // public key, and "keyid:always" is taken from the issuer's key identifier. Both must therefore
  // be in place before the extension is built.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so `ext` still owns and frees its own object. The position -1
  // appends.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("cannot add extension " + value);
}

// Returns a certificate for `key` named `common_name`, signed by `issuer_key`;
// `issuer` null makes it self-signed.
X509Ptr make_certificate(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                         long days, const std::vector<std::pair<int, std::string>>& extensions) {
  X509Ptr cert(X509_new());
  if (!cert) fail("X509_new failed");
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) fail("RAND_bytes failed");
  serial >>= 1;  // positive and non-zero in practice
  // The validity starts an hour in the past, so a slightly slow clock still accepts a fresh
  // certificate. The end is given in seconds: 3650 days make 315360000, which fits even a 32-bit
  // long.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial | 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1)
    fail("cannot fill a certificate");
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                 -1, -1, 0) != 1)
    fail("cannot name a certificate");
  // A self-signed certificate takes its issuer name from its own subject, so the subject has to be
  // filled in before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) fail("cannot set the issuer");
  for (const auto& [nid, value] : extensions) add_extension(cert.get(), signer, nid, value);
  // Signing comes last because the signature covers all the fields and extensions; a change after
  // it would make the certificate invalid. The function returns the signature's size, so 0 means
  // failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) fail("cannot sign a certificate");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // `data` points into memory the BIO owns. The text is copied into a string before the caller's
  // BioPtr frees it.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("cannot write a certificate");
  return bio_text(bio.get());
}

std::string pem_of(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("cannot write a key");
  return bio_text(bio.get());
}

BioPtr read_bio(const std::string& text) {
  // The BIO reads `text` in place without copying it, so the string must outlive the BIO. In
  // server_context the strings belong to `identity`, and each BIO lasts only for its own PEM call.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) fail("BIO_new_mem_buf failed");
  return bio;
}

SslCtxPtr server_context(const TlsIdentity& identity) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) fail("SSL_CTX_new failed");
  X509Ptr cert(PEM_read_bio_X509(read_bio(identity.certificate_pem).get(), nullptr, nullptr, nullptr));
  PkeyPtr key(PEM_read_bio_PrivateKey(read_bio(identity.key_pem).get(), nullptr, nullptr, nullptr));
  if (!cert || !key) fail("unreadable server certificate or key");
  // The context takes its own references to the certificate and key, so the local pointers may
  // free theirs on return. The last check catches a key that belongs to another certificate.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1)
    fail("the server certificate and key do not fit");
  // With partial writes, SSL_write_ex may succeed after sending only part of the data, and
  // write_all goes on with the rest. The other mode lets a repeated write pass a buffer at a
  // different address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// ---- requests ----

struct Request {
  // The target is kept as sent, still escaped and with its query; respond() cuts off the query and
  // decodes the path later.
  std::string method;
  std::string target;
  std::string version;
  HeaderList headers;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<Request> parse_request(std::string_view head) {
  Request r;
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  // The line is split at its first and last space, so a target with a space in it stays whole:
  // "GET /a b HTTP/1.1" gives the target "/a b". A line with fewer than two spaces is refused.
  const auto s1 = line.find(' ');
  const auto s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
  r.method = line.substr(0, s1);
  r.target = line.substr(s1 + 1, s2 - s1 - 1);
  r.version = line.substr(s2 + 1);
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view h = head.substr(pos, end - pos);
    // At the last line this may step past the end of `head`; the loop condition then ends the loop
    // before `pos` is used again.
    pos = end + 2;
    if (h.empty()) break;
    const auto colon = h.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // The strings are copies, so the request stays valid when the input buffer changes. Blanks
    // around the value are dropped, but the name is kept exactly as sent.
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return r;
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) found = v;
  return found;
}

// Returns the decoded path, or absent for a bad escape, a NUL or a ".." segment.
std::optional<std::string> decode_path(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    unsigned value = 0;
    // Both digits must exist and be hexadecimal: from_chars has to stop exactly after the second
    // one. "%41" yields "A", while "%4" at the end of the path and "%4g" are refused.
    if (i + 2 >= path.size() || std::from_chars(path.data() + i + 1, path.data() + i + 3, value, 16).ptr !=
                                        path.data() + i + 3)
      return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  // The checks for NUL and ".." run on the decoded text, so an escaped form such as "%2e%2e" is
  // refused like the plain one.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  // The condition is `<=` so that an empty last segment ends the loop normally: for "/a/" the
  // segments are "", "a" and "". When no slash is left, `start` becomes size + 1 and the loop
  // ends.
  for (std::size_t start = 0; start <= out.size();) {
    auto end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    if (std::string_view(out).substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  return out;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The number has to fill the whole text. Signs, trailing characters and values beyond 64 bits
  // make it fail.
  return ec == std::errc() && ptr == s.data() + s.size();
}

struct Range {
  // The default value means a well-formed range that the body cannot satisfy, which respond()
  // answers with 416. An absent optional instead means the header is ignored and the whole body is
  // sent.
  bool satisfiable = false;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// Returns the single byte range of `value` for a body of `size` bytes, or
// absent when the header is to be ignored (malformed or several ranges).
std::optional<Range> parse_range(std::string_view value, std::uint64_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto a = trim(value.substr(0, dash));
  const auto b = trim(value.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  // Without a first number the range counts from the end: "bytes=-5" of 12 bytes gives first 7 and
  // length 5. A suffix longer than the body is cut to the whole body.
  if (a.empty()) {
    if (!parse_number(b, last)) return std::nullopt;
    if (last == 0 || size == 0) return Range{};
    const auto n = std::min(last, size);
    return Range{true, size - n, n};
  }
  if (!parse_number(a, first)) return std::nullopt;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!parse_number(b, last) || last < first) {
    return std::nullopt;
  }
  // From here the body has at least one byte and `first` lies inside it, so size - 1 cannot wrap.
  // "bytes=4-99" of 10 bytes has its end cut to 9 and gives length 6. A satisfiable range
  // therefore has a length of at least 1.
  if (first >= size) return Range{};
  last = std::min(last, size - 1);
  return Range{true, first, last - first + 1};
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Faults can set a status that is not listed, and the status line still gets some text.
    default: return "Status";
  }
}

}  // namespace

// ---- TlsIdentity ----

TlsIdentity TlsIdentity::generate(const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses) {
  // The CA key exists only during this call and is not part of the result, so nothing further can
  // be signed by this CA afterwards.
  const PkeyPtr ca_key = new_key();
  const X509Ptr ca = make_certificate("beta-guard test CA", ca_key.get(), nullptr, ca_key.get(), 3650,
                                      {{NID_basic_constraints, "critical,CA:TRUE"},
                                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                       {NID_subject_key_identifier, "hash"}});
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  std::vector<std::pair<int, std::string>> extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                         {NID_key_usage, "critical,digitalSignature"},
                                                         {NID_ext_key_usage, "serverAuth"},
                                                         {NID_subject_key_identifier, "hash"},
                                                         {NID_authority_key_identifier, "keyid:always"}};
  // With no names at all the extension is left out, as OpenSSL would reject an empty value.
  if (!san.empty()) extensions.emplace_back(NID_subject_alt_name, san);
  const PkeyPtr key = new_key();
  const std::string cn = dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses[0]) : dns_names[0];
  const X509Ptr cert = make_certificate(cn, key.get(), ca.get(), ca_key.get(), 825, extensions);
  return TlsIdentity{pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

TlsIdentity TlsIdentity::load(const fs::path& dir) {
  // Reads the same three file names that write() creates. The contents are not checked here;
  // server_context reports an unreadable certificate or key when a server is built from them.
  return TlsIdentity{read_file(dir / "ca.pem"), read_file(dir / "server.pem"), read_file(dir / "server.key")};
}

void TlsIdentity::write(const fs::path& dir) const {
  fs::create_directories(dir);
  write_file(dir / "ca.pem", ca_pem);
  write_file(dir / "server.pem", certificate_pem);
  // The key file is created empty and restricted before the key goes in.
  write_file(dir / "server.key", "");
  fs::permissions(dir / "server.key", fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir / "server.key", key_pem);
}

// ---- Fault and RequestRecord ----

Fault Fault::with_status(int status) {
  Fault f;
  f.status = status;
  return f;
}

// The body is still chosen by the request's path; only the status and the Location header come
// from the fault.
Fault Fault::redirect(int status, std::string location) {
  Fault f;
  f.status = status;
  f.set_headers.emplace_back("Location", std::move(location));
  return f;
}

std::optional<std::string> RequestRecord::header(std::string_view name) const { return find_header(headers, name); }

// ---- HttpsServer ----

struct HttpsServer::Impl {
  fs::path root;
  HttpsServerOptions options;
  TlsIdentity identity;
  SocketLibrary sockets;  // first in, last out: the sockets below need it
  SslCtxPtr ctx;
  LoopbackSocket listener;
  std::uint16_t port = 0;

  // Atomic because loops read it without a lock. The destructor still sets it under stop_mutex, so
  // that a thread about to sleep on stop_cv cannot miss the change.
  std::atomic<bool> stopping{false};
  mutable std::mutex stop_mutex;
  // Sleeping responses, held requests and wait_held() all wait on this one variable, each with its
  // own condition. Wake-ups must use notify_all, since notify_one could reach the wrong kind of
  // waiter.
  mutable std::condition_variable stop_cv;
  // Held requests, guarded by stop_mutex so that stopping wakes them too.
  std::optional<std::string> hold_prefix;
  std::size_t held = 0;
  std::size_t peak_held = 0;
  // Each token lets one held request go on. Unused tokens stay, so a release that comes before its
  // request still counts.
  std::size_t release_tokens = 0;

  mutable std::mutex mutex;  // guards everything below
  std::map<std::string, Fault> exact_faults;
  std::map<std::string, Fault> prefix_faults;
  // Each entry serves one request for the path; an absent entry stands for one response without a
  // fault.
  std::map<std::string, std::deque<std::optional<Fault>>> queued_faults;
  std::vector<RequestRecord> log;
  std::size_t connections = 0;

  struct Worker {
    std::thread thread;
    // Shared by the list entry and the thread. The thread sets it as its last step, so joining a
    // finished worker hardly waits.
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Worker> workers;  // touched only by the accept thread and the destructor
  std::thread acceptor;

  // Sleeps for `d` or until the server stops; returns false when stopping.
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mutex);
    // A notification meant for held requests does not cut the sleep short, because the condition
    // looks only at `stopping`.
    return !stop_cv.wait_for(lock, d, [&] { return stopping.load(); });
  }

  // Waits until `socket` can be read (or written); false on stop, error or
  // time-out.
  bool wait_ready(const LoopbackSocket& socket, bool for_write) {
    // The time limit applies to one wait, not to the whole connection, so slow but steady traffic
    // goes on. Waiting in steps of 50 ms lets the thread notice a stop soon, even when nothing
    // arrives.
    const auto deadline = Clock::now() + options.io_timeout;
    while (!stopping && Clock::now() < deadline) {
      switch (socket.wait(for_write, std::chrono::milliseconds(50))) {
        case Readiness::ready: return true;
        case Readiness::failed: return false;
        case Readiness::not_yet: break;
      }
    }
    return false;
  }

  // Waits for what OpenSSL asked for after `result`; false when the
  // operation failed for good.
  bool retry_ssl(SSL* ssl, const LoopbackSocket& socket, int result) {
    switch (SSL_get_error(ssl, result)) {
      // The direction follows what OpenSSL asks for and not the operation that was tried, since a
      // TLS read may need to write and the reverse.
      case SSL_ERROR_WANT_READ: return wait_ready(socket, false);
      case SSL_ERROR_WANT_WRITE: return wait_ready(socket, true);
      // This covers a peer that closed the connection as well as real errors. Clearing the queue
      // keeps them from affecting later calls on this thread.
      default: ERR_clear_error(); return false;
    }
  }

  bool write_all(SSL* ssl, const LoopbackSocket& socket, std::string_view data) {
    while (!data.empty()) {
      std::size_t written = 0;
      const int r = SSL_write_ex(ssl, data.data(), data.size(), &written);
      if (r == 1) {
        // A successful call may have taken only part of the data, so the loop continues behind the
        // bytes written. After a retry the same bytes are offered again, as OpenSSL requires.
        data.remove_prefix(written);
      } else if (!retry_ssl(ssl, socket, r)) {
        return false;
      }
    }
    return true;
  }

  std::optional<Fault> fault_for(const std::string& path) {
    std::lock_guard lock(mutex);
    // A queue goes before an exact fault, and that before a prefix fault. With {503, absent}
    // queued and an exact 404 fault set, the first request gets 503, the second a normal response,
    // and the third 404, because the empty queue no longer counts.
    if (auto it = queued_faults.find(path); it != queued_faults.end() && !it->second.empty()) {
      std::optional<Fault> next = std::move(it->second.front());
      it->second.pop_front();
      return next;
    }
    if (auto it = exact_faults.find(path); it != exact_faults.end()) return it->second;
    const Fault* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& [prefix, fault] : prefix_faults)
      if (path.starts_with(prefix) && (best == nullptr || prefix.size() > best_length)) {
        best = &fault;
        best_length = prefix.size();
      }
    if (best != nullptr) return *best;
    return std::nullopt;
  }

  void accept_loop() {
    keep_broken_connections_to_this_thread();
    while (!stopping) {
      // The short wait bounds how long the destructor can be kept waiting for this thread.
      if (listener.wait(false, std::chrono::milliseconds(50)) == Readiness::ready) {
        LoopbackSocket client = listener.accept();
        if (client.valid()) {
          {
            std::lock_guard lock(mutex);
            // Counted before the TLS handshake, so connections whose handshake fails are included.
            ++connections;
          }
          auto finished = std::make_shared<std::atomic<bool>>(false);
          auto socket = std::make_shared<LoopbackSocket>(std::move(client));
          workers.push_back(Worker{std::thread([this, finished, socket] {
                                     keep_broken_connections_to_this_thread();
                                     // An exception that left the thread's function would end the
                                     // whole process through std::terminate.
                                     try {
                                       serve_connection(*socket);
                                     } catch (...) {
                                       // A broken connection ends only itself.
                                     }
                                     socket->reset();
                                     *finished = true;
                                   }),
                                   finished});
        }
      }
      // Joining finished connections keeps a long-running server's thread
      // count at the number of open connections.
      for (auto it = workers.begin(); it != workers.end();) {
        if (*it->finished) {
          it->thread.join();
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void serve_connection(const LoopbackSocket& socket) {
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket.ssl_fd()) != 1) return;
    for (;;) {
      // The handshake may need several rounds; each retry waits for the socket and then calls
      // SSL_accept again.
      const int r = SSL_accept(ssl.get());
      if (r == 1) break;
      if (!retry_ssl(ssl.get(), socket, r)) return;
    }
    std::string input;
    // Bounded so that one connection cannot keep a thread forever.
    for (int served = 0; served < 10000 && !stopping; ++served) {
      std::size_t head_end;
      while ((head_end = input.find("\r\n\r\n")) == std::string::npos) {
        // The limit is tested before each read, so a head without an end can grow past it by at
        // most one 16 KiB buffer.
        if (input.size() > 64 * 1024) return;
        char buf[16 * 1024];
        std::size_t n = 0;
        const int r = SSL_read_ex(ssl.get(), buf, sizeof buf, &n);
        if (r == 1) {
          input.append(buf, n);
        } else if (!retry_ssl(ssl.get(), socket, r)) {
          return;
        }
      }
      // The head keeps the line break of its last line but not the empty line. Whatever follows
      // stays in `input`, so a client may send its next request before reading the response.
      const std::string head = input.substr(0, head_end + 2);
      input.erase(0, head_end + 4);
      const auto request = parse_request(head);
      if (!request) {
        write_all(ssl.get(), socket, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      if (!respond(ssl.get(), socket, *request)) return;
    }
  }

  // Waits while `path` is to be held; false when the server stops meanwhile.
  bool hold(const std::string& path) {
    std::unique_lock lock(stop_mutex);
    // Paths outside the prefix pass without being counted. The prefix is tested only on arrival,
    // so changing it later does not free requests that already wait.
    if (!hold_prefix || !path.starts_with(*hold_prefix)) return true;
    ++held;
    peak_held = std::max(peak_held, held);
    // Tells wait_held() that the count has changed.
    stop_cv.notify_all();
    // With three requests held, release_held(2) lets two of them go; the third finds no token and
    // keeps waiting. A request that finds a token waiting passes at once but still counts towards
    // the peak.
    stop_cv.wait(lock, [&] { return stopping.load() || release_tokens > 0; });
    --held;
    if (stopping) return false;
    --release_tokens;
    return true;
  }

  // Sends the response to `request`; false when the connection must end.
  bool respond(SSL* ssl, const LoopbackSocket& socket, const Request& request) {
    {
      std::lock_guard lock(mutex);
      // The request is logged before it can be held, so a test sees it in the log while it still
      // waits.
      log.push_back(RequestRecord{request.method, request.target, request.headers});
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (!hold(path)) return false;
    // The fault is looked up after the hold, so one set while the request waits still applies to
    // it.
    const std::optional<Fault> fault = fault_for(path);

    int status = 200;
    std::string text_body;
    std::optional<fs::path> file;
    std::uint64_t size = 0;
    // A fault's body replaces the lookup altogether: it answers whatever the method is, and no
    // file has to exist.
    if (fault && fault->body) {
      text_body = *fault->body;
      size = text_body.size();
    } else if (request.method != "GET" && request.method != "HEAD") {
      status = 405;
    } else if (const auto decoded = decode_path(path); !decoded || !decoded->starts_with('/')) {
      status = 400;
    } else {
      std::error_code ec;
      const fs::path p = root / fs::path(decoded->substr(1));
      if (fs::is_regular_file(p, ec)) {
        file = p;
        size = fs::file_size(p);
      } else {
        status = 404;
      }
    }
    if (status != 200) {
      // The text doubles as the body: for 404 it is "Not Found" and a line break, 10 bytes in all.
      text_body = std::string(reason(status)) + "\n";
      size = text_body.size();
    }

    HeaderList headers;
    std::uint64_t first = 0, length = size;
    if (status == 200) {
      headers.emplace_back("Accept-Ranges", "bytes");
      // Ranges apply only to a status of 200, and to a fault's body as well as to a file. Errors
      // are sent whole.
      if (const auto range_value = find_header(request.headers, "Range")) {
        if (const auto range = parse_range(*range_value, size)) {
          if (range->satisfiable) {
            status = 206;
            first = range->first;
            length = range->length;
            headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                      std::to_string(first + length - 1) + "/" + std::to_string(size));
          } else {
            status = 416;
            file.reset();
            text_body.clear();
            length = 0;
            headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
          }
        }
      }
    }
    // Only a Connection value that is exactly "close", in whatever case, counts. Versions other
    // than HTTP/1.1 end the connection after one response.
    const bool client_closes = same_name(find_header(request.headers, "Connection").value_or(""), "close") ||
                               request.version != "HTTP/1.1";
    // A response with a fault also ends the connection, so its effects cannot spill over into the
    // next request.
    const bool close_after = client_closes || fault.has_value();
    headers.emplace_back("Content-Type", "application/octet-stream");
    headers.emplace_back("Content-Length", std::to_string(length));
    headers.emplace_back("Connection", close_after ? "close" : "keep-alive");

    if (fault) {
      // The status is replaced after body and length have been settled. A 503 fault on an existing
      // file therefore still sends the file's bytes, or the requested part of them.
      if (fault->status) status = *fault->status;
      // Removal comes before setting, so a name in both lists ends up set. Setting first drops the
      // computed header, which lets a fault announce a Content-Length that differs from the bytes
      // sent.
      for (const auto& name : fault->remove_headers)
        std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
      for (const auto& [name, value] : fault->set_headers) {
        std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
        headers.emplace_back(name, value);
      }
      if (fault->stall_before_headers && !sleep_for(*fault->stall_before_headers)) return false;
    }

    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!write_all(ssl, socket, head)) return false;

    if (request.method != "HEAD") {
      std::ifstream in;
      if (file) {
        in.open(*file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(first));
      }
      // The body's rules as plain values: one that is absent starts at a
      // byte no body reaches.
      constexpr std::uint64_t kNever = UINT64_MAX;
      Stall stall = fault && fault->stall ? *fault->stall : Stall{kNever, {}};
      const std::uint64_t drop_at = fault && fault->drop_after ? *fault->drop_after : kNever;
      const Drip drip = fault && fault->drip ? *fault->drip : Drip{kNever, 0, {}};
      // Written as a subtraction so that adding two large numbers cannot overflow. With
      // after_bytes 10 and bytes 3 it holds for offsets 10, 11 and 12.
      const auto dripping = [&](std::uint64_t sent) {
        return sent >= drip.after_bytes && sent - drip.after_bytes < drip.bytes;
      };
      std::vector<char> chunk(64 * 1024);
      for (std::uint64_t sent = 0;;) {
        // The limits below never let a chunk run past a stall or drop point, so `sent` meets it
        // exactly. The order matters: a stall at the drop point happens before the drop, and a
        // drop at the full length still ends the connection abruptly. Moving the stall to kNever
        // makes it happen once.
        if (sent == stall.after_bytes) {
          if (!sleep_for(stall.duration)) return false;
          stall.after_bytes = kNever;
        }
        // Returning without SSL_shutdown closes the socket with no close_notify.
        if (sent >= drop_at) return false;
        if (sent == length) break;
        // A chunk ends at the nearest special offset. With a length of 100, a stall at 40 and a
        // drop at 70, the loop sends bytes 0 to 39, sleeps, sends 40 to 69 and then drops the
        // connection.
        std::uint64_t limit = std::min(length, drop_at);
        if (stall.after_bytes > sent) limit = std::min(limit, stall.after_bytes);
        if (drip.after_bytes > sent) limit = std::min(limit, drip.after_bytes);
        if (dripping(sent)) {
          if (!sleep_for(drip.interval)) return false;
          // While dripping, each byte goes out alone after its own pause.
          limit = std::min(limit, sent + 1);
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - sent, chunk.size()));
        if (file) {
          in.read(chunk.data(), static_cast<std::streamsize>(n));
          // The length has already been announced, so a file that turns out shorter than measured
          // can only end the connection.
          if (static_cast<std::size_t>(in.gcount()) != n) return false;
        } else {
          std::copy_n(text_body.data() + first + sent, n, chunk.data());
        }
        if (!write_all(ssl, socket, std::string_view(chunk.data(), n))) return false;
        sent += n;
      }
    }
    // These bytes come after the body and are not part of the computed Content-Length.
    if (fault && !fault->extra_bytes.empty() && !write_all(ssl, socket, fault->extra_bytes)) return false;
    if (close_after) {
      // A clean end: close_notify, so the client sees the end of the stream
      // and not a failure of the connection.
      SSL_shutdown(ssl);
      return false;
    }
    return true;
  }
};

HttpsServer::HttpsServer(fs::path root, HttpsServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  // The identity is taken from `options` before the next line moves from it.
  impl_->identity = options.identity ? *options.identity : TlsIdentity::generate();
  impl_->options = std::move(options);
  impl_->ctx = server_context(impl_->identity);

  impl_->listener = LoopbackSocket::listen(impl_->options.port);
  impl_->port = impl_->listener.port();
  // The thread starts last, so a constructor that throws earlier leaves no thread running. It uses
  // a plain pointer to Impl, which stays valid because the destructor joins it first.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  // The accept thread has to end first: it alone adds to and removes from `workers`, so after this
  // join the list can be walked without a lock.
  impl_->acceptor.join();
  for (auto& w : impl_->workers) w.thread.join();
}

std::uint16_t HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::url(std::string_view path) const {
  // The path is appended unchanged, so it needs its own leading slash and escapes. A client that
  // verifies the host needs a certificate valid for the IP address 127.0.0.1.
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

const TlsIdentity& HttpsServer::identity() const { return impl_->identity; }

const std::string& HttpsServer::ca_pem() const { return impl_->identity.ca_pem; }

void HttpsServer::set_fault(const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->exact_faults[path] = std::move(fault);
}

void HttpsServer::set_prefix_fault(const std::string& prefix, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->prefix_faults[prefix] = std::move(fault);
}

void HttpsServer::queue_faults(const std::string& path, std::vector<std::optional<Fault>> faults) {
  std::lock_guard lock(impl_->mutex);
  // Replaces what is left of an earlier queue for the path and does not append to it.
  impl_->queued_faults[path] = std::deque<std::optional<Fault>>(std::make_move_iterator(faults.begin()),
                                                                std::make_move_iterator(faults.end()));
}

void HttpsServer::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  // The log, the connection count and the hold settings stay as they are.
  impl_->queued_faults.clear();
  impl_->exact_faults.clear();
  impl_->prefix_faults.clear();
}

std::vector<RequestRecord> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can go through it while the server keeps logging.
  return impl_->log;
}

std::size_t HttpsServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

std::size_t HttpsServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

void HttpsServer::hold_requests(const std::string& prefix) {
  std::lock_guard lock(impl_->stop_mutex);
  impl_->hold_prefix = prefix;
}

void HttpsServer::release_held(std::size_t count) {
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->release_tokens += count;
  }
  impl_->stop_cv.notify_all();
}

bool HttpsServer::wait_held(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->stop_mutex);
  // Returns false when the limit passes first. It looks at the requests held right now, so ones
  // that have already been released do not count.
  return impl_->stop_cv.wait_for(lock, limit, [&] { return impl_->held >= count; });
}

std::size_t HttpsServer::peak_held() const {
  std::lock_guard lock(impl_->stop_mutex);
  return impl_->peak_held;
}

}  // namespace beta::test
