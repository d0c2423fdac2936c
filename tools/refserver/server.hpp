#pragma once
// The reference backup server: TLS on loopback, client certificates issued by
// the test CA required, one task per connection answering the agent's
// requests one at a time and in order. Accounts, repositories and versions
// are kept in the Store, block contents in the BlockStore.
//
// A connection announced with OFFER_TUNNEL becomes its account's tunnel: the
// server stops reading requests on it and, when the operator asks, sends
// KEEP_ALIVE and REVERSE_TUNNEL requests the other way. In between it writes a
// keep-alive frame every second, so the agent's reads (which give up after
// 60 s of silence) keep the tunnel up.
#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "protocol/messages.hpp"
#include "protocol/stream.hpp"
#include "protocol/tracked_connection.hpp"
#include "tools/pki/pki.hpp"
#include "tools/refserver/block_store.hpp"
#include "tools/refserver/faults.hpp"
#include "tools/refserver/secrets.hpp"
#include "tools/refserver/store.hpp"

namespace ridover::refserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::string port = "0";  // "0" picks a free port
  std::filesystem::path dataDir;  // refserver.db and blocks/ live here
  pki::Paths pki;
  // The management service named in new accounts' configurations.
  std::string mgmtHost = "127.0.0.1";
  int mgmtPort = 0;
  unsigned long bcryptCost = kDefaultBcryptCost;
  // How long the agent has to answer a request sent through its tunnel.
  std::chrono::milliseconds tunnelReplyTimeout{10000};
  // Times planted stalls and the tunnel's reply deadline (connections keep
  // their own pacing on the real clock).
  Clock* clock = &RealClock();
  // Paces every connection: its byte budgets, speeds and the keep-alive
  // frames an idle tunnel gets every second.
  Clock* connectionClock = &RealClock();
};

// The database file inside the data folder.
inline constexpr const char* kDatabaseFile = "refserver.db";

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, closes every connection and tunnel, and waits for them.
  void Stop();
  std::string Host() const { return options_.host; }
  std::string Port() const { return port_; }

  Store& store() { return *store_; }
  const BlockStore& blocks() const { return blocks_; }
  FaultPlan& faults() { return faults_; }

  // ---- operator actions ----

  // The configuration a new account gets: this server, the management
  // service, a 1 MiB block size and a 240-minute scan interval.
  std::string DefaultConfig() const;
  // Creates an account; `config` (a JSON object text) defaults to DefaultConfig().
  Result<int64_t> CreateAccount(const std::string& login, const std::string& password,
                                const std::optional<std::string>& config);
  // Replaces the account's configuration; agents receive it on their next keep-alive.
  Error SetConfig(const std::string& login, const std::string& config);

  bool HasTunnel(const std::string& login);
  // Sends `request` through the account's tunnel and waits for the reply. A
  // tunnel that fails or does not answer in time is closed and forgotten.
  Result<protocol::Response> TunnelExchange(const std::string& login, const protocol::Request& request);
  // One raw HTTP request through the tunnel; returns the raw HTTP response.
  Result<std::string> TunnelHTTP(const std::string& login, const std::string& rawRequest);

 private:
  struct Session;
  struct Tunnel;

  explicit Server(ServerOptions options);
  void acceptLoop(std::stop_token stop);
  void serve(Session& s, std::stop_token stop);
  // The reply to one request; sets `becomesTunnel` for an accepted offer.
  protocol::Response handle(Session& s, const protocol::Request& req, bool& becomesTunnel);
  protocol::Response login(const protocol::Request& req);
  protocol::Response auth(Session& s, const protocol::Request& req);
  protocol::Response createRepository(Session& s, const protocol::Request& req);
  protocol::Response keepAlive(Session& s, const protocol::Request& req);
  protocol::Response getThrottle(Session& s);
  protocol::Response presendFile(Session& s, const protocol::Request& req);
  protocol::Response blockExists(Session& s, const protocol::Request& req);
  protocol::Response sendBlock(Session& s, const protocol::Request& req);
  protocol::Response sendFile(Session& s, const protocol::Request& req);
  protocol::Response removeFile(Session& s, const protocol::Request& req);
  // INVALID_REQUEST / PERMISSION_DENIED when the file version names no
  // repository of the session's account or a path that is not plain.
  std::optional<protocol::Response> checkFileVersion(Session& s, const protocol::FileVersion& fv);
  // Answers an accepted offer and hands the connection to the account's tunnel.
  void becomeTunnel(Session& s, const protocol::Response& ok);
  // Forgets the tunnel and closes it; the caller holds t->mu.
  void dropTunnel(int64_t accountId, const std::shared_ptr<Tunnel>& t);
  void reapSessions();

  ServerOptions options_;
  std::string port_;
  std::unique_ptr<Store> store_;
  BlockStore blocks_;
  FaultPlan faults_;
  protocol::TLSServerOptions tls_;
  std::string dummyHash_;  // compared against when a login names no account

  std::unique_ptr<protocol::Listener> listener_;
  Task acceptTask_;

  std::mutex mu_;  // guards sessions_, tunnels_, stopped_
  std::list<std::unique_ptr<Session>> sessions_;
  std::map<int64_t, std::shared_ptr<Tunnel>> tunnels_;
  bool stopped_ = false;
};

}  // namespace ridover::refserver
