#pragma once
// The process-wide paths and configuration hash shared by the control API and
// the repository clients.
//
// They live here, below both packages, so that there is exactly one copy: the
// control API writes them and every repository client reads the same values.
// Each one is read and written whole under its own lock.
#include <mutex>
#include <string>
#include <utility>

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

 private:
  mutable std::mutex mu_;
  T value_{};
};

// The settings folder, relative to the executable's folder.
inline constexpr const char* kSettingsFolder = ".Fendro";
// Name of the settings file in the settings folder and of the stored
// configuration in a user folder.
inline constexpr const char* kConfigFileName = "Files.conf";

// The settings folder (".Fendro" unless a test points it elsewhere).
extern Shared<std::string> baseConfigPath;
// The logged-in user's folder below the settings folder; empty while nobody
// is logged in.
extern Shared<std::string> configPath;
// Hash of the last configuration received by any repository client.
extern Shared<std::string> ConfigHash;

// Puts the three values back to their state at process start. For tests.
void ResetProcessValuesForTest();

}  // namespace ridover::conf
