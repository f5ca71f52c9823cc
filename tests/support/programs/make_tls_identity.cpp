// Writes a fresh test CA and a server certificate for 127.0.0.1 and localhost
// (ca.pem, server.pem, server.key) into the directory argv[1].
#include <cstdio>
#include <exception>

#include "support/https_server.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  try {
    beta::test::TlsIdentity::generate().write(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
