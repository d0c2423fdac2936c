// The snapshot provider of the Windows build, until the COM provider over
// vssapi.dll, ole32 and OleAut32 is written: the version text is the
// system's, and every library function is absent, so each snapshot attempt
// fails with the layer's own error and the file is tried again at the next
// scan.
#include "utils/fs/fs.hpp"
#include "utils/vss/com.hpp"

namespace ridover::vss {

const Provider& PlatformProvider() {
  static const Provider p = [] {
    Provider out;
    out.GetVersion = &fs::GetVersion;
    return out;
  }();
  return p;
}

}  // namespace ridover::vss
