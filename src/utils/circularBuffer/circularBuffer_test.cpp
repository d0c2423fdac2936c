#include "utils/circularBuffer/circularBuffer.hpp"

#include <gtest/gtest.h>

namespace ridover::circularBuffer {
namespace {

TEST(CircularBuffer, HeadIsTheOldestEntryAfterPushes) {
  Buffer b(8);
  EXPECT_EQ(b.Head(), 0u);
  // Until the ring has wrapped, the oldest entry is still a zero.
  for (uint64_t v = 1; v <= 7; ++v) {
    b.Push(v * 10);
    EXPECT_EQ(b.Head(), 0u) << "after pushing " << v * 10;
  }
  b.Push(80);  // eight pushes: head is back at the first slot
  EXPECT_EQ(b.Head(), 10u);
  b.Push(90);
  EXPECT_EQ(b.Head(), 20u);
}

TEST(CircularBuffer, SizeOneRingAlwaysShowsTheLastPush) {
  Buffer b(1);
  b.Push(5);
  EXPECT_EQ(b.Head(), 5u);
  b.Push(6);
  EXPECT_EQ(b.Head(), 6u);
}

}  // namespace
}  // namespace ridover::circularBuffer
