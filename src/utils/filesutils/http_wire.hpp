#pragma once
// Writes an HTTP/1.x response back in wire form: status line, header lines,
// blank line, body. The back tunnel reads the local control API's answer with
// ReadHTTPResponse and hands the backup server these bytes.
#include <string>

#include "base/error.hpp"
#include "utils/filesutils/http_response.hpp"

namespace ridover::filesutils {

// The wire form of `r` as one self-delimiting message. The reader has already
// undone the body's transfer framing, so the body is written as it stands and
// delimited by its length:
//
// - a response that came with Content-Length keeps every header as sent, in
//   order, and so comes out byte for byte as the peer wrote it;
// - a chunked response has its Transfer-Encoding header replaced, in place, by
//   "Content-Length: <body bytes>"; trailer fields follow the other headers;
// - a response whose body ran to the end of the stream gets a Content-Length
//   header after the others;
// - a status that carries no body (1xx, 204, 304) gets no length added.
//
// Fails when the body was cut at the reader's limit (the length would lie)
// and when a transfer coding other than chunked was applied (the body would
// still be encoded and nothing could say how).
Result<std::string> WriteHTTPResponse(const HTTPResponse& r);

}  // namespace ridover::filesutils
