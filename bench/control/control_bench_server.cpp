// A control server set up as a user's would be, for a load generator to hit:
// a logged-in user with ten repositories, each with its running (paused)
// client, and one trivial route beside the API on the same server. Prints
// "port=N" and serves until its standard input closes.
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "conf/agent_context.hpp"
#include "conf/config.hpp"
#include "deamons/vadadodi/control_server.hpp"
#include "log/log.hpp"

namespace fsys = std::filesystem;
using namespace ridover;

int main() {
  const fsys::path dir = fsys::temp_directory_path() / ("ridover-control-bench-" + std::to_string(::getpid()));
  fsys::remove_all(dir);
  const fsys::path base = dir / ".Fendro";
  fsys::create_directories(base / "ana");
  if (Error err = log::OpenFile((dir / "ridover.log").string())) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  conf::Agent().baseConfigPath.Set(base.string());

  nlohmann::json repos = nlohmann::json::object();
  for (int i = 0; i < 10; i++) {
    const std::string id = "0123456789abcdef0123456789abcd" + std::to_string(10 + i);
    repos[id] = {{"Id", id}, {"Name", "Folder " + std::to_string(i)}, {"Path", "/data/folder" + std::to_string(i)},
                 {"Status", "Paused"}};
  }
  std::ofstream(base / "Files.conf")
      << nlohmann::json{{"username", "ana"},
                        {"user", {{"serverIp", "127.0.0.1"}, {"serverPort", "1"}}},
                        {"repositories", repos},
                        {"first", false}}
             .dump();
  conf::Config config;
  config.ServerIP = "127.0.0.1";
  config.ServerPort = "1";
  if (Error err = conf::StoreConfigInPath(config, (base / "ana" / "Files.conf").string())) {
    std::cerr << err.Message() << "\n";
    return 1;
  }

  vadadodi::ServerOptions options;
  options.port = 0;
  options.companionPort = 1;
  options.requestLog = [](std::string_view) {};
  options.exitProcess = [](int) {};
  options.extraRoutes = [](httplib::Server& http) {
    http.Get("/trivial", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", vadadodi::kJSONContentType);
    });
  };
  vadadodi::CRestServer server(std::move(options));
  std::thread runner([&] { server.Run(); });
  if (!server.WaitListening()) {
    std::cerr << "the control server did not listen\n";
    server.Stop();
    runner.join();
    return 1;
  }
  std::printf("port=%d\n", server.Port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  runner.join();
  log::Close();
  fsys::remove_all(dir);
  return 0;
}
