// Byte-level rules shared by the parser's fast path, its fault locator and the writer: UTF-8
// sequence validation (RFC 3629: no overlongs, no surrogates, nothing past U+10FFFF), JSON
// whitespace, and the decoder for the raw text of a JSON string.
//
// The string decoder is the one place that turns escapes into bytes, so both parse paths agree
// on every string. An unpaired surrogate escape is valid JSON (JavaScript peers emit one when
// they cut a string between the halves of a pair) and decodes to U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::json::internal {

// Length (1-4) of the well-formed UTF-8 sequence starting at p, or 0 when the bytes from p
// do not form one (bad lead byte, bad continuation, overlong, surrogate, truncated by end).
[[nodiscard]] std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) noexcept;

[[nodiscard]] constexpr bool isJsonWhitespace(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

enum class StringFault : std::uint8_t { None, UnexpectedEnd, ControlCharacter, InvalidEscape, InvalidUtf8 };

struct StringDecodeResult {
  StringFault fault = StringFault::None;
  // Without a fault: one past the closing quote. With one: the first byte at fault.
  const char* position = nullptr;
};

// Decodes the string whose body starts at `body` (just after the opening quote), reading no
// further than `end`, and appends the decoded bytes to `out`. With validateUtf8 false the
// caller has already checked the whole document's UTF-8 and raw bytes are copied unchecked.
// `out` is sized for (end - body) more bytes while decoding, so `end` should be tight: the
// end of the string's token, or stringBodyEnd().
[[nodiscard]] StringDecodeResult decodeString(const char* body, const char* end, std::string& out,
                                              bool validateUtf8);

// Where decodeStringInPlace left a string's text.
struct InPlaceString {
  const char* data = nullptr;
  std::size_t size = 0;
};

// Decodes, within its own bytes, the string whose opening quote is at `quote` (the caller has
// already checked the whole document's UTF-8), up to `end`: bytes past `end` may be read, so
// at least 16 bytes after it must be readable (a padded copy's tail), but never count as part
// of the string. A string without
// escapes is left as it is and `text` is its body; a string with escapes is rewritten decoded
// from the opening quote on (the decoded bytes never outgrow the raw ones), so it never sits
// where its raw body did. Bytes after the decoded text up to the closing quote are left stale;
// the closing quote and everything after it are untouched. `text` is set only without a fault;
// the faults and positions are those of decodeString.
[[nodiscard]] StringDecodeResult decodeStringInPlace(char* quote, const char* end, InPlaceString& text) noexcept;

// One past the closing quote of the string whose body starts at `body` (backslashes skip the
// byte after them), or `end` when there is none.
[[nodiscard]] const char* stringBodyEnd(const char* body, const char* end) noexcept;

}  // namespace platform::json::internal
