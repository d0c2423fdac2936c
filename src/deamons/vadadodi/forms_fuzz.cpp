// The control API's query and URL-encoded form decoding: a query decodes
// whole or not at all, every value that decodes comes back from its own
// escaping, and the second decoding some routes apply never fails loudly.
#include <algorithm>
#include <cctype>

#include "deamons/vadadodi/forms.hpp"
#include "fuzz/fuzz_target.hpp"

namespace ridover::fuzz {
namespace {

// Every byte escaped, so that any text survives a round trip.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Seeds() {
  return {"id=1&id=2&path=%2Fa+b&flag&=x",
          "user=" + Escape("ana@example") + "&password=" + Escape("p&ss=w%rd"),
          "path=" + Escape("C:\\Data\\caf\xc3\xa9") + "&id=repo-1",
          "json=" + Escape("{\"name\":\"/data\",\"scanfolder\":true}"),
          "a=%e2%82%AC&b=%%41&c=%4"};
}

}  // namespace ridover::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  const std::string_view text = fuzz::AsText(data, size);

  const auto unescaped = vadadodi::QueryUnescape(text);
  if (unescaped) {
    fuzz::Check(vadadodi::QueryUnescape(fuzz::Escape(*unescaped)) == unescaped, "escaping undoes decoding");
    fuzz::Check(unescaped->size() <= text.size(), "decoding never grows a text");
    fuzz::Check(vadadodi::DecodeAgain(std::string(text)) == *unescaped, "the second decoding is the same decoding");
  } else {
    fuzz::Check(vadadodi::DecodeAgain(std::string(text)).empty(), "a value that fails the second decoding is empty");
  }

  const auto fields = vadadodi::ParseQuery(text);
  // A query fails exactly when one of its names or values fails.
  bool allDecode = true;
  std::vector<std::pair<std::string, std::string>> firsts;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto name = vadadodi::QueryUnescape(pair.substr(0, eq));
    auto value = vadadodi::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) {
      allDecode = false;
      continue;
    }
    firsts.emplace_back(*name, *value);
  }
  fuzz::Check(fields.has_value() == allDecode, "a query decodes whole or not at all");
  if (fields) {
    for (const auto& [name, value] : fields->All()) {
      const auto first = std::find_if(firsts.begin(), firsts.end(), [&](const auto& p) { return p.first == name; });
      fuzz::Check(first != firsts.end() && first->second == value, "the first value of a name counts", name);
    }
  }
  return 0;
}
