#pragma once
// The repository client's error values. Each is created once and compared by
// identity (`Is` looks through wraps), never by text.
#include "base/error.hpp"

namespace ridover::singleclient {

extern const Error errFileChanged;
extern const Error errFileExclusiveAccess;
extern const Error errServerError;
extern const Error errEmptyFileName;
// What every walk and upload returns when it stops because of the status.
extern const Error errClientPaused;

}  // namespace ridover::singleclient
