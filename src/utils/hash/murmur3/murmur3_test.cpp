#include "utils/hash/murmur3/murmur3.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "base/format.hpp"

namespace ridover::murmur3 {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i * 7);
  return v;
}

std::string Hex(Sum s) { return Format("%016x%016x", s.first, s.second); }

// The published self-check of MurmurHash3_x64_128: keys 0..i-1 hashed with
// seed 256-i, the 256 results hashed with seed 0, the first four bytes read
// little-endian. It exercises every tail length and the block loop.
TEST(Murmur3, VerificationValue) {
  uint8_t key[256];
  uint8_t hashes[256 * 16];
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    const Sum h = detail::sum128Seeded(key, i, 256 - i);
    for (int b = 0; b < 8; ++b) {
      hashes[i * 16 + b] = static_cast<uint8_t>(h.first >> (8 * b));
      hashes[i * 16 + 8 + b] = static_cast<uint8_t>(h.second >> (8 * b));
    }
  }
  const Sum final = detail::sum128Seeded(hashes, sizeof hashes, 0);
  EXPECT_EQ(static_cast<uint32_t>(final.first), 0x6384BA69u);
}

TEST(Murmur3, OneShotUsesSeedOne) {
  const auto data = Bytes(37);
  EXPECT_EQ(Sum128(data), detail::sum128Seeded(data.data(), data.size(), 1));
  EXPECT_NE(Sum128(data), detail::sum128Seeded(data.data(), data.size(), 0));
  const std::string text = "some block bytes";
  EXPECT_EQ(Sum128(text), Sum128(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

TEST(Murmur3, EmptyInputWithSeedOne) {
  const Sum empty = Sum128(std::string_view());
  EXPECT_NE(empty, Sum(0, 0));
  digest128 d;
  EXPECT_EQ(d.Sum128(), empty);
  EXPECT_EQ(d.SumStr(), Hex(empty));
}

// Any split of the input, empty pieces included, hashes as the whole.
TEST(Murmur3, WriteSplitsEqualOneShot) {
  const std::vector<std::vector<size_t>> splits = {
      {40}, {1, 15, 16, 8}, {0, 3, 0, 37}, {16, 16, 8}, {15, 1, 15, 9}, {8, 8, 8, 8, 8}, {17, 23}, {1, 1, 38},
  };
  const auto data = Bytes(40, 3);
  const Sum want = Sum128(data);
  for (const auto& split : splits) {
    ASSERT_EQ(std::accumulate(split.begin(), split.end(), size_t{0}), data.size());
    auto h = New128();
    size_t at = 0;
    for (size_t n : split) {
      auto wrote = h->Write(std::span<const uint8_t>(data).subspan(at, n));
      ASSERT_TRUE(wrote.has_value());
      EXPECT_EQ(*wrote, n);
      at += n;
    }
    EXPECT_EQ(h->Sum128(), want) << Format("split %v", split);
  }
}

// Every length up to a few blocks, written in pieces of every size, against
// the one-shot hash: covers each tail length on both sides of a block edge.
TEST(Murmur3, EveryLengthAndPieceSize) {
  const auto data = Bytes(70, 11);
  for (size_t n = 0; n <= data.size(); ++n) {
    const auto whole = std::span<const uint8_t>(data).first(n);
    const Sum want = Sum128(whole);
    for (size_t piece = 1; piece <= 33; ++piece) {
      digest128 d;
      for (size_t at = 0; at < n; at += piece) d.Write(whole.subspan(at, std::min(piece, n - at)));
      ASSERT_EQ(d.Sum128(), want) << Format("length %d piece %d", n, piece);
    }
  }
}

// The one-pass key and stream against BlockKey then Write: every block
// length up to a few grid steps past the interleaved loop's, after a prefix
// that leaves the stream's grid at every offset, then a second block.
TEST(Murmur3, WriteBlockEqualsBlockKeyThenWrite) {
  const auto data = Bytes(300, 5);
  const auto all = std::span<const uint8_t>(data);
  for (size_t prefix = 0; prefix < 17; ++prefix) {
    for (size_t n = 0; n <= 140; ++n) {
      digest128 want, got;
      want.Write(all.first(prefix));
      got.Write(all.first(prefix));
      const auto block = all.subspan(prefix, n);
      const auto next = all.subspan(prefix + n, 23);
      const std::string key = got.WriteBlock(block);
      ASSERT_EQ(key, BlockKey(block)) << Format("prefix %d length %d", prefix, n);
      want.Write(block);
      ASSERT_EQ(got.Sum128(), want.Sum128()) << Format("prefix %d length %d", prefix, n);
      ASSERT_EQ(got.WriteBlock(next), BlockKey(next));
      want.Write(next);
      ASSERT_EQ(got.Sum128(), want.Sum128()) << Format("prefix %d length %d, second block", prefix, n);
    }
  }
}

TEST(Murmur3, SumDoesNotDisturbTheStream) {
  const auto data = Bytes(50);
  const auto span = std::span<const uint8_t>(data);
  digest128 d;
  d.Write(span.first(21));
  const Sum first = d.Sum128();
  EXPECT_EQ(d.Sum128(), first);
  EXPECT_EQ(first, Sum128(span.first(21)));
  d.Write(span.subspan(21));
  EXPECT_EQ(d.Sum128(), Sum128(span));
}

TEST(Murmur3, ResetStartsAfresh) {
  const auto data = Bytes(45);
  auto h = New128();
  h->Write(std::span<const uint8_t>(data).first(29));  // leaves a tail behind
  h->Reset();
  h->Write(std::string_view("abc"));
  EXPECT_EQ(h->Sum128(), Sum128(std::string_view("abc")));
  EXPECT_EQ(h->Size(), 16);
  EXPECT_EQ(h->BlockSize(), 1);
}

TEST(Murmur3, SumStrKeepsLeadingZeros) {
  // Find an input whose h1 is below 2^60: one in sixteen is.
  uint32_t i = 0;
  Sum s;
  do {
    s = Sum128(std::string_view(reinterpret_cast<const char*>(&++i), sizeof i));
  } while (s.first >= (uint64_t{1} << 60));
  digest128 d;
  d.Write(std::string_view(reinterpret_cast<const char*>(&i), sizeof i));
  const std::string str = d.SumStr();
  ASSERT_EQ(str.size(), 32u);
  EXPECT_EQ(str[0], '0');
  EXPECT_EQ(std::stoull(str.substr(0, 16), nullptr, 16), s.first);
  EXPECT_EQ(std::stoull(str.substr(16), nullptr, 16), s.second);
  EXPECT_EQ(str.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Murmur3, BlockKeySplitsAtHalf) {
  struct Case {
    size_t n, firstHalf;
  } cases[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {17, 8}, {1048576, 524288}, {1048577, 524288}};
  for (const auto& c : cases) {
    const auto data = Bytes(c.n, 5);
    const auto span = std::span<const uint8_t>(data);
    const std::string key = BlockKey(span);
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key.substr(0, 32), Hex(Sum128(span.first(c.firstHalf)))) << c.n;
    EXPECT_EQ(key.substr(32), Hex(Sum128(span.subspan(c.firstHalf)))) << c.n;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // A 1-byte block: the empty first half leads the key.
  EXPECT_EQ(BlockKey(std::string_view("x")).substr(0, 32), New128()->SumStr());
}

TEST(Murmur3, FoldedLengthIsSignedThirtyTwoBit) {
  struct Case {
    uint64_t n, folded;
  } cases[] = {
      {0, 0},
      {5, 5},
      {0x7fffffff, 0x7fffffff},
      {0x80000000, 0xffffffff80000000},
      {0x80000005, 0xffffffff80000005},
      {0xffffffff, 0xffffffffffffffff},
      {0x100000000, 0},
      {0x100000005, 5},
      {0x180000001, 0xffffffff80000001},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::foldedLength(c.n), c.folded) << c.n;
}

// The streaming counter wraps and is sign-extended the same way, without
// hashing gigabytes: the counter is moved as if whole blocks had passed.
TEST(Murmur3, StreamingLengthPastTwoGiB) {
  const auto data = Bytes(8, 9);
  const Sum plain = Sum128(data);

  digest128 wrapped;  // 4 GiB before: the count wraps to 8 exactly
  wrapped.SetByteCountForTest(0x100000000);
  wrapped.Write(data);
  EXPECT_EQ(wrapped.Sum128(), plain);

  digest128 big;  // 2 GiB + 8 bytes in all
  big.SetByteCountForTest(0x80000000);
  big.Write(data);
  EXPECT_EQ(big.Sum128(), detail::finish(1, 1, data.data(), data.size(), 0xffffffff80000008));
  EXPECT_NE(big.Sum128(), detail::finish(1, 1, data.data(), data.size(), 0x80000008));
  EXPECT_NE(big.Sum128(), plain);
}

}  // namespace
}  // namespace ridover::murmur3
