#pragma once
// The roots a TLS client trusts: the system's own, and the files named by
// SSL_CERT_FILE / SSL_CERT_DIR. Each platform has its file
// (trust_roots_posix.cpp, trust_roots_win32.cpp).
#include <openssl/ssl.h>

namespace ridover::protocol {

// Starts OpenSSL the way this platform needs, before its first use. On
// Windows no configuration file is ever read: the library's built-in folder
// is a path of the build machine, which there names a folder that any local
// user may create, and its openssl.cnf could load code into the agent. Later
// calls do nothing.
void InitOpenSSL();

void TrustSystemRoots(SSL_CTX* ctx);

}  // namespace ridover::protocol
