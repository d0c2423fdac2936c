#pragma once
// A throw-away certificate authority for the test peers: one CA, a server
// certificate valid for 127.0.0.1 and localhost, and the bootstrap client
// pair that agents present at their first login. Private keys are written
// owner-only and never leave the folder they were made in.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace ridover::pki {

// File names inside a PKI folder.
inline constexpr const char* kCaCert = "ca.pem";
inline constexpr const char* kCaKey = "ca.key";
inline constexpr const char* kServerCert = "server.pem";
inline constexpr const char* kServerKey = "server.key";
inline constexpr const char* kBootstrapCert = "bootstrap-cert.pem";
inline constexpr const char* kBootstrapKey = "bootstrap-key.pem";

// Where the files of one PKI folder are.
struct Paths {
  std::filesystem::path dir;
  std::filesystem::path caCert() const { return dir / kCaCert; }
  std::filesystem::path caKey() const { return dir / kCaKey; }
  std::filesystem::path serverCert() const { return dir / kServerCert; }
  std::filesystem::path serverKey() const { return dir / kServerKey; }
  std::filesystem::path bootstrapCert() const { return dir / kBootstrapCert; }
  std::filesystem::path bootstrapKey() const { return dir / kBootstrapKey; }
};

inline constexpr int kDefaultKeyBits = 2048;
// The bootstrap pair real servers hand out is 1024-bit RSA; a PKI can issue
// one of that size (and no smaller) so that agents are tested with it. The CA
// and server keys never go below kDefaultKeyBits.
inline constexpr int kMinBootstrapKeyBits = 1024;

// Creates the folder (mode 0700) and writes a new CA, server pair and
// bootstrap pair into it, replacing any earlier ones. `keyBits` sizes the CA
// and server keys, `bootstrapKeyBits` the bootstrap key.
Result<Paths> Generate(const std::filesystem::path& dir, int keyBits = kDefaultKeyBits,
                       int bootstrapKeyBits = kDefaultKeyBits);

// Uses the PKI in `dir` when all six files are there; otherwise generates a new one.
Result<Paths> Ensure(const std::filesystem::path& dir, int keyBits = kDefaultKeyBits,
                     int bootstrapKeyBits = kDefaultKeyBits);

// Signs a new client certificate for `commonName` with the CA of `paths`;
// returns the certificate and its PKCS#8 key as PEM texts.
struct Pair {
  std::string certPem;
  std::string keyPem;
};
Result<Pair> IssueClient(const Paths& paths, const std::string& commonName, int keyBits = kDefaultKeyBits);

// Replaces `path` through a temporary file created with `mode` and flushed to
// disk, so a reader never sees half a file and a key is never readable by
// others. Used for the PKI files and the server's block files.
Error WriteReplacing(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace ridover::pki
