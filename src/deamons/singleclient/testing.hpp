#pragma once
// Test support for the repository client: a management service that records
// the calls instead of making them.
#include <mutex>
#include <string>
#include <vector>

#include "utils/filesutils/webapi.hpp"

namespace ridover::singleclient::testing {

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
