// Stub until the Windows platform layer lands: the code in the text.
#include "base/error.hpp"
#include "base/format.hpp"

namespace ridover {

Error SystemError(int code) { return NewError("system error %d (texts not supported on Windows yet)", code); }

}  // namespace ridover
