#pragma once
// Test support for the repository client: a management service that records
// the calls instead of making them.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "utils/filesutils/webapi.hpp"

namespace ridover::singleclient::testing {

// Waits (on real time, bounded) for a condition another task makes true: a
// synchronisation point, never a wait for protocol time. The bound is real
// time, and generous: a loaded machine may take seconds to run a scan, and
// a condition that holds ends the wait at once anyway.
template <class F>
bool Eventually(F f) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

// How many cached log lines hold `text`.
inline int LogLines(const std::string& text) {
  int n = 0;
  for (const auto& l : log::GetCache().value_or(std::vector<std::string>{})) n += l.find(text) != std::string::npos;
  return n;
}

class RecordingManagement final : public filesutils::Management {
 public:
  Error ReportVersion(const conf::Config&, Clock&, std::stop_token) override {
    std::lock_guard g(mu_);
    ++versions_;
    return {};
  }
  Error SendGreylist(const std::string& encoded, const conf::Config&) override {
    std::lock_guard g(mu_);
    greylists_.push_back(encoded);
    return greylistError_;
  }
  Error MarkFullScan(const std::string& repoId, const conf::Config&) override {
    std::lock_guard g(mu_);
    fullScans_.push_back(repoId);
    return fullScanError_;
  }

  int Versions() const {
    std::lock_guard g(mu_);
    return versions_;
  }
  std::vector<std::string> Greylists() const {
    std::lock_guard g(mu_);
    return greylists_;
  }
  std::vector<std::string> FullScans() const {
    std::lock_guard g(mu_);
    return fullScans_;
  }
  void FailGreylists(Error err) {
    std::lock_guard g(mu_);
    greylistError_ = std::move(err);
  }
  void FailFullScans(Error err) {
    std::lock_guard g(mu_);
    fullScanError_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  int versions_ = 0;
  std::vector<std::string> greylists_;
  std::vector<std::string> fullScans_;
  Error greylistError_;
  Error fullScanError_;
};

}  // namespace ridover::singleclient::testing
