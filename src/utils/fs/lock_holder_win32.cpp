// Stub until the Windows platform layer lands: the hold is never taken.
#include "utils/fs/lock_holder.hpp"

namespace ridover::fs::testing {

ExclusiveHolder::ExclusiveHolder(const std::string& path)
    : err_(Error::New("hold " + path + ": not supported on Windows yet")) {}

ExclusiveHolder::~ExclusiveHolder() { Release(); }

void ExclusiveHolder::Release() { handle_ = -1; }

}  // namespace ridover::fs::testing
