// On Windows the trusted roots live in the system's certificate store, which
// OpenSSL does not read. Its built-in locations are folders of the build
// machine, which on Windows name folders (C:\var\...) that any local user may
// create: they are never looked at. The certificates of the "ROOT" store are
// added to the context's store, beside what SSL_CERT_FILE / SSL_CERT_DIR name
// (set by an administrator for the service).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wincrypt.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "protocol/trust_roots.hpp"

namespace ridover::protocol {

void InitOpenSSL() {
  static const bool started = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return true;
  }();
  (void)started;
}

void TrustSystemRoots(SSL_CTX* ctx) {
  InitOpenSSL();
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if ((file && *file) || (dir && *dir))
    (void)SSL_CTX_load_verify_locations(ctx, file && *file ? file : nullptr, dir && *dir ? dir : nullptr);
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
