/*
 * Talks to the backup server in two one-request exchanges: a LOGIN made with the agent's bootstrap
 * client pair, and a CREATE_REPOSITORY made with the user's pair. Both read the PEM texts through
 * the given fs::FileSystem and build a protocol::Certificate with X509KeyPair. Each then opens a
 * TLS connection with it, sends the single request and closes the connection before judging the
 * reply by its response type. Login opens a bare tracked connection, while NewRepository goes
 * through TimedEstablishConnection with the configured AuthToken. The bootstrap file names come
 * from the agent settings and are resolved against the settings folder at each call.
 */
#include "utils/filesutils/bootstrap.hpp"

#include <cstdio>

#include "log/log.hpp"
#include "protocol/connection.hpp"
#include "utils/fs/names.hpp"

namespace ridover::filesutils {


namespace {

// An empty or absolute name, or an empty settings folder, gives back the name unchanged. Otherwise
// the name is placed under the folder, so base "S" and "bootstrap-cert.pem" give
// "S/bootstrap-cert.pem". Whether a name is absolute follows the platform's rules.
std::string InSettingsFolder(const std::string& name) {
  if (name.empty() || fs::IsAbsolutePath(name)) return name;
  const std::string base = conf::Agent().baseConfigPath.Get();
  if (base.empty()) return name;
  return base + "/" + name;
}

}  // namespace

std::string BootstrapCertPath() { return InSettingsFolder(conf::Agent().bootstrapCertFile.Get()); }
std::string BootstrapKeyPath() { return InSettingsFolder(conf::Agent().bootstrapKeyFile.Get()); }

Result<LoginResult> Login(const std::string& login, const std::string& password, const std::string& serverIP,
                          const std::string& serverPort, Clock& clock, fs::FileSystem& files) {
  log::Technical("Logging into %s:%s", serverIP, serverPort);
  LoginResult out;

  // The pair is read and parsed together; a failure to read is reported like
  // a failure to parse.
  auto certPEM = files.ReadFile(BootstrapCertPath(), kMaxPEMSize);
  // Each step runs only when the one before it succeeded and otherwise carries that error forward,
  // so the single check below covers both reads and the parse.
  auto keyPEM = certPEM ? files.ReadFile(BootstrapKeyPath(), kMaxPEMSize) : Result<std::string>(Fail(certPEM.error()));
  auto cert = keyPEM ? protocol::X509KeyPair(*certPEM, *keyPEM) : Result<protocol::Certificate>(Fail(keyPEM.error()));
  if (!cert) {
    // Printed as a plain line on standard output and flushed, not logged.
    std::fputs(Format("Could not parse tls certificates: %v\n", cert.error()).c_str(), stdout);
    std::fflush(stdout);
    return Fail(cert.error());
  }

  auto stream = protocol::TLSClientConnect(serverIP, serverPort, &*cert, clock);
  if (!stream)
    return Fail(NewError("Could not establish a connection to %s:%s because: %v", serverIP, serverPort,
                         stream.error()));
  // This connection serves the one exchange below; no AUTH is made on it.
  auto conn = protocol::NewTrackedConn(std::move(*stream), clock);

  protocol::Request req;
  req.set_msgtype(protocol::Request::LOGIN);
  req.mutable_logininformation()->set_login(login);
  req.mutable_logininformation()->set_password(password);
  auto reply = conn->SendRequest(req);
  // Closed before the reply is judged; the reply is already in hand.
  conn->Close();
  if (!reply) return Fail(NewError("Error while negotiating request: %v", reply.error()));
  if (protocol::GetResponseType(*reply) != protocol::Response::OK)
    return Fail(NewError("Login error code %d", protocol::GetResponseType(*reply)));

  // An absent configuration reads as empty text, which is not JSON.
  auto config = conf::ConfigFromJSON(reply->configuration());
  if (!config) return Fail(config.error());
  out.configuration = std::move(*config);

  // Only the presence of the two fields is checked, and only after the configuration parsed. The
  // pair returned is the bootstrap PEM text read at the start.
  if (!reply->has_certstring() || !reply->has_keystring()) return Fail(Error::New("No SSL information send"));
  out.cert = std::move(*certPEM);
  out.key = std::move(*keyPEM);
  return out;
}

Result<std::string> NewRepository(const std::string& repoName, const std::string& installPath,
                                  const conf::Config& config, Clock& clock, fs::FileSystem& files) {
  auto certPEM = files.ReadFile(installPath + "/cert.pem", kMaxPEMSize);
  if (!certPEM) {
    log::Errorf("Could not read cert file: %v", certPEM.error());
    return Fail(certPEM.error());
  }
  auto keyPEM = files.ReadFile(installPath + "/key.pem", kMaxPEMSize);
  if (!keyPEM) {
    log::Errorf("Could not read key file: %v", keyPEM.error());
    return Fail(keyPEM.error());
  }
  auto cert = protocol::X509KeyPair(*certPEM, *keyPEM);
  if (!cert) {
    log::Errorf("Could not parse tls certificates: %v", cert.error());
    return Fail(cert.error());
  }

  // Establishing the connection also sends an AUTH request carrying config.AuthToken before the
  // request below.
  auto conn = protocol::TimedEstablishConnection(config.ServerIP, config.ServerPort, &*cert, config.AuthToken, clock);
  if (!conn)
    return Fail(NewError("Could not establish a connection to %s:%s because: %v", config.ServerIP, config.ServerPort,
                         conn.error()));

  protocol::Request req;
  req.set_msgtype(protocol::Request::CREATE_REPOSITORY);
  req.mutable_repository()->set_name(repoName);
  req.mutable_repository()->set_id("");
  auto reply = (*conn)->SendRequest(req);
  (*conn)->Close();
  if (!reply) return Fail(NewError("Error while negotiating request: %v", reply.error()));
  if (protocol::GetResponseType(*reply) != protocol::Response::OK)
    return Fail(NewError("Error creating repository: %v", protocol::GetResponseType(*reply)));
  // The caller registers the repository under this id; an OK without one
  // cannot be used and is a failure, not an empty id.
  if (!reply->has_repository() || reply->repository().id().empty())
    return Fail(NewError("Error creating repository: %v", "the reply carries no repository id"));
  return reply->repository().id();
}

}  // namespace ridover::filesutils
