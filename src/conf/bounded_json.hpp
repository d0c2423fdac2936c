#pragma once
// Decoding of JSON text and CBOR items into nlohmann DOM values with a bound
// on nesting depth.
//
// Every document we decode comes from a file or a peer we do not control, and a
// DOM that nests without limit makes every later recursive walk of it (dump,
// comparison, copy) a stack overflow waiting to happen. The decoders here drive
// nlohmann's own lexer and binary reader through a SAX handler that builds the
// DOM with an explicit stack and refuses to open a container past the limit, so
// a 100,000-deep array is a clear error instead of a crash.
#include <cstddef>
#include <istream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.hpp"

namespace ridover::conf {

// Generous for every record we store; far below what a recursive walk of the
// DOM can take on a default thread stack.
inline constexpr size_t kMaxNestingDepth = 512;

// Parses one whole JSON text (nothing but white space may follow the value).
// A syntax error or a document nested deeper than `maxDepth` containers decodes
// nothing.
Result<nlohmann::json> ParseJSON(std::string_view text, size_t maxDepth = kMaxNestingDepth);

// Reads exactly one CBOR item from `in`, leaving any bytes after it unread.
Result<nlohmann::json> ReadCBOR(std::istream& in, size_t maxDepth = kMaxNestingDepth);

}  // namespace ridover::conf
