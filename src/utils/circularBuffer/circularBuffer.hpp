#pragma once
// A fixed ring of the last N samples: Push overwrites the oldest entry, and
// Head() is the entry Push will overwrite next, that is the oldest one. The
// speed of a connection is (newest total - Head()) / N.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ridover::circularBuffer {

class Buffer {
 public:
  explicit Buffer(size_t size) : buf_(size == 0 ? 1 : size, 0), size_(buf_.size()) {}

  void Push(uint64_t v) {
    buf_[head_] = v;
    ++head_;
    if (head_ == size_) head_ = 0;
  }
  uint64_t Head() const { return buf_[head_]; }
  size_t Size() const { return size_; }

 private:
  std::vector<uint64_t> buf_;
  size_t head_ = 0;
  size_t size_;
};

}  // namespace ridover::circularBuffer
