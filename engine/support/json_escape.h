// The engine's one rule for turning a text into the body of a JSON string, and back.
//
// Escaping: quote and backslash get a backslash; tab, line feed and carriage return their short
// forms; every other byte below 0x20 becomes \u00XX (lower-case hex; \b and \f are never
// written); 0x7F and "/" stay raw; a well-formed UTF-8 sequence is copied unchanged and every
// byte that cannot start one becomes U+FFFD, so the output is always valid UTF-8.
//
// Decoding (unescapeJsonString) never fails on malformed escapes: they are kept or replaced
// by U+FFFD as documented below. unescapeJsonStringStrict is the variant for callers that must
// refuse a value with a bad escape (path and rule readers), and writeJsonStringShortEscapes the
// writer whose output sizes result previews count on (\b and \f short, bytes >= 0x80 raw).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::support {

// Appends the escaped body, without quotes. Runs of bytes that need no change are appended in
// one piece each. Throws std::bad_alloc only; what was appended before stays.
void appendJsonEscaped(std::string& out, std::string_view text);
// Appends a quote, the escaped body and a quote.
void appendJsonString(std::string& out, std::string_view text);

// The writer names some callers use: the sink is the same growable text.
inline void writeJsonEscaped(std::string& out, std::string_view text) { appendJsonEscaped(out, text); }
inline void writeJsonString(std::string& out, std::string_view text) { appendJsonString(out, text); }

// The six bytes "\u00XX" of one control byte.
void formatControlEscape(unsigned char byte, char (&scratch)[6]) noexcept;

// Decodes the body of a JSON string (the bytes between its quotes). Bad escapes are never an
// error: "\x" gives "x", a short or non-hex "\u" is copied as is, a lone surrogate gives U+FFFD.
[[nodiscard]] std::string unescapeJsonString(std::string_view body);

// Decodes the body of a JSON string, refusing any escape that JSON does not define (unknown
// letter, short or non-hex \u, trailing backslash) with InvalidEscape. A lone surrogate escape
// is valid JSON and gives U+FFFD.
[[nodiscard]] std::expected<std::string, Error> unescapeJsonStringStrict(std::string_view body);

// Appends a quoted string with the short escapes \b \t \n \f \r \" \\, \u00XX for the other
// control bytes, and every other byte (0x7F and bytes >= 0x80 included) copied unchanged.
void writeJsonStringShortEscapes(std::string& out, std::string_view text);

// What one byte costs inside a string written by writeJsonStringShortEscapes: 2 for the short
// escapes, 6 for the other control bytes, 1 for everything else. Preview and budget sizing
// count with it, so it must stay in step with that writer.
[[nodiscard]] constexpr std::uint64_t shortEscapedByteSize(unsigned char c) noexcept {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

// The value of the four hex digits of a \uXXXX escape at text[pos..pos+4), or -1 when they are
// not all there. The decoders here and the bound check of MCP texts read escapes with it.
[[nodiscard]] constexpr int jsonEscapeHex4(std::string_view text, std::size_t pos) noexcept {
  if (pos > text.size() || text.size() - pos < 4) return -1;
  int v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text[pos + i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace engine::support
