// The refusal table shared by the tests of json::parse and json::Document, which must agree
// on every code and offset, and the random edits of valid documents both tests read.
#pragma once

#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "platform/json/parse.h"

namespace platform::json::test_cases {

using Code = ParseErrorCode;

// One text with the single refusal expected for it. The views point at string literals, so rows
// can be copied freely.
struct Refusal {
  std::string_view name;
  // A view carries its own length, which the row with a raw NUL needs: it passes 6, because a
  // length found by searching for the terminator would stop at 3.
  std::string_view text;
  Code code;
  // Counted in bytes from 0. It names where the fault begins, not where it is noticed: the
  // backslash of a bad escape, the first digit or sign of a number out of range, the opening quote
  // of the second equal key, the comma before a closing bracket. A text that ends too early gives
  // its own size.
  std::size_t offset;
};

// Neighbouring rows mark where one code gives way to another. "1e" stops at the end of the text
// and is UnexpectedEnd at 2, while "[1e+]" has a wrong byte where a digit must stand and is
// InvalidNumber at 4. "[\x80]"-like bytes are InvalidUtf8, but a well-formed character outside a
// string is UnexpectedCharacter. When a text has two faults, the earlier one is expected.
const Refusal kRefusals[] = {
    {"duplicate key", R"({"a":1,"b":2,"a":3})", Code::DuplicateKey, 13},
    {"duplicate key in nested object", R"([{"x":{"k":1, "k":2}}])", Code::DuplicateKey, 14},
    {"duplicate key spelled with an escape", R"({"ab":1,"a\u0062":2})", Code::DuplicateKey, 8},
    {"trailing comma in array", "[1,2,]", Code::TrailingComma, 4},
    {"trailing comma in object", R"({"a":1 , })", Code::TrailingComma, 7},
    {"bytes after the value", "[1] x", Code::TrailingContent, 4},
    {"second value", "{} {}", Code::TrailingContent, 3},
    {"extra closing bracket", "[1]]", Code::TrailingContent, 3},
    {"bytes after a scalar", "truex", Code::TrailingContent, 4},
    {"bytes after a string", "\"a\" \"b\"", Code::TrailingContent, 4},
    {"empty text", "", Code::UnexpectedEnd, 0},
    {"only whitespace", " \n\t ", Code::UnexpectedEnd, 4},
    {"unclosed array", "[1,2", Code::UnexpectedEnd, 4},
    {"unclosed object", R"({"a":1)", Code::UnexpectedEnd, 6},
    {"unclosed string", R"(["abc)", Code::UnexpectedEnd, 5},
    {"missing value", R"({"a":})", Code::UnexpectedCharacter, 5},
    {"missing colon", R"({"a" 1})", Code::UnexpectedCharacter, 5},
    {"missing comma", "[1 2]", Code::UnexpectedCharacter, 3},
    {"leading comma", "[,1]", Code::UnexpectedCharacter, 1},
    {"double comma", "[1,,2]", Code::UnexpectedCharacter, 3},
    {"key not a string", "{1:2}", Code::UnexpectedCharacter, 1},
    {"single-quoted string", "['a']", Code::UnexpectedCharacter, 1},
    {"mismatched bracket", "[1}", Code::UnexpectedCharacter, 2},
    {"byte order mark", "\xEF\xBB\xBF[]", Code::UnexpectedCharacter, 0},
    {"plus sign", "[+1]", Code::UnexpectedCharacter, 1},
    {"leading dot", "[.5]", Code::UnexpectedCharacter, 1},
    {"NaN", "[NaN]", Code::UnexpectedCharacter, 1},
    {"form feed as whitespace", "[\f1]", Code::UnexpectedCharacter, 1},
    {"leading zero", "[01]", Code::InvalidNumber, 2},
    {"negative leading zero", "-012", Code::InvalidNumber, 2},
    {"bare minus", "[-]", Code::InvalidNumber, 2},
    {"no fraction digits", "[1.]", Code::InvalidNumber, 3},
    {"no exponent digits", "[1e+]", Code::InvalidNumber, 4},
    {"two dots", "[1.2.3]", Code::InvalidNumber, 4},
    {"number cut by the end", "1e", Code::UnexpectedEnd, 2},
    {"number too large", "[1e400]", Code::NumberOutOfRange, 1},
    {"negative number too large", R"({"n":-2e308})", Code::NumberOutOfRange, 5},
    {"bad literal", "[tru]", Code::InvalidLiteral, 4},
    {"bad literal start", "[nul1]", Code::InvalidLiteral, 4},
    {"capitalised literal", "[True]", Code::UnexpectedCharacter, 1},
    {"literal cut by the end", "fals", Code::UnexpectedEnd, 4},
    {"unknown escape", R"(["a\x"])", Code::InvalidEscape, 3},
    {"short unicode escape", R"(["\u12g4"])", Code::InvalidEscape, 2},
    {"unicode escape cut by the end", R"("\u12)", Code::UnexpectedEnd, 5},
    {"raw newline in string", "[\"a\nb\"]", Code::ControlCharacter, 3},
    {"raw NUL in string", std::string_view("[\"a\0\"]", 6), Code::ControlCharacter, 3},
    {"raw tab in key", "{\"\t\":1}", Code::ControlCharacter, 2},
    {"invalid UTF-8 in string", "[\"ok\xFF\"]", Code::InvalidUtf8, 4},
    {"invalid UTF-8 in key", "{\"k\xC3\":1}", Code::InvalidUtf8, 3},
    {"invalid UTF-8 outside strings", "[1,\x80]", Code::InvalidUtf8, 3},
    {"overlong encoding", "\"\xC0\xAF\"", Code::InvalidUtf8, 1},
    {"encoded surrogate", "\"\xED\xA0\x80\"", Code::InvalidUtf8, 1},
    {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", Code::InvalidUtf8, 1},
    {"truncated sequence", "\"ab\xE2\x82\"", Code::InvalidUtf8, 3},
    {"valid UTF-8 outside strings", "[\xC3\xA9]", Code::UnexpectedCharacter, 1},
    {"first fault wins", "[1,]\xFF", Code::TrailingComma, 2},
};

// Holds the accepted side of several refusals: 1e-400 is too small for a double yet valid, unlike
// 1e400; an integer may have more digits than 64 bits can hold; and the byte 0x7F may stand raw in
// a string, as only bytes below 0x20 are refused there.
const std::string_view kValidTexts[] = {
    "0", "-0", "1.5e-3", "1E+2", "\"\"", "true", "false", "null", "[]", "{}", " [ ] ",
    "\n{\"a\" : [ 1 , { } ] }\r\n", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
    "1e-400", "123456789012345678901234567890", "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "[\"\x7F\"]",
};

// Valid documents whose random edits reach the edges of the readers.
inline const std::string kMutationSeeds[] = {
    R"({"a":[1,2.5e3,-0,{"b":"x\u00e9\ud800y"}],"c":true,"d":null,"e":"\n"})",
    R"([{"k":1,"k2":[[],{}]},"s\\\"",false,1e-2])",
    "[\"\xC3\xA9\xE2\x82\xAC\",{\"\xF0\x9F\x98\x80\":0}]",
};

// The i-th seed with one to three random edits: a byte replaced, added or dropped.
inline std::string mutatedSeed(int i, std::mt19937& rng) {
  static constexpr char kBytes[] = "[]{}:,\"\\ 0123456789-+.eEtrufalsn\x01\x80\xC3\xFF\xED\xA0x";
  // Takes the seeds in turn, so i = 4 gives the second one, and edits a copy.
  std::string text = kMutationSeeds[static_cast<std::size_t>(i) % std::size(kMutationSeeds)];
  const int edits = 1 + static_cast<int>(rng() % 3);
  // The check for an empty text keeps the % below from dividing by zero.
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = rng() % text.size();
    // The -1 leaves out the NUL that ends the literal.
    const char b = kBytes[rng() % (sizeof kBytes - 1)];
    // The position, the byte and the kind are drawn for each edit, even when the byte goes unused
    // in a removal, so an edit takes three draws whatever its kind.
    switch (rng() % 3) {
      case 0: text[at] = b; break;
      // Inserts before an existing byte, so this never adds one after the last.
      case 1: text.insert(at, 1, b); break;
      default: text.erase(at, 1); break;
    }
  }
  return text;
}

}  // namespace platform::json::test_cases
