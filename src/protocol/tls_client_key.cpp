#include "protocol/tls_client_key.hpp"

#include <openssl/x509.h>

namespace ridover::protocol {
namespace {

using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);

// The library's own policy, which judges everything these callbacks do not
// admit. A fresh context carries it; every context starts with the same one.
SecurityCallback LibraryPolicy() {
  static const SecurityCallback policy = [] {
    SSL_CTX* probe = SSL_CTX_new(TLS_method());
    SecurityCallback cb = probe ? SSL_CTX_get_security_callback(probe) : nullptr;
    SSL_CTX_free(probe);
    return cb;
  }();
  return policy;
}

int Defer(const SSL* s, const SSL_CTX* ctx, int op, int bits, int nid, void* other, void* ex) {
  const SecurityCallback policy = LibraryPolicy();
  return policy ? policy(s, ctx, op, bits, nid, other, ex) : 0;
}

// Our own leaf is checked when the context loads it (no connection yet) and
// again when the handshake sends it; a peer's leaf is a different certificate.
int OwnKeyPolicy(const SSL* s, const SSL_CTX* ctx, int op, int bits, int nid, void* other, void* ex) {
  if (op == SSL_SECOP_EE_KEY && bits >= kBootstrapKeySecurityBits) {
    const bool own = s == nullptr || (other != nullptr && other == SSL_get_certificate(s));
    if (own) return 1;
  }
  return Defer(s, ctx, op, bits, nid, other, ex);
}

int PeerClientKeyPolicy(const SSL* s, const SSL_CTX* ctx, int op, int bits, int nid, void* other, void* ex) {
  if (op == (SSL_SECOP_EE_KEY | SSL_SECOP_PEER) && bits >= kBootstrapKeySecurityBits) return 1;
  return Defer(s, ctx, op, bits, nid, other, ex);
}

// Chain verification checks key sizes on its own, at the same level; forgive
// only the leaf's key-size complaint, and only down to 1024-bit RSA.
int PeerClientKeyVerify(int ok, X509_STORE_CTX* store) {
  if (ok || X509_STORE_CTX_get_error(store) != X509_V_ERR_EE_KEY_TOO_SMALL || X509_STORE_CTX_get_error_depth(store) != 0)
    return ok;
  const EVP_PKEY* key = X509_get0_pubkey(X509_STORE_CTX_get_current_cert(store));
  if (key == nullptr || EVP_PKEY_get_security_bits(key) < kBootstrapKeySecurityBits) return ok;
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

void AdmitOwnClientKey(SSL_CTX* ctx) { SSL_CTX_set_security_callback(ctx, OwnKeyPolicy); }

void AdmitPeerClientKey(SSL_CTX* ctx) {
  SSL_CTX_set_security_callback(ctx, PeerClientKeyPolicy);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), PeerClientKeyVerify);
}

}  // namespace ridover::protocol
