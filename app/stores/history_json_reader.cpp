#include "app/stores/history_json_reader.h"

#include <charconv>
#include <cmath>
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
  return s == "-0" || s.find_first_of(".eE") != std::string_view::npos;
}

std::expected<std::uint64_t, Error> realValue(double d, std::uint64_t max) {
  if (!std::isfinite(d)) return std::unexpected(Error::Overflow);
  if (std::floor(d) != d) return std::unexpected(Error::InvalidNumber);
  // 2^64 as a double: every whole double below it converts exactly.
  if (d < 0 || d >= 18446744073709551616.0) return std::unexpected(Error::Overflow);
  const auto v = static_cast<std::uint64_t>(d);
  if (v > max) return std::unexpected(Error::Overflow);
  return v;
}

// Digits read base 10: a minus sign is a value below the field, anything else not a digit
// is not a number.
std::expected<std::uint64_t, Error> integerValue(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::unexpected(Error::InvalidCharacter);
  if (s[0] == '-') {
    if (s.size() > 1 && s.find_first_not_of("0123456789", 1) == std::string_view::npos)
      return std::unexpected(Error::Overflow);
    return std::unexpected(Error::InvalidCharacter);
  }
  if (s.find_first_not_of("0123456789") != std::string_view::npos) return std::unexpected(Error::InvalidCharacter);
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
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
      return std::unexpected(json::ParseError{json::ParseErrorCode::OutOfMemory, 0});
    }
  }();
  if (!root) return std::unexpected(historyParseError(root.error()));
  if (!root->isObject()) return std::unexpected(Error::UnexpectedToken);
  return *root;
}

std::expected<std::uint64_t, Error> readHistoryUnsigned(json::Node value, std::uint64_t max) noexcept {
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
  if (*token != JsonToken::String) return std::unexpected(Error::UnexpectedToken);
  auto text = scanner.readString();
  if (!text) return std::unexpected(text.error());
  return readHistoryUnsignedText(text->view(), false, max);
}

std::expected<std::uint64_t, Error> readHistoryUnsignedText(std::string_view s, bool numberToken,
                                                            std::uint64_t max) noexcept {
  if (numberToken && !isReal(s)) return integerValue(s, max);
  if (isJsonNumber(s) && isReal(s)) {
    double d = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec == std::errc::result_out_of_range) return std::unexpected(Error::Overflow);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::unexpected(Error::InvalidCharacter);
    return realValue(d, max);
  }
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
    if (out == nullptr) return std::unexpected(Error::OutOfMemory);
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    return ByteText{out, s.size()};
  }
  if (!value.isArray()) return std::unexpected(Error::UnexpectedToken);
  const std::size_t n = value.size();
  auto* out = static_cast<char*>(arena.allocate(n));
  if (out == nullptr) return std::unexpected(Error::OutOfMemory);
  std::size_t i = 0;
  for (json::Node element : value.elements()) {
    auto byte = readHistoryUnsigned(element, 255);
    if (!byte) return std::unexpected(byte.error());
    out[i++] = static_cast<char>(*byte);
  }
  return ByteText{out, n};
}

}  // namespace app
