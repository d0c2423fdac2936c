#pragma once
// Private to the protocol package: the TCP stream as the TLS layer drives it,
// and the dialler with the system calls a test replaces. The socket calls
// themselves live in tcp_posix.cpp; nothing here names a system type.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "protocol/stream.hpp"

namespace ridover::protocol::detail {

// A deadline as nanoseconds on the clock's monotonic reading; 0 = none.
using DeadlineRep = std::atomic<int64_t>;

// What a waiter needs from the socket before it can go on.
enum class Want { Read, Write };

// The outcome of one non-blocking transfer on the socket.
struct RawIO {
  size_t n = 0;        // bytes moved
  bool again = false;  // nothing can move now: wait for the socket, then retry
  bool eof = false;    // the peer ended the stream (reads only)
  int error = 0;       // the system error code of a failed transfer, 0 if none
};

class TCPStream final : public Stream {
 public:
  // Takes ownership of the connected, non-blocking socket `fd`.
  TCPStream(int fd, Clock& clock);
  ~TCPStream() override;

  Result<size_t> Read(std::span<char> buf) override;
  Result<size_t> Write(std::string_view data) override;
  Error Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // One transfer without waiting, for a layer (TLS) that does its own framing.
  RawIO RawRecv(char* data, size_t len);
  RawIO RawSend(const char* data, size_t len);
  // The error code of the last raw transfer, 0 when it did not fail.
  int LastError() const { return lastError_.load(); }

  // Waits until the socket is ready for `want` or the deadline passes.
  Error Wait(Want want, const DeadlineRep& deadline, const char* op);
  const DeadlineRep& readDeadline() const { return readDeadline_; }
  const DeadlineRep& writeDeadline() const { return writeDeadline_; }
  bool closed() const { return closed_.load(); }

 private:
  Error Op(const char* op, const std::string& what) const;
  int64_t DeadlineFrom(TimePoint t) const;

  int fd_;
  Clock& clock_;
  std::string local_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int> lastError_{0};
  DeadlineRep readDeadline_{0};
  DeadlineRep writeDeadline_{0};
};

// The system's text for an error code.
std::string ErrnoText(int code);

// True for a numeric IPv4 or IPv6 address (without brackets).
bool IsIPLiteral(const std::string& host);

// "[::1]" becomes "::1": the brackets only set an IPv6 address apart from the
// port in "host:port" texts. Any other host is returned as it is.
inline std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The system calls of a dial that tests replace.
struct DialHooks {
  // Turns a host name into numeric addresses. It may block as long as the
  // system's resolver does; the dialler runs it where it cannot hold the dial
  // past its budget. Numeric hosts never reach it.
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolve;
  // Waits up to `timeoutMs` for the connecting socket `fd` to become
  // writable, with poll(2)'s contract: > 0 ready, 0 not yet, < 0 failed with
  // errno set.
  std::function<int(int fd, int timeoutMs)> pollConnect;
};

// The hooks that call the system.
DialHooks SystemDialHooks();

// DialTCP with its system calls given. The whole dial (resolution and every
// address tried) ends within `timeout` measured on `clock`.
Result<std::unique_ptr<Stream>> DialTCPWith(const std::string& host, const std::string& port, Duration timeout,
                                            Clock& clock, const DialHooks& hooks);

}  // namespace ridover::protocol::detail
