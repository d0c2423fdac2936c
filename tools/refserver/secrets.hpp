#pragma once
// Secrets of the reference server: account passwords are kept only as bcrypt
// hashes, agent tokens only as SHA-256 digests, so a copy of the database
// gives away neither.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ridover::refserver {

inline constexpr unsigned long kDefaultBcryptCost = 10;

// A new "$2b$" bcrypt hash of `password` with a fresh random salt.
Result<std::string> HashPassword(std::string_view password, unsigned long cost = kDefaultBcryptCost);

// True when `password` hashes to `hash`; the final comparison takes the same
// time wherever the texts differ. A malformed hash never matches.
bool CheckPassword(std::string_view password, const std::string& hash);

// A new random token of 64 hexadecimal digits.
Result<std::string> NewToken();

// Lowercase hexadecimal SHA-256 of `text`: how a token is stored and looked up.
std::string TokenDigest(std::string_view text);

// Lowercase hexadecimal MD5 of `text`: the configuration hash agents send.
std::string Md5Hex(std::string_view text);

// `n` random bytes as 2n lowercase hexadecimal digits.
Result<std::string> RandomHex(size_t n);

}  // namespace ridover::refserver
