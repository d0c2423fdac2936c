// The server's side of a client's configuration: the keep-alive check-in and
// what its replies change, upload throttling and the version report.
#include <nlohmann/json.hpp>

#include "deamons/singleclient/client.hpp"
#include "log/bundle.hpp"
#include "log/log.hpp"

namespace ridover::singleclient {
namespace {

// The configuration text for the log, without the secrets it carries. The
// members are removed from the parsed object, so no spelling or escaping of
// a value can leave it in the line.
std::string withoutSecrets(const std::string& text) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return "<unreadable configuration>";
  for (const char* key : {"auth_token", "cpassword", "slack_token"}) j.erase(key);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool asksForLogs(const protocol::Response& r) {
  if (!r.has_sendlogs()) return false;
  const auto v = protocol::GetSendLogs(r);
  return v == protocol::Response::SEND || v == protocol::Response::SEND_AND_UTICKET ||
         v == protocol::Response::SEND_AND_ATICKET;
}

}  // namespace

void SingleClient::startShortTask(std::string name, std::function<void(std::stop_token)> body) {
  std::lock_guard g(shortTasksMu_);
  std::erase_if(shortTasks_, [](const auto& t) { return t.first->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  shortTasks_.emplace_back(done, Task(std::move(name), [done, body = std::move(body)](std::stop_token stop) {
                             body(stop);
                             done->store(true);
                           }));
}

void SingleClient::keepAlive(std::stop_token stop) {
  sendGreyList(GetGreylist());
  bool first = true;
  do {
    if (checkConfig(first, stop)) startShortTask("log upload", [this](std::stop_token) { sendLogsLabel(); });
    first = false;
  } while (env_.clock->Sleep(kKeepAliveInterval, stop));
}

bool SingleClient::checkConfig(bool first, std::stop_token stop) {
  protocol::Request req;
  req.set_msgtype(protocol::Request::KEEP_ALIVE);
  req.set_confighash(configHash());
  auto reply = link_.sendRequest(req, stop);
  if (!reply) {
    log::Errorf("Error sending keepalive");
    return false;
  }
  if (reply->has_configuration()) applyConfiguration(reply->configuration(), first, stop);
  if (reply->has_fullrescan() && reply->fullrescan()) {
    log::Technical("Forcing full tree rescan");
    pleaseDoStepWithFunc([this] { fullRescan(); });
  }
  return asksForLogs(*reply);
}

void SingleClient::applyConfiguration(const std::string& text, bool first, std::stop_token stop) {
  log::Technical("Got new config");
  const std::string hash = conf::MD5String(text);
  // A configuration not taken keeps the old hash, so the server sends it
  // again; the reason is logged, or nobody could tell why.
  auto decoded = conf::ConfigFromJSON(text);
  if (!decoded) {
    log::Errorf("Could not decode new config: %v", decoded.error());
    return;
  }
  conf::Config next = std::move(*decoded);
  next.AuthToken = config()->AuthToken;
  if (Error err = StoreConfig(next, *env_.agent, *env_.files)) {
    log::Errorf("Could not store new config: %v", err);
    return;
  }
  log::Technical("New config received: %v", withoutSecrets(text));
  const uint64_t stopsBefore = workStops();
  changeStatus({kIdle, kWorking}, kConfigChanged);
  SetThrottling(next, stop);
  setConfig(std::move(next));
  rebuildExclusions();  // logs "Parsing exclusions" itself
  log::Technical("Parsing service status");
  if (!config()->ServiceStatus.empty()) {
    log::Technical("Central wants us to hold");
    SetStatus(std::string(kPaused));
  } else if (GetStatus() == kPaused) {
    log::Technical("Central wants us to go go go!");
    changeStatus({kPaused}, kConfigChanged);
  }
  {
    std::lock_guard g(configMu_);
    configHash_ = hash;
  }
  if (first) {
    if (changeStatus({kConfigChanged}, kIdle)) {
      // The passing "ConfigChanged" may have stopped a walk that began before
      // this check-in (the throttle query waits behind its requests). Without
      // a new request that work would wait for the period or the first-scan
      // timer. A walk that checks after the line above sees "Idle" and goes
      // on; one that checked before is counted already.
      if (workStops() != stopsBefore) startShortTask("step request", [this](std::stop_token) { pleaseDoStep(); });
    }
  } else {
    startShortTask("step request", [this](std::stop_token) { pleaseDoStep(); });
  }
  if (env_.agent->ConfigHash.Get() != hash) env_.agent->ConfigHash.Set(hash);
}

void SingleClient::SetThrottling(const conf::Config& cfg, std::stop_token stop) {
  protocol::Request req;
  req.set_msgtype(protocol::Request::GET_THROTTLE);
  uint64_t org = 0;
  auto reply = link_.sendRequest(req, stop);
  if (reply && protocol::GetResponseType(*reply) == protocol::Response::OK && reply->has_maxbps())
    org = reply->maxbps();
  log::Technical("Org throttling is %d", org);
  uint64_t user = 0;
  if (cfg.Throttling && cfg.NetworkPacketSize > 0) {
    user = static_cast<uint64_t>(cfg.NetworkPacketSize);
    log::Technical("User throttling is %d", user);
  }
  uint64_t limit = user;
  if (org != 0 && (user == 0 || user > org)) {
    limit = org;
    log::Technical("Applying org throttling to %d", limit);
  }
  log::Technical("Setting user throttling to %d", limit);
  link_.setThrottling(limit);
  std::lock_guard g(link_.networkLock);
  link_.reconnect(stop);
}

void SingleClient::sendLogsLabel() {
  if (Error err = log::SendLogsLabel(repoID_, *config(), "[AUTO]")) log::Errorf("Could not send logs: %v", err);
}

void SingleClient::reportVersion(std::stop_token stop) { env_.management->ReportVersion(*config(), *env_.clock, stop); }

}  // namespace ridover::singleclient
