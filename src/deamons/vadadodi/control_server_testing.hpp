#pragma once
// Test support for the tests of the control server and of its clients.
#include <mutex>
#include <string>
#include <vector>

#include "deamons/vadadodi/control_server.hpp"

namespace ridover::vadadodi {

// A stand-in for the backup server's login: any password but "wrong" logs the
// user in with the token "token-<user>", the server and port asked for, and
// "CERT"/"KEY" as the pair. Every password tried is appended to `tried`,
// under `mu`.
inline decltype(ServerOptions::login) RecordingLogin(std::mutex& mu, std::vector<std::string>& tried) {
  return [&mu, &tried](const std::string& user, const std::string& password, const std::string& server,
                       const std::string& port) -> Result<filesutils::LoginResult> {
    std::lock_guard g(mu);
    tried.push_back(password);
    if (password == "wrong") return Fail(Error::New("Login error code 1"));
    conf::Config c;
    c.AuthToken = "token-" + user;
    c.ServerIP = server;
    c.ServerPort = port;
    return filesutils::LoginResult{c, "CERT", "KEY"};
  };
}

}  // namespace ridover::vadadodi
