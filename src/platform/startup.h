#pragma once

namespace beta::platform {

// Prepares the libraries the program uses before anything else runs. OpenSSL
// is initialised without loading a configuration file, so OPENSSL_CONF and
// the system's openssl.cnf cannot change how signatures, hashes or TLS behave:
// the program takes no input from the environment.
void initialize_libraries();

// Gives the memory the heap holds free back to the system, so that a phase
// that needed much (the signed metadata of a large client) does not leave its
// high-water mark resident for the rest of the run. glibc: malloc_trim, which
// also returns free pages inside the heap; elsewhere nothing.
void release_free_memory();

}  // namespace beta::platform
