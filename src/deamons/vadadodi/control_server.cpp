#include "deamons/vadadodi/control_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>

#include "base/ascii.hpp"
#include "base/fatal.hpp"
#include "base/format.hpp"
#include "conf/agent_context.hpp"
#include "deamons/vadadodi/connection.hpp"
#include "deamons/vadadodi/http_server.hpp"
#include "deamons/vadadodi/request_fields.hpp"
#include "deamons/vadadodi/routes.hpp"
#include "deamons/vadadodi/settings.hpp"
#include "log/log.hpp"
#include "utils/fs/fs.hpp"

namespace ridover::vadadodi {

namespace {

using nlohmann::ordered_json;

std::atomic<CRestServer*> processServer{nullptr};

// The waits between two binds of a busy address: long enough that a program
// holding the port for a moment is not fought over it, short enough that the
// API is back soon after the port is free.
constexpr Duration kFirstBindWait = std::chrono::seconds(1);
constexpr Duration kLongestBindWait = std::chrono::seconds(30);
// A bind that keeps failing is logged no more often than this.
constexpr Duration kBindFailureLogInterval = std::chrono::minutes(1);

// Set on every answer a route or the origin check gave, and taken off before
// the answer is written, so that the handler for unmatched requests can tell
// them from the router's own 404.
constexpr const char* kAnsweredMark = "X-Ridover-Answered";

struct RouteSpec {
  bool post;
  const char* path;
  routes::Handler handler;
  // The one input of the route that may be as large as a whole body.
  const char* largeField;
};

// In the order the routes are registered.
constexpr RouteSpec kRoutes[] = {
    {true, "/user/login", routes::login, nullptr},
    {false, "/user/key", routes::key, nullptr},
    {true, "/repo/add", routes::add, nullptr},
    {true, "/repo/pause", routes::pause, nullptr},
    {true, "/repo/resume", routes::resume, nullptr},
    {true, "/repo/greylist/set", routes::setGreylist, "path"},
    {false, "/repo/greylist/get", routes::getGreylist, nullptr},
    {false, "/repo/uploaded", routes::uploaded, nullptr},
    {false, "/repo/toupload", routes::toUpload, nullptr},
    {false, "/status", routes::status, nullptr},
    {false, "/logs", routes::logs, nullptr},
    {false, "/lastmods", routes::lastMods, nullptr},
    {true, "/migrate", routes::migrateConfigDir, nullptr},
    {false, "/protectionhash", routes::protectionHash, nullptr},
    {false, "/files", routes::files, nullptr},
    {false, "/roots", routes::roots, nullptr},
    {true, "/service/stop", routes::serviceStop, nullptr},
    {true, "/ui/whois", routes::whoIs, nullptr},
    {true, "/writelogs", routes::writeLogs, nullptr},
};

// When the request now served on this thread started.
thread_local std::chrono::steady_clock::time_point requestStart{};

void writeAnswer(httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  if (answer.body) res.set_content(*answer.body, kJSONContentType);
  res.set_header(kAnsweredMark, "1");
}

// 127.0.0.0/8 written as four decimal numbers.
bool loopbackIPv4(std::string_view name) {
  int parts = 0;
  int first = -1;
  size_t i = 0;
  while (i <= name.size()) {
    size_t end = name.find('.', i);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(i, end - i);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = end + 1;
  }
  return parts == 4 && first == 127;
}

// The Host header names this machine's loopback interface.
bool loopbackHost(std::string_view host) {
  std::string_view name;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return name == "::1";
  }
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) return false;
  name = host.substr(0, colon);
  return EqualFoldASCII(name, "localhost") || loopbackIPv4(name);
}

bool allowedOrigin(std::string_view origin, int port) {
  return origin == Format("http://127.0.0.1:%d", port) || origin == Format("http://localhost:%d", port);
}

// Refuses what a web page in a browser could send: a cross-site request
// carries a foreign Origin, and a page that rebinds its own name to
// 127.0.0.1 still sends its own name as Host.
bool refusedOrigin(const RequestHead& head, int port) {
  for (const std::string& origin : head.Values("Origin")) {
    if (!allowedOrigin(origin, port)) return true;
  }
  for (const std::string& host : head.Values("Host")) {
    if (!loopbackHost(host)) return true;
  }
  return false;
}

}  // namespace

// A reason to refuse the inputs as a whole, or nothing.
std::optional<Answer> checkFields(const Fields& fields, const char* largeField) {
  for (const auto& [name, value] : fields.All()) {
    const bool large = largeField != nullptr && name == largeField;
    if (name.size() > kMaxFieldSize || (!large && value.size() > kMaxFieldSize)) {
      return Answer::Error(413, "Request field too large");
    }
    if (!ValidUTF8(name) || !ValidUTF8(value)) return Answer::Error(400, kInvalidUTF8);
  }
  return std::nullopt;
}

std::optional<Fields> queryFields(const httplib::Request& req) {
  const size_t q = req.target.find('?');
  if (q == std::string::npos) return Fields();
  return ParseQuery(std::string_view(req.target).substr(q + 1));
}

// The form fields of a POST body, URL-encoded or multipart; other bodies
// carry none. Nothing when the body is malformed or too large (the answer
// says which).
std::optional<Fields> formFields(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader, Answer& refusal) {
  Fields fields;
  size_t total = 0;
  bool tooLarge = false;
  auto bounded = [&](size_t n) {
    total += n;
    if (total > kMaxBodySize) tooLarge = true;
    return !tooLarge;
  };
  if (req.is_multipart_form_data()) {
    std::vector<std::pair<httplib::MultipartFormData, std::string>> parts;
    const bool ok = reader(
        [&](const httplib::MultipartFormData& header) {
          parts.emplace_back(header, std::string());
          return true;
        },
        [&](const char* data, size_t n) {
          if (!bounded(n) || parts.empty()) return false;
          parts.back().second.append(data, n);
          return true;
        });
    if (!ok || tooLarge) {
      refusal = tooLarge || res.status == 413 ? Answer::Error(413, "Request body too large")
                                              : Answer::Error(400, "Malformed request: invalid multipart form");
      return std::nullopt;
    }
    // Uploaded files are not form values.
    for (auto& [header, value] : parts) {
      if (header.filename.empty()) fields.Add(header.name, std::move(value));
    }
    return fields;
  }
  std::string body;
  const bool ok = reader([&](const char* data, size_t n) {
    if (!bounded(n)) return false;
    body.append(data, n);
    return true;
  });
  if (!ok || tooLarge) {
    refusal = tooLarge || res.status == 413 ? Answer::Error(413, "Request body too large")
                                            : Answer::Error(400, "Malformed request: unreadable body");
    return std::nullopt;
  }
  if (!HasPrefixFoldASCII(req.get_header_value("Content-Type"), "application/x-www-form-urlencoded")) {
    return fields;
  }
  auto parsed = ParseQuery(body);
  if (!parsed) {
    refusal = Answer::Error(400, "Malformed request: invalid escape");
    return std::nullopt;
  }
  return parsed;
}

namespace {

// Runs one handler so that a fatal failure inside it ends only this request.
Answer serve(CRestServer& server, const RouteSpec& route, const Fields& fields) {
  if (auto refusal = checkFields(fields, route.largeField)) return *refusal;
  FatalScope scope;
  try {
    return route.handler(server, fields);
  } catch (const FatalAbort& abort) {
    std::fprintf(stderr, "%s %s: %s\n", route.post ? "POST" : "GET", route.path, abort.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s %s: %s\n", route.post ? "POST" : "GET", route.path, e.what());
  }
  std::fflush(stderr);
  return Answer::Empty(500);
}

// The router's record of one request. The path comes decoded from outside:
// a line break in it must not make a second record.
std::string requestRecord(std::string_view method, std::string_view path, int status, std::chrono::microseconds took,
                          std::string_view ip, int port) {
  return Format("%s %s %d %dus %s:%d\n", log::EscapeControls(method), log::EscapeControls(path), status,
                static_cast<int64_t>(took.count()), ip, port);
}

void standardOutput(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Answer Answer::JSON(int status, const ordered_json& value) {
  // Texts from the file system need not be UTF-8; they are shown, not refused.
  return Answer{status, value.dump(-1, ' ', false, ordered_json::error_handler_t::replace)};
}

Answer Answer::Error(int status, std::string_view message) {
  return JSON(status, ordered_json{{"error", std::string(message)}});
}

CRestServer* crestServer() { return processServer.load(); }

Result<conf::Config> loadUserConfig(fs::FileSystem& files) {
  const std::string folder = conf::Agent().configPath.Get();
  if (folder.empty()) {
    return Fail(NewError("Error reading configuration file %v", Error::New("nobody is logged in")));
  }
  return conf::LoadConfig(joinPath(folder, conf::kConfigFileName), files);
}

std::string CRestServer::storedServiceStatus() {
  const std::string folder = conf::Agent().configPath.Get();
  const std::string file = folder.empty() ? std::string() : joinPath(folder, conf::kConfigFileName);
  // Taken before the load: a store that lands during it leaves the cache stale.
  const uint64_t generation = conf::StoreGeneration();
  std::lock_guard lock(storedStatusLock_);
  if (storedStatus_ && storedStatus_->file == file && storedStatus_->generation == generation) {
    return storedStatus_->serviceStatus;
  }
  auto config = loadUserConfig(*options_.files);
  if (!config) {
    // Not kept: a record that appears later by other means is read then.
    storedStatus_.reset();
    return {};
  }
  storedStatus_ = StoredStatus{file, generation, config->ServiceStatus};
  return config->ServiceStatus;
}

Result<int> bindAddress(httplib::Server& http, const std::string& host, int port) {
  net::ClearSocketError();
  int bound;
  if (port == 0) {
    bound = http.bind_to_any_port(host);
  } else {
    bound = http.bind_to_port(host, port) ? port : -1;
  }
  if (bound > 0) return bound;
  const int code = net::LastSocketError();
  return Fail(code != 0 ? SystemError(code) : Error::New("the address cannot be bound"));
}

Error checkRepositoryId(std::string_view id) {
  // Room for the longest suffix (".tree.gob.tmp") and a temporary's tail.
  constexpr size_t kMaxId = 200;
  if (id.empty() || id == "." || id == ".." || id.size() > kMaxId ||
      id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return NewError("Invalid repository id %q", id);
  }
  return {};
}

CRestServer::CRestServer(ServerOptions options) : options_(std::move(options)) {
  if (!options_.login) {
    options_.login = [clock = options_.clock, files = options_.files](const std::string& user,
                                                                       const std::string& password,
                                                                       const std::string& server,
                                                                       const std::string& port) {
      return filesutils::Login(user, password, server, port, *clock, *files);
    };
  }
  if (!options_.newRepository) {
    options_.newRepository = [clock = options_.clock, files = options_.files](
                                 const std::string& name, const std::string& installPath,
                                 const conf::Config& config) {
      return filesutils::NewRepository(name, installPath, config, *clock, *files);
    };
  }
  if (!options_.bind) options_.bind = bindAddress;
  if (!options_.exitProcess) options_.exitProcess = [](int code) { ExitProcess(code); };
  if (!options_.requestLog) options_.requestLog = standardOutput;
  if (!options_.roots) options_.roots = [] { return fs::GetRoots(); };
  if (!options_.identify) {
    options_.identify = [](const net::Connection& conn) {
      return net::IdentifyCaller(conn, conf::Agent().controlGroup.Get());
    };
  }
}

CRestServer::~CRestServer() {
  Stop();
  {
    std::lock_guard g(tunnelLock_);
    tunnel_ = Task();  // stopped and joined
  }
  CRestServer* self = this;
  processServer.compare_exchange_strong(self, nullptr);
  std::map<std::string, Running> clients;
  {
    std::lock_guard g(registryLock_);
    clients.swap(clients_);
  }
  clients.clear();  // each task is stopped and joined
}

void CRestServer::Stop() {
  std::unique_lock g(listenMu_);
  stopping_ = true;
  stop_.request_stop();
  // The listener ignores a stop that comes before it started serving, so
  // repeat it until Run has returned.
  while (running_ && !gaveUp_) {
    if (http_) http_->stop();
    listenCv_.wait_for(g, std::chrono::milliseconds(10));
  }
}

int CRestServer::Port() const {
  std::lock_guard g(listenMu_);
  return port_;
}

size_t CRestServer::headsWaiting() const {
  std::lock_guard g(listenMu_);
  return http_ ? http_->HeadsWaiting() : 0;
}

bool CRestServer::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock g(listenMu_);
  listenCv_.wait_for(g, timeout, [&] { return port_ != 0 || gaveUp_; });
  return port_ != 0;
}

void CRestServer::Run() {
  {
    std::lock_guard g(listenMu_);
    if (stopping_) return;
    running_ = true;
  }
  processServer.store(this);
  const std::string base = conf::Agent().baseConfigPath.Get();
  auto exists = pathExists(base, *options_.files);
  if (!exists || !*exists) {
    if (Error err = mkdirAll(base, 0700, *options_.files)) Fatal(Format("Unrecoverable %v", err));
  }
  setup();

  buildRouter();
  const std::string address = Format("%s:%d", options_.host, options_.port);
  // The port may be held for a moment: by another program, by the sockets of
  // an agent that just ended, or on Windows by an exclusive bind its
  // connections still hold. Giving up would leave the agent without its API
  // and its back tunnel until the next restart.
  const std::stop_token stop = stop_.get_token();
  Result<int> bound = options_.bind(*http_, options_.host, options_.port);
  std::optional<TimePoint> logged;
  Duration wait = kFirstBindWait;
  while (!bound) {
    const TimePoint now = options_.clock->Monotonic();
    if (!logged || now - *logged >= kBindFailureLogInterval) {
      log::Errorf("Could not start CREST server at %s: %v", address, bound.error());
      logged = now;
    }
    if (!options_.clock->Sleep(wait, stop)) break;
    wait = std::min(wait * 2, kLongestBindWait);
    bound = options_.bind(*http_, options_.host, options_.port);
  }
  if (bound) {
    {
      std::lock_guard g(listenMu_);
      port_ = *bound;
    }
    // Only now: a tunnel started while another program held the address
    // would hand it the server's requests, a login's password among them.
    {
      std::lock_guard g(tunnelLock_);
      startTunnelLocked(tunnelTarget());
    }
    listenCv_.notify_all();
    net::ClearSocketError();
    // listen_after_bind answers true when Stop ended it.
    if (!http_->listen_after_bind()) {
      const int code = net::LastSocketError();
      log::Errorf("Could not start CREST server at %s: %v", address,
                  code != 0 ? SystemError(code) : Error::New("the listener failed"));
    }
  }
  log::Technical("CRest server is going down");
  {
    std::lock_guard g(listenMu_);
    gaveUp_ = true;
  }
  listenCv_.notify_all();
}

void CRestServer::buildRouter() {
  FrontOptions front;
  front.clock = options_.clock;
  front.headDeadline = options_.headDeadline;
  front.maxPerCaller = options_.maxConnectionsPerCaller;
  front.identify = options_.identify;
  front.check = [this](const RequestHead& head, const net::Caller& caller,
                       const net::Connection&) -> std::optional<Refusal> {
    if (refusedOrigin(head, Port() != 0 ? Port() : options_.port)) {
      return Refusal{403, Answer::Error(403, "Forbidden origin").body.value_or("")};
    }
    const bool admitted = caller.allowed || (caller.account.empty() && conf::Agent().controlUnidentified.Get() ==
                                                                           conf::kAdmitUnidentified);
    if (!admitted) {
      log::Warning("Refused a control API request from %s: %s %s",
                   caller.account.empty() ? std::string("an account that could not be identified") : caller.account,
                   head.method, head.Path());
      return Refusal{403, Answer::Error(403, "Forbidden caller").body.value_or("")};
    }
    return std::nullopt;
  };
  front.record = [this](const RequestHead& head, int status, std::chrono::microseconds took,
                        const net::Connection& conn) {
    options_.requestLog(requestRecord(head.method.empty() ? "-" : head.method,
                                      head.target.empty() ? "-" : head.Path(), status, took, conn.RemoteIP(),
                                      conn.RemotePort()));
  };
  auto http = std::make_unique<HTTPFront>(std::move(front));
  http->set_payload_max_length(kMaxBodySize);
  http->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestStart = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  for (const RouteSpec& route : kRoutes) {
    if (route.post) {
      http->Post(route.path, [this, &route](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
        Answer refusal;
        auto fields = formFields(req, res, reader, refusal);
        writeAnswer(res, fields ? serve(*this, route, *fields) : refusal);
      });
    } else {
      http->Get(route.path, [this, &route](const httplib::Request& req, httplib::Response& res) {
        auto fields = queryFields(req);
        writeAnswer(res, fields ? serve(*this, route, *fields)
                                : Answer::Error(400, "Malformed request: invalid escape"));
      });
    }
  }
  if (options_.extraRoutes) options_.extraRoutes(*http);
  // Requests no route took: the router's own 404 gets its text and the header
  // that lets any page read it; route answers keep theirs.
  http->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.has_header(kAnsweredMark) || res.status != 404) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content("404 page not found", "text/plain; charset=utf-8");
    res.set_header("Access-Control-Allow-Origin", "*");
    return httplib::Server::HandlerResponse::Handled;
  }));
  http->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.headers.erase(kAnsweredMark);
  });
  http->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    const auto start = requestStart;
    requestStart = {};
    const auto took = start == std::chrono::steady_clock::time_point{}
                          ? std::chrono::microseconds(0)
                          : std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start);
    options_.requestLog(requestRecord(req.method, req.path, res.status, took, req.remote_addr, req.remote_port));
  });
  std::lock_guard g(listenMu_);
  http_ = std::move(http);
}

CRestServer::TunnelFor CRestServer::tunnelTarget() {
  TunnelFor target;
  target.user = currentFilesConfig()->getUsername();
  if (auto config = loadUserConfig(*options_.files)) {
    target.serverIP = config->ServerIP;
    target.serverPort = config->ServerPort;
  }
  return target;
}

void CRestServer::startTunnelLocked(TunnelFor target) {
  if (!options_.startTunnel) return;
  // The old tunnel ends (and is joined) before the new one starts, so that
  // the backup server of the old account never holds a tunnel into the new
  // account's API.
  tunnel_ = Task();
  tunnelFor_ = std::move(target);
  tunnelStarted_ = true;
  tunnel_ = options_.startTunnel();
}

void CRestServer::followLogin() {
  std::lock_guard g(tunnelLock_);
  if (!tunnelStarted_) return;
  TunnelFor target = tunnelTarget();
  if (target == tunnelFor_) return;
  log::Technical("Restarting the back tunnel for user %s at %s:%s", target.user, target.serverIP, target.serverPort);
  startTunnelLocked(std::move(target));
}

void CRestServer::setup() {
  log::SetCache(true);
  conf::Agent().settings.Set(loadFilesConfig(*options_.files));
  for (const ConfigRepository& repo : currentFilesConfig()->getRepositories()) {
    if (Error err = startRepo(repo.Id, repo.Path, repo.Status)) log::Errorf("Failed starting repository: %v", err);
  }
}

Error CRestServer::startRepo(const std::string& id, const std::string& rpath, const std::string& status) {
  if (Error err = checkRepositoryId(id)) return err;
  auto config = loadUserConfig(*options_.files);
  if (!config) return config.error();
  auto client = singleclient::SingleClient::New(id, rpath, conf::Agent().configPath.Get(), std::move(*config),
                                                options_.clientEnv);
  client->SetStatus(singleclient::State(status));
  std::lock_guard g(registryLock_);
  if (clients_.contains(id)) return {};
  Running& running = clients_[id];
  running.client = client;
  running.task = Task("client " + id, [client](std::stop_token stop) {
    if (Error err = client->Run(stop)) log::Errorf("Repository client stopped: %v", err);
  });
  return {};
}

std::shared_ptr<singleclient::SingleClient> CRestServer::client(const std::string& id) const {
  std::lock_guard g(registryLock_);
  const auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second.client;
}

namespace {
const Error errClientNotRunning = Error::New("Client was not running");
}  // namespace

Error CRestServer::pauseRepo(const std::string& id) {
  auto c = client(id);
  if (!c) return errClientNotRunning;
  c->SetStatus(singleclient::State("Paused"));
  log::Technical("Pausing repository %v", id);
  return {};
}

Error CRestServer::resumeRepo(const std::string& id) {
  auto c = client(id);
  if (!c) return errClientNotRunning;
  auto config = loadUserConfig(*options_.files);
  if (config && !config->ServiceStatus.empty()) {
    log::Technical("Not resuming because of serviceStatus");
    return {};
  }
  const singleclient::State before = c->GetStatus();
  c->SetStatus(singleclient::State("Idle"));
  log::Technical("Resuming repository %v", id);
  // A walk asked for while paused (a selection set before the first resume,
  // say) stopped at once; without a new request the backup would wait for
  // the scan period or the first-scan timer, up to an hour.
  if (singleclient::StopsWork(before)) c->pleaseDoStep();
  return {};
}

}  // namespace ridover::vadadodi
