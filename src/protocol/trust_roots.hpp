#pragma once
// The roots a TLS client trusts: the system's own, and the files named by
// SSL_CERT_FILE / SSL_CERT_DIR. Each platform has its file
// (trust_roots_posix.cpp, trust_roots_win32.cpp).
#include <openssl/ssl.h>

namespace ridover::protocol {

void TrustSystemRoots(SSL_CTX* ctx);

}  // namespace ridover::protocol
