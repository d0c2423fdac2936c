#pragma once
// Whole processes on loopback for the journey tests: the reference peers as
// the `ridover-refserver run` program, and agents as the `ridover` executable
// run in console mode from folders of their own. Every wait is bounded.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ridover::journeys {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` has passed; true when it held.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit, std::chrono::milliseconds every = 100ms);

// A fresh folder under the system's temporary folder, removed afterwards
// (kept when RIDOVER_KEEP_JOURNEYS is set, for a look after a failure).
class TempDir {
 public:
  explicit TempDir(const std::string& label);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};


std::string Slurp(const fs::path& p);
void WriteFile(const fs::path& p, const std::string& content);
// Moves the file's modification time by `by`, so that a change within the
// same second is seen.
void Touch(const fs::path& p, std::chrono::seconds by);
// Every folder and regular file below `root`, by relative path, with its
// content ("/" for a folder); symbolic links are left out.
std::map<std::string, std::string> Contents(const fs::path& root);
// What differs between two Contents, one path a line ("missing", "extra",
// "differs" with the sizes); empty when they are equal.
std::string Diff(const std::map<std::string, std::string>& expected, const std::map<std::string, std::string>& actual);

// A child process, killed and reaped when this object goes.
class Process {
 public:
  // Runs `argv` in `cwd` with `env` added to this process's environment;
  // standard output and error are appended to `output`.
  Process(const std::vector<std::string>& argv, const fs::path& cwd, const std::map<std::string, std::string>& env,
          const fs::path& output);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Kill(int signal);
  // The raw wait status once the process has ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The result of a command-line program run to its end.
struct Ran {
  int exitCode = -1;  // -1: did not end in time, or ended by a signal
  std::string out;
  std::string err;
};
Ran RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// An HTTP answer; status 0 when the request failed.
struct Answer {
  int status = 0;
  std::string body;
  json Json() const;
};

// The backup server, the management service and the admin API.
class Peers {
 public:
  // Starts the program on free ports with its data in `data`; check ok().
  explicit Peers(const fs::path& data);
  bool ok() const { return !printed_.empty() && printed_.contains("admin"); }

  std::string backupHost() const;
  std::string backupPort() const;
  std::string ca() const { return printed_.at("ca"); }
  std::string bootstrapCert() const { return printed_.at("bootstrap_cert"); }
  std::string bootstrapKey() const { return printed_.at("bootstrap_key"); }
  std::string managementHost() const;  // host:port
  fs::path log() const { return printed_.at("log"); }

  // Admin API calls with the bearer token.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "");

  // Creates an account with the default configuration and gives that
  // configuration back (empty on failure).
  json CreateAccount(const std::string& login, const std::string& password);
  bool PutConfig(const std::string& login, const json& config);
  // The newest version of every path not removed, by path.
  std::map<std::string, json> Files(const std::string& repo);
  // Every version of `path`, removals included.
  std::vector<json> Versions(const std::string& repo, const std::string& path);
  // Restores the repository into `target`; the report, or null on failure.
  json Restore(const std::string& repo, const fs::path& target);

 private:
  std::unique_ptr<Process> process_;
  std::map<std::string, std::string> printed_;
  std::string token_;
};

// An installed agent: the executable copied into a folder of its own with the
// installation settings that point it at the peers.
class Agent {
 public:
  Agent(const fs::path& dir, const Peers& peers);

  void Start();
  // True once the control API answers (the daemon body waits 10 s first).
  bool WaitControl(std::chrono::milliseconds limit = 40s);
  void Kill();
  // The exit status once the process has ended within `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  bool Running() { return process_ && process_->Running(); }

  // Control API calls: form fields for POST, query parameters for GET.
  Answer Post(const std::string& path, const std::map<std::string, std::string>& form = {});
  Answer Get(const std::string& path, const std::map<std::string, std::string>& query = {});

  std::string address() const { return "127.0.0.1:" + std::to_string(controlPort_); }
  const fs::path& dir() const { return dir_; }
  std::string Log() const;
  // Lines of the log that hold `text`.
  int Count(const std::string& text) const;
  // Waits until at least `n` log lines hold `text`.
  bool WaitLog(const std::string& text, int n, std::chrono::milliseconds limit);

  // Loads every state file of the settings folder with the agent's own
  // loaders; the failures found (empty when all load). `repos` must have a
  // tree and a selection.
  std::vector<std::string> CheckStateFiles(const std::string& user, const std::vector<std::string>& repos) const;

 private:
  fs::path dir_;
  std::string ca_;
  int controlPort_;
  int companionPort_;
  std::unique_ptr<Process> process_;
};

// The selection JSON form that selects `root` whole, or, when `children` is
// given, lists those children of the root: selected whole (true) or
// deselected (false).
json Selection(const std::string& root, const std::optional<std::map<std::string, bool>>& children = std::nullopt);

template <class F>
bool Eventually(F done, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace ridover::journeys
