#pragma once
// Account bootstrap with the backup server: the first login of a user, made
// with the agent's bootstrap client certificate, and the creation of a
// repository with the user's own certificate.
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "conf/config.hpp"
#include "conf/agent_context.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::filesutils {

// The bootstrap credential settings (conf::Agent().bootstrapCertFile and
// bootstrapKeyFile): the PEM files of the client certificate and key presented
// at login, before the account has a pair of its own. A relative name is taken
// inside the settings folder (".Fendro"), so by default the pair is
// ".Fendro/bootstrap-cert.pem" and ".Fendro/bootstrap-key.pem" in the
// executable's folder, beside the other secrets of the agent. The installation
// may point them elsewhere; the agent carries no built-in pair.

// The files the two settings name now, resolved against the settings folder.
std::string BootstrapCertPath();
std::string BootstrapKeyPath();


// What a successful login returns: the account's configuration, and the
// certificate and key (PEM) the agent keeps as the user's "cert.pem" and
// "key.pem".
struct LoginResult {
  conf::Config configuration;
  std::string cert;
  std::string key;
};

// The largest PEM file that is read.
inline constexpr size_t kMaxPEMSize = 1 << 20;

// Logs `login` in at serverIP:serverPort over TLS with the bootstrap pair.
// The password travels only inside the LOGIN request and is never logged.
Result<LoginResult> Login(const std::string& login, const std::string& password, const std::string& serverIP,
                          const std::string& serverPort, Clock& clock = RealClock(),
                          fs::FileSystem& files = fs::Default());

// Asks the server named by `config` to create the repository `repoName`,
// connecting with "cert.pem"/"key.pem" of the user folder `installPath`;
// returns the new repository's identifier (never empty on success).
Result<std::string> NewRepository(const std::string& repoName, const std::string& installPath,
                                  const conf::Config& config, Clock& clock = RealClock(),
                                  fs::FileSystem& files = fs::Default());

}  // namespace ridover::filesutils
