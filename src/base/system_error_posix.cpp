#include <array>
#include <cstring>

#include "base/error.hpp"
#include "base/format.hpp"

namespace ridover {
namespace {
constexpr int kTableSize = 256;
}  // namespace

Error SystemError(int code) {
  static const std::array<Error, kTableSize> table = [] {
    std::array<Error, kTableSize> t;
    for (int c = 1; c < kTableSize; ++c) {
      const char* desc = ::strerrordesc_np(c);
      t[c] = desc ? Error::New(desc) : NewError("errno %d", c);
    }
    return t;
  }();
  if (code >= 0 && code < kTableSize) return table[code];  // 0 is no error
  return NewError("errno %d", code);
}

}  // namespace ridover
