#pragma once
// The agent's process-wide values in one place: the settings folder and the
// logged-in user's folder, the hash of the last configuration received, the
// installation settings (bootstrap pair, management host) and the settings
// record. The process entry sets them up; the control API writes them and the
// repository clients read the same values, so there is exactly one copy, and
// tests put all of them back with one reset.
//
// It lives here, below every package that reads it. Each value is read and
// replaced whole under its own lock.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ridover::vadadodi {
class FilesConfig;
}  // namespace ridover::vadadodi

namespace ridover::conf {

// One value shared between tasks, always read and replaced as a whole.
template <class T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T initial) : value_(std::move(initial)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  T Get() const {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }
  void Set(T v) {
    std::lock_guard<std::mutex> g(mu_);
    value_ = std::move(v);
  }
  // The value; an empty one is first replaced by `make()`, in one step.
  template <class F>
  T GetOrMake(F make) {
    std::lock_guard<std::mutex> g(mu_);
    if (!value_) value_ = make();
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// The settings folder, relative to the executable's folder.
inline constexpr const char* kSettingsFolder = ".Fendro";
// Name of the settings file in the settings folder and of the stored
// configuration in a user folder.
inline constexpr const char* kConfigFileName = "Files.conf";
// The bootstrap pair's files; a relative name is taken inside the settings
// folder. The agent carries no built-in pair: the installation provides it.
inline constexpr const char* kDefaultBootstrapCertFile = "bootstrap-cert.pem";
inline constexpr const char* kDefaultBootstrapKeyFile = "bootstrap-key.pem";
// The management host ("host[:port]") used when no configuration names one.
inline constexpr const char* kDefaultManagementHost = "127.0.0.1:56443";
// The group whose members may call the control API, beside the superuser
// and the account the agent runs as.
inline constexpr const char* kDefaultControlGroup = "ridover";
// The value of controlUnidentified that admits callers whose account cannot
// be found (any other value refuses them).
inline constexpr const char* kAdmitUnidentified = "admit";

struct AgentContext {
  // The settings folder (".Fendro" unless a test points it elsewhere).
  Shared<std::string> baseConfigPath{kSettingsFolder};
  // The logged-in user's folder below the settings folder; empty while
  // nobody is logged in.
  Shared<std::string> configPath;
  // Hash of the last configuration received by any repository client.
  Shared<std::string> ConfigHash;
  // The installation settings.
  Shared<std::string> bootstrapCertFile{kDefaultBootstrapCertFile};
  Shared<std::string> bootstrapKeyFile{kDefaultBootstrapKeyFile};
  Shared<std::string> managementHost{kDefaultManagementHost};
  Shared<std::string> controlGroup{kDefaultControlGroup};
  // Where the system cannot name the owner of a loopback socket (Wine does
  // not), every caller is unidentified and refused unless this says
  // kAdmitUnidentified. Empty by default.
  Shared<std::string> controlUnidentified;
  // The agent settings record, replaced whole when the settings are loaded
  // again; a request holds on to the record it started with. Made by the
  // control API's package, which alone knows the type.
  Shared<std::shared_ptr<vadadodi::FilesConfig>> settings;

  // Every value back to its state at process start.
  void Reset();
};

// The process's context.
AgentContext& Agent();

// Puts every process-wide value back to its state at process start. For tests.
void ResetAgentForTest();

}  // namespace ridover::conf
