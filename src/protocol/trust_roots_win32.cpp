// On Windows the trusted roots live in the system's certificate store, which
// OpenSSL does not read: its default locations are folders of the build
// machine. The certificates of the "ROOT" store are added to the context's
// store, beside what SSL_CERT_FILE / SSL_CERT_DIR name.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include "protocol/trust_roots.hpp"

namespace ridover::protocol {

void TrustSystemRoots(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE system = ::CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) return;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(system, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(system, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;
    // A certificate already there (from SSL_CERT_FILE) is refused; no matter.
    X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  ::CertCloseStore(system, 0);
}

}  // namespace ridover::protocol
