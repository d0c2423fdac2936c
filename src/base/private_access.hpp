#pragma once
// What the agent's secrets are made with on Windows: an access list of their
// own instead of what their folder passes on.
#ifdef _WIN32
#include <memory>

#include "base/error.hpp"

namespace ridover {

struct LocalFreer {
  void operator()(void* p) const;
};
// A security descriptor the system allocated (LocalFree).
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

// A descriptor that grants everything to the system account, the
// administrators and the account this process runs as, and nothing to anyone
// else, protected from what the parent folder passes on. A folder's list is
// handed on to what is made in it. Fails when the process's own account
// cannot be read: a secret is then not made at all, rather than made open.
Result<SecurityDescriptor> PrivateSecurityDescriptor(bool folder);

// Puts the private list on the file or folder open as `handle` (opened with
// WRITE_DAC) in place of the one it has: for what was made before it got
// one of its own, or made by the system without one.
Error MakePrivate(void* handle, bool folder);

}  // namespace ridover
#endif
