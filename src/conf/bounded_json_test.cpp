/*
 * Exercises the bounded decoders: the depth limit counts exactly and holds against hostile
 * nesting, syntax errors decode nothing, a decoded DOM equals what nlohmann's plain parser builds,
 * and ReadCBOR takes one item and refuses truncated input or lengths the input cannot hold.
 */
#include "conf/bounded_json.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace ridover::conf {
namespace {

using nlohmann::json;

// `depth` opening brackets then as many closing ones; nestedArrays(3) is "[[[]]]", three
// containers deep.
std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BoundedJSON, DepthLimitIsExact) {
  // With maxDepth 3, open() refuses only once the stack already holds 3 containers, so three
  // levels pass and the fourth '[' is the first one refused.
  EXPECT_TRUE(ParseJSON(nestedArrays(3), 3).has_value());
  auto deep = ParseJSON(nestedArrays(4), 3);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "document nested deeper than 3 levels");
  // Objects count like arrays; brackets inside strings do not count at all.
  EXPECT_FALSE(ParseJSON(R"({"a":{"b":{"c":{}}}})", 3).has_value());
  // The brackets inside the string are lexed as text; the array and the object under "b" reach
  // depth 3 counting the outer object, which is still within the limit.
  auto text = ParseJSON(R"({"a":"[[[[[[","b":[1,{"c":null}]})", 3);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, json::parse(R"({"a":"[[[[[[","b":[1,{"c":null}]})"));
}

TEST(BoundedJSON, HostileDepthIsAnErrorNotACrash) {
  // Balanced, never closed, and a chain of objects never closed: each fails at the 513th opening,
  // before the reader could notice a missing end, so the message is the depth error and not a
  // parse error.
  for (const std::string& doc : {nestedArrays(100000), std::string(100000, '['),
                                 [] {
                                   std::string s;
                                   for (int i = 0; i < 100000; ++i) s += "{\"a\":";
                                   return s;
                                 }()}) {
    auto r = ParseJSON(doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "document nested deeper than 512 levels");
  }
  std::istringstream cbor(std::string(100000, '\x81') + '\x01');  // 100,000 nested one-element arrays
  auto r = ReadCBOR(cbor);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "document nested deeper than 512 levels");
}

TEST(BoundedJSON, SyntaxErrorsDecodeNothing) {
  for (const char* doc : {"", "{", R"({"a":1,})", R"({"a":1} x)", "nul", R"({"a":"\u00"})", "[1 2]"}) {
    auto r = ParseJSON(doc);
    ASSERT_FALSE(r.has_value()) << doc;
    EXPECT_NE(r.error().Message().find("parse error"), std::string::npos) << r.error().Message();
  }
}

TEST(BoundedJSON, BuildsTheSameValueAsThePlainParser) {
  // Covers every kind of value put() places: a string with an embedded NUL, the largest unsigned
  // 64-bit number, a float, empty and nested containers, and a repeated key.
  const std::string doc =
      R"({"s":"x\u0000y","n":-5,"u":18446744073709551615,"f":1.5,"b":true,"z":null,"a":[[],{},[1,[2]]],"d":1,"d":2})";
  auto r = ParseJSON(doc);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, json::parse(doc));
  // key() reaches the member through operator[] on the open object, so the second "d" overwrites
  // the first, as the plain parser does.
  EXPECT_EQ((*r)["d"], 2);  // a repeated member: the last one counts
  EXPECT_EQ((*r)["s"].get<std::string>(), std::string("x\0y", 3));
}

// ReadCBOR passes strict as false, so the reader stops after one item instead of requiring the end
// of input; the stream is left exactly at "tail".
TEST(BoundedJSON, CBORReadsOneItemAndLeavesTheRest) {
  const json first = {{"k", json::array({"a", "b"})}, {"n", 7}};
  auto bytes = json::to_cbor(first);
  std::string stream(bytes.begin(), bytes.end());
  stream += "tail";
  std::istringstream in(stream);
  auto r = ReadCBOR(in);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, first);
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "tail");
}

TEST(BoundedJSON, CBORTruncationsAndLiesAreErrors) {
  const auto bytes = json::to_cbor(json{{"key", "value"}, {"list", {1, 2, 3}}});
  // Every proper prefix, the empty one included, must fail; n stops one short of the whole
  // encoding.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::istringstream in(std::string(bytes.begin(), bytes.begin() + static_cast<long>(n)));
    EXPECT_FALSE(ReadCBOR(in).has_value()) << "prefix of " << n << " bytes";
  }
  // Lengths that promise far more than the input holds.
  for (const std::string& lie : {std::string("\x7b\x7f\xff\xff\xff\xff\xff\xff\xff" "ab", 11),
                                 std::string("\x9b\x7f\xff\xff\xff\xff\xff\xff\xff\x01", 10),
                                 std::string("\xbb\x7f\xff\xff\xff\xff\xff\xff\xff", 9)}) {
    // Whether the reader reports such input through parse_error or by throwing, parseWith turns it
    // into a failed Result, so no exception leaves ReadCBOR.
    std::istringstream in(lie);
    EXPECT_FALSE(ReadCBOR(in).has_value());
  }
}

}  // namespace
}  // namespace ridover::conf
