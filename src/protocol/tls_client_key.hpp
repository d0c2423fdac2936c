#pragma once
// Key-size exceptions for the account bootstrap pair. The bootstrap
// certificate the server issues is for a 1024-bit RSA key, and it becomes the
// user's own cert.pem/key.pem; OpenSSL's default security level refuses such a
// key ("ee key too small"). These admit exactly that key and nothing else:
// every other check (the server's chain, cipher suites, signature algorithms)
// stays at the library's default level.
#include <openssl/ssl.h>

namespace ridover::protocol {

// Security bits of a 1024-bit RSA key, the smallest key admitted.
inline constexpr int kBootstrapKeySecurityBits = 80;

// Client side: lets `ctx` load and present our own end-entity key of at least
// 1024 bits. A peer's key is still judged at the default level.
void AdmitOwnClientKey(SSL_CTX* ctx);

// Server side (reference server, test peers): accepts a client certificate
// whose key has at least 1024 bits, in the handshake's key check and in the
// chain verification. Call after the verify mode is set.
void AdmitPeerClientKey(SSL_CTX* ctx);

}  // namespace ridover::protocol
