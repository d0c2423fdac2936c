#pragma once
// What the control server needs of the system for one accepted connection:
// reads and writes bounded by deadlines, the two ends' addresses, and the
// local account that made the connection. Each platform supplies its own
// files (connection_posix.cpp, caller_posix.cpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace ridover::vadadodi::net {

// The system's handle of a socket (a descriptor here).
using Handle = int64_t;

// The deadline passed before the operation could go on.
inline const Error ErrorTimeout = Error::New("i/o timeout");
// The server is stopping.
inline const Error ErrorCancelled = Error::New("the server is stopping");

// One accepted connection; closes the socket when destroyed. Deadlines are
// times on `clock` (a zero TimePoint: none); waits are cut into short slices
// so that `cancelled` is asked often.
class Connection {
 public:
  Connection(Handle handle, Clock& clock, std::function<bool()> cancelled);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads at least one byte and at most `n`; 0 at the end of the stream.
  Result<size_t> Read(char* data, size_t n, TimePoint deadline);
  // True when a read would not wait (bytes, or the end of the stream).
  bool WaitReadable(TimePoint deadline);
  // Writes all of `data`.
  Error Write(std::string_view data, TimePoint deadline);
  // True when a write would not wait.
  bool WaitWritable(TimePoint deadline);
  // Ends the sending side, then reads and drops what the client still sends
  // (up to `maxBytes`, until `deadline`), so that closing with unread bytes
  // does not reset the connection before the client has read the answer.
  void Linger(size_t maxBytes, TimePoint deadline);

  Handle handle() const { return handle_; }
  const std::string& RemoteIP() const { return remoteIP_; }
  int RemotePort() const { return remotePort_; }
  const std::string& LocalIP() const { return localIP_; }
  int LocalPort() const { return localPort_; }

 private:
  // Waits for the socket; false on deadline or cancellation.
  bool wait(bool forWrite, TimePoint deadline);

  Handle handle_;
  Clock& clock_;
  std::function<bool()> cancelled_;
  std::string remoteIP_;
  int remotePort_ = 0;
  std::string localIP_;
  int localPort_ = 0;
};

// Binds the listening socket of the control server: the address may be
// taken again at once after a restart, but never shared with another
// listener (no SO_REUSEPORT here, SO_EXCLUSIVEADDRUSE on Windows).
void ListenerOptions(Handle handle);

// The calling thread's last socket error (errno here, WSAGetLastError on
// Windows), and its reset before a call that reports failure only there.
int LastSocketError();
void ClearSocketError();

// Who is at the other end of a loopback connection.
struct Caller {
  // The account's name, or "uid N" when it has none; empty when the owner of
  // the peer's socket could not be found.
  std::string account;
  // The superuser, the account the agent runs as, or a member of the group
  // (on Windows the rule of CallerAllowed).
  bool allowed = false;
};

// Finds the local account that owns the other end of `conn` and tells
// whether it may use the control API: the superuser, the agent's own
// account, and the members of `group` (primary or supplementary; an empty
// name or a group that does not exist admits nobody else). On Windows the
// agent's own process takes the place of its account and service processes
// are refused (CallerAllowed).
Caller IdentifyCaller(const Connection& conn, const std::string& group);

}  // namespace ridover::vadadodi::net
