#pragma once
// Tries an operation again while it fails in a way that passes on its own.
//
// On Windows an antivirus or the search indexer opens a file the moment it is
// closed, and for that moment a rename or a removal of it is refused (a
// sharing violation, or access denied). A handful of tries spread over about a
// second outlasts such a holder; a refusal that lasts longer is a real one and
// goes back to the caller.
#include <chrono>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace ridover {

// The tries of a file operation refused while another program holds the file
// for a moment, and the wait before each try after the first: four waits, one
// second in all.
inline constexpr int kHeldFileTries = 5;
inline constexpr Duration kHeldFileWait = std::chrono::milliseconds(250);

// Runs `op` (returning an Error) up to `tries` times: again after a wait of
// `wait` on `clock` as long as it fails with an error `passing` accepts.
// Returns the last try's error, ok on success.
template <class Op, class Passing>
Error RetryWhile(Clock& clock, int tries, Duration wait, Op&& op, Passing&& passing) {
  Error err = op();
  for (int tried = 1; tried < tries && err && passing(err); ++tried) {
    clock.Sleep(wait);
    err = op();
  }
  return err;
}

}  // namespace ridover
