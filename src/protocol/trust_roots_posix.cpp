#include "protocol/trust_roots.hpp"

namespace ridover::protocol {

// The configuration in the system's own folder applies, as for every program
// of this system.
void InitOpenSSL() {}

// OpenSSL's default locations are the system's store here.
void TrustSystemRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace ridover::protocol
