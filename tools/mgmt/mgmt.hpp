#pragma once
// The management service peer: HTTPS on loopback with the test PKI's server
// certificate. It accepts the agent's four calls, records every request it
// sees (method, path, headers exactly as sent, body) for tests and the
// operator, and answers 200 unless told to answer another status for a path.
//
// Requests are parsed with http-parser straight off the TLS stream, so header
// lines are recorded as they came, empty values included; each connection
// serves one request and is closed ("Connection: close").
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/task.hpp"
#include "protocol/stream.hpp"

namespace ridover::mgmt {

// The routes the agent calls.
inline constexpr const char* kRoutes[] = {"/api/version", "/api/greylist", "/api/last_backup", "/api/support"};

// Requests larger than this are refused with 413 and not recorded.
inline constexpr size_t kMaxRequestBytes = 16 * 1024 * 1024;

struct Call {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as on the request line
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  int status = 0;        // what was answered
  std::string received;  // UTC, RFC 3339

  // The first value of header `name` (case-insensitive), if any.
  const std::string* Header(std::string_view name) const;
};
nlohmann::ordered_json ToJSON(const Call& c);

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> Start(const Options& options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void Stop();
  int Port() const { return port_; }
  std::string Host() const { return host_; }

  std::vector<Call> Calls() const;
  void ClearCalls();
  // Answers `status` to every later request for `path`; 0 restores 200.
  void SetStatus(const std::string& path, int status);
  // Waits (real time) until at least `n` calls are recorded.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Conn;
  Service() = default;
  void acceptLoop(std::stop_token stop);
  void serve(Conn& c);
  int statusFor(const std::string& path) const;

  protocol::TLSServerOptions tls_;
  std::unique_ptr<protocol::Listener> listener_;
  Task acceptTask_;
  std::string host_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::map<std::string, int> statuses_;
  std::list<std::unique_ptr<Conn>> conns_;
  bool stopped_ = false;
};

}  // namespace ridover::mgmt
