/*
 * Converts between UTF-16 units and the generalised UTF-8 form that also carries lone surrogates.
 * UTF16ToUTF8 joins valid surrogate pairs and encodes every other unit as its own value.
 * UTF8ToUTF16 decodes one sequence at a time with decode and splits values above U+FFFF into a
 * pair. A lone surrogate's three-byte form therefore comes back as the same single unit.
 */
#include "base/utf16.hpp"

#include <cstdint>

namespace ridover {
namespace {

// Writes c in its shortest form, e.g. U+20AC (below 0x10000) gives E2 82 AC.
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

bool isHigh(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point at the front of `s` (surrogate values allowed), its length
// in `len`; nullopt when the bytes form no shortest-form sequence.
std::optional<char32_t> decode(std::string_view s, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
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
    return std::nullopt;
  }
  // A lead byte with too few bytes after it, as in E2 82, is refused.
  if (s.size() < n) return std::nullopt;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms and values past U+10FFFF, while surrogate values pass; e.g. C0 AF
  // yields 0x2F, below the two-byte minimum 0x80.
  if (c < min || c > 0x10FFFF) return std::nullopt;
  len = n;
  return c;
}

}  // namespace

std::string UTF16ToUTF8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (isHigh(u) && i + 1 < units.size() && isLow(units[i + 1])) {
      // E.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      appendUTF8(out, u);  // an unpaired surrogate keeps its own value
    }
  }
  return out;
}

std::optional<std::u16string> UTF8ToUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t len = 0;
    const std::optional<char32_t> c = decode(text, len);
    if (!c) return std::nullopt;
    text.remove_prefix(len);
    if (*c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((*c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((*c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(*c));
    }
  }
  return out;
}

}  // namespace ridover
