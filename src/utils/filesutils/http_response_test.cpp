#include "utils/filesutils/http_response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "base/format.hpp"

namespace ridover::filesutils {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A stream that hands out a scripted byte string in reads of at most `step`
// bytes and then fails with `end`; it remembers the buffer sizes asked for.
class ScriptedStream final : public protocol::Stream {
 public:
  ScriptedStream(std::string bytes, size_t step, Error end) : bytes_(std::move(bytes)), step_(step), end_(end) {}
  Result<size_t> Read(std::span<char> buf) override {
    bufferSizes.push_back(buf.size());
    if (pos_ == bytes_.size()) return Fail(end_);
    const size_t n = std::min({buf.size(), step_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Result<size_t> Write(std::string_view data) override { return data.size(); }
  Error Close() override { return {}; }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  std::vector<size_t> bufferSizes;

 private:
  std::string bytes_;
  size_t pos_ = 0;
  size_t step_;
  Error end_;
};

// How a TLS stream reports a peer that closed without close_notify.
const Error kTLSCut = NewError("read tls 127.0.0.1:1: %v", protocol::ErrorUnexpectedEOF);
const Error kReset = Error::New("read tcp 127.0.0.1:1: Connection reset by peer");

TEST(HTTPResponse, ReadsStatusHeadersInOrderAndBodyWhateverTheReadSizes) {
  const std::string head =
      "HTTP/1.1 201 Created Here\r\nContent-Type: application/json\r\nX-Multi: a\r\nset-cookie: one\r\n"
      "X-Multi: b\r\nX-Long: ";
  const std::string longValue(5000, 'v');  // a value that spans reads
  const Headers wantHeaders = {{"Content-Type", "application/json"},
                               {"X-Multi", "a"},
                               {"set-cookie", "one"},
                               {"X-Multi", "b"},
                               {"X-Long", longValue},
                               {"Content-Length", "7"}};
  const std::string wire = head + longValue + "\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  for (const size_t step : {size_t{1}, size_t{7}, size_t{4096}, wire.size()}) {
    // The stream ends with an error nobody should see: the length ends the body.
    ScriptedStream s(wire + "HTTP/1.1 200 OK\r\n\r\n", step, kReset);
    auto r = ReadHTTPResponse(s);
    ASSERT_TRUE(r.has_value()) << step << ": " << r.error().Message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->reason, "Created Here");
    EXPECT_EQ(r->versionMajor, 1);
    EXPECT_EQ(r->versionMinor, 1);
    EXPECT_EQ(r->headers, wantHeaders) << step;
    EXPECT_EQ(r->body, "{\"a\":1}");
    EXPECT_FALSE(r->bodyTruncated);
    for (size_t n : s.bufferSizes) EXPECT_EQ(n, kHTTPReadBuffer);
  }
}

// How the body ends, and which ends make a complete response.
TEST(HTTPResponse, EndOfStreamCompletesOnlyAResponseThatRunsToIt) {
  struct Case {
    const char* name;
    std::string wire;
    Error end;
    std::string wantBody;  // when no error is wanted
    std::string wantError;
  } cases[] = {
      {"length-delimited", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", kReset, "hello", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", kReset,
       "hello", ""},
      {"to the end, closed cleanly", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", protocol::ErrorEOF,
       "hello", ""},
      {"to the end, TLS cut without close_notify", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", kTLSCut,
       "hello", ""},
      {"HTTP/1.0 to the end, TLS cut", "HTTP/1.0 200 OK\r\n\r\nhello", kTLSCut, "hello", ""},
      {"to the end, reset", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", kReset, "", kReset.Message()},
      {"short of its length, closed cleanly", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello",
       protocol::ErrorEOF, "", "malformed HTTP response: stream ended at an unexpected time"},
      {"short of its length, TLS cut", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", kTLSCut, "",
       "malformed HTTP response: stream ended at an unexpected time"},
      {"chunked without its last chunk, TLS cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       kTLSCut, "", "malformed HTTP response: stream ended at an unexpected time"},
      {"head cut, TLS cut", "HTTP/1.1 200 OK\r\nContent-Le", kTLSCut, "",
       "malformed HTTP response: stream ended at an unexpected time"},
      {"nothing at all", "", protocol::ErrorEOF, "", "EOF"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", protocol::ErrorEOF, "", "malformed HTTP response: invalid constant string"},
  };
  for (const auto& c : cases) {
    ScriptedStream s(c.wire, 4096, c.end);
    auto r = ReadHTTPResponse(s);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_EQ(r->body, c.wantBody) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.wantError) << c.name;
    }
  }
}

TEST(HTTPResponse, BodyBeyondTheLimitIsReadAndDropped) {
  ScriptedStream s("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 4, kReset);
  auto r = ReadHTTPResponse(s, 3);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "012");
  EXPECT_TRUE(r->bodyTruncated);
}

}  // namespace
}  // namespace ridover::filesutils
