#pragma once
// For tests: a count of the looks that socket waits on a clock other than the
// real one take at their deadlines.
#include <cstdint>

namespace ridover::protocol {

// How many times, in this process, a socket wait on a clock other than the
// real one has looked at its deadline. Such a wait is cut into slices of a
// few milliseconds of real time, each starting with a look; a test that moves
// a manual clock waits for two more looks after each move (the first may have
// read the time before the move) and so moves it only once the wait has seen
// the previous move, however slowly the machine runs it.
uint64_t SocketWaitLooks();
// Counts one such look; for the in-memory streams of the tests, which wait the
// same way.
void NoteSocketWaitLook();

}  // namespace ridover::protocol
