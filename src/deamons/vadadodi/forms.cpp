/*
 * Decodes URL-encoded text and splits a query into named fields. ParseQuery cuts the query at each
 * '&' and splits each piece at its first '='. Both sides go through QueryUnescape, so one bad
 * escape anywhere refuses the whole query. DecodeAgain uses the same decoder but turns a failure
 * into empty text.
 */
#include "deamons/vadadodi/forms.hpp"

#include <cstdint>

namespace ridover::vadadodi {

namespace {

// The value 0 to 15 of one hexadecimal digit in either case, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A '%' needs two more characters after it: for "%4" at i = 0 the size is 2, and i + 2 = 2
      // reaches it, so the text is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<Fields> ParseQuery(std::string_view query) {
  Fields fields;
  size_t start = 0;
  // The <= allows one more pass after a trailing '&'; the empty pieces that it and "&&" produce
  // are skipped.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      auto name = QueryUnescape(pair.substr(0, eq));
      auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      fields.Add(std::move(*name), std::move(*value));
    }
    start = end + 1;
  }
  return fields;
}

std::string DecodeAgain(const std::string& value) { return QueryUnescape(value).value_or(std::string()); }


}  // namespace ridover::vadadodi
