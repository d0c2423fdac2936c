// The system's root store reaches the TLS client's trust (run under Wine
// here, whose root store holds the host's CA certificates).
#include "protocol/trust_roots.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <vector>

namespace ridover::protocol {
namespace {

TEST(TrustRootsWin32, EveryRootOfTheSystemStoreIsTrusted) {
  std::vector<X509*> roots;
  HCERTSTORE system = ::CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(system, nullptr);
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(system, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(system, c)) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) roots.push_back(x);
  }
  ::CertCloseStore(system, 0);
  if (roots.empty()) GTEST_SKIP() << "the system's root store is empty here";

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // OpenSSL alone trusts nothing here.
  STACK_OF(X509)* none = X509_STORE_get1_all_certs(store);
  EXPECT_EQ(none ? sk_X509_num(none) : 0, 0);
  sk_X509_pop_free(none, X509_free);
  TrustSystemRoots(ctx);
  STACK_OF(X509)* trusted = X509_STORE_get1_all_certs(store);
  ASSERT_NE(trusted, nullptr);
  size_t found = 0;
  for (X509* x : roots) {
    for (int i = 0; i < sk_X509_num(trusted); ++i) {
      if (X509_cmp(x, sk_X509_value(trusted, i)) == 0) {
        ++found;
        break;
      }
    }
  }
  EXPECT_EQ(found, roots.size());
  sk_X509_pop_free(trusted, X509_free);
  for (X509* x : roots) X509_free(x);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace ridover::protocol
