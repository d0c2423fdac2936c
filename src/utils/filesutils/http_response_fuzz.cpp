// The HTTP/1.x response reader shared by the management calls and the back
// tunnel, over an in-memory stream. The first byte picks how the bytes are cut
// into reads and how the stream ends; the rest is what the peer sent. A
// response that reads must be whole: a body within the limit and a final
// status.
#include <algorithm>

#include "fuzz/fuzz_target.hpp"
#include "protocol/memory_stream.hpp"
#include "protocol/stream.hpp"
#include "utils/filesutils/http_response.hpp"

namespace ridover::fuzz {
namespace {

const Error kReset = Error::New("read tcp: Connection reset by peer");

}  // namespace

std::vector<std::string> Seeds() {
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\nX-T: 1\r\n\r\n",
      "HTTP/1.0 404 Not Found\r\nX-Multi: a\r\nX-Multi: b\r\n\r\nto the end",
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 500 After\r\n\r\n",
      "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
  };
  std::vector<std::string> seeds;
  // Whole reads ending in a reset, small reads ending cleanly.
  for (const auto& a : answers) seeds.push_back(std::string(1, '\x00') + a);
  for (const auto& a : answers) seeds.push_back(std::string(1, '\x45') + a);
  return seeds;
}

}  // namespace ridover::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  if (size == 0) return 0;
  // Low six bits: the read size (0 means the whole buffer); top two: the end.
  const size_t step = (data[0] & 0x3f) == 0 ? SIZE_MAX : (data[0] & 0x3f);
  const Error ends[] = {fuzz::kReset, protocol::ErrorEOF, protocol::ErrorUnexpectedEOF, fuzz::kReset};
  const size_t limit = 64;
  protocol::MemoryStream s(std::string(fuzz::AsText(data + 1, size - 1)), step, ends[data[0] >> 6]);
  auto r = filesutils::ReadHTTPResponse(s, limit);
  if (!r) {
    fuzz::Check(!r.error().Message().empty(), "a failure says why");
    return 0;
  }
  fuzz::Check(r->body.size() <= limit, "the body stays within the limit");
  fuzz::Check(r->status < 100 || r->status >= 200 || r->status == 101, "an interim response is never the answer",
              std::to_string(r->status));
  return 0;
}
