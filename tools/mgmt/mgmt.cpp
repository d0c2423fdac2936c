#include "tools/mgmt/mgmt.hpp"

#include <httplib.h>

#include <ctime>
#include <thread>
#include <strings.h>

#include "base/format.hpp"

namespace ridover::mgmt {
namespace {

std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool isKnownRoute(const std::string& path) {
  for (const char* r : kRoutes)
    if (path == r) return true;
  return false;
}

// httplib adds the peer's and its own address as pseudo-headers; they did not
// travel on the wire.
bool isPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

const std::string* Call::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  return nullptr;
}

nlohmann::ordered_json ToJSON(const Call& c) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  for (const auto& [k, v] : c.headers) headers.push_back({k, v});
  return {{"method", c.method},  {"path", c.path},     {"headers", headers},
          {"body", c.body},      {"status", c.status}, {"received", c.received}};
}

Result<std::unique_ptr<Service>> Service::Start(const Options& options) {
  std::unique_ptr<Service> s(new Service());
  s->server_ = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
  if (!s->server_->is_valid())
    return Fail(NewError("management service: cannot use %s and %s", options.certFile.string(),
                         options.keyFile.string()));

  auto handler = [svc = s.get()](const httplib::Request& req, httplib::Response& res) {
    Call call;
    call.method = req.method;
    call.path = req.path;
    for (const auto& [k, v] : req.headers)
      if (!isPseudoHeader(k)) call.headers.emplace_back(k, v);
    call.body = req.body;
    call.received = nowRFC3339();
    int status = 404;
    {
      std::lock_guard lock(svc->mu_);
      if (isKnownRoute(req.path)) {
        auto it = svc->statuses_.find(req.path);
        status = it == svc->statuses_.end() ? 200 : it->second;
      }
      call.status = status;
      svc->calls_.push_back(std::move(call));
    }
    svc->cv_.notify_all();
    res.status = status;
    res.set_content(status == 200 ? "{\"ok\":true}" : Format("{\"status\":%d}", status), "application/json");
  };
  s->server_->Get(".*", handler);
  s->server_->Post(".*", handler);
  s->server_->Put(".*", handler);
  s->server_->Delete(".*", handler);
  s->server_->Patch(".*", handler);

  s->host_ = options.host;
  if (options.port == 0) {
    s->port_ = s->server_->bind_to_any_port(options.host);
  } else {
    s->port_ = s->server_->bind_to_port(options.host, options.port) ? options.port : -1;
  }
  if (s->port_ <= 0) return Fail(NewError("management service: cannot listen on %s:%d", options.host, options.port));
  s->thread_ = std::thread([svc = s.get()] {
    svc->server_->listen_after_bind();
    svc->listenEnded_ = true;
  });
  // The socket already listens, so connections made from here on queue up
  // even before the accept loop runs.
  return s;
}

Service::~Service() { Stop(); }

void Service::Stop() {
  if (!thread_.joinable()) return;
  // A stop that comes before the accept loop has started would be lost, and
  // the loop would then run for ever.
  while (!listenEnded_ && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<Call> Service::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void Service::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void Service::SetStatus(const std::string& path, int status) {
  std::lock_guard lock(mu_);
  if (status == 0)
    statuses_.erase(path);
  else
    statuses_[path] = status;
}

bool Service::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

}  // namespace ridover::mgmt
