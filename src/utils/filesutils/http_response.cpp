#include "utils/filesutils/http_response.hpp"

#include <http_parser.h>

#include <array>

#include "base/format.hpp"

namespace ridover::filesutils {
namespace {

// Callbacks may deliver a name or a value in pieces (a header that straddles
// two reads); a piece continues the last one until the other kind starts.
struct Reader {
  http_parser parser{};
  http_parser_settings settings{};
  HTTPResponse out;
  size_t bodyLimit;
  bool toHead;
  bool inValue = false;
  bool complete = false;
  // An interim (1xx) response just ended; the final one follows.
  bool interim = false;

  Reader(size_t limit, bool head) : bodyLimit(limit), toHead(head) {
    Restart();
    http_parser_settings_init(&settings);
    settings.on_status = [](http_parser* p, const char* at, size_t len) {
      self(p).out.reason.append(at, len);
      return 0;
    };
    settings.on_header_field = [](http_parser* p, const char* at, size_t len) {
      Reader& r = self(p);
      if (r.out.headers.empty() || r.inValue) r.out.headers.emplace_back();
      r.inValue = false;
      r.out.headers.back().first.append(at, len);
      return 0;
    };
    settings.on_header_value = [](http_parser* p, const char* at, size_t len) {
      Reader& r = self(p);
      r.inValue = true;
      r.out.headers.back().second.append(at, len);
      return 0;
    };
    // 1 tells the parser that no body follows, whatever the headers say.
    settings.on_headers_complete = [](http_parser* p) { return self(p).toHead ? 1 : 0; };
    settings.on_body = [](http_parser* p, const char* at, size_t len) {
      Reader& r = self(p);
      const size_t room = r.bodyLimit - std::min(r.bodyLimit, r.out.body.size());
      if (len > room) r.out.bodyTruncated = true;
      r.out.body.append(at, std::min(len, room));
      return 0;
    };
    settings.on_message_complete = [](http_parser* p) {
      Reader& r = self(p);
      // 100 Continue and its kind come before the answer and are not it;
      // 101 is final: the connection now speaks another protocol.
      if (p->status_code >= 100 && p->status_code < 200 && p->status_code != 101) {
        r.interim = true;
      } else {
        r.complete = true;
      }
      // Either way parsing stops here: after an interim response the parser
      // starts afresh on the bytes that follow; after the final one whatever
      // follows stays unparsed (one response per connection).
      http_parser_pause(p, 1);
      return 0;
    };
  }

  void Restart() {
    http_parser_init(&parser, HTTP_RESPONSE);
    parser.data = this;
    out = HTTPResponse{};
    inValue = false;
    interim = false;
  }

  static Reader& self(http_parser* p) { return *static_cast<Reader*>(p->data); }

  // An empty chunk tells the parser that the stream ended.
  Error Feed(const char* data, size_t len) {
    for (;;) {
      const size_t used = http_parser_execute(&parser, &settings, data, len);
      const auto err = HTTP_PARSER_ERRNO(&parser);
      if (err == HPE_PAUSED && interim) {
        Restart();
        if (used >= len) return {};
        data += used;
        len -= used;
        continue;
      }
      if (err == HPE_OK || (err == HPE_PAUSED && complete)) return {};
      return NewError("malformed HTTP response: %s", http_errno_description(err));
    }
  }
};

}  // namespace

Result<HTTPResponse> ReadHTTPResponse(protocol::Stream& stream, size_t bodyLimit, bool toHead) {
  Reader reader(bodyLimit, toHead);
  std::array<char, kHTTPReadBuffer> buf;
  while (!reader.complete) {
    auto n = stream.Read(buf);
    if (!n) {
      // A TLS peer that closes without close_notify ends the stream as well:
      // a response whose body runs to the end is complete all the same, and
      // one that promised more is still caught below.
      if (!Is(n.error(), protocol::ErrorEOF) && !Is(n.error(), protocol::ErrorUnexpectedEOF)) return Fail(n.error());
      if (Error e = reader.Feed(nullptr, 0)) return Fail(e);
      if (!reader.complete) return Fail(n.error());
      break;
    }
    if (Error e = reader.Feed(buf.data(), *n)) return Fail(e);
  }
  reader.out.versionMajor = reader.parser.http_major;
  reader.out.versionMinor = reader.parser.http_minor;
  reader.out.status = static_cast<int>(reader.parser.status_code);
  return std::move(reader.out);
}

}  // namespace ridover::filesutils
