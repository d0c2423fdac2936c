#pragma once
// Reads one HTTP/1.x response from a stream: the management calls read their
// answers with it, and the back tunnel reads the local control API's.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "protocol/stream.hpp"

namespace ridover::filesutils {

// Bytes handed to the parser per read.
inline constexpr size_t kHTTPReadBuffer = 4096;

struct HTTPResponse {
  int versionMajor = 1;
  int versionMinor = 1;
  int status = 0;
  std::string reason;
  // As sent: in order, names with their spelling, repeats kept.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body went beyond the limit given to the reader; the rest was read
  // and dropped.
  bool bodyTruncated = false;
};

// Reads one response from `stream`, kHTTPReadBuffer bytes at a time, without
// knowledge of the request that caused it. The body is delimited as the
// response says (Content-Length, chunked, or the end of the stream), and only
// the first `bodyLimit` bytes of it are kept. The end of the stream counts as
// such whether the peer ended cleanly or, over TLS, just closed the
// connection without close_notify; an end before the response is complete is
// an error, and so is a malformed response. Interim responses (1xx other than
// 101) that come before the answer are skipped. Bytes that arrive after the
// answer in the same read are dropped: one response per connection. The
// answer to a HEAD request (`toHead`) ends with its headers: they describe the
// body a GET would get, and none follows.
Result<HTTPResponse> ReadHTTPResponse(protocol::Stream& stream, size_t bodyLimit = SIZE_MAX, bool toHead = false);

}  // namespace ridover::filesutils
