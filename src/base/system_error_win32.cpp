// Stub until the Windows platform layer lands: one value per code, as the
// callers compare them by identity, with the code in place of the text.
#include <map>
#include <mutex>

#include "base/error.hpp"
#include "base/format.hpp"

namespace ridover {

Error SystemError(int code) {
  if (code == 0) return {};
  static std::mutex mu;
  static std::map<int, Error> values;
  std::lock_guard lock(mu);
  auto [it, added] = values.try_emplace(code);
  if (added) it->second = NewError("system error %d (texts not supported on Windows yet)", code);
  return it->second;
}

}  // namespace ridover
