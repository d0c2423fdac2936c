// The companion program's stop line, over a plain TCP connection.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "deamons/vadadodi/routes.hpp"

namespace ridover::vadadodi::routes {

void sendQuit(int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &found) != 0) return;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      static constexpr char kQuit[] = "QUIT\n";
      (void)::send(fd, kQuit, sizeof kQuit - 1, MSG_NOSIGNAL);
      // The line is all the companion gets; a server that outlives the
      // request (a test's) must not keep a descriptor per call.
      ::close(fd);
      break;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
}

}  // namespace ridover::vadadodi::routes
