#include "platform/system_roots.h"

// OpenSSL's headers first: wincrypt.h defines X509_NAME and others as
// macros, which OpenSSL's declarations would then expand.
#include <openssl/x509.h>
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

namespace beta::platform {

const char* load_system_roots(X509_STORE* store) {
  // CERT_SYSTEM_STORE_CURRENT_USER's ROOT: the user's own roots and, through
  // it, the machine's and those of group policy. Opened read-only, so nothing
  // asks the user anything.
  HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (roots == nullptr) return "cannot open the system's ROOT certificate store";
  const char* failure = nullptr;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = cert->pbCertEncoded;
    // A certificate OpenSSL cannot read is one it could never chain to.
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    // Adding a certificate the store already holds succeeds.
    const int added = X509_STORE_add_cert(store, x509);
    X509_free(x509);
    if (added != 1) {
      failure = "cannot add a system certificate authority";
      break;
    }
  }
  // CertEnumCertificatesInStore frees the previous context on each call;
  // one left after a break is freed here.
  if (cert != nullptr) CertFreeCertificateContext(cert);
  CertCloseStore(roots, 0);
  return failure;
}

}  // namespace beta::platform
