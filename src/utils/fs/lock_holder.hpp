#pragma once
// Test support: holds a file the way another program holding it without
// sharing would, so that Open refuses it with ErrSharingViolation.
#include <string>

#include "base/error.hpp"

namespace ridover::fs::testing {

class ExclusiveHolder {
 public:
  // Takes the hold on `path`; `ok()` says whether it worked.
  explicit ExclusiveHolder(const std::string& path);
  ~ExclusiveHolder();
  ExclusiveHolder(const ExclusiveHolder&) = delete;
  ExclusiveHolder& operator=(const ExclusiveHolder&) = delete;
  Error err() const { return err_; }
  void Release();

 private:
  intptr_t handle_ = -1;
  Error err_;
};

}  // namespace ridover::fs::testing
