#pragma once
// The control server: the agent's local HTTP/JSON API on the loopback
// address, the registry of running repository clients, and the conventions
// every route follows (form fields and query parameters in, compact JSON out,
// a fatal failure answered 500 while the server runs on, requests from other
// origins refused).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "conf/config.hpp"
#include "deamons/singleclient/client.hpp"
#include "deamons/vadadodi/connection.hpp"
#include "deamons/vadadodi/forms.hpp"
#include "utils/filesutils/bootstrap.hpp"
#include "utils/fs/filesystem.hpp"

namespace httplib {
class Server;
}  // namespace httplib

namespace ridover::vadadodi {
class HTTPFront;
}  // namespace ridover::vadadodi

namespace ridover::vadadodi {

inline constexpr const char* kControlHost = "127.0.0.1";
inline constexpr int kControlPort = 56001;
// The companion program that is told "QUIT\n" when the agent stops.
inline constexpr int kCompanionPort = 56006;
inline constexpr auto kStopDelay = std::chrono::milliseconds(1500);
// The largest request body; a selection of a large tree is the biggest input.
inline constexpr size_t kMaxBodySize = 16u << 20;
// The largest single input other than the selection.
inline constexpr size_t kMaxFieldSize = 128u << 10;

// The longest message of the user interface written into the log.
inline constexpr size_t kMaxInterfaceMessage = 8u << 10;

inline constexpr const char* kInvalidUTF8 = "Malformed request: invalid UTF-8";

inline constexpr const char* kJSONContentType = "application/json; charset=utf-8";

// What one route answers: a status and, unless it has none, a JSON body.
struct Answer {
  int status = 200;
  std::optional<std::string> body;

  static Answer JSON(int status, const nlohmann::ordered_json& value);
  static Answer Error(int status, std::string_view message);
  static Answer Empty(int status) { return Answer{status, std::nullopt}; }
};

// What the server uses of the world around it. Production takes the
// defaults; tests bind a free port, stand in for the backup server's
// bootstrap calls, and keep the process alive through "/service/stop".
struct ServerOptions {
  std::string host = kControlHost;
  int port = kControlPort;  // 0: any free port
  // The port whose listener "/service/stop" tells "QUIT\n".
  int companionPort = kCompanionPort;
  Clock* clock = &RealClock();
  fs::FileSystem* files = &fs::Default();
  // Handed to every repository client the server starts.
  singleclient::Environment clientEnv;
  // The account bootstrap of the login and add routes.
  std::function<Result<filesutils::LoginResult>(const std::string& user, const std::string& password,
                                                const std::string& server, const std::string& port)>
      login;
  std::function<Result<std::string>(const std::string& name, const std::string& installPath,
                                    const conf::Config& config)>
      newRepository;
  // Starts the back tunnel's set-up task for the logged-in user; the server
  // owns the task. Started once the server holds its address (a tunnel never
  // relays into a listener that is not this server's), and started again
  // for the new account when a login changes the user or the backup server.
  std::function<Task()> startTunnel;
  // Ends the process ("/service/stop").
  std::function<void(int code)> exitProcess;
  // Receives the router's record of each request (standard output by default).
  std::function<void(std::string_view line)> requestLog;
  // The machine's fixed drive roots; nothing when they cannot be listed.
  std::function<std::optional<std::vector<std::string>>()> roots;
  // Who is calling, and may they; the default asks the system and admits
  // the superuser, the agent's own account and the installation's group.
  std::function<net::Caller(const net::Connection&)> identify;
  // From the first byte of a request to the end of its head.
  Duration headDeadline = std::chrono::seconds(10);
  // Connections one account may hold at once.
  size_t maxConnectionsPerCaller = 16;
  // Routes served beside the API's, under the same conventions of origin and
  // logging. For benchmarks: a trivial route is the yardstick of the others.
  std::function<void(httplib::Server&)> extraRoutes;
  // Binds the listener to `host`:`port` (0: any free port) and answers the
  // port bound. Tests stand in for an address that is busy for a while.
  std::function<Result<int>(httplib::Server& http, const std::string& host, int port)> bind;
};

// The binding of production: the listening socket of `http` on `host`:`port`
// (0: any free port); the port bound, or why the address cannot be had.
Result<int> bindAddress(httplib::Server& http, const std::string& host, int port);

class CRestServer {
 public:
  explicit CRestServer(ServerOptions options = {});
  // Stops the listener and the clients it started. Production never does.
  ~CRestServer();
  CRestServer(const CRestServer&) = delete;
  CRestServer& operator=(const CRestServer&) = delete;

  // Makes this the process's server, creates the settings folder, runs
  // setup, starts the tunnel's set-up, and serves until the listener fails
  // or Stop is called. While the address cannot be bound the rest of the
  // agent goes on without the control API, and the bind is tried again,
  // waiting longer each time up to half a minute, until it succeeds or Stop
  // is called; why it fails is logged at once and then once a minute.
  void Run();
  // Ends Run's serving, or its wait to bind the address again. For tests.
  void Stop();
  // Blocks until Run listens (true) or has ended (false). For tests.
  bool WaitListening(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The port Run listens on; 0 before it does.
  int Port() const;
  // Connections now reading a request head. For tests, which move a manual
  // clock only while a head waits on it.
  size_t headsWaiting() const;

  // Loads the settings and starts every configured repository.
  void setup();
  // Creates, registers and starts the client of one repository; an id that
  // has a client already keeps it.
  Error startRepo(const std::string& id, const std::string& rpath, const std::string& status);
  Error pauseRepo(const std::string& id);
  Error resumeRepo(const std::string& id);
  // The running client under `id`; null when none runs.
  std::shared_ptr<singleclient::SingleClient> client(const std::string& id) const;

  const ServerOptions& options() const { return options_; }
  // The logged-in user's stored ServiceStatus; empty when there is no
  // readable record. Decoded again only after a store in this process or a
  // change of user, because "/status" is polled.
  std::string storedServiceStatus();
  // Logins are served one at a time.
  std::mutex& loginLock() { return loginLock_; }
  // Ends the running tunnel and starts it again when the logged-in user or
  // the backup server it would reach is no longer the one it was started
  // for. Nothing before the server listens.
  void followLogin();

 private:
  struct Running {
    std::shared_ptr<singleclient::SingleClient> client;
    Task task;
  };

  void buildRouter();

  ServerOptions options_;
  std::unique_ptr<HTTPFront> http_;

  mutable std::mutex registryLock_;
  std::map<std::string, Running> clients_;

  std::mutex loginLock_;

  // The account and backup server a tunnel serves.
  struct TunnelFor {
    std::string user;
    std::string serverIP;
    std::string serverPort;
    bool operator==(const TunnelFor&) const = default;
  };
  TunnelFor tunnelTarget();
  void startTunnelLocked(TunnelFor target);
  std::mutex tunnelLock_;
  bool tunnelStarted_ = false;
  TunnelFor tunnelFor_;
  Task tunnel_;

  struct StoredStatus {
    std::string file;
    uint64_t generation = 0;
    std::string serviceStatus;
  };
  std::mutex storedStatusLock_;
  std::optional<StoredStatus> storedStatus_;

  mutable std::mutex listenMu_;
  std::condition_variable listenCv_;
  int port_ = 0;
  bool gaveUp_ = false;
  bool running_ = false;
  bool stopping_ = false;
  // Wakes Run from the wait between two binds.
  std::stop_source stop_;
};

// The process's server (`crestServer`); null until one runs.
CRestServer* crestServer();

// Refuses a repository id that cannot prefix the names of state files in
// the user folder: empty, "." or "..", holding a separator or NUL, too long.
Error checkRepositoryId(std::string_view id);

// The logged-in user's stored configuration, loaded afresh.
Result<conf::Config> loadUserConfig(fs::FileSystem& files);

}  // namespace ridover::vadadodi
