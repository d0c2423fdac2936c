/*
 * Serves a JSON administration API over HTTP for the reference server, guarded by a bearer token
 * that LoadOrCreateAdminToken reads from a file or creates in it. AdminApi::Start registers every
 * route, binds the socket and then runs httplib's listen loop on a thread of its own. Stop, which
 * the destructor also calls, stops that loop and joins the thread. Each request first passes a
 * token check in the pre-routing handler. Route handlers turn JSON bodies into calls on the
 * Server, its store, block store and fault plan, or on the optional management service, and map
 * failures to HTTP statuses through statusOf. The Server and the management service are held as
 * raw pointers, so both must outlive the AdminApi.
 */
#include "tools/refserver/admin.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "tools/refserver/restore.hpp"

namespace ridover::refserver {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

Result<std::string> LoadOrCreateAdminToken(const fs::path& file) {
  // An existing file is never replaced: if it opens, only its first line is read, and that line
  // decides the result.
  std::ifstream in(file);
  if (in) {
    std::string token;
    std::getline(in, token);
    // Anything shorter than 32 characters, including an empty file, is an error rather than a
    // reason to write a new token.
    if (token.size() >= 32) return token;
    return Fail(NewError("%s holds no usable token", file.string()));
  }
  auto token = RandomHex(32);
  if (!token) return Fail(token.error());
  // O_EXCL makes creation fail if the file appeared after the read above, so a token another
  // process just wrote is never overwritten. O_NOFOLLOW refuses a symbolic link at the final path
  // component. 0600 gives the owner-only mode that admin_test checks.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(NewError("creating %s: %s", file.string(), std::strerror(errno)));
  std::string line = *token + "\n";
  // A short write counts as failure, because the whole line must reach the file.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // close runs even after a failed write, so the descriptor is always released; a close error also
  // makes the call fail.
  ok = ::close(fd) == 0 && ok;
  if (!ok) return Fail(NewError("writing %s", file.string()));
  return token;
}

namespace {

// Every response body, errors included, is sent as application/json with the given status.
void sendJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  sendJSON(res, status, {{"error", message}});
}

// 404 for the store's "not found", 409 for "already exists", 400 otherwise.
int statusOf(const Error& err) {
  if (err == errNotFound) return 404;
  if (err == errAlreadyExists) return 409;
  return 400;
}

// parse is called with exceptions off, so bad syntax yields a discarded value instead of throwing.
// That value and any non-object, such as "[1,2]", get the same 400 message.
Result<json> parseBody(const httplib::Request& req) {
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error::New("the body must be a JSON object"));
  return j;
}

json versionJSON(const VersionInfo& v) {
  // kind is sent as text through FormatValue. blocks is the version's list of block keys, which
  // admin_test reads back as files[0]["blocks"][0].
  return {{"id", v.id},     {"path", v.path}, {"kind", FormatValue(v.kind)}, {"size", v.size},
          {"hash", v.hash}, {"blocks", v.blocks}, {"created", v.created}};
}

}  // namespace

Result<std::unique_ptr<AdminApi>> AdminApi::Start(Server& server, mgmt::Service* management, const std::string& host,
                                                  int port, std::string token) {
  // Refusing an empty token matters because the check would then accept the bare header "Bearer ".
  if (token.empty()) return Fail(Error::New("admin API: empty token"));
  std::unique_ptr<AdminApi> a(new AdminApi());
  a->server_ = &server;
  a->management_ = management;
  a->token_ = std::move(token);
  a->http_ = std::make_unique<httplib::Server>();
  // Routes are registered before binding, so the listener never serves a request without its
  // handlers and token check.
  a->routes();
  // With port 0, bind_to_any_port lets the system choose and returns that port, or a negative
  // value on failure. Otherwise bind_to_port's bool becomes the given port or -1. Either way a
  // failure leaves port_ at or below 0.
  a->port_ = port == 0 ? a->http_->bind_to_any_port(host) : (a->http_->bind_to_port(host, port) ? port : -1);
  if (a->port_ <= 0) return Fail(NewError("admin API: cannot listen on %s:%d", host, port));
  // The lambda holds a raw pointer to the object. This stays valid because the destructor calls
  // Stop, which joins the thread before the members go away.
  a->thread_ = std::thread([api = a.get()] {
    api->http_->listen_after_bind();
    // Marks that the listen loop returned, possibly on its own, so Stop does not wait for a loop
    // that will never run.
    api->listenEnded_ = true;
  });
  return a;
}

AdminApi::~AdminApi() { Stop(); }

void AdminApi::Stop() {
  // A thread that has already been joined or was never started makes Stop return at once, so a
  // second call is harmless. Otherwise Stop first waits until the listener is running or has
  // ended, so that stop() acts on a live loop and join() does not hang.
  if (!thread_.joinable()) return;
  while (!listenEnded_ && !http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  http_->stop();
  thread_.join();
}

void AdminApi::routes() {
  httplib::Server& h = *http_;

  // The pre-routing handler runs before any route, unknown paths included, so a caller without the
  // token gets 401 and never a 404.
  h.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string want = "Bearer " + token_;
    const std::string got = req.get_header_value("Authorization");
    // The lengths are compared first because CRYPTO_memcmp needs equal lengths. Its running time
    // does not depend on where the bytes differ. A token with one extra character fails on length
    // alone, as admin_test checks.
    if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
      sendError(res, 401, "missing or wrong admin token");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  h.Get("/admin/status", [this, &srv = *server_](const httplib::Request&, httplib::Response& res) {
    // srv.Port() is formatted with %s, so it is text here, while the management port is an
    // integer.
    json j = {{"backup", Format("%s:%s", srv.Host(), srv.Port())}};
    if (management_) j["management"] = Format("https://%s:%d", management_->Host(), management_->Port());
    sendJSON(res, 200, j);
  });

  // ---- accounts ----
  h.Post("/admin/accounts", [&srv = *server_](const httplib::Request& req, httplib::Response& res) {
    // On a missing key, operator[] on the non-const body yields null, so an absent "login" or
    // "password" fails the is_string checks below with 400.
    auto body = parseBody(req);
    if (!body) return sendError(res, 400, body.error().Message());
    if (!(*body)["login"].is_string() || !(*body)["password"].is_string())
      return sendError(res, 400, "\"login\" and \"password\" are required texts");
    std::optional<std::string> config;
    if (body->contains("config")) {
      const auto& c = (*body)["config"];
      // A textual config is passed on as it is, and any other JSON value as its serialized form.
      // CreateAccount judges it, so "{not json" comes back through statusOf as 400.
      config = c.is_string() ? c.get<std::string>() : c.dump();
    }
    auto id = srv.CreateAccount((*body)["login"], (*body)["password"], config);
    if (!id) return sendError(res, statusOf(id.error()), id.error().Message());
    // maxBps is checked only after the account exists. A rejected value therefore returns 400
    // while the account stays created.
    if (body->contains("maxBps")) {
      if (!(*body)["maxBps"].is_number_unsigned()) return sendError(res, 400, "\"maxBps\" must be a count");
      srv.store().SetMaxBps((*body)["login"], (*body)["maxBps"].get<uint64_t>());
    }
    sendJSON(res, 201, {{"login", (*body)["login"]}, {"id", *id}});
  });

  h.Get("/admin/accounts", [&srv = *server_](const httplib::Request&, httplib::Response& res) {
    auto accounts = srv.store().Accounts();
    if (!accounts) return sendError(res, 500, accounts.error().Message());
    json list = json::array();
    for (const auto& a : *accounts)
      list.push_back({{"id", a.id},
                      {"login", a.login},
                      {"maxBps", a.maxBps},
                      {"config", a.config},
                      {"tunnel", srv.HasTunnel(a.login)}});
    sendJSON(res, 200, list);
  });

  // The capture [^/]+ takes one path segment as the login. The body is passed raw to SetConfig,
  // which decides whether it is acceptable: "[1,2]" gets 400 and an unknown login 404.
  h.Put(R"(/admin/accounts/([^/]+)/config)", [&srv = *server_](const httplib::Request& req, httplib::Response& res) {
    if (Error err = srv.SetConfig(req.matches[1], req.body)) return sendError(res, statusOf(err), err.Message());
    // configHash is the MD5 hex of exactly the bytes received, which is what admin_test compares
    // with Md5Hex of its body.
    sendJSON(res, 200, {{"login", req.matches[1].str()}, {"configHash", Md5Hex(req.body)}});
  });

  h.Put(R"(/admin/accounts/([^/]+)/throttle)", [&srv = *server_](const httplib::Request& req, httplib::Response& res) {
    auto body = parseBody(req);
    if (!body) return sendError(res, 400, body.error().Message());
    // nlohmann stores non-negative integer literals as unsigned, so 123 passes while -1, being a
    // signed integer, is refused.
    if (!(*body)["maxBps"].is_number_unsigned()) return sendError(res, 400, "\"maxBps\" must be a count");
    if (Error err = srv.store().SetMaxBps(req.matches[1], (*body)["maxBps"].get<uint64_t>()))
      return sendError(res, statusOf(err), err.Message());
    sendJSON(res, 200, {{"login", req.matches[1].str()}, {"maxBps", (*body)["maxBps"]}});
  });

  h.Post(R"(/admin/accounts/([^/]+)/rescan)", [&srv = *server_](const httplib::Request& req, httplib::Response& res) {
    if (Error err = srv.store().OrderFullRescan(req.matches[1])) return sendError(res, statusOf(err), err.Message());
    sendJSON(res, 200, {{"login", req.matches[1].str()}, {"fullRescan", true}});
  });

  h.Post(R"(/admin/accounts/([^/]+)/logs)", [&srv = *server_](const httplib::Request& req, httplib::Response& res) {
    // With an empty body, or a body without "type", the order is SEND.
    protocol::SendLogsType type = protocol::Response::SEND;
    if (!req.body.empty()) {
      auto body = parseBody(req);
      if (!body) return sendError(res, 400, body.error().Message());
      if (body->contains("type")) {
        auto t = protocol::SendLogsTypeFromJSON((*body)["type"]);
        if (!t) return sendError(res, 400, t.error().Message());
        type = *t;
      }
    }
    // An explicit NONE is refused with 400, so an accepted order always names some log type.
    if (type == protocol::Response::NONE) return sendError(res, 400, "a log order needs a type other than NONE");
    if (Error err = srv.store().OrderSendLogs(req.matches[1], type))
      return sendError(res, statusOf(err), err.Message());
    sendJSON(res, 200, {{"login", req.matches[1].str()}, {"sendLogs", FormatValue(type)}});
  });

  // ---- tunnel ----
  h.Post(R"(/admin/accounts/([^/]+)/tunnel/http)", [&srv = *server_](const httplib::Request& req, httplib::Response& res) {
    if (req.body.empty()) return sendError(res, 400, "the body must be one raw HTTP request");
    auto reply = srv.TunnelHTTP(req.matches[1], req.body);
    // Any tunnel failure, such as an account with no tunnel, is reported as 502 with the server's
    // message rather than through statusOf.
    if (!reply) return sendError(res, 502, reply.error().Message());
    res.status = 200;
    // The tunnel's reply is passed back untouched, typed as a raw HTTP message.
    res.set_content(*reply, "message/http");
  });

  h.Post(R"(/admin/accounts/([^/]+)/tunnel/keepalive)", [&srv = *server_](const httplib::Request& req, httplib::Response& res) {
    // Only the message type is set. The reply's response type is reported by name.
    protocol::Request ka;
    ka.set_msgtype(protocol::Request::KEEP_ALIVE);
    auto reply = srv.TunnelExchange(req.matches[1], ka);
    if (!reply) return sendError(res, 502, reply.error().Message());
    sendJSON(res, 200, {{"responseType", FormatValue(protocol::GetResponseType(*reply))}});
  });

  // ---- repositories ----
  h.Get("/admin/repositories", [&srv = *server_](const httplib::Request&, httplib::Response& res) {
    auto repos = srv.store().Repositories();
    if (!repos) return sendError(res, 500, repos.error().Message());
    json list = json::array();
    for (const auto& r : *repos)
      list.push_back({{"id", r.id}, {"name", r.name}, {"login", r.login}, {"created", r.created}});
    sendJSON(res, 200, list);
  });

  h.Get(R"(/admin/repositories/([^/]+)/files)", [&srv = *server_](const httplib::Request& req, httplib::Response& res) {
    auto latest = srv.store().Latest(req.matches[1]);
    // Store errors here and in the listings below are always 500; statusOf is not consulted.
    if (!latest) return sendError(res, 500, latest.error().Message());
    json list = json::array();
    for (const auto& v : *latest) list.push_back(versionJSON(v));
    sendJSON(res, 200, list);
  });

  h.Get(R"(/admin/repositories/([^/]+)/versions)", [&srv = *server_](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> path;
    // Without a "path" query parameter, every version in the repository is listed. With one, only
    // versions of that path are listed, so path=other yields an empty array.
    if (req.has_param("path")) path = req.get_param_value("path");
    auto versions = srv.store().Versions(req.matches[1], path);
    if (!versions) return sendError(res, 500, versions.error().Message());
    json list = json::array();
    for (const auto& v : *versions) list.push_back(versionJSON(v));
    sendJSON(res, 200, list);
  });

  h.Post(R"(/admin/repositories/([^/]+)/restore)", [&srv = *server_](const httplib::Request& req, httplib::Response& res) {
    auto body = parseBody(req);
    if (!body) return sendError(res, 400, body.error().Message());
    // The target must be non-empty text. The route does no further check on where it points.
    if (!(*body)["target"].is_string() || (*body)["target"].get<std::string>().empty())
      return sendError(res, 400, "\"target\" must name a folder");
    auto report = Restore(srv.store(), srv.blocks(), req.matches[1], (*body)["target"].get<std::string>());
    if (!report) return sendError(res, 500, report.error().Message());
    json j = {{"files", report->files},
              {"folders", report->folders},
              {"bytes", report->bytes},
              {"errors", report->errors}};
    // The report is returned whether or not per-file errors occurred. Any errors turn the status
    // into 500 even though other files may have been restored.
    sendJSON(res, report->errors.empty() ? 200 : 500, j);
  });

  // ---- faults ----
  h.Get("/admin/faults", [&srv = *server_](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, 200, srv.faults().ToJSON());
  });
  h.Put("/admin/faults", [&srv = *server_](const httplib::Request& req, httplib::Response& res) {
    // Any JSON value is accepted here, not only objects; Apply decides what the plan may hold. A
    // rejected plan gives 400.
    nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_discarded()) return sendError(res, 400, "the body must be JSON");
    if (Error err = srv.faults().Apply(j)) return sendError(res, 400, err.Message());
    sendJSON(res, 200, srv.faults().ToJSON());
  });
  h.Delete("/admin/faults", [&srv = *server_](const httplib::Request&, httplib::Response& res) {
    // Clearing always succeeds, and the reply shows the emptied plan.
    srv.faults().Clear();
    sendJSON(res, 200, srv.faults().ToJSON());
  });

  // ---- management service ----
  h.Get("/admin/mgmt/calls", [this](const httplib::Request&, httplib::Response& res) {
    // Without a management service in this process, each management route answers 404.
    if (!management_) return sendError(res, 404, "no management service here");
    json list = json::array();
    for (const auto& c : management_->Calls()) list.push_back(mgmt::ToJSON(c));
    sendJSON(res, 200, list);
  });
  h.Delete("/admin/mgmt/calls", [this](const httplib::Request&, httplib::Response& res) {
    if (!management_) return sendError(res, 404, "no management service here");
    // The reply is the now-empty list, in the same form GET returns.
    management_->ClearCalls();
    sendJSON(res, 200, json::array());
  });
  h.Put("/admin/mgmt/status", [this](const httplib::Request& req, httplib::Response& res) {
    if (!management_) return sendError(res, 404, "no management service here");
    auto body = parseBody(req);
    if (!body) return sendError(res, 400, body.error().Message());
    if (!(*body)["path"].is_string() || !(*body)["status"].is_number_integer())
      return sendError(res, 400, "\"path\" (text) and \"status\" (integer, 0 for 200) are required");
    // Status 0 stands for 200, as the message above says. Any other value must lie in 100..599, so
    // 503 passes and 42 is refused.
    int status = (*body)["status"].get<int>();
    if (status != 0 && (status < 100 || status > 599)) return sendError(res, 400, "\"status\" must be 0 or 100..599");
    management_->SetStatus((*body)["path"], status);
    // A 0 is echoed as 200, the status the management service will then answer with.
    sendJSON(res, 200, {{"path", (*body)["path"]}, {"status", status == 0 ? 200 : status}});
  });
}

}  // namespace ridover::refserver
