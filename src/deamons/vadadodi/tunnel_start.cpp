/*
 * Reads the logged-in user's certificate, key and configuration and runs the back tunnel with
 * them, retrying on a clock until all are usable. readTunnelStart makes one attempt and logs the
 * first failure at error level. setupTunnel repeats it with the injected or real clock and file
 * system, setting the task state before each attempt and before each wait.
 */
#include "deamons/vadadodi/tunnel_start.hpp"

#include <optional>

#include "conf/agent_context.hpp"
#include "conf/config.hpp"
#include "deamons/vadadodi/settings_files.hpp"
#include "log/log.hpp"
#include "protocol/stream.hpp"
#include "utils/filesutils/bootstrap.hpp"

namespace ridover::vadadodi {
namespace {

const Error errNobodyLoggedIn = Error::New("nobody is logged in");

struct TunnelStart {
  conf::Config config;
  protocol::Certificate cert;
};

// One attempt; logs the first thing that is missing or unusable.
std::optional<TunnelStart> readTunnelStart(fs::FileSystem& files) {
  const std::string folder = conf::Agent().configPath.Get();
  auto read = [&](const char* name) -> Result<std::string> {
    // An empty config path means no user is logged in, so each read fails with the same error
    // without touching the file system.
    if (folder.empty()) return Fail(errNobodyLoggedIn);
    return files.ReadFile(joinPath(folder, name), filesutils::kMaxPEMSize);
  };
  auto certPEM = read("cert.pem");
  if (!certPEM) {
    log::Errorf("Could not read cert file: %v", certPEM.error());
    return std::nullopt;
  }
  auto keyPEM = read("key.pem");
  if (!keyPEM) {
    log::Errorf("Could not read key file: %v", keyPEM.error());
    return std::nullopt;
  }
  // A key from a different pair reads fine but fails here, when it is matched with the
  // certificate.
  auto cert = protocol::X509KeyPair(*certPEM, *keyPEM);
  if (!cert) {
    log::Errorf("Could not parse tls certificates: %v", cert.error());
    return std::nullopt;
  }
  auto config = conf::LoadConfig(joinPath(folder, conf::kConfigFileName), files);
  if (!config) {
    log::Errorf("Could not load config: %v", config.error());
    return std::nullopt;
  }
  return TunnelStart{std::move(*config), std::move(*cert)};
}

}  // namespace

void setupTunnel(const TunnelOptions& options, std::stop_token stop) {
  // Null pointers in the options fall back to the real clock and the default file system.
  Clock& clock = options.clock ? *options.clock : RealClock();
  fs::FileSystem& files = options.files ? *options.files : fs::Default();
  for (;;) {
    SetTaskState("starting the tunnel");
    if (auto start = readTunnelStart(files)) {
      backtunnel::RunTunnel(start->config.ServerIP, start->config.ServerPort, start->config.AuthToken, start->cert,
                            options.tunnel, stop);
      // Once RunTunnel returns the task ends; the loop never starts the tunnel a second time.
      return;
    }
    SetTaskState("waiting to start the tunnel");
    // A false result from Sleep ends the task without another attempt.
    if (!clock.Sleep(kTunnelSetupRetry, stop)) return;
  }
}

Task StartTunnel(TunnelOptions options) {
  return Task("tunnel", [options = std::move(options)](std::stop_token stop) { setupTunnel(options, stop); });
}

}  // namespace ridover::vadadodi
