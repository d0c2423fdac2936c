#pragma once
// Starting the back tunnel: once the logged-in user's folder holds a usable
// key pair and configuration, the tunnel runs for the rest of the process;
// until then every attempt is logged and repeated a minute later.
#include <chrono>
#include <stop_token>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "deamons/backtunnel/backtunnel.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::vadadodi {

inline constexpr auto kTunnelSetupRetry = std::chrono::seconds(60);

struct TunnelOptions {
  // Times the retries; the tunnel's own waits use tunnel.clock.
  Clock* clock = &RealClock();
  fs::FileSystem* files = &fs::Default();
  backtunnel::Environment tunnel;
};

// Reads "cert.pem", "key.pem" and "Files.conf" from the user folder and runs
// the tunnel with them on this task; when any of them is missing or unusable,
// logs why, waits a minute and tries again. Returns only when `stop` is
// requested.
void setupTunnel(const TunnelOptions& options = {}, std::stop_token stop = {});

// setupTunnel on a task of its own; the control server's start runs it.
Task StartTunnel(TunnelOptions options = {});

}  // namespace ridover::vadadodi
