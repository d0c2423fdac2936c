/*
 * Tests the network state texts, including out-of-range values and formatting with %v. It also
 * checks which status texts stop work, and that error sentinels are still matched through a
 * wrapping message.
 */
#include "deamons/singleclient/state.hpp"

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "deamons/singleclient/errors.hpp"

namespace ridover::singleclient {
namespace {

TEST(NetworkState, DisplayStrings) {
  EXPECT_EQ(DisplayString(NetworkState::Connected), "Connected");
  EXPECT_EQ(DisplayString(NetworkState::Reconnecting), "Reconnecting");
  EXPECT_EQ(DisplayString(NetworkState::Disconnected), "Disconnected");
  EXPECT_EQ(DisplayString(static_cast<NetworkState>(0)), "Error");
  EXPECT_EQ(DisplayString(static_cast<NetworkState>(4)), "Error");
  EXPECT_EQ(Format("%v", NetworkState::Reconnecting), "Reconnecting");
}

TEST(State, OnlyTheThreeStoppingStatesStopWork) {
  for (const char* s : {"Paused", "ConfigChanged", "GreyListChanged"}) EXPECT_TRUE(StopsWork(s)) << s;
  // Matching is exact: a different case, a trailing space or the empty text does not stop work.
  for (const char* s : {"Idle", "Working", "", "paused", "Paused "}) EXPECT_FALSE(StopsWork(s)) << s;
}

TEST(Errors, SentinelsAnswerThroughWraps) {
  const Error wrapped = NewError("Error sending file %s: %v", "a.txt", errClientPaused);
  EXPECT_TRUE(Is(wrapped, errClientPaused));
  // A wrapped sentinel matches only itself, not another sentinel.
  EXPECT_FALSE(Is(wrapped, errFileChanged));
  EXPECT_EQ(errEmptyFileName.Message(), "Empty file name");
}

}  // namespace
}  // namespace ridover::singleclient
