#pragma once
// The error value every operation returns beside its result.
//
// An empty Error means success. A non-empty one carries a message. Two errors
// are equal only when they are the same error object: sentinels created once
// with Error::New are compared by identity, never by text, so a formatted error
// that happens to read like a sentinel is still a different error.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ridover {

class Error {
 public:
  Error() = default;

  // A new error with an identity of its own.
  static Error New(std::string message) {
    Error e;
    e.rep_ = std::make_shared<const std::string>(std::move(message));
    return e;
  }

  bool ok() const noexcept { return rep_ == nullptr; }
  // True when this is an error, so `if (err) ...` reads like the check it is.
  explicit operator bool() const noexcept { return rep_ != nullptr; }

  // The message; empty for success.
  const std::string& Message() const noexcept {
    static const std::string kEmpty;
    return rep_ ? *rep_ : kEmpty;
  }

  // Identity comparison: true only for the very same error value (or both ok).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  std::shared_ptr<const std::string> rep_;
};

// The result form used everywhere a value comes back with a possible error.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "%v" of an error prints its message, "<nil>" for success, as the wire and log
// texts expect.
inline std::string FormatValue(const Error& e) { return e ? e.Message() : std::string("<nil>"); }

}  // namespace ridover
