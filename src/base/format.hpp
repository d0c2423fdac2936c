#pragma once
// One printf-style formatter for every quoted message of the system.
//
// Verbs: %v (a value's default text: numbers in decimal, texts as they are,
// true/false, an error's message, anything with a FormatValue overload found by
// argument-dependent lookup, a sequence as "[a b c]"), %s, %d, %x, %X, %q, %c,
// %f, %g, %t and %%, with the flags "-+# 0", a width and a precision
// ("%016x", "%.X", "%5.2f"). A verb with no argument left prints "%!v(MISSING)"
// and arguments left over are appended as "%!(EXTRA ...)", so a wrong call is
// visible in the log instead of undefined.
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace ridover {

class FmtArg {
 public:
  enum class Kind { kInt, kUint, kDouble, kBool, kString, kChar, kText };

  Kind kind = Kind::kString;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  bool hasNumber = false;  // kText of an enum: `i` holds its number for %d
  std::string_view s;  // kString: borrowed from the caller for the call's duration
  std::string text;    // rendered %v text of a value that is not a plain scalar

  std::string_view View() const { return kind == Kind::kText ? std::string_view(text) : s; }
};

template <class T>
concept HasFormatValue = requires(const T& v) {
  { FormatValue(v) } -> std::convertible_to<std::string>;
};

template <class T>
FmtArg MakeFmtArg(const T& v);

namespace fmt_detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace fmt_detail

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args);

template <class T>
FmtArg MakeFmtArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = FmtArg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = FmtArg::Kind::kChar;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_enum_v<U> && HasFormatValue<U>) {
    a.kind = FmtArg::Kind::kText;
    a.text = FormatValue(v);
    a.i = static_cast<int64_t>(v);
    a.hasNumber = true;
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = FmtArg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = FmtArg::Kind::kDouble;
    a.d = v;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.kind = FmtArg::Kind::kString;
    a.s = std::string_view(v);
  } else if constexpr (HasFormatValue<U>) {
    a.kind = FmtArg::Kind::kText;
    a.text = FormatValue(v);
  } else if constexpr (fmt_detail::IsOptional<U>::value) {
    if (v) return MakeFmtArg(*v);
    a.kind = FmtArg::Kind::kText;
    a.text = "<nil>";
  } else if constexpr (std::ranges::input_range<U>) {
    a.kind = FmtArg::Kind::kText;
    a.text = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) a.text += ' ';
      first = false;
      FmtArg inner = MakeFmtArg(e);
      a.text += FormatArgs("%v", std::span<const FmtArg>(&inner, 1));
    }
    a.text += "]";
  } else if constexpr (std::is_pointer_v<U>) {
    a.kind = FmtArg::Kind::kUint;
    a.u = reinterpret_cast<uintptr_t>(v);
  } else {
    static_assert(sizeof(U) == 0, "no FormatValue overload for this type");
  }
  return a;
}

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, {});
  } else {
    const FmtArg list[] = {MakeFmtArg(args)...};
    return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
  }
}

namespace fmt_detail {
inline void keepCause(Error& cause, const Error& arg) {
  if (!cause && arg) cause = arg;
}
template <class T>
void keepCause(Error&, const T&) {}
}  // namespace fmt_detail

// A new error whose message is the formatted text ("Error reading %v", err).
// The first error among the arguments becomes its cause, so the wrapped error
// can still be recognised with Is.
template <class... Args>
Error NewError(std::string_view format, const Args&... args) {
  Error cause;
  (fmt_detail::keepCause(cause, args), ...);
  return Error::Wrap(Format(format, args...), std::move(cause));
}

}  // namespace ridover
