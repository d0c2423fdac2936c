#pragma once
// A stream over bytes in memory, for the tests and fuzz targets of the readers
// that sit on streams: it hands its bytes out in reads of at most `step`
// bytes, so that every way a peer's data can be cut up is reachable, then
// fails every read with `end`. Header-only, so that fuzz targets use it
// without the test libraries.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/stream.hpp"

namespace ridover::protocol {

class MemoryStream final : public Stream {
 public:
  MemoryStream(std::string bytes, size_t step, Error end = ErrorEOF)
      : bytes_(std::move(bytes)), step_(std::max<size_t>(step, 1)), end_(std::move(end)) {}

  Result<size_t> Read(std::span<char> buf) override {
    bufferSizes.push_back(buf.size());
    if (pos_ == bytes_.size()) return Fail(end_);
    const size_t n = std::min({buf.size(), step_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Result<size_t> Write(std::string_view data) override {
    written.append(data);
    return data.size();
  }
  Error Close() override { return {}; }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  // The size of every buffer a read was given, in order.
  std::vector<size_t> bufferSizes;
  // Everything written.
  std::string written;

 private:
  std::string bytes_;
  size_t pos_ = 0;
  size_t step_;
  Error end_;
};

}  // namespace ridover::protocol
