#pragma once

// OpenSSL's X509_STORE, declared rather than included: on Windows OpenSSL's
// headers must come after windows.h, which the includer may not have yet.
struct x509_store_st;

namespace beta::platform {

// Adds the certificate authorities the operating system trusts to `store`:
// on POSIX the system's bundle and its hashed directory, as libcurl would
// load them; on Windows the certificates of the current user's ROOT system
// store (which includes the machine's). Returns nullptr when done, else the
// text of what failed; the store may then hold some of them.
const char* load_system_roots(x509_store_st* store);

}  // namespace beta::platform
