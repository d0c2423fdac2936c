#include "utils/filesutils/webapi.hpp"

#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "log/bundle.hpp"
#include "log/log.hpp"
#include "protocol/stream.hpp"
#include "utils/filesutils/http_response.hpp"
#include "utils/fs/fs.hpp"

namespace ridover::filesutils {


namespace {

struct Url {
  std::string host;      // for the certificate check
  std::string port;      // 443 when the URL names none
  std::string hostPort;  // as written, for the Host header
  std::string path;
};

Result<Url> ParseUrl(const std::string& add) {
  constexpr std::string_view kScheme = "https://";
  if (!add.starts_with(kScheme)) return Fail(NewError("invalid URL %q: not https", add));
  const auto slash = add.find('/', kScheme.size());
  Url u;
  u.hostPort = add.substr(kScheme.size(), slash == std::string::npos ? std::string::npos : slash - kScheme.size());
  u.path = slash == std::string::npos ? "/" : add.substr(slash);
  const auto colon = u.hostPort.rfind(':');
  if (colon == std::string::npos) {
    u.host = u.hostPort;
    u.port = "443";
  } else {
    u.host = u.hostPort.substr(0, colon);
    u.port = u.hostPort.substr(colon + 1);
  }
  if (u.host.empty() || u.port.empty()) return Fail(NewError("invalid URL %q: no host", add));
  for (char c : u.hostPort + u.path)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Fail(NewError("invalid URL %q", add));
  return u;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One POST on a connection of its own: nothing survives from one call to the
// next. The request carries exactly `headers` beside Host, Content-Length and
// Connection, so a call can leave out Content-Type where the peer expects that.
Result<Response> Post(const std::string& add, const HeaderList& headers, std::string_view body) {
  auto url = ParseUrl(add);
  if (!url) return Fail(url.error());
  auto wrap = [&](const Error& e) { return Fail(NewError("Post %q: %v", add, e)); };
  auto tcp = protocol::DialTCP(url->host, url->port, kWebCallTimeout);
  if (!tcp) return wrap(tcp.error());
  auto tls = protocol::TLSClient(std::move(*tcp), url->host, nullptr);
  if (!tls) return wrap(tls.error());
  protocol::Stream& s = **tls;
  (void)s.SetDeadline(RealClock().Now() + kWebCallTimeout);

  std::string request = Format("POST %s HTTP/1.1\r\nHost: %s\r\n", url->path, url->hostPort);
  for (const auto& [name, value] : headers) {
    if (value.find_first_of("\r\n") != std::string::npos) {
      (void)s.Close();
      return wrap(NewError("header %s holds a line break", name));
    }
    request += name + ": " + value + "\r\n";
  }
  request += Format("Content-Length: %d\r\nConnection: close\r\n\r\n", body.size());
  request += body;
  if (auto w = s.Write(request); !w) {
    (void)s.Close();
    return wrap(w.error());
  }
  // Nothing reads more than the start of an answer's body.
  auto response = ReadHTTPResponse(s, 1u << 20);
  (void)s.Close();
  if (!response) return wrap(response.error());
  return Response{response->status, std::move(response->body)};
}

Error StatusError(const Result<Response>& res) {
  if (!res) return res.error();
  if (res->status != 200) return NewError("Server error code: %d", res->status);
  return {};
}

}  // namespace

Result<Response> PostRequest(const std::string& add, const std::string& token, std::string_view message) {
  HeaderList headers{{"Content-Type", "application/json"}};
  if (!token.empty()) headers.emplace_back("Fendro_key", token);
  return Post(add, headers, message);
}

Error MarkFullScan(const std::string& repoId, const conf::Config& config) {
  // The id is encoded as a JSON string so that an id holding quotes cannot
  // change the shape of the body; for ordinary ids this is exactly
  // {"repository":"<id>"}.
  const std::string body = Format("{\"repository\":%s}", nlohmann::json(repoId).dump());
  return StatusError(PostRequest(Format("https://%s/api/last_backup", config.RestApiAddr), config.AuthToken, body));
}

Error SendGreylist(const std::string& encoded, const conf::Config& config) {
  auto res = PostRequest(Format("https://%s/api/greylist", config.RestApiAddr), config.AuthToken, encoded);
  if (!res) {
    log::Technical("%s", encoded);
    log::Errorf("Could not send greylist to main sever: %v", res.error());
    return res.error();
  }
  if (res->status != 200) {
    log::Technical("ServerError when sending greylist: %d", res->status);
    return NewError("Server error code: %d", res->status);
  }
  return {};
}

Error SendSupport(std::string_view restApiAddr, std::string_view authToken, std::string_view body) {
  const HeaderList headers{{"Content-Type", "application/x-www-form-urlencoded"},
                           {"Fendro_key", std::string(authToken)}};
  return StatusError(Post(Format("https://%s/api/support", restApiAddr), headers, body));
}

void InstallSupportSender() { log::SetSupportSender(SendSupport); }

std::string VersionBody(std::string_view osVersion) {
  return Format("{\"version\":\"%s\", \"OSVersion\":\"%s %s\"}", conf::KVersion, osVersion, log::Architecture());
}

namespace {
// "host:port" or "[v6]:port"; a bare IPv6 literal has colons but no port.
bool CarriesPort(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return false;
  if (addr.front() == '[') return addr[colon - 1] == ']';
  return addr.find(':') == colon;
}
}  // namespace

std::string VersionURL(const conf::Config& config) {
  // An address that already names its port is used as the other three calls
  // use it; appending the port again would make a URL no server answers.
  if (CarriesPort(config.RestApiAddr)) return Format("https://%s/api/version", config.RestApiAddr);
  return Format("https://%s:%d/api/version", config.RestApiAddr, config.RestApiPort);
}

Error ReportVersion(const conf::Config& config, Clock& clock, std::stop_token stop) {
  const std::string body = VersionBody(fs::GetVersion());
  const std::string url = VersionURL(config);
  Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!clock.Sleep(std::chrono::seconds(1 << attempt), stop)) break;
    auto split = ParseUrl(url);
    if (!split) {
      log::Errorf("Error creating request: %v", split.error());
      last = split.error();
      continue;
    }
    // "Application-Type" rather than "Content-Type", and the key even when
    // empty: the management service expects exactly these headers here.
    const HeaderList headers{{"Application-Type", "application/json"}, {"Fendro_key", config.AuthToken}};
    auto res = Post(url, headers, body);
    if (res) {
      last = Error();
      break;
    }
    last = res.error();
    log::Errorf("Error sending version: %v", last);
    log::Technical("Version request: %v", Format("POST %s", url));
    log::Technical("Version response: %v", "<nil>");
  }
  log::Technical("Reporting version %s: %v", conf::KVersion, last);
  return last;
}

Management& HTTPSManagement() {
  class HTTPS final : public Management {
   public:
    Error ReportVersion(const conf::Config& config, Clock& clock, std::stop_token stop) override {
      return filesutils::ReportVersion(config, clock, stop);
    }
    Error SendGreylist(const std::string& encoded, const conf::Config& config) override {
      return filesutils::SendGreylist(encoded, config);
    }
    Error MarkFullScan(const std::string& repoId, const conf::Config& config) override {
      return filesutils::MarkFullScan(repoId, config);
    }
  };
  static HTTPS instance;
  return instance;
}

}  // namespace ridover::filesutils
