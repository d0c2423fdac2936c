#pragma once
// The operator's interface to the test peers: a small JSON API over plain
// HTTP on loopback. Every request must carry "Authorization: Bearer <token>"
// with the token kept (owner-only) in the data folder, since the API can
// write files wherever a restore is sent and reads recorded credentials.
// Routes are listed in tools/README.md.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "tools/mgmt/mgmt.hpp"
#include "tools/refserver/server.hpp"

namespace httplib {
class Server;
}

namespace ridover::refserver {

inline constexpr const char* kAdminTokenFile = "admin.token";

// Reads the token from `file`, or creates the file (mode 0600) with a new one.
Result<std::string> LoadOrCreateAdminToken(const std::filesystem::path& file);

class AdminApi {
 public:
  // `management` may be null (no management service in this process).
  static Result<std::unique_ptr<AdminApi>> Start(Server& server, mgmt::Service* management, const std::string& host,
                                                 int port, std::string token);
  ~AdminApi();
  AdminApi(const AdminApi&) = delete;
  AdminApi& operator=(const AdminApi&) = delete;

  void Stop();
  int Port() const { return port_; }

 private:
  AdminApi() = default;
  void routes();

  Server* server_ = nullptr;
  mgmt::Service* management_ = nullptr;
  std::string token_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  std::atomic<bool> listenEnded_{false};
  int port_ = 0;
};

}  // namespace ridover::refserver
