// The system's certificate authorities, as the HTTPS client's trust store
// takes them.
#include "platform/system_roots.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>

namespace beta {
namespace {

TEST(SystemRoots, LoadsTheSystemsAuthoritiesAsCertificates) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  ASSERT_NE(store, nullptr);
  const char* failure = platform::load_system_roots(store.get());
  EXPECT_EQ(failure, nullptr) << failure;
  // The bundle is loaded at once; the hashed directory only when looked in,
  // so on POSIX the count is the bundle's. Windows' store gives every
  // certificate it holds.
  int certificates = 0;
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)) != nullptr) ++certificates;
  EXPECT_GT(certificates, 0) << "no system certificate authority was loaded";
}

}  // namespace
}  // namespace beta
