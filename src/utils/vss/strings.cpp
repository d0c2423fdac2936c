/*
 * Converts text between UTF-16 and UTF-8, turning malformed input into U+FFFD, and builds and
 * frees length-prefixed strings. FromUTF16 and ToUTF16 are the two directions; VSS_PWSZtoString
 * and BSTRToString measure a NUL-bounded or count-prefixed string and pass it to FromUTF16.
 * AllocBSTR writes a four-byte byte count just before the pointer it returns, which is the layout
 * BSTRToString reads and FreeBSTR steps back over.
 */
#include "utils/vss/strings.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "utils/fs/fs.hpp"

namespace ridover::vss {
namespace {

// Picks one to four bytes by range; e.g. U+00E9 gives 0xC3 (0xC0|3) then 0xA9 (0x80|0x29).
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

constexpr char32_t kReplacement = 0xFFFD;

// One code point from the front of `s`, which is not empty; `len` gets the
// bytes used. Anything that is not well-formed UTF-8 uses one byte and gives
// U+FFFD.
char32_t decodeUTF8(std::string_view s, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  // A sequence cut short by the end of the text gives U+FFFD for its lead byte; each following
  // byte is then decoded on its own.
  if (s.size() < n) return kReplacement;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates; e.g. C0 80 decodes to 0, below
  // the minimum 0x80, so it yields U+FFFD and uses one byte.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  len = n;
  return c;
}

}  // namespace

std::string FromUTF16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (isHigh(u) && i + 1 < units.size() && isLow(units[i + 1])) {
      // E.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      appendUTF8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (isHigh(u) || isLow(u)) {
      appendUTF8(out, kReplacement);
    } else {
      appendUTF8(out, u);
    }
  }
  return out;
}

std::string VSS_PWSZtoString(const char16_t* p) {
  if (p == nullptr) return {};
  size_t n = 0;
  while (n < kMaxPwszUnits && p[n] != 0) ++n;
  return FromUTF16(std::u16string_view(p, n));
}

std::string BSTRToString(const char16_t* p) {
  if (p == nullptr) return {};
  uint32_t bytes = 0;
  // The count is in bytes, so an odd count drops its last byte.
  std::memcpy(&bytes, reinterpret_cast<const char*>(p) - sizeof(bytes), sizeof(bytes));
  return FromUTF16(std::u16string_view(p, bytes / 2));
}

Result<std::u16string> ToUTF16(std::string_view text) {
  // The file layer's code for an invalid argument: a bare EINVAL would read as
  // another Windows error.
  if (text.find('\0') != std::string_view::npos) return Fail(fs::Errno(EINVAL));
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t len = 0;
    const char32_t c = decodeUTF8(text, len);
    text.remove_prefix(len);
    if (c >= 0x10000) {
      // E.g. 0x1F600 splits into D83D and DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

BSTR AllocBSTR(std::u16string_view units) {
  const uint32_t bytes = static_cast<uint32_t>(units.size() * 2);
  // The count, the units and the closing NUL in one block; the count is
  // stored just before the pointer handed out.
  auto* block = static_cast<char*>(::operator new(sizeof(uint32_t) + bytes + sizeof(char16_t)));
  std::memcpy(block, &bytes, sizeof(bytes));
  auto* s = reinterpret_cast<char16_t*>(block + sizeof(uint32_t));
  if (!units.empty()) std::memcpy(s, units.data(), bytes);
  s[units.size()] = 0;
  return s;
}

void FreeBSTR(BSTR s) {
  // The block starts four bytes before the pointer, so only pointers from AllocBSTR may be passed
  // here.
  if (s != nullptr) ::operator delete(reinterpret_cast<char*>(s) - sizeof(uint32_t));
}

}  // namespace ridover::vss
