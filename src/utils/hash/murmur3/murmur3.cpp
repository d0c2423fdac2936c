/*
 * Computes the 128-bit MurmurHash3 in three ways that share one block mixer (mixOne, looped by
 * mixBlocks) and one final step (detail::finish). The one-shot sum128Seeded mixes every whole
 * 16-byte block and then finishes on the tail. digest128 keeps the running lanes h1_/h2_, a byte
 * count clen_ and a tail of under 16 bytes in buf_; Write always tops up buf_ before mixing fresh
 * bytes, so any split lands on the same 16-byte grid. Sum128 finishes copies of the lanes, so
 * writing may continue. WriteBlock advances that stream and hashes the block's two halves in the
 * same pass.
 */
#include "utils/hash/murmur3/murmur3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/format.hpp"

namespace ridover::murmur3 {
namespace {

constexpr uint64_t c1 = 0x87c37b91114253d5ULL;
constexpr uint64_t c2 = 0x4cf5ad432745937fULL;

// memcpy permits unaligned input, and the byte swap makes big-endian hosts read words
// little-endian, so every platform gives the same hash.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

inline uint64_t mixK1(uint64_t k1) { return std::rotl(k1 * c1, 31) * c2; }
inline uint64_t mixK2(uint64_t k2) { return std::rotl(k2 * c2, 33) * c1; }

// One 16-byte block into the state.
inline void mixOne(uint64_t& h1, uint64_t& h2, const uint8_t* p) {
  h1 ^= mixK1(load64(p));
  h1 = std::rotl(h1, 27) + h2;
  h1 = h1 * 5 + 0x52dce729;
  h2 ^= mixK2(load64(p + 8));
  h2 = std::rotl(h2, 31) + h1;
  h2 = h2 * 5 + 0x38495ab5;
}

// The block loop shared by the one-shot and the streaming form, so both run
// the same code at the same speed.
inline void mixBlocks(uint64_t& h1r, uint64_t& h2r, const uint8_t* p, size_t nblocks) {
  uint64_t h1 = h1r, h2 = h2r;
  for (size_t i = 0; i < nblocks; ++i, p += 16) mixOne(h1, h2, p);
  h1r = h1;
  h2r = h2;
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

namespace detail {

// Example: n = 0x80000005 becomes int32 -2147483643, which is sign-extended to 0xffffffff80000005;
// n = 0x100000005 folds to 5.
uint64_t foldedLength(uint64_t n) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(n))));
}

Sum finish(uint64_t h1, uint64_t h2, const uint8_t* tail, size_t tailLen, uint64_t length) {
  uint64_t k1 = 0, k2 = 0;
  // The tail's bytes are little-endian words, k1 from bytes 0..7, k2 from 8..14.
  for (size_t i = tailLen; i > 8; --i) k2 = (k2 << 8) | tail[i - 1];
  for (size_t i = tailLen < 8 ? tailLen : 8; i > 0; --i) k1 = (k1 << 8) | tail[i - 1];
  // An empty tail mixes nothing, and k2 is mixed only when bytes 8 and up exist; for tailLen 11,
  // k2 holds bytes 8..10.
  if (tailLen > 8) h2 ^= mixK2(k2);
  if (tailLen > 0) h1 ^= mixK1(k1);

  h1 ^= length;
  h2 ^= length;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

Sum sum128Seeded(const uint8_t* data, size_t n, uint32_t seed) {
  uint64_t h1 = seed, h2 = seed;
  const size_t nblocks = n / 16;
  mixBlocks(h1, h2, data, nblocks);
  // Example: n = 37 gives 2 blocks, then a 5-byte tail starting at byte 32.
  return finish(h1, h2, data + nblocks * 16, n % 16, foldedLength(n));
}

}  // namespace detail

Result<size_t> digest128::Write(std::span<const uint8_t> p) {
  const size_t n = p.size();
  // Adding as uint32 wraps without signed overflow, matching foldedLength's rule.
  clen_ = static_cast<int32_t>(static_cast<uint32_t>(clen_) + static_cast<uint32_t>(p.size()));
  // A pending tail must be filled first; with tailLen_ 10 and a 3-byte write, buf_ holds 13 bytes
  // and nothing is mixed.
  if (tailLen_ > 0) {
    const size_t free = sizeof buf_ - tailLen_;
    const size_t take = p.size() < free ? p.size() : free;
    if (take > 0) std::memcpy(buf_ + tailLen_, p.data(), take);
    tailLen_ += take;
    if (tailLen_ < sizeof buf_) return n;
    bmix(std::span<const uint8_t>(buf_, sizeof buf_));
    tailLen_ = 0;
    p = p.subspan(take);
  }
  // tailLen_ is 0 here, so buf_ is free to take the leftover.
  const std::span<const uint8_t> left = bmix(p);
  if (!left.empty()) std::memcpy(buf_, left.data(), left.size());
  tailLen_ = left.size();
  return n;
}

std::span<const uint8_t> digest128::bmix(std::span<const uint8_t> p) {
  const size_t nblocks = p.size() / 16;
  mixBlocks(h1_, h2_, p.data(), nblocks);
  return p.subspan(nblocks * 16);
}

void digest128::reset() { h1_ = h2_ = kSeed; }

void digest128::Reset() {
  clen_ = 0;
  tailLen_ = 0;
  reset();
}

Sum digest128::Sum128() const {
  return detail::finish(h1_, h2_, buf_, tailLen_, static_cast<uint64_t>(static_cast<int64_t>(clen_)));
}

std::string digest128::SumStr() const {
  const auto [h1, h2] = Sum128();
  // The zero padding keeps leading zeros, so the string is always 32 digits.
  return Format("%016x%016x", h1, h2);
}

std::string digest128::WriteBlock(std::span<const uint8_t> block) {
  const size_t n = block.size();
  const size_t m = n / 2;
  clen_ = static_cast<int32_t>(static_cast<uint32_t>(clen_) + static_cast<uint32_t>(n));
  // The stream's 16-byte grid starts where the previous writes left it.
  size_t take = 0;
  if (tailLen_ > 0) {
    take = std::min(n, sizeof buf_ - tailLen_);
    std::memcpy(buf_ + tailLen_, block.data(), take);
    tailLen_ += take;
    if (tailLen_ == sizeof buf_) {
      mixOne(h1_, h2_, buf_);
      tailLen_ = 0;
    }
  }
  const uint8_t* a = block.data();
  const uint8_t* b = block.data() + m;
  const uint8_t* f = block.data() + take;
  // Example: tailLen_ 5 and n 40 give take 11 (buf_ is full and mixed), nf = 29/16 = 1 stream
  // block, a 13-byte stream tail, m = 20 and one block per half.
  const size_t na = m / 16, nb = (n - m) / 16, nf = (n - take) / 16;
  uint64_t a1 = kSeed, a2 = kSeed, b1 = kSeed, b2 = kSeed, f1 = h1_, f2 = h2_;
  // The three chains do not depend on each other: mixed side by side, the
  // processor overlaps their multiplications. The stream takes two steps for
  // each step of the halves, as it covers twice their length.
  size_t i = 0, j = 0;
  const size_t both = std::min(na, nb);
  // Each pass needs one block from each half and two from the stream.
  for (; i < both && j + 2 <= nf; ++i, j += 2) {
    mixOne(a1, a2, a + 16 * i);
    mixOne(b1, b2, b + 16 * i);
    mixOne(f1, f2, f + 16 * j);
    mixOne(f1, f2, f + 16 * (j + 1));
  }
  // Whatever the paired loop could not cover is finished chain by chain.
  mixBlocks(a1, a2, a + 16 * i, na - i);
  mixBlocks(b1, b2, b + 16 * i, nb - i);
  mixBlocks(f1, f2, f + 16 * j, nf - j);
  h1_ = f1;
  h2_ = f2;
  // When take == n, the whole block went into buf_ above and tailLen_ is already right.
  if (take < n) {
    tailLen_ = (n - take) % 16;
    std::memcpy(buf_, f + 16 * nf, tailLen_);
  }
  const auto [ka1, ka2] = detail::finish(a1, a2, a + 16 * na, m % 16, detail::foldedLength(m));
  const auto [kb1, kb2] = detail::finish(b1, b2, b + 16 * nb, (n - m) % 16, detail::foldedLength(n - m));
  return Format("%016x%016x%016x%016x", ka1, ka2, kb1, kb2);
}

std::unique_ptr<Hash128> New128() { return std::make_unique<digest128>(); }

Sum Sum128(std::span<const uint8_t> data) { return detail::sum128Seeded(data.data(), data.size(), kSeed); }
Sum Sum128(std::string_view data) { return detail::sum128Seeded(bytes(data), data.size(), kSeed); }

std::string BlockKey(std::span<const uint8_t> block) {
  // Example: a 17-byte block splits into 8 and 9 bytes.
  const size_t m = block.size() / 2;
  const auto [a1, a2] = Sum128(block.first(m));
  const auto [b1, b2] = Sum128(block.subspan(m));
  return Format("%016x%016x%016x%016x", a1, a2, b1, b2);
}

std::string BlockKey(std::string_view block) {
  return BlockKey(std::span<const uint8_t>(bytes(block), block.size()));
}

}  // namespace ridover::murmur3
