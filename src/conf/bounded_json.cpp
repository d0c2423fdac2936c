#include "conf/bounded_json.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/format.hpp"

namespace ridover::conf {
namespace {

using nlohmann::json;

// SAX handler that assembles the DOM without recursion and stops at the depth
// limit before the reader descends any further.
class BoundedBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  BoundedBuilder(json& root, size_t maxDepth) : root_(root), maxDepth_(maxDepth) {}

  bool null() { return put(json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)) != nullptr; }
  bool string(string_t& v) { return put(json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(json(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(string_t& k) {
    pendingMember_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }

 private:
  // Places a finished value where the reader is: the root, the end of the open
  // array, or the member whose key came last. Only the innermost open container
  // ever grows, so the pointers kept on the stack stay valid.
  json* put(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *pendingMember_ = std::move(v);
    return pendingMember_;
  }

  bool open(json::value_t type) {
    if (stack_.size() >= maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    json* v = put(json(type));
    stack_.push_back(v);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  size_t maxDepth_;
  std::vector<json*> stack_;
  json* pendingMember_ = nullptr;
  bool tooDeep_ = false;
  std::string error_;
};

template <class Input>
Result<json> parseWith(Input&& input, json::input_format_t format, bool strict, size_t maxDepth) {
  json root;
  BoundedBuilder builder(root, maxDepth);
  bool ok = false;
  try {
    ok = json::sax_parse(std::forward<Input>(input), &builder, format, strict);
  } catch (const std::exception& e) {
    // Parse errors arrive through the handler; what is left are failures of
    // the input itself, such as a stream whose read fails.
    return Fail(Error::New(e.what()));
  }
  if (ok) return root;
  if (builder.tooDeep()) return Fail(NewError("document nested deeper than %d levels", maxDepth));
  if (!builder.error().empty()) return Fail(Error::New(builder.error()));
  return Fail(Error::New("document could not be decoded"));
}

}  // namespace

Result<json> ParseJSON(std::string_view text, size_t maxDepth) {
  return parseWith(text, json::input_format_t::json, true, maxDepth);
}

Result<json> ReadCBOR(std::istream& in, size_t maxDepth) {
  return parseWith(in, json::input_format_t::cbor, false, maxDepth);
}

}  // namespace ridover::conf
