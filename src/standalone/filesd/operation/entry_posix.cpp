/*
 * Sends the agent's local stop request over loopback TCP and finds the running executable's path
 * on POSIX systems. SendStopRequest opens a non-blocking socket so the connect can be held to one
 * second. It then switches to blocking mode for a single send of a fixed HTTP POST to
 * /service/stop, and closes the socket without reading the reply. The error of the first failing
 * step is returned. ExecutablePath prefers the kernel's /proc/self/exe link and falls back to
 * argument zero.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.hpp"
#include "standalone/filesd/operation/entry.hpp"

namespace ridover::operation {

Error SendStopRequest(uint16_t port) {
  // Non-blocking so the connect returns at once and poll below can limit it to 1000 ms;
  // close-on-exec keeps the socket out of processes started later.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return NewError("socket: %v", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Error result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      result = NewError("connect: %v", std::strerror(errno));
    } else {
      pollfd p{fd, POLLOUT, 0};
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // A timeout or a failed poll leaves soerr at 0, so the error falls back to ETIMEDOUT;
      // otherwise SO_ERROR carries the refused or failed connect.
      if (::poll(&p, 1, 1000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0)
        result = NewError("connect: %v", std::strerror(soerr ? soerr : ETIMEDOUT));
    }
  }
  if (!result) {
    const std::string request = Format(
        "POST /service/stop HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
        port);
    // Back to blocking so send waits for buffer room instead of failing with would-block partway
    // through the request.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // MSG_NOSIGNAL turns a peer that already closed into an error return instead of a SIGPIPE that
    // would end the process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      result = NewError("send: %v", std::strerror(errno));
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
  return result;
}

std::string ExecutablePath(const std::string& argv0) {
  // The kernel's link to the running image; argument zero may be a bare name
  // found through the search path.
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !p.empty()) return p.string();
  return argv0;
}

}  // namespace ridover::operation
