#include "utils/filesutils/http_wire.hpp"

#include <string_view>

#include "base/ascii.hpp"
#include "base/format.hpp"

namespace ridover::filesutils {
namespace {

// True when every coding listed is "chunked" (in any case); a list such as
// "gzip, chunked" names a content transformation this writer cannot undo.
bool onlyChunked(std::string_view codings) {
  bool any = false;
  while (!codings.empty()) {
    const size_t comma = codings.find(',');
    const std::string_view item = TrimBlanks(codings.substr(0, comma));
    if (!item.empty()) {
      if (!EqualFoldASCII(item, "chunked")) return false;
      any = true;
    }
    if (comma == std::string_view::npos) break;
    codings.remove_prefix(comma + 1);
  }
  return any;
}

bool bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

Result<std::string> WriteHTTPResponse(const HTTPResponse& r) {
  if (r.bodyTruncated) return Fail(Error::New("HTTP response body larger than the limit"));
  bool chunked = false;
  bool hasLength = false;
  for (const auto& [name, value] : r.headers) {
    if (EqualFoldASCII(name, "Transfer-Encoding")) {
      if (!onlyChunked(value)) return Fail(NewError("unsupported transfer coding %q", value));
      chunked = true;
    } else if (EqualFoldASCII(name, "Content-Length")) {
      hasLength = true;
    }
  }
  const std::string length = std::to_string(r.body.size());

  std::string out;
  out.reserve(r.body.size() + 512);
  out.append(Format("HTTP/%d.%d %d %s\r\n", r.versionMajor, r.versionMinor, r.status, r.reason));
  bool lengthWritten = false;
  for (const auto& [name, value] : r.headers) {
    if (chunked && (EqualFoldASCII(name, "Transfer-Encoding") || EqualFoldASCII(name, "Content-Length"))) {
      // A chunked message must not carry a Content-Length of its own; the
      // one length written is the body's.
      if (!lengthWritten) appendHeader(out, "Content-Length", length);
      lengthWritten = true;
      continue;
    }
    appendHeader(out, name, value);
  }
  if (!chunked && !hasLength && !bodiless(r.status)) appendHeader(out, "Content-Length", length);
  out.append("\r\n");
  out.append(r.body);
  return out;
}

}  // namespace ridover::filesutils
