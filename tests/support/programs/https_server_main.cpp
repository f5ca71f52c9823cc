// test-https-server --root DIR --port N --cert-dir DIR
//
// Serves DIR over HTTPS on 127.0.0.1:N (0 picks a port) with the identity in
// the certificate directory: ca.pem, server.pem and server.key are used when
// all three are there and written fresh otherwise. Prints "ready <port>" once
// it accepts connections and serves until SIGTERM or SIGINT, then exits 0.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "support/https_server.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::string root, cert_dir, port_text;
  bool usable = argc % 2 == 1;
  for (int i = 1; usable && i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--root") {
      root = argv[i + 1];
    } else if (option == "--port") {
      port_text = argv[i + 1];
    } else if (option == "--cert-dir") {
      cert_dir = argv[i + 1];
    } else {
      usable = false;
    }
  }
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(port_text, &used);
    if (used != port_text.size() || port > 65535) usable = false;
  } catch (const std::exception&) {
    usable = false;
  }
  if (!usable || root.empty() || cert_dir.empty()) {
    std::fprintf(stderr, "usage: test-https-server --root DIR --port N --cert-dir DIR\n");
    return 64;
  }

  // Blocked before any thread starts, so every server thread inherits the
  // mask and only sigwait below receives these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  sigdelset(&signals, SIGPIPE);

  try {
    beta::test::TlsIdentity identity;
    if (fs::exists(fs::path(cert_dir) / "ca.pem") && fs::exists(fs::path(cert_dir) / "server.pem") &&
        fs::exists(fs::path(cert_dir) / "server.key")) {
      identity = beta::test::TlsIdentity::load(cert_dir);
    } else {
      identity = beta::test::TlsIdentity::generate();
      identity.write(cert_dir);
    }
    beta::test::HttpsServerOptions options;
    options.port = static_cast<std::uint16_t>(port);
    options.identity = identity;
    beta::test::HttpsServer server(root, options);
    std::printf("ready %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test-https-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
