#pragma once
// The control server's HTTP front (package-internal): the HTTP library's
// router and handlers, behind our own reading of each request head. The head
// is read with a total deadline and bounded in bytes and lines before the
// library sees it, so that slow or huge heads cannot hold the server; each
// connection gets a task of its own, bounded in number overall and per
// caller; and a request can be refused (origin, caller, a malformed head)
// with a clean answer that closes the connection.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "deamons/vadadodi/connection.hpp"

namespace ridover::vadadodi {

// A request head as read off the connection, before the router parses it.
struct RequestHead {
  std::string method;
  std::string target;
  // In arrival order; names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // Every value of the header `name` (matched without regard to case).
  std::vector<std::string> Values(std::string_view name) const;
  // The target up to the query.
  std::string Path() const;
};

// A refusal: status and JSON body; the connection is closed after it.
struct Refusal {
  int status;
  std::string body;
};

struct FrontOptions {
  Clock* clock = &RealClock();
  // From the first byte of a request to the end of its head.
  Duration headDeadline = std::chrono::seconds(10);
  // Each read or write of a body or an answer.
  Duration ioTimeout = std::chrono::seconds(5);
  size_t maxHeadBytes = 64u << 10;
  size_t maxHeaderLines = 100;
  // Connections served at once; more wait for a free task.
  size_t maxConnections = 64;
  // Connections of one caller (account) at once; more are refused at once.
  size_t maxPerCaller = 16;
  // Finds who is calling; the default asks the system.
  std::function<net::Caller(const net::Connection&)> identify;
  // A reason to refuse the request, or nothing.
  std::function<std::optional<Refusal>(const RequestHead&, const net::Caller&, const net::Connection&)> check;
  // The request record of the requests the front answers itself.
  std::function<void(const RequestHead&, int status, std::chrono::microseconds took, const net::Connection&)>
      record;
};

class HTTPFront : public httplib::Server {
 public:
  explicit HTTPFront(FrontOptions options);
  ~HTTPFront() override;

  // Connections now inside the reading of a head. For tests, which move a
  // manual clock only while a head waits on it.
  size_t HeadsWaiting() const { return headsWaiting_.load(); }

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool stopping() const;

  FrontOptions options_;
  std::atomic<size_t> headsWaiting_{0};
  std::mutex callersMu_;
  std::map<std::string, size_t> callers_;
};

}  // namespace ridover::vadadodi
