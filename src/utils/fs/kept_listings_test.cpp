/*
 * Checks KeptListings through its public calls. A listing comes back whole once and is then gone.
 * Folders that are unsettled, not folders, without identity, or kept before Begin are refused. The
 * budget and the kFresh bound limit what is served. Entries() mixes a long name, a 2^40 size, a
 * zero time and an odd nanosecond, so packing and unpacking must carry every field through
 * unchanged.
 */
#include "utils/fs/kept_listings.hpp"

#include <gtest/gtest.h>

namespace ridover::fs {
namespace {

using std::chrono::seconds;

// A fixed start fifty 365-day years past the epoch, so every offset below stays well inside the
// time point's range.
const TimePoint kStart = TimePoint(std::chrono::hours(24 * 365 * 50));

FileStat Folder(TimePoint modified) {
  FileStat f;
  f.Name = "docs";
  f.Mode = kModeDir;
  f.Perm = 0755;
  f.ModTime = modified;
  f.Volume = 7;
  f.Index = 42;
  return f;
}

std::vector<FileStat> Entries() {
  std::vector<FileStat> out(3);
  out[0] = {.Name = "a", .Size = 5, .ModTime = kStart - seconds(90) + std::chrono::nanoseconds(123), .Mode = 0,
            .Perm = 0644, .Volume = 7, .Index = 100};
  out[1] = {.Name = "a name longer than any short string keeps", .Size = 1ll << 40, .ModTime = TimePoint{},
            .Mode = 0, .Perm = 04700, .Volume = 7, .Index = 101};
  out[2] = {.Name = "mnt", .Size = 4096, .ModTime = kStart - seconds(3600), .Mode = kModeDir, .Perm = 0700,
            .Volume = 8, .Index = 2};
  return out;
}

// Compares each field in turn; the ASSERT on size stops the loop before it indexes past the
// shorter vector.
void ExpectSame(const std::vector<FileStat>& got, const std::vector<FileStat>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].Name);
    EXPECT_EQ(got[i].Name, want[i].Name);
    EXPECT_EQ(got[i].Size, want[i].Size);
    EXPECT_EQ(got[i].ModTime, want[i].ModTime);
    EXPECT_EQ(got[i].Mode, want[i].Mode);
    EXPECT_EQ(got[i].Perm, want[i].Perm);
    EXPECT_EQ(got[i].Volume, want[i].Volume);
    EXPECT_EQ(got[i].Index, want[i].Index);
  }
}

TEST(KeptListings, AListingComesBackWholeOnceAndThenIsForgotten) {
  KeptListings kept(1 << 20);
  kept.Begin(kStart);
  const FileStat folder = Folder(kStart - seconds(60));
  ASSERT_TRUE(kept.Keep("/r/docs", folder, Entries()));
  // Refused because the path is held already, even though this listing is empty.
  EXPECT_FALSE(kept.Keep("/r/docs", folder, {})) << "a second listing of the same folder";
  EXPECT_GT(kept.Bytes(), 0u);
  // A Take of an unknown path returns nothing and leaves the held listing alone.
  EXPECT_FALSE(kept.Take("/r/other", kStart));
  auto back = kept.Take("/r/docs", kStart + seconds(1));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->folder.SameObject(folder));
  EXPECT_EQ(back->folder.ModTime, folder.ModTime);
  ExpectSame(back->entries, Entries());
  // The first Take removed the listing, so a second finds nothing and Bytes is back to zero.
  EXPECT_FALSE(kept.Take("/r/docs", kStart + seconds(1)));
  EXPECT_EQ(kept.Bytes(), 0u);
}

TEST(KeptListings, WhatIsNotKept) {
  const struct {
    const char* name;
    FileStat folder;
    bool begun = true;
  } cases[] = {
      {"changed within the settling time", Folder(kStart - KeptListings::kSettled + seconds(1))},
      {"changed after the start", Folder(kStart + seconds(1))},
      {"not a folder", [] { auto f = Folder(kStart - seconds(60)); f.Mode = 0; return f; }()},
      {"no identity", [] { auto f = Folder(kStart - seconds(60)); f.Volume = f.Index = 0; return f; }()},
      {"before Begin", Folder(kStart - seconds(60)), false},
  };
  // Each case gets a new instance, so no refusal depends on an earlier case.
  for (const auto& c : cases) {
    KeptListings kept(1 << 20);
    if (c.begun) kept.Begin(kStart);
    EXPECT_FALSE(kept.Keep("/r/docs", c.folder, Entries())) << c.name;
    EXPECT_FALSE(kept.Take("/r/docs", kStart)) << c.name;
  }
  // Settled exactly: kept.
  KeptListings kept(1 << 20);
  kept.Begin(kStart);
  EXPECT_TRUE(kept.Keep("/r/docs", Folder(kStart - KeptListings::kSettled), Entries()));
}

TEST(KeptListings, TheBudgetAndTheFreshnessBoundWhatServes) {
  const std::vector<FileStat> entries = Entries();
  KeptListings probe(1 << 20);
  probe.Begin(kStart);
  ASSERT_TRUE(probe.Keep("/r/f0", Folder(kStart - seconds(60)), entries));
  // one is the estimate for this listing, so a budget of two and a half times it lets exactly two
  // in.
  const size_t one = probe.Bytes();

  KeptListings kept(one * 2 + one / 2);
  kept.Begin(kStart);
  EXPECT_TRUE(kept.Keep("/r/f0", Folder(kStart - seconds(60)), entries));
  EXPECT_TRUE(kept.Keep("/r/f1", Folder(kStart - seconds(60)), entries));
  EXPECT_FALSE(kept.Keep("/r/f2", Folder(kStart - seconds(60)), entries)) << "past the budget";
  // What was taken makes room again.
  ASSERT_TRUE(kept.Take("/r/f0", kStart));
  EXPECT_TRUE(kept.Keep("/r/f2", Folder(kStart - seconds(60)), entries));
  // Past the freshness bound nothing serves, and the memory is given back.
  EXPECT_FALSE(kept.Take("/r/f1", kStart + KeptListings::kFresh + seconds(1)));
  EXPECT_EQ(kept.Bytes(), 0u);
  // f2 went with the rest at the late Take, even though this Take's own time is fresh.
  EXPECT_FALSE(kept.Take("/r/f2", kStart));
  // Begin starts over.
  kept.Begin(kStart);
  EXPECT_TRUE(kept.Keep("/r/f1", Folder(kStart - seconds(60)), entries));
  // Exactly kFresh after Begin still serves; only a later time clears.
  EXPECT_TRUE(kept.Take("/r/f1", kStart + KeptListings::kFresh));
}

}  // namespace
}  // namespace ridover::fs
