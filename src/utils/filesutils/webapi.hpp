#pragma once
// The management web API client: four HTTPS POST calls to the management host
// named in the configuration record. Each call uses a client of its own with
// standard certificate verification against the system's trusted roots.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "conf/config.hpp"
#include "conf/agent_context.hpp"

namespace ridover::filesutils {

// The management service does not bound its calls; a stalled peer must not
// hang a caller for ever, so every call gives up after this long.
inline constexpr auto kWebCallTimeout = std::chrono::seconds(60);

struct Response {
  int status = 0;
  std::string body;
};

// POSTs `message` to the URL `add` ("https://host[:port]/path") with
// "Content-Type: application/json" and, only when `token` is not empty,
// "Fendro_key: <token>".
Result<Response> PostRequest(const std::string& add, const std::string& token, std::string_view message);

// Marks a clean full scan of `repoId`: success only on status 200, else
// "Server error code: %d"; a transport error comes back unchanged.
Error MarkFullScan(const std::string& repoId, const conf::Config& config);

// Pushes an already encoded selection record. Logs the outcome as the
// selection push does and returns it: the transport error, or "Server error
// code: %d" for any status but 200.
Error SendGreylist(const std::string& encoded, const conf::Config& config);

// Posts a support bundle body (JSON) to the support route of `restApiAddr`
// with `authToken` as the agent key, always sent, even when empty.
Error SendSupport(std::string_view restApiAddr, std::string_view authToken, std::string_view body);

// Makes SendSupport the logger's transport for support bundles.
void InstallSupportSender();

// The management calls a repository client makes, behind one interface so
// that engine tests can record them without HTTPS. The product's instance
// makes the calls above.
class Management {
 public:
  virtual ~Management() = default;
  virtual Error ReportVersion(const conf::Config& config, Clock& clock, std::stop_token stop) = 0;
  virtual Error SendGreylist(const std::string& encoded, const conf::Config& config) = 0;
  virtual Error MarkFullScan(const std::string& repoId, const conf::Config& config) = 0;
};
Management& HTTPSManagement();

// The version report body and URL.
std::string VersionBody(std::string_view osVersion);
std::string VersionURL(const conf::Config& config);

// Reports the agent's version: up to five attempts, 1, 2, 4, 8 and 16 s before
// each; any HTTP answer ends it. Returns the last error (empty on success).
Error ReportVersion(const conf::Config& config, Clock& clock = RealClock(), std::stop_token stop = {});

}  // namespace ridover::filesutils
