#pragma once
// The 128-bit hash that names every uploaded block and fingerprints every
// uploaded file: MurmurHash3 x64 128 with the seed 1, one-shot and streaming.
//
// One particular that existing backups depend on: the length folded in at the
// end is the byte count modulo 2^32 read as a signed 32-bit number and
// sign-extended, so streams of 2 GiB or more hash differently from a 64-bit
// length. The one-shot and the streaming forms both follow it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace ridover::murmur3 {

// The two lanes of a result, h1 first.
using Sum = std::pair<uint64_t, uint64_t>;

inline constexpr uint32_t kSeed = 1;

// The streaming hash handed out by New128. Bytes written in any split hash as
// their concatenation would in one piece.
class Hash128 {
 public:
  virtual ~Hash128() = default;

  // Adds bytes to the hashed stream; always takes all of them and never fails.
  virtual Result<size_t> Write(std::span<const uint8_t> p) = 0;
  Result<size_t> Write(std::string_view p) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  }
  virtual void Reset() = 0;
  virtual int Size() const = 0;
  virtual int BlockSize() const = 0;
  // The hash of everything written since the last reset; writing may go on.
  virtual Sum Sum128() const = 0;
  // The same as 32 lowercase hexadecimal digits, h1 then h2.
  virtual std::string SumStr() const = 0;
};

// The streaming state. Whole 16-byte blocks are mixed straight from the
// caller's bytes; only a tail shorter than a block is copied, into buf_.
class digest128 final : public Hash128 {
 public:
  digest128() { Reset(); }

  using Hash128::Write;
  Result<size_t> Write(std::span<const uint8_t> p) override;
  void Reset() override;
  int Size() const override { return 16; }
  int BlockSize() const override { return 1; }
  Sum Sum128() const override;
  std::string SumStr() const override;

  // Writes `block` and returns its BlockKey, in one pass over its bytes: the
  // same key and the same stream as BlockKey followed by Write.
  std::string WriteBlock(std::span<const uint8_t> block);
  std::string WriteBlock(std::string_view block) {
    return WriteBlock(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
  }

  // Pretends `n` bytes have gone through (only the byte counter moves), so the
  // length rule of streams past 2 GiB is testable without hashing them.
  void SetByteCountForTest(uint64_t n) { clen_ = static_cast<int32_t>(static_cast<uint32_t>(n)); }

 private:
  // Mixes the whole blocks at the front of `p` and returns what is left over.
  std::span<const uint8_t> bmix(std::span<const uint8_t> p);
  // Back to the seed in both lanes.
  void reset();

  int32_t clen_ = 0;  // bytes written since the last reset, wrapping modulo 2^32
  size_t tailLen_ = 0;
  uint8_t buf_[16] = {};
  uint64_t h1_ = kSeed;
  uint64_t h2_ = kSeed;
};

// A new streaming hash, already reset.
std::unique_ptr<Hash128> New128();

// The one-shot hash with the seed 1.
Sum Sum128(std::span<const uint8_t> data);
Sum Sum128(std::string_view data);

// A block's key: the hashes of its two halves (split at size / 2, so an odd
// block's second half is one byte longer and a 1-byte block's first half is
// empty) as 64 lowercase hexadecimal digits.
std::string BlockKey(std::span<const uint8_t> block);
std::string BlockKey(std::string_view block);

namespace detail {
// The length folded into the final mix for a stream of `n` bytes.
uint64_t foldedLength(uint64_t n);
// The final mix of a state whose lanes are h1, h2 after the whole blocks, with
// the `tailLen` (< 16) remaining bytes and the already folded length.
Sum finish(uint64_t h1, uint64_t h2, const uint8_t* tail, size_t tailLen, uint64_t length);
// The one-shot hash with any seed (the published algorithm's seed parameter).
Sum sum128Seeded(const uint8_t* data, size_t n, uint32_t seed);
}  // namespace detail

}  // namespace ridover::murmur3
