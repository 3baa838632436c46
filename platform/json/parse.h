// json::parse: strict RFC 8259 reading of one JSON text into a json::Value.
//
// Refused, each with the byte offset of the first byte at fault: a text longer than
// Limits::maxBytes, nesting deeper than Limits::maxDepth, invalid UTF-8 anywhere, a duplicate
// key within one object (unless Limits::refuseDuplicateKeys is off), bytes other than whitespace after the value, a trailing comma, bad
// escapes, unescaped control bytes in strings, malformed numbers and literals, a number whose
// magnitude is beyond the largest double (unless Limits::keepNumbersPastDouble is on), and an
// early end. When a text has several faults,
// the first in reading order is reported. A UTF-8 byte order mark is not whitespace and is
// refused like any other stray byte.
//
// Accepted as JSON allows: an unpaired surrogate escape ("\ud800"), decoded to U+FFFD.
//
// Cost: the text is copied once into a padded buffer; parsing runs in time linear in the text.
// Nesting costs heap, not stack. parse() may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace platform::json {

struct Limits {
  // The longest text accepted, in bytes. Texts beyond 4 GiB - 1 are refused whatever this says.
  std::size_t maxBytes = std::size_t{64} << 20;
  // The deepest nesting accepted: 1 allows "[1]" but not "[[1]]"; 0 allows only scalars.
  std::size_t maxDepth = 256;
  // A key given twice in one object is refused (DuplicateKey). Off, every member is kept in
  // source order and find() gives the first; for readers that decide which keys may repeat.
  bool refuseDuplicateKeys = true;
  // A number beyond the largest double is kept with its text and an infinite double of its
  // sign instead of refused (NumberOutOfRange): for readers that take numbers from their text
  // and read through values they never use.
  bool keepNumbersPastDouble = false;
};

enum class ParseErrorCode : std::uint8_t {
  TooLarge = 1,           // offset: Limits::maxBytes, the first byte past the limit
  TooDeep = 2,            // offset: the '[' or '{' that opens one level too many
  InvalidUtf8 = 3,        // offset: the first byte of the ill-formed sequence
  DuplicateKey = 4,       // offset: the opening quote of the repeated key
  TrailingContent = 5,    // offset: the first byte after the value that is not whitespace
  TrailingComma = 6,      // offset: the comma before ']' or '}'
  UnexpectedEnd = 7,      // offset: the length of the text
  UnexpectedCharacter = 8,
  InvalidNumber = 9,      // offset: the byte that breaks the number syntax
  NumberOutOfRange = 10,  // offset: the first byte of the number
  InvalidEscape = 11,     // offset: the backslash
  ControlCharacter = 12,  // offset: the unescaped control byte inside a string
  InvalidLiteral = 13,    // offset: the first byte that differs from true, false or null
  OutOfMemory = 14,       // offset: 0
  Unsupported = 15,       // the underlying reader refused a text that the rules above accept
};

struct ParseError {
  ParseErrorCode code = ParseErrorCode::UnexpectedCharacter;
  std::size_t offset = 0;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text, Limits limits = {});

// Whether a parse failed for lack of memory, which says nothing about the text: a request's
// reader answers it as a shortage, not as malformed input.
template <typename T>
[[nodiscard]] bool ranOutOfMemory(const std::expected<T, ParseError>& parsed) noexcept {
  return !parsed && parsed.error().code == ParseErrorCode::OutOfMemory;
}

// The code's name as written above ("DuplicateKey").
[[nodiscard]] std::string_view parseErrorName(ParseErrorCode code) noexcept;
// A short English description with the offset: "duplicate object key at byte 12".
[[nodiscard]] std::string parseErrorMessage(const ParseError& error);

}  // namespace platform::json
