/*
 * Implements printf-style formatting over typed arguments. FormatArgs copies the literal text and
 * parses each directive's flags, width and precision into a Spec. Render then picks text for the
 * next argument by its kind and verb, and Pad applies the width. Nothing throws: a wrong verb
 * gives %!verb(value), a missing argument gives %!verb(MISSING), unused arguments are listed in
 * %!(EXTRA ...), and a trailing percent gives %!(NOVERB).
 */
#include "base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace ridover {
namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // The value -1 means not given, while 0 is an explicit value; the difference matters for
  // precision, where "%.X" of zero prints nothing.
  int width = -1;
  int precision = -1;
};

void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  const int len = static_cast<int>(body.size());
  // Width is a minimum, never a limit: width 2 leaves "-42" unchanged.
  if (sp.width <= len) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(sp.width - len);
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after a sign so "-0042" rather than "00-42".
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Digits(uint64_t v, int base, bool upper) {
  // 72 bytes hold the longest case, 64 binary digits of a 64-bit value.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  if (upper)
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Integer(bool negative, uint64_t mag, int base, bool upper, const Spec& sp) {
  std::string digits;
  // An explicit precision of zero prints nothing for the value zero, as printf does.
  if (!(sp.precision == 0 && mag == 0)) digits = Digits(mag, base, upper);
  // Precision pads only the digits, before the sign is added: "%.4d" of -42 turns the digits "42"
  // into "0042" and then gives "-0042".
  if (sp.precision > 0 && static_cast<int>(digits.size()) < sp.precision)
    digits.insert(0, static_cast<size_t>(sp.precision) - digits.size(), '0');
  std::string prefix;
  if (negative)
    prefix = "-";
  else if (sp.plus)
    prefix = "+";
  else if (sp.space)
    prefix = " ";
  // The 0x prefix goes after any sign, so "%#x" of 255 gives "0xff".
  if (sp.sharp && base == 16) prefix += upper ? "0X" : "0x";
  return prefix + digits;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become \x escapes, while bytes from 0x80 up are copied as
        // they are, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string Float(double d, char verb, const Spec& sp) {
  // For "%v" without a precision, to_chars gives the shortest form that reads back exactly, so 2.5
  // prints as "2.5".
  if (verb == 'v' && sp.precision < 0) {
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    if (std::isnan(d)) return "NaN";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s;
    if (sp.plus && d >= 0) s += '+';
    s.append(buf, r.ptr);
    return s;
  }
  // The flags are passed on to printf, but the zero and minus flags and the width are not, because
  // Pad applies them afterwards.
  std::string f = "%";
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.sharp) f += '#';
  if (sp.precision >= 0) {
    f += '.';
    f += std::to_string(sp.precision);
  }
  f += (verb == 'v') ? 'g' : verb;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, f.c_str(), d);
  if (n < 0) return "%!(BADFLOAT)";
  // snprintf returns the length it wanted to write, so the count is clamped to what fits in the
  // buffer.
  return std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

// Two hex digits per byte, high nibble first, so "AB" gives "4142".
std::string HexBytes(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* t = upper ? up : lo;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += t[c >> 4];
    out += t[c & 15];
  }
  return out;
}

// The marker shows the argument through "%v", so "%d" of "text" gives "%!d(text)".
std::string BadVerb(char verb, const FmtArg& a) {
  std::string out = "%!";
  out += verb;
  out += '(';
  out += FormatArgs("%v", std::span<const FmtArg>(&a, 1));
  out += ')';
  return out;
}

// Renders one argument for one verb; `numeric` tells whether zero padding
// applies to the result.
std::string Render(char verb, const FmtArg& a, const Spec& sp, bool& numeric) {
  using K = FmtArg::Kind;
  numeric = false;
  switch (a.kind) {
    case K::kInt:
    case K::kUint:
    case K::kChar: {
      const bool neg = a.kind != K::kUint && a.i < 0;
      // The magnitude comes from unsigned negation, so even the lowest int64 value has a magnitude
      // without signed overflow.
      const uint64_t mag = a.kind == K::kUint ? a.u : (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i));
      switch (verb) {
        case 'v':
          // A char under "%v" prints its number but is not marked numeric, so the 0 flag pads it
          // with spaces.
          if (a.kind == K::kChar) return Integer(neg, mag, 10, false, sp);
          [[fallthrough]];
        case 'd': numeric = true; return Integer(neg, mag, 10, false, sp);
        case 'x': numeric = true; return Integer(neg, mag, 16, false, sp);
        case 'X': numeric = true; return Integer(neg, mag, 16, true, sp);
        case 'o': numeric = true; return Integer(neg, mag, 8, false, sp);
        case 'b': numeric = true; return Integer(neg, mag, 2, false, sp);
        case 'c': {
          std::string s;
          // "%c" and "%q" use only the low byte of the value.
          s += static_cast<char>(mag & 0xff);
          return s;
        }
        case 'q': return Quote(std::string(1, static_cast<char>(mag & 0xff)));
        case 'f':
        case 'g':
        case 'e': return BadVerb(verb, a);
        default: return BadVerb(verb, a);
      }
    }
    case K::kDouble:
      switch (verb) {
        case 'v':
        case 'f':
        case 'g':
        case 'e':
        case 'F':
        case 'G':
        case 'E': numeric = true; return Float(a.d, verb, sp);
        default: return BadVerb(verb, a);
      }
    case K::kBool:
      if (verb == 'v' || verb == 't') return a.b ? "true" : "false";
      return BadVerb(verb, a);
    case K::kString:
    case K::kText: {
      std::string_view s = a.View();
      switch (verb) {
        case 'd':
          // A string argument prints under "%d" only when it also carries a number (hasNumber),
          // and then that number is printed; otherwise "%d" is a bad verb.
          if (a.hasNumber) {
            numeric = true;
            return Integer(a.i < 0, a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i), 10, false, sp);
          }
          return BadVerb(verb, a);
        case 'v':
        case 's':
          // Precision cuts the text to that many bytes, so "%.3s" of "abcdef" gives "abc".
          if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < s.size()) s = s.substr(0, static_cast<size_t>(sp.precision));
          return std::string(s);
        case 'q': return Quote(s);
        case 'x': return HexBytes(s, false);
        case 'X': return HexBytes(s, true);
        default: return BadVerb(verb, a);
      }
    }
  }
  // Reached only when the kind matches none of the cases above.
  return BadVerb(verb, a);
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  const size_t n = format.size();
  for (size_t i = 0; i < n;) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = n;
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    // A percent sign at the very end of the format has no verb, so the output ends with the
    // marker.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    for (; i < n; ++i) {
      char f = format[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = true;
      else break;
    }
    while (i < n && format[i] >= '0' && format[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
      // Width and precision are capped at 4096, so a long run of digits can neither overflow an
      // int nor request a huge fill.
      if (sp.width > 4096) sp.width = 4096;
      ++i;
    }
    if (i < n && format[i] == '.') {
      ++i;
      // A dot alone sets precision to 0 rather than leaving it unset.
      sp.precision = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        sp.precision = sp.precision * 10 + (format[i] - '0');
        if (sp.precision > 4096) sp.precision = 4096;
        ++i;
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    // A directive with no argument left consumes none, so every later directive is also reported
    // as MISSING.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    bool numeric = false;
    // Arguments are used strictly in order, one per directive; no positional indexes are read.
    std::string body = Render(verb, args[next++], sp, numeric);
    Pad(out, body, sp, numeric);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      // Each extra argument is rendered with "%v" through a recursive call, and the results are
      // joined with ", ": "x" with 1 gives "x%!(EXTRA 1)".
      out += FormatArgs("%v", args.subspan(k, 1));
    }
    out += ")";
  }
  return out;
}

}  // namespace ridover
