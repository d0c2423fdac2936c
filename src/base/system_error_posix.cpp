#include <array>
#include <cstring>

#include "base/error.hpp"
#include "base/format.hpp"

namespace ridover {
namespace {
constexpr int kTableSize = 256;
}  // namespace

Error SystemError(int code) {
  // Never destroyed: tasks may still fail while the process ends.
  static const auto* const table = [] {
    auto* t = new std::array<Error, kTableSize>;
    for (int c = 1; c < kTableSize; ++c) {
      const char* desc = ::strerrordesc_np(c);
      (*t)[c] = desc ? Error::New(desc) : NewError("errno %d", c);
    }
    return t;
  }();
  if (code >= 0 && code < kTableSize) return (*table)[code];  // 0 is no error
  return NewError("errno %d", code);
}

}  // namespace ridover
