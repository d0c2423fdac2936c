/*
 * Tests ReadHTTPResponse over in-memory streams: MemoryStream cuts the wire bytes into reads of a
 * fixed size and then fails with a chosen error, and PiecesStream hands out exact pieces, one per
 * read. Each test checks the parsed status, reason, headers and body, or the exact error text. The
 * cases cover read sizes down to one byte, each way a body can end, interim responses, HEAD
 * answers and the body limit. A case that ends its stream with kReset passes only if the reader
 * stops before it asks for another read.
 */
#include "utils/filesutils/http_response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "base/format.hpp"
#include "protocol/memory_stream.hpp"

namespace ridover::filesutils {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// How a TLS stream reports a peer that closed without close_notify.
const Error kTLSCut = NewError("read tls 127.0.0.1:1: %v", protocol::ErrorUnexpectedEOF);
// Neither ErrorEOF nor ErrorUnexpectedEOF, so ReadHTTPResponse hands this error back unchanged
// instead of treating it as the end of the stream.
const Error kReset = Error::New("read tcp 127.0.0.1:1: Connection reset by peer");

TEST(HTTPResponse, ReadsStatusHeadersInOrderAndBodyWhateverTheReadSizes) {
  const std::string head =
      "HTTP/1.1 201 Created Here\r\nContent-Type: application/json\r\nX-Multi: a\r\nset-cookie: one\r\n"
      "X-Multi: b\r\nX-Long: ";
  // 5000 bytes is more than kHTTPReadBuffer, so even the largest step splits this value over at
  // least two reads, and each later piece must extend the same header.
  const std::string longValue(5000, 'v');  // a value that spans reads
  const Headers wantHeaders = {{"Content-Type", "application/json"},
                               {"X-Multi", "a"},
                               {"set-cookie", "one"},
                               {"X-Multi", "b"},
                               {"X-Long", longValue},
                               {"Content-Length", "7"}};
  const std::string wire = head + longValue + "\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  // Steps of 1 and 7 split names, values and CRLFs at many points. The second response appended to
  // the wire must stay unread, because the 7-byte Content-Length ends the answer first.
  for (const size_t step : {size_t{1}, size_t{7}, size_t{4096}, wire.size()}) {
    // The stream ends with an error nobody should see: the length ends the body.
    protocol::MemoryStream s(wire + "HTTP/1.1 200 OK\r\n\r\n", step, kReset);
    auto r = ReadHTTPResponse(s);
    ASSERT_TRUE(r.has_value()) << step << ": " << r.error().Message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->reason, "Created Here");
    EXPECT_EQ(r->versionMajor, 1);
    EXPECT_EQ(r->versionMinor, 1);
    EXPECT_EQ(r->headers, wantHeaders) << step;
    EXPECT_EQ(r->body, "{\"a\":1}");
    EXPECT_FALSE(r->bodyTruncated);
    // Every read is offered the full kHTTPReadBuffer, however few bytes the stream gives back.
    for (size_t n : s.bufferSizes) EXPECT_EQ(n, kHTTPReadBuffer);
  }
}

// How the body ends, and which ends make a complete response.
TEST(HTTPResponse, EndOfStreamCompletesOnlyAResponseThatRunsToIt) {
  // An empty wantError means success is expected, and only then is wantBody checked.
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
    // 4096 is more than any wire here, so each response arrives in a single read followed by
    // `end`.
    protocol::MemoryStream s(c.wire, 4096, c.end);
    auto r = ReadHTTPResponse(s);
    // A TLS cut and a clean EOF both feed the parser an empty chunk. The parser then finishes a
    // to-the-end body, or fails with "stream ended at an unexpected time" when a length, a chunk
    // or the head is still owed. A reset is returned as it is, and an empty stream gives back the
    // bare EOF error.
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

// A stream whose reads hand out exactly the given pieces, one per read, then
// fail with `end`.
class PiecesStream final : public protocol::Stream {
 public:
  // The pieces are copied into a deque so that Read can drop each one from the front once it is
  // used up.
  PiecesStream(std::vector<std::string> pieces, Error end) : pieces_(pieces.begin(), pieces.end()), end_(end) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pieces_.empty()) return Fail(end_);
    std::string& piece = pieces_.front();
    // A piece longer than the buffer is handed out over several reads, keeping its unread tail at
    // the front.
    const size_t n = std::min(buf.size(), piece.size());
    std::copy_n(piece.data(), n, buf.data());
    piece.erase(0, n);
    if (piece.empty()) pieces_.pop_front();
    return n;
  }
  // Writes, closes and deadlines all succeed and do nothing, since the reader only reads.
  Result<size_t> Write(std::string_view data) override { return data.size(); }
  Error Close() override { return {}; }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  size_t Left() const { return pieces_.size(); }

 private:
  std::deque<std::string> pieces_;
  Error end_;
};

// Interim responses come before the answer and are skipped, whether they
// arrive in reads of their own or together with the answer; whatever follows
// a complete answer in the same read is left alone.
TEST(HTTPResponse, InterimResponsesAreSkippedAndBytesAfterTheAnswerIgnored) {
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string kProcessing = "HTTP/1.1 102 Processing\r\nX-Step: 1\r\n\r\n";
  const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: yes\r\n\r\nok";
  const std::string kExtra = "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\ngarbage\x01\x02";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
  } cases[] = {
      {"100 in a read of its own", {kContinue, kAnswer}},
      {"100 and the answer in one read", {kContinue + kAnswer}},
      {"100 cut across reads", {kContinue.substr(0, 10), kContinue.substr(10) + kAnswer.substr(0, 5), kAnswer.substr(5)}},
      {"two interim responses, one with headers", {kContinue, kProcessing + kAnswer}},
      {"answer with extra bytes in the same read", {kAnswer + kExtra}},
      {"100, then answer with extra bytes", {kContinue, kAnswer + kExtra}},
      {"all in one read", {kContinue + kProcessing + kAnswer + kExtra}},
  };
  for (const auto& c : cases) {
    // Byte by byte as well as in the given pieces.
    std::string all;
    // The same bytes are also fed one per read, so the end of every interim response lands exactly
    // at the end of a read.
    for (const auto& r : c.reads) all += r;
    std::vector<std::string> bytes;
    for (char ch : all) bytes.emplace_back(1, ch);
    for (const auto& reads : {c.reads, bytes}) {
      PiecesStream s(reads, kReset);
      // kExtra, a 500 response followed by junk, must be neither parsed nor read past. A further
      // read would hit kReset.
      auto r = ReadHTTPResponse(s);
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_EQ(r->reason, "OK") << c.name;
      EXPECT_EQ(r->body, "ok") << c.name;
      // Restart clears the output after each interim response, so the X-Step header of the 102 is
      // not carried into the answer.
      EXPECT_EQ(r->headers, (Headers{{"Content-Length", "2"}, {"X-Final", "yes"}})) << c.name << ": interim headers kept";
    }
  }
}

TEST(HTTPResponse, AnInterimResponseAloneIsNoAnswer) {
  for (const Error& end : {protocol::ErrorEOF, kTLSCut, kReset}) {
    // Once the 100 is skipped, the stream ends with no answer. EOF and a TLS cut fail because the
    // reader is not complete, and a reset fails as itself.
    PiecesStream s({"HTTP/1.1 100 Continue\r\n\r\n"}, end);
    auto r = ReadHTTPResponse(s);
    ASSERT_FALSE(r.has_value()) << end.Message();
  }
  // 101 is final: the connection speaks another protocol from here.
  PiecesStream s({"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n\x00\x01"}, kReset);
  // 101 counts as final, so reading stops after its headers and kReset is never reached.
  auto r = ReadHTTPResponse(s);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 101);
}

TEST(HTTPResponse, TheAnswerToHeadEndsWithItsHeaders) {
  // The connection stays open after the answer: nothing more may be read.
  for (const std::string head : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
                                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    protocol::MemoryStream s(head, 4096, kReset);
    // The headers promise 10 bytes or chunks that never come. With toHead the answer is complete
    // after its headers, in a single read.
    auto r = ReadHTTPResponse(s, SIZE_MAX, /*toHead=*/true);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(s.bufferSizes.size(), 1u) << head;
    protocol::MemoryStream asGet(head, 4096, kReset);
    EXPECT_FALSE(ReadHTTPResponse(asGet).has_value()) << "the same bytes as the answer to a GET are cut short";
  }
}

TEST(HTTPResponse, BodyBeyondTheLimitIsReadAndDropped) {
  // With reads of 4 bytes and a limit of 3, the body callback keeps only what fits and sets
  // bodyTruncated. It still consumes all 10 bytes, so Content-Length ends the message before
  // kReset.
  protocol::MemoryStream s("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 4, kReset);
  auto r = ReadHTTPResponse(s, 3);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "012");
  EXPECT_TRUE(r->bodyTruncated);
}

}  // namespace
}  // namespace ridover::filesutils
