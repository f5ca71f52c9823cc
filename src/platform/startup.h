#pragma once

namespace beta::platform {

// Prepares the libraries the program uses before anything else runs. OpenSSL
// is initialised without loading a configuration file, so OPENSSL_CONF and
// the system's openssl.cnf cannot change how signatures, hashes or TLS behave:
// the program takes no input from the environment.
void initialize_libraries();

}  // namespace beta::platform
