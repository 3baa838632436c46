#include "platform/json/parse.h"

#include <new>
#include <string>

#include <fmt/format.h>

#include "platform/json/document.h"
#include "platform/json/internal/fast_reader.h"

namespace platform::json {
namespace {

// Texts up to this size are read into one document per thread, reused; larger ones into a
// document of their own, so a thread that once read a big text does not keep its memory.
constexpr std::size_t kReusableBytes = std::size_t{1} << 20;

// The tree is built from the document's nodes in one pass, every container reserved to its
// size and every value made in the slot it keeps: cheaper than gathering each container's
// values while reading and then moving them into place.
std::expected<Value, ParseError> parseInto(Document& doc, std::string_view text, const Limits& limits) {
  auto root = doc.parse(text, limits);
  if (!root) return std::unexpected(root.error());
  return root->toValue();
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, Limits limits) {
  if (std::optional<ParseError> refused = internal::checkSize(text, limits)) return std::unexpected(*refused);
  try {
    if (text.size() <= kReusableBytes) {
      thread_local Document reusable;
      return parseInto(reusable, text, limits);
    }
    Document own;
    return parseInto(own, text, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ParseError{ParseErrorCode::OutOfMemory, 0});
  }
}

std::string_view parseErrorName(ParseErrorCode code) noexcept {
  switch (code) {
    case ParseErrorCode::TooLarge: return "TooLarge";
    case ParseErrorCode::TooDeep: return "TooDeep";
    case ParseErrorCode::InvalidUtf8: return "InvalidUtf8";
    case ParseErrorCode::DuplicateKey: return "DuplicateKey";
    case ParseErrorCode::TrailingContent: return "TrailingContent";
    case ParseErrorCode::TrailingComma: return "TrailingComma";
    case ParseErrorCode::UnexpectedEnd: return "UnexpectedEnd";
    case ParseErrorCode::UnexpectedCharacter: return "UnexpectedCharacter";
    case ParseErrorCode::InvalidNumber: return "InvalidNumber";
    case ParseErrorCode::NumberOutOfRange: return "NumberOutOfRange";
    case ParseErrorCode::InvalidEscape: return "InvalidEscape";
    case ParseErrorCode::ControlCharacter: return "ControlCharacter";
    case ParseErrorCode::InvalidLiteral: return "InvalidLiteral";
    case ParseErrorCode::OutOfMemory: return "OutOfMemory";
    case ParseErrorCode::Unsupported: return "Unsupported";
  }
  return "Unknown";
}

namespace {

std::string_view describe(ParseErrorCode code) noexcept {
  switch (code) {
    case ParseErrorCode::TooLarge: return "text longer than the limit";
    case ParseErrorCode::TooDeep: return "nesting deeper than the limit";
    case ParseErrorCode::InvalidUtf8: return "invalid UTF-8";
    case ParseErrorCode::DuplicateKey: return "duplicate object key";
    case ParseErrorCode::TrailingContent: return "unexpected bytes after the value";
    case ParseErrorCode::TrailingComma: return "comma before the end of an array or object";
    case ParseErrorCode::UnexpectedEnd: return "unexpected end of text";
    case ParseErrorCode::UnexpectedCharacter: return "unexpected character";
    case ParseErrorCode::InvalidNumber: return "malformed number";
    case ParseErrorCode::NumberOutOfRange: return "number beyond the range of a double";
    case ParseErrorCode::InvalidEscape: return "invalid escape in a string";
    case ParseErrorCode::ControlCharacter: return "unescaped control character in a string";
    case ParseErrorCode::InvalidLiteral: return "invalid literal";
    case ParseErrorCode::OutOfMemory: return "out of memory";
    case ParseErrorCode::Unsupported: return "text the reader cannot process";
  }
  return "unknown error";
}

}  // namespace

std::string parseErrorMessage(const ParseError& error) {
  return fmt::format("{} at byte {}", describe(error.code), error.offset);
}

}  // namespace platform::json
