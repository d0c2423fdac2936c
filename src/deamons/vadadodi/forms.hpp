#pragma once
// The inputs of the control API: URL-query decoding and form fields, strict
// enough that a malformed request is refused rather than half understood.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace ridover::vadadodi {

// Named inputs of one request; the first value of a repeated name counts, a
// missing name reads as empty text.
class Fields {
 public:
  void Add(std::string name, std::string value) { values_.try_emplace(std::move(name), std::move(value)); }
  std::string Get(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }
  const std::map<std::string, std::string>& All() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

// URL-query decoding: "+" becomes a space and "%XX" the byte it names.
// Nothing for a "%" that is not followed by two hexadecimal digits.
std::optional<std::string> QueryUnescape(std::string_view s);

// "a=1&b=2" into fields, both sides decoded; nothing when any escape is bad.
std::optional<Fields> ParseQuery(std::string_view query);

// The second decoding some routes apply to a value the router decoded
// already; a value that fails it becomes empty text.
std::string DecodeAgain(const std::string& value);


}  // namespace ridover::vadadodi
