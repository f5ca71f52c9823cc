/*
 * Adds the system's certificate authorities to an OpenSSL store, first from the bundle file and
 * then from the directory. A location that is absent is skipped, and the first failed load ends
 * the work with its error text.
 */
#include "platform/system_roots.h"

#include <openssl/x509.h>

#include <filesystem>
#include <system_error>

namespace beta::platform {
namespace {

constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemCaDir = "/etc/ssl/certs";

}  // namespace

const char* load_system_roots(X509_STORE* store) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(kSystemCaFile, ec) && X509_STORE_load_file(store, kSystemCaFile) != 1)
    return "cannot load the system's certificate authorities";
  if (std::filesystem::is_directory(kSystemCaDir, ec) && X509_STORE_load_path(store, kSystemCaDir) != 1)
    return "cannot use the system's certificate directory";
  return nullptr;
}

}  // namespace beta::platform
