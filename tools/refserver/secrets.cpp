/*
 * Wraps libxcrypt bcrypt and OpenSSL randomness and digests behind small functions that return
 * lowercase hex or a Result error. The password functions copy the password into a std::string,
 * hand it to crypt_r, then wipe the copy.
 */
#include "tools/refserver/secrets.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/format.hpp"

namespace ridover::refserver {
namespace {

// Each byte gives two digits, high nibble first: 0xA3 becomes "a3", so n bytes give 2n characters.
std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

std::string digestHex(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the digest size: 32 bytes for SHA-256 and 16 for MD5, giving 64 or 32 digits.
  EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
  return hex(out, len);
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, unsigned long cost) {
  // crypt_r reads a C string, so an inner NUL would cut the password short; such passwords are
  // refused instead.
  if (password.find('\0') != std::string_view::npos) return Fail(Error::New("password holds a NUL byte"));
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return Fail(Error::New("no random bytes for a salt"));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", cost, reinterpret_cast<const char*>(salt), sizeof salt, setting, sizeof setting) ==
      nullptr)
    return Fail(NewError("bcrypt salt: %s", std::strerror(errno)));
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* h = crypt_r(pw.c_str(), setting, data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  // crypt_r reports failure by null or by a string starting with '*'.
  if (h == nullptr || h[0] == '*') return Fail(Error::New("bcrypt hashing failed"));
  return std::string(h);
}

bool CheckPassword(std::string_view password, const std::string& hash) {
  if (!hash.starts_with("$2b$") || password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* h = crypt_r(pw.c_str(), hash.c_str(), data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  if (h == nullptr || h[0] == '*') return false;
  size_t n = std::strlen(h);
  // CRYPTO_memcmp compares n bytes of both buffers, so unequal lengths are ruled out first.
  if (n != hash.size()) return false;
  return CRYPTO_memcmp(h, hash.data(), n) == 0;
}

Result<std::string> RandomHex(size_t n) {
  std::vector<unsigned char> raw(n);
  if (RAND_bytes(raw.data(), static_cast<int>(n)) != 1) return Fail(Error::New("no random bytes"));
  return hex(raw.data(), n);
}

Result<std::string> NewToken() { return RandomHex(32); }

std::string TokenDigest(std::string_view text) { return digestHex(EVP_sha256(), text); }

std::string Md5Hex(std::string_view text) { return digestHex(EVP_md5(), text); }

}  // namespace ridover::refserver
