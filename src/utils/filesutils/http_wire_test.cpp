/*
 * Runs wire text through ReadHTTPResponse and then WriteHTTPResponse, and compares the bytes that
 * come out. It checks that every framing (length, chunked, to the end of the stream, bodiless
 * status) becomes one message delimited by its length. It also checks that writing again gives a
 * fixed point, and that a non-chunked coding or a truncated body is refused.
 */
#include "utils/filesutils/http_wire.hpp"

#include <gtest/gtest.h>

#include "protocol/memory_stream.hpp"

namespace ridover::filesutils {
namespace {

Result<std::string> Rewrite(const std::string& wire, size_t bodyLimit = SIZE_MAX) {
  // Seven-byte reads split the head and the chunks across reads before the writer ever sees the
  // parsed response.
  protocol::MemoryStream s(wire, 7);  // a few bytes at a time
  auto r = ReadHTTPResponse(s, bodyLimit);
  if (!r) return Fail(r.error());
  return WriteHTTPResponse(*r);
}

TEST(HTTPWire, WritesOneSelfDelimitedMessageWhateverTheFraming) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::string json = "{\"status\":[]}";
  // In the chunked case the lower-case "transfer-encoding: Chunked" still matches, and the parser
  // drops the ";ext=1" extension. The header becomes Content-Length 11 (5 + 6) where it stood.
  const Case cases[] = {
      {"a length-delimited answer comes out as it went in",
       "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Keep-Alive: timeout=5, max=5\r\nX-Empty: \r\n\r\n" + json,
       "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Keep-Alive: timeout=5, max=5\r\nX-Empty: \r\n\r\n" + json},
      {"chunks are joined and the coding header becomes the length, in place",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\ntransfer-encoding: Chunked\r\nX-After: 1\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nX-After: 1\r\n\r\nhello world"},
      {"trailer fields follow the headers",
       "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\nX-Trailer: t\r\n\r\nabc"},
      {"a body that ran to the end of the stream gets a length",
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\n404 page not found",
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\n404 page not found"},
      {"an empty body that ran to the end still says so",
       "HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a status without a body gets no length", "HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n"},
  };
  for (const Case& c : cases) {
    auto out = Rewrite(c.in);
    ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error().Message();
    EXPECT_EQ(*out, c.out) << c.what;
    // What comes out reads back as the same response.
    auto again = Rewrite(*out);
    ASSERT_TRUE(again.has_value()) << c.what;
    EXPECT_EQ(*again, c.out) << c.what;
  }
}

TEST(HTTPWire, RefusesWhatItCannotDelimitHonestly) {
  // onlyChunked rejects the list because it contains "gzip".
  auto coded = Rewrite("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  ASSERT_FALSE(coded.has_value());
  EXPECT_EQ(coded.error().Message(), "unsupported transfer coding \"gzip, chunked\"");

  auto cut = Rewrite("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 4);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "HTTP response body larger than the limit");

  // A body of exactly the limit fits: the room is 4 and the 4 bytes are not more than that, so
  // bodyTruncated stays false.
  auto fits = Rewrite("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n0123", 4);
  ASSERT_TRUE(fits.has_value());
}

}  // namespace
}  // namespace ridover::filesutils
