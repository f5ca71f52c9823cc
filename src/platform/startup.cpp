/*
 * Initialises OpenSSL's crypto and TLS parts without a configuration file, throwing if either
 * fails, and under glibc hands free heap memory back to the system.
 */
#include "platform/startup.h"

#include <openssl/crypto.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <openssl/ssl.h>

#include <stdexcept>

namespace beta::platform {

void initialize_libraries() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1 ||
      OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
    throw std::runtime_error("OpenSSL could not be initialised");
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace beta::platform
