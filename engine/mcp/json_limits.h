// The bound check that every JSON text from outside passes before anything parses it: one pass
// over the text that builds no values and stops at the first limit, so a hostile text (a
// million nested arrays, a billion tiny members) costs a scan and a small stack, never a tree.
//
// The scan reads the text as a stream of tokens: "{", "}", "[", "]", true, false, null, a
// number, a string, and the end of input. A string with escape sequences comes in pieces: each
// run of plain characters ahead of an escape, and each escape (a surrogate pair written as two
// \u escapes is one), is a token of its own ahead of the string's final piece; a string without
// escapes is one token. Commas, colons and whitespace are not tokens. Grammar is strict JSON:
// one value, no trailing commas, strings in well-formed UTF-8 without raw control bytes,
// numbers in JSON syntax. Two things are left to the parser that runs afterwards: duplicate
// object keys, and numbers whose magnitude no double holds. An unpaired surrogate escape is
// accepted here, as the parser accepts it.
//
// The limits, each reached when a count would pass it:
//   maxMembers: elements of one array, or keys of one object;
//   maxTokens:  tokens in the whole text, the end of input included;
//   maxValues:  values in the whole text, containers included;
//   maxDepth:   nesting of arrays and objects ("[[1]]" has depth 2; 0 refuses any container).
// A text that breaks the grammar before a limit is reached is Malformed; one that reaches a
// limit before it breaks the grammar is LimitReached.
//
// Cost: linear in the text, with no allocation but the container stack, which grows by half
// its size plus 8 entries. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace engine::mcp {

// In the order a server's limits record carries them.
struct JsonLimits {
  std::uint64_t maxMembers = 0;
  std::uint64_t maxTokens = 0;
  std::uint32_t maxValues = 0;
  std::uint16_t maxDepth = 0;
};

enum class JsonLimitsResult : std::uint8_t {
  Ok = 0,            // one complete JSON value within the limits
  Malformed = 1,     // not JSON
  LimitReached = 2,  // a limit was reached first
  OutOfMemory = 3,   // the container stack could not grow
};

[[nodiscard]] JsonLimitsResult checkJsonLimits(std::string_view text, const JsonLimits& limits) noexcept;

}  // namespace engine::mcp
