/*
 * Runs an HTTPS endpoint that records every request it gets and answers with a configurable
 * status. Start reads the certificate and key, listens, and launches an accept task; each accepted
 * connection is wrapped in TLS and served on its own task, which reads exactly one request through
 * http-parser, stores it as a Call and replies with a small JSON body. The recorded calls, the
 * per-path statuses, the connection list and the stopped flag are all shared under mu_, and cv_
 * wakes WaitForCalls whenever a call is stored. Stop, also run by the destructor, shuts the
 * listener first, then the connections.
 */
#include "tools/mgmt/mgmt.hpp"

#include <http_parser.h>
#include <strings.h>

#include <climits>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/clock.hpp"
#include "base/format.hpp"

namespace ridover::mgmt {
namespace {

// Re-armed before every read, so a slow client holds a connection at most this long per read, not
// for the whole request.
constexpr auto kReadDeadline = std::chrono::seconds(30);

std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Exact match only, so callers must strip any query string first, as serve does.
bool isKnownRoute(const std::string& path) {
  for (const char* r : kRoutes)
    if (path == r) return true;
  return false;
}

Result<std::string> readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail(NewError("cannot read %s", p.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects one request from http-parser's callbacks. Header names and values
// may arrive in pieces; a name piece after a value starts the next header.
struct Parse {
  // Stores name and value pieces as they arrive; inValue tells onHeaderField whether a new name
  // piece begins a new header, and bytes totals what was read so serve can check it against
  // kMaxRequestBytes.
  Call call;
  bool inValue = false;
  bool complete = false;
  bool tooLarge = false;
  size_t bytes = 0;
};

int onURL(http_parser* p, const char* at, size_t n) {
  static_cast<Parse*>(p->data)->call.target.append(at, n);
  return 0;
}
int onHeaderField(http_parser* p, const char* at, size_t n) {
  auto* s = static_cast<Parse*>(p->data);
  // The empty check covers the very first header, which has no value before it.
  if (s->inValue || s->call.headers.empty()) s->call.headers.emplace_back();
  s->inValue = false;
  s->call.headers.back().first.append(at, n);
  return 0;
}
int onHeaderValue(http_parser* p, const char* at, size_t n) {
  auto* s = static_cast<Parse*>(p->data);
  s->inValue = true;
  s->call.headers.back().second.append(at, n);
  return 0;
}
// A body announced larger than the limit is refused before it is read.
int onHeadersComplete(http_parser* p) {
  // ULLONG_MAX is http-parser's marker for a request without Content-Length, so only a declared
  // length is checked here.
  if (p->content_length != ULLONG_MAX && p->content_length > kMaxRequestBytes) {
    static_cast<Parse*>(p->data)->tooLarge = true;
    return -1;  // 1 and 2 would mean "no body"; anything else stops the parser
  }
  return 0;
}
int onBody(http_parser* p, const char* at, size_t n) {
  static_cast<Parse*>(p->data)->call.body.append(at, n);
  return 0;
}
int onComplete(http_parser* p) {
  static_cast<Parse*>(p->data)->complete = true;
  // Pausing makes http_parser_execute stop with HPE_PAUSED, which serve treats as success; any
  // bytes after the first request are ignored.
  http_parser_pause(p, 1);  // one request per connection
  return 0;
}

const http_parser_settings& settings() {
  static const http_parser_settings s = [] {
    http_parser_settings x;
    http_parser_settings_init(&x);
    x.on_url = onURL;
    x.on_header_field = onHeaderField;
    x.on_header_value = onHeaderValue;
    x.on_headers_complete = onHeadersComplete;
    x.on_body = onBody;
    x.on_message_complete = onComplete;
    return x;
  }();
  return s;
}

// Content-Length comes from the body size, and Connection: close matches serve closing the stream
// after one answer.
std::string response(int status, const std::string& body) {
  const char* reason = http_status_str(static_cast<http_status>(status));
  return Format("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
                status, reason, body.size()) +
         body;
}

}  // namespace

struct Service::Conn {
  std::shared_ptr<protocol::Stream> stream;
  // Set by the connection's task once serve returns, so acceptLoop can drop finished entries.
  std::atomic<bool> done{false};
  Task task;
};

const std::string* Call::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  return nullptr;
}

nlohmann::ordered_json ToJSON(const Call& c) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  for (const auto& [k, v] : c.headers) headers.push_back({k, v});
  return {{"method", c.method}, {"path", c.path},     {"target", c.target},     {"headers", headers},
          {"body", c.body},     {"status", c.status}, {"received", c.received}};
}

Result<std::unique_ptr<Service>> Service::Start(const Options& options) {
  std::unique_ptr<Service> s(new Service());
  auto cert = readText(options.certFile);
  if (!cert) return Fail(cert.error());
  auto key = readText(options.keyFile);
  if (!key) return Fail(key.error());
  // TLS material is checked before listening, so a bad pair fails Start without binding a port.
  auto pair = protocol::X509KeyPair(*cert, *key);
  if (!pair) return Fail(NewError("management service: %v", pair.error()));
  s->tls_.certificate = *pair;

  auto listener = protocol::Listener::Listen(options.host, std::to_string(options.port));
  if (!listener) return Fail(NewError("management service: %v", listener.error()));
  s->listener_ = std::move(*listener);
  s->host_ = options.host;
  // Read back from the listener, so a requested port of 0 reports the port actually bound.
  s->port_ = std::stoi(s->listener_->Port());
  Service* self = s.get();
  s->acceptTask_ = Task("mgmt accept", [self](std::stop_token st) { self->acceptLoop(st); });
  return s;
}

Service::~Service() { Stop(); }

// Runs once, guarded by stopped_. Closing the listener makes Accept fail with ErrorClosed, which
// ends acceptLoop before the join. The connections are taken out under the lock but closed outside
// it, which unblocks their reads so their tasks can finish.
void Service::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (listener_) listener_->Close();
  acceptTask_.Join();
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) c->stream->Close();
  conns.clear();  // joins
}

void Service::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto tcp = listener_->Accept();
    if (!tcp) {
      // Any other accept error is retried after 100 ms; the sleep returns false once a stop is
      // requested.
      if (tcp.error() == protocol::ErrorClosed) return;
      if (!RealClock().Sleep(std::chrono::milliseconds(100), stop)) return;
      continue;
    }
    auto tls = protocol::TLSServer(std::move(*tcp), tls_);
    if (!tls) continue;
    auto conn = std::make_unique<Conn>();
    conn->stream = std::shared_ptr<protocol::Stream>(std::move(*tls));
    Conn* cp = conn.get();
    std::lock_guard lock(mu_);
    // Checked under the same lock Stop takes to swap conns_ out, so no connection is added after
    // Stop has taken the list.
    if (stopped_) {
      cp->stream->Close();
      return;
    }
    // Only entries whose task has finished serving are erased.
    for (auto it = conns_.begin(); it != conns_.end();) it = (*it)->done ? conns_.erase(it) : std::next(it);
    conns_.push_back(std::move(conn));
    cp->task = Task("mgmt connection", [this, cp](std::stop_token) {
      serve(*cp);
      cp->done = true;
    });
  }
}

int Service::statusFor(const std::string& path) const {
  // An unknown path answers 404 even when a status was set for it with SetStatus.
  if (!isKnownRoute(path)) return 404;
  std::lock_guard lock(mu_);
  auto it = statuses_.find(path);
  return it == statuses_.end() ? 200 : it->second;
}

void Service::serve(Conn& c) {
  http_parser parser;
  http_parser_init(&parser, HTTP_REQUEST);
  Parse parse;
  parser.data = &parse;
  char buf[16384];
  int refusal = 0;
  while (!parse.complete) {
    c.stream->SetReadDeadline(RealClock().Now() + kReadDeadline);
    auto n = c.stream->Read(std::span<char>(buf, sizeof buf));
    // The end of the stream is an input too: it completes a body that runs to it.
    size_t len = n ? *n : 0;
    if (!n && n.error() != protocol::ErrorEOF) break;
    parse.bytes += len;
    // The running total is checked before parsing, so a body without Content-Length is also
    // capped.
    if (parse.bytes > kMaxRequestBytes) {
      refusal = 413;
      break;
    }
    http_parser_execute(&parser, &settings(), buf, len);
    if (HTTP_PARSER_ERRNO(&parser) != HPE_OK && HTTP_PARSER_ERRNO(&parser) != HPE_PAUSED) {
      refusal = parse.tooLarge ? 413 : 400;
      break;
    }
    if (!n) break;
  }
  // A request that never completed, from a read error, timeout or early end of stream, gets no
  // answer and is not recorded.
  if (refusal != 0) {
    c.stream->Write(response(refusal, Format("{\"status\":%d}", refusal)));
  } else if (parse.complete) {
    Call& call = parse.call;
    call.method = http_method_str(static_cast<http_method>(parser.method));
    call.path = call.target.substr(0, call.target.find('?'));
    call.received = nowRFC3339();
    call.status = statusFor(call.path);
    // Copied before the call is moved into calls_.
    const int status = call.status;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
    c.stream->Write(response(status, status == 200 ? "{\"ok\":true}" : Format("{\"status\":%d}", status)));
  }
  c.stream->Close();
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
  // A status of 0 removes the override, so the path falls back to 200.
  if (status == 0)
    statuses_.erase(path);
  else
    statuses_[path] = status;
}

// Counts every call since the last ClearCalls, so n is a total, not a number of new calls.
bool Service::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

}  // namespace ridover::mgmt
