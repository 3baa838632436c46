/*
 * Turns payload text into a root object, and the values in it into unsigned integers, booleans and
 * bytes held by an arena. Integers arrive as a parsed node or as the next token of a scanner, and
 * both routes end in readHistoryUnsignedText, which sends plain digits to integerValue and real
 * forms to realValue. Arrays of byte values take the node route element by element. The functions
 * keep no state between calls; the Document, the scanner and the arena are passed in by the
 * caller.
 */
#include "app/stores/history_json_reader.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "app/stores/json_scanner.h"

namespace app {
namespace json = platform::json;
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// JSON number syntax: -?(0|[1-9]d*)(.d+)?([eE][+-]?d+)?
bool isJsonNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // A leading 0 ends the integer part, so "01.5" stops at the 1 and fails the final length test.
  if (s[i] == '0') ++i;
  else if (isDigit(s[i])) while (i < s.size() && isDigit(s[i])) ++i;
  else return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i == s.size();
}

bool isReal(std::string_view s) {
  // "-0" counts as real so that it reads as 0; integerValue would refuse its minus sign as
  // Overflow. This looks for characters only and does not prove the syntax.
  return s == "-0" || s.find_first_of(".eE") != std::string_view::npos;
}

// The exact value a real-form number spells (`s` has JSON number syntax): whole or not, then
// within the field. Worked out on its decimal digits, not through a double, which would round
// 9007199254740993.0 to its neighbour, 18446744073709551615.0 past 2^64 and
// 1.0000000000000000001 to a whole 1.
std::expected<std::uint64_t, Error> realValue(std::string_view s, std::uint64_t max) {
  std::size_t i = 0;
  const bool negative = s[i] == '-';
  if (negative) ++i;
  // The integer part, then the fraction, each fraction digit taking one off the exponent.
  std::string_view whole, fraction;
  const std::size_t wholeStart = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  whole = s.substr(wholeStart, i - wholeStart);
  if (i < s.size() && s[i] == '.') {
    const std::size_t fractionStart = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    fraction = s.substr(fractionStart, i - fractionStart);
  }
  // The written exponent, held within a bound far past any digit count a payload can have.
  constexpr std::int64_t kExponentBound = std::int64_t{1} << 40;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool down = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') ++i;
    for (; i < s.size(); ++i) {
      // The bound is tested before multiplying, so the value stays far inside 64 bits, while the
      // remaining digits are still stepped over.
      if (exponent < kExponentBound) exponent = exponent * 10 + (s[i] - '0');
    }
    if (down) exponent = -exponent;
  }
  // "0.42E+2" has two fraction digits, so its exponent goes from 2 to 0 and the digits 042 stand
  // for 42.
  exponent -= static_cast<std::int64_t>(fraction.size());
  // The digits of the integer part and the fraction as one run; zeros in front count for
  // nothing, and each zero at the end moves the exponent up by one.
  const std::size_t count = whole.size() + fraction.size();
  const auto digitAt = [&](std::size_t k) { return k < whole.size() ? whole[k] : fraction[k - whole.size()]; };
  std::size_t first = 0;
  while (first < count && digitAt(first) == '0') ++first;
  // Zero has to leave here: the loop below needs a nonzero digit to stop at, and "0e-5" or "-0.0"
  // would fail the tests on exponent and sign.
  if (first == count) return 0;  // zero, "-0" and "-0.0e7" included
  std::size_t end = count;
  while (digitAt(end - 1) == '0') --end;
  exponent += static_cast<std::int64_t>(count - end);
  // The last digit kept is not zero, so a negative exponent means a real fraction: "4200e-2" has
  // come up to 0, "42e-1" stays at -1. Testing this before the sign makes "-1.5" InvalidNumber and
  // "-1.0" Overflow.
  if (exponent < 0) return std::unexpected(Error::InvalidNumber);
  if (negative) return std::unexpected(Error::Overflow);
  // UINT64_MAX has 20 digits, so a longer value cannot fit. This also keeps the scaling loop below
  // to fewer than 20 rounds, whatever exponent was written.
  if (static_cast<std::int64_t>(end - first) + exponent > 20) return std::unexpected(Error::Overflow);
  std::uint64_t v = 0;
  for (std::size_t k = first; k < end; ++k) {
    const auto d = static_cast<std::uint64_t>(digitAt(k) - '0');
    // Tests v * 10 + d before computing it. With v at 1844674407370955161, a next digit of 5 gives
    // exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::unexpected(Error::Overflow);
    v = v * 10 + d;
  }
  for (std::int64_t k = 0; k < exponent; ++k) {
    if (v > UINT64_MAX / 10) return std::unexpected(Error::Overflow);
    v *= 10;
  }
  if (v > max) return std::unexpected(Error::Overflow);
  return v;
}

// Digits read base 10: a minus sign is a value below the field, anything else not a digit
// is not a number.
std::expected<std::uint64_t, Error> integerValue(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::unexpected(Error::InvalidCharacter);
  if (s[0] == '-') {
    // "-5" is a number below the field, while "-" alone or "-x" is no number.
    if (s.size() > 1 && s.find_first_not_of("0123456789", 1) == std::string_view::npos)
      return std::unexpected(Error::Overflow);
    return std::unexpected(Error::InvalidCharacter);
  }
  // Checked ahead of the conversion, so a long run of digits ending in a letter is
  // InvalidCharacter and not Overflow.
  if (s.find_first_not_of("0123456789") != std::string_view::npos) return std::unexpected(Error::InvalidCharacter);
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // On overflow from_chars leaves v at 0, which would pass the limit, so the error code must be
  // tested as well.
  if (r.ec == std::errc::result_out_of_range || v > max) return std::unexpected(Error::Overflow);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::unexpected(Error::InvalidCharacter);
  return v;
}

}  // namespace

Error historyParseError(const json::ParseError& error) noexcept {
  switch (error.code) {
    case json::ParseErrorCode::DuplicateKey: return Error::DuplicateField;
    case json::ParseErrorCode::UnexpectedEnd: return Error::UnexpectedEndOfInput;
    case json::ParseErrorCode::NumberOutOfRange: return Error::Overflow;
    case json::ParseErrorCode::OutOfMemory: return Error::OutOfMemory;
    default: return Error::SyntaxError;
  }
}

std::expected<json::Node, Error> parseHistoryPayload(json::Document& document, std::string_view payload) noexcept {
  std::expected<json::Node, json::ParseError> root = [&]() -> std::expected<json::Node, json::ParseError> {
    try {
      return document.parse(payload);
    } catch (...) {
      // The function is noexcept, so an exception leaving it would end the program; whatever parse
      // throws is reported as OutOfMemory.
      return std::unexpected(json::ParseError{json::ParseErrorCode::OutOfMemory, 0});
    }
  }();
  if (!root) return std::unexpected(historyParseError(root.error()));
  if (!root->isObject()) return std::unexpected(Error::UnexpectedToken);
  return *root;
}

std::expected<std::uint64_t, Error> readHistoryUnsigned(json::Node value, std::uint64_t max) noexcept {
  // Works from the number's text, not a double, so digits past 2^53 are kept.
  if (value.isNumber()) return readHistoryUnsignedText(*value.numberText(), true, max);
  if (!value.isString()) return std::unexpected(Error::UnexpectedToken);
  return readHistoryUnsignedText(*value.asString(), false, max);
}

std::expected<std::uint64_t, Error> readScannedHistoryUnsigned(JsonScanner& scanner, std::uint64_t max) {
  auto token = scanner.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == JsonToken::Number) {
    auto number = scanner.readNumber();
    if (!number) return std::unexpected(number.error());
    return readHistoryUnsignedText(*number, true, max);
  }
  if (*token != JsonToken::String) return std::unexpected(scanner.valueOfAnotherKind());
  auto text = scanner.readString();
  if (!text) return std::unexpected(text.error());
  return readHistoryUnsignedText(text->view(), false, max);
}

std::expected<std::uint64_t, Error> readHistoryUnsignedText(std::string_view s, bool numberToken,
                                                            std::uint64_t max) noexcept {
  if (numberToken && !isReal(s)) return integerValue(s, max);
  // A string may hold anything, and realValue indexes without checking for the end: "1e" would
  // make it read past the text. The syntax test keeps such strings out, and they fall through to
  // integerValue as InvalidCharacter.
  if (isJsonNumber(s) && isReal(s)) {
    return realValue(s, max);
  }
  // Strings of plain digits end here, where leading zeros are accepted: "007" reads as 7.
  return integerValue(s, max);
}

std::expected<std::uint8_t, Error> readHistoryBool(json::Node value) noexcept {
  const auto b = value.asBool();
  if (!b) return std::unexpected(Error::UnexpectedToken);
  return static_cast<std::uint8_t>(*b ? 1 : 0);
}

std::expected<ByteText, Error> readHistoryText(HistoryArena& arena, json::Node value) noexcept {
  if (value.isString()) {
    const std::string_view s = *value.asString();
    auto* out = static_cast<char*>(arena.allocate(s.size()));
    // An empty text asks the arena too, so a null answer is a refusal at size 0 as well, and a
    // text that is returned has a non-null pointer.
    if (out == nullptr) return std::unexpected(Error::OutOfMemory);
    // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    return ByteText{out, s.size()};
  }
  if (!value.isArray()) return std::unexpected(Error::UnexpectedToken);
  const std::size_t n = value.size();
  auto* out = static_cast<char*>(arena.allocate(n));
  if (out == nullptr) return std::unexpected(Error::OutOfMemory);
  std::size_t i = 0;
  for (json::Node element : value.elements()) {
    // Elements follow the full integer rule, so [104,"105",1.0e2] gives the bytes of "hid". The
    // first bad element ends the read with its own error, and the block already allocated stays
    // with the arena.
    auto byte = readHistoryUnsigned(element, 255);
    if (!byte) return std::unexpected(byte.error());
    out[i++] = static_cast<char>(*byte);
  }
  return ByteText{out, n};
}

}  // namespace app
