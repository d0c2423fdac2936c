// Stub until the Windows platform layer lands: every socket operation fails.
#include "base/format.hpp"
#include "protocol/stream.hpp"
#include "protocol/tcp.hpp"

namespace ridover::protocol {
namespace detail {
namespace {

Error unsupported(const char* op) { return NewError("%s: not supported on Windows yet", op); }

}  // namespace

std::string ErrnoText(int code) { return SystemError(code).Message(); }

bool IsIPLiteral(const std::string& host) { return false; }

TCPStream::TCPStream(int fd, Clock& clock) : fd_(fd), clock_(clock) {}
TCPStream::~TCPStream() = default;
RawIO TCPStream::RawRecv(char*, size_t) { return RawIO{0, false, false, -1}; }
RawIO TCPStream::RawSend(const char*, size_t) { return RawIO{0, false, false, -1}; }
Result<size_t> TCPStream::Read(std::span<char>) { return Fail(unsupported("read")); }
Result<size_t> TCPStream::Write(std::string_view) { return Fail(unsupported("write")); }
Error TCPStream::Close() { return {}; }
Error TCPStream::SetDeadline(TimePoint) { return {}; }
Error TCPStream::SetReadDeadline(TimePoint) { return {}; }
Error TCPStream::SetWriteDeadline(TimePoint) { return {}; }
Error TCPStream::Wait(Want, const DeadlineRep&, const char* op) { return unsupported(op); }

DialHooks SystemDialHooks() { return {}; }

Result<std::unique_ptr<Stream>> DialTCPWith(const std::string&, const std::string&, Duration, Clock&,
                                            const DialHooks&) {
  return Fail(unsupported("dial tcp"));
}

}  // namespace detail

Result<std::unique_ptr<Stream>> DialTCP(const std::string& host, const std::string& port, Duration timeout,
                                        Clock& clock) {
  return detail::DialTCPWith(host, port, timeout, clock, detail::SystemDialHooks());
}

Listener::~Listener() = default;
Result<std::unique_ptr<Listener>> Listener::Listen(const std::string&, const std::string&) {
  return Fail(detail::unsupported("listen tcp"));
}
Result<std::unique_ptr<Stream>> Listener::Accept(Clock&) { return Fail(detail::unsupported("accept")); }
void Listener::Close() {}
std::string Listener::Port() const { return ""; }
std::string Listener::Addr() const { return ""; }

}  // namespace ridover::protocol
