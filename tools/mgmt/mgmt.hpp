#pragma once
// The management service peer: HTTPS on loopback with the test PKI's server
// certificate. It accepts the agent's four calls, records every request it
// sees (method, path, headers, body) for tests and the operator, and answers
// 200 unless told to answer another status for a path.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace httplib {
class SSLServer;
}

namespace ridover::mgmt {

// The routes the agent calls.
inline constexpr const char* kRoutes[] = {"/api/version", "/api/greylist", "/api/last_backup", "/api/support"};

struct Call {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  int status = 0;  // what was answered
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
  Service() = default;

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::atomic<bool> listenEnded_{false};
  std::string host_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::map<std::string, int> statuses_;
};

}  // namespace ridover::mgmt
