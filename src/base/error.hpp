#pragma once
// The error value every operation returns beside its result.
//
// An empty Error means success. A non-empty one carries a message and, when it
// wraps another error, that error as its cause. Two errors are equal only when
// they are the same error object: sentinels created once with Error::New are
// compared by identity, never by text, so a formatted error that happens to
// read like a sentinel is still a different error. `Is` looks through any
// number of wraps, so "Error reading %v" of a sentinel still answers to it.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ridover {

class Error {
 public:
  Error() = default;

  // A new error with an identity of its own.
  static Error New(std::string message) { return Wrap(std::move(message), Error()); }

  // A new error with an identity of its own that keeps `cause` (which may be
  // ok) as the error it wraps. The message is the whole text; the cause's
  // message is usually part of it already.
  static Error Wrap(std::string message, Error cause);

  bool ok() const noexcept { return rep_ == nullptr; }
  // True when this is an error, so `if (err) ...` reads like the check it is.
  explicit operator bool() const noexcept { return rep_ != nullptr; }

  // The message; empty for success.
  const std::string& Message() const noexcept;

  // The error this one wraps; ok when it wraps none.
  Error Cause() const;

  // Identity comparison: true only for the very same error value (or both ok).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string message;
  Error cause;
};

inline Error Error::Wrap(std::string message, Error cause) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), std::move(cause)});
  return e;
}

inline const std::string& Error::Message() const noexcept {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

inline Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

// True when `err` is `target` or wraps it, however deeply. An ok target
// matches only an ok error.
inline bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e == target) return true;
  }
  return false;
}

// The error value of a system error code (errno here, GetLastError on
// Windows): the same code always gives the very same error, whose message is
// the system's text, so `Is(err, SystemError(ENOENT))` works through wraps.
Error SystemError(int code);

// The result form used everywhere a value comes back with a possible error.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "%v" of an error prints its message, "<nil>" for success, as the wire and log
// texts expect.
inline std::string FormatValue(const Error& e) { return e ? e.Message() : std::string("<nil>"); }

}  // namespace ridover
