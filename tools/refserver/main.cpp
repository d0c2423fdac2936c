// ridover-refserver: the agent's test peers in one program.
//
//   ridover-refserver pki DIR
//   ridover-refserver run [--data DIR] [--host H] [--port N] [--mgmt-port N] [--admin-port N]
//   ridover-refserver restore --data DIR --repo ID --into DIR
//
// See tools/README.md.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "log/log.hpp"
#include "tools/mgmt/mgmt.hpp"
#include "tools/pki/pki.hpp"
#include "tools/refserver/admin.hpp"
#include "tools/refserver/restore.hpp"
#include "tools/refserver/server.hpp"

namespace fs = std::filesystem;
using namespace ridover;

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  ridover-refserver pki DIR\n"
    "      writes a test CA, a server pair for 127.0.0.1/localhost and the bootstrap client pair into DIR\n"
    "  ridover-refserver run [--data DIR] [--host 127.0.0.1] [--port 0] [--mgmt-port 0] [--admin-port 0]\n"
    "      starts the backup server, the management service and the admin API; prints their addresses\n"
    "  ridover-refserver restore --data DIR --repo ID --into DIR\n"
    "      restores a repository's newest versions from a data folder (server not running)\n";

// Exit status 2 marks a command-line mistake, apart from the 1 the subcommands return when the
// work itself fails.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// "--name value" pairs after the subcommand.
std::optional<std::map<std::string, std::string>> flags(int argc, char** argv, int first,
                                                         const std::vector<std::string>& known) {
  std::map<std::string, std::string> out;
  // Reads names and values in pairs from argv[first]. A name without "--", a name not in known, or
  // a trailing name with no value fails the whole parse. A repeated name keeps its last value, and
  // values are taken as they are, so "--data --host" makes "--host" the data folder.
  for (int i = first; i < argc; i += 2) {
    std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) return std::nullopt;
    name = name.substr(2);
    if (std::find(known.begin(), known.end(), name) == known.end()) return std::nullopt;
    out[name] = argv[i + 1];
  }
  return out;
}

// Absent gives 0, the default shown in the usage. The used check makes trailing text such as "80x"
// fail, and the range check refuses values outside 0..65535. stoi's invalid_argument and
// out_of_range exceptions land in the catch.
std::optional<int> portFlag(const std::map<std::string, std::string>& f, const std::string& name) {
  auto it = f.find(name);
  if (it == f.end()) return 0;
  try {
    size_t used = 0;
    int p = std::stoi(it->second, &used);
    if (used != it->second.size() || p < 0 || p > 65535) return std::nullopt;
    return p;
  } catch (...) {
    return std::nullopt;
  }
}

int cmdPki(int argc, char** argv) {
  // Exactly one argument, the folder, is accepted.
  if (argc != 3) return usage();
  auto p = pki::Generate(argv[2]);
  if (!p) {
    std::fprintf(stderr, "pki: %s\n", p.error().Message().c_str());
    return 1;
  }
  // Prints key=value lines naming the files Generate wrote.
  std::printf("ca=%s\nserver_cert=%s\nserver_key=%s\nbootstrap_cert=%s\nbootstrap_key=%s\n", p->caCert().c_str(),
              p->serverCert().c_str(), p->serverKey().c_str(), p->bootstrapCert().c_str(), p->bootstrapKey().c_str());
  return 0;
}

int cmdRun(int argc, char** argv) {
  // Flags start at argv[2], after the program name and the subcommand.
  auto f = flags(argc, argv, 2, {"data", "host", "port", "mgmt-port", "admin-port"});
  if (!f) return usage();
  auto port = portFlag(*f, "port");
  auto mgmtPort = portFlag(*f, "mgmt-port");
  auto adminPort = portFlag(*f, "admin-port");
  if (!port || !mgmtPort || !adminPort) return usage();
  const std::string host = f->contains("host") ? (*f)["host"] : "127.0.0.1";

  fs::path data;
  if (f->contains("data")) {
    data = fs::absolute((*f)["data"]);
  } else {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a writable
    // std::string. The folder it creates already exists, so create_directories below finds nothing
    // to do.
    std::string tmpl = (fs::temp_directory_path() / "ridover-peers-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    data = tmpl;
  }
  std::error_code ec;
  // Creates a --data folder and any missing parents; an existing folder is not an error.
  fs::create_directories(data, ec);
  if (ec) {
    std::fprintf(stderr, "run: creating %s: %s\n", data.c_str(), ec.message().c_str());
    return 1;
  }

  // Signals are taken by sigwait below, so every thread starts with them blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // The mask must be in place before any service starts. A thread created earlier would keep
  // SIGINT and SIGTERM unblocked and could take the signal itself, leaving sigwait waiting.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // A peer that hangs up mid-write costs that connection only.
  ::signal(SIGPIPE, SIG_IGN);

  if (Error err = log::OpenFile((data / "refserver.log").string())) {
    std::fprintf(stderr, "run: %s\n", err.Message().c_str());
    return 1;
  }
  auto paths = pki::Ensure(data / "pki");
  if (!paths) {
    std::fprintf(stderr, "run: pki: %s\n", paths.error().Message().c_str());
    return 1;
  }
  // The management service starts first because the backup server is given its port. The admin
  // API, started last, is handed both.
  auto management = mgmt::Service::Start(
      {.host = host, .port = *mgmtPort, .certFile = paths->serverCert(), .keyFile = paths->serverKey()});
  if (!management) {
    std::fprintf(stderr, "run: %s\n", management.error().Message().c_str());
    return 1;
  }
  auto server = refserver::Server::Start({.host = host,
                                          .port = std::to_string(*port),
                                          .dataDir = data,
                                          .pki = *paths,
                                          .mgmtHost = host,
                                          .mgmtPort = (*management)->Port()});
  if (!server) {
    std::fprintf(stderr, "run: %s\n", server.error().Message().c_str());
    return 1;
  }
  auto token = refserver::LoadOrCreateAdminToken(data / refserver::kAdminTokenFile);
  if (!token) {
    std::fprintf(stderr, "run: %s\n", token.error().Message().c_str());
    return 1;
  }
  auto admin = refserver::AdminApi::Start(**server, management->get(), host, *adminPort, *token);
  if (!admin) {
    std::fprintf(stderr, "run: %s\n", admin.error().Message().c_str());
    return 1;
  }

  // The key=value lines end with "ready" and are flushed at once. When stdout is a pipe it is
  // fully buffered, so a reader waiting for "ready" would otherwise see nothing.
  std::printf("backup=%s:%s\n", host.c_str(), (*server)->Port().c_str());
  std::printf("management=https://%s:%d\n", host.c_str(), (*management)->Port());
  std::printf("admin=http://%s:%d\n", host.c_str(), (*admin)->Port());
  std::printf("admin_token_file=%s\n", (data / refserver::kAdminTokenFile).c_str());
  std::printf("data=%s\n", data.c_str());
  std::printf("log=%s\n", (data / "refserver.log").c_str());
  std::printf("ca=%s\n", paths->caCert().c_str());
  std::printf("bootstrap_cert=%s\n", paths->bootstrapCert().c_str());
  std::printf("bootstrap_key=%s\n", paths->bootstrapKey().c_str());
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  // Blocks the main thread until SIGINT or SIGTERM. Both stay blocked in every thread, so this is
  // where they arrive.
  sigwait(&sigs, &sig);
  log::Info("refserver: stopping on signal %d", sig);
  (*admin)->Stop();
  (*server)->Stop();
  (*management)->Stop();
  log::Close();
  return 0;
}

int cmdRestore(int argc, char** argv) {
  auto f = flags(argc, argv, 2, {"data", "repo", "into"});
  // All three flags are required; flags() on its own accepts any subset.
  if (!f || !f->contains("data") || !f->contains("repo") || !f->contains("into")) return usage();
  fs::path data = (*f)["data"];
  // Checked before opening, so a wrong --data folder is reported plainly by name.
  if (!fs::exists(data / refserver::kDatabaseFile)) {
    std::fprintf(stderr, "restore: no %s in %s\n", refserver::kDatabaseFile, data.c_str());
    return 1;
  }
  auto store = refserver::Store::Open(data / refserver::kDatabaseFile);
  if (!store) {
    std::fprintf(stderr, "restore: %s\n", store.error().Message().c_str());
    return 1;
  }
  refserver::BlockStore blocks(data / "blocks");
  auto report = refserver::Restore(**store, blocks, (*f)["repo"], (*f)["into"]);
  if (!report) {
    std::fprintf(stderr, "restore: %s\n", report.error().Message().c_str());
    return 1;
  }
  // ordered_json keeps the keys in the order written here.
  nlohmann::ordered_json j = {{"files", report->files},
                              {"folders", report->folders},
                              {"bytes", report->bytes},
                              {"errors", report->errors}};
  std::printf("%s\n", j.dump(2).c_str());
  // Exits 1 when any entry failed, even if the others were restored.
  return report->errors.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Dispatches on the subcommand; a missing or unknown one prints the usage and exits 2.
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "pki") return cmdPki(argc, argv);
  if (cmd == "run") return cmdRun(argc, argv);
  if (cmd == "restore") return cmdRestore(argc, argv);
  return usage();
}
