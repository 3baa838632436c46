/*
 * Walks a text from its first byte with one cursor, `p_`, and stops at the first fault, returned
 * as a code and a byte offset. run() alternates between readValueStart(), which reads a scalar or
 * opens containers, and an inner loop that closes containers or steps over a comma. On success
 * each reading step leaves the cursor just past what it read. The stack of open containers decides
 * which closer fits and whether a key must come before the next value.
 */
#include "platform/json/internal/fault_locator.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "platform/json/internal/number_text.h"
#include "platform/json/internal/text_scan.h"

namespace platform::json::internal {
namespace {

// `keys` fills only under refuseDuplicateKeys, and holds decoded keys, so two spellings of one key
// that differ in escapes still collide.
struct Frame {
  bool isObject = false;
  std::unordered_set<std::string> keys;
};

// Reads the text with an explicit stack of open containers, so that no limit on maxDepth
// comes from the thread's stack.
class Locator {
 public:
  Locator(std::string_view text, const Limits& limits)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), limits_(limits) {}

  std::optional<ParseError> run() {
    for (;;) {
      if (auto fault = readValueStart()) return fault;
      // After a complete value: close containers or move on to the next element or member.
      for (;;) {
        // An empty stack means the root value is complete, so only whitespace may remain.
        if (stack_.empty()) {
          skipWhitespace();
          if (p_ < end_) return at(ParseErrorCode::TrailingContent, p_);
          return std::nullopt;
        }
        skipWhitespace();
        if (p_ >= end_) return at(ParseErrorCode::UnexpectedEnd, end_);
        // A closer of the other kind is not matched here: in `[1}` the brace falls through to
        // unexpected() at offset 2.
        if (*p_ == closer()) {
          stack_.pop_back();
          ++p_;
          continue;
        }
        if (*p_ != ',') return unexpected(p_);
        // Kept so that a trailing comma is reported at the comma itself: `[1,]` gives offset 2,
        // not the bracket's 3.
        const char* comma = p_++;
        skipWhitespace();
        if (p_ >= end_) return at(ParseErrorCode::UnexpectedEnd, end_);
        if (*p_ == closer()) return at(ParseErrorCode::TrailingComma, comma);
        if (stack_.back().isObject) {
          if (auto fault = readKeyAndColon()) return fault;
        }
        break;  // a value follows
      }
    }
  }

 private:
  ParseError at(ParseErrorCode code, const char* where) const {
    return {code, static_cast<std::size_t>(where - begin_)};
  }

  // A byte that cannot stand here: ill-formed UTF-8 is named as such, anything else is a
  // plain unexpected character.
  ParseError unexpected(const char* where) const {
    // Reads the byte at `where`, so callers check for the end of the text first.
    const auto* u = reinterpret_cast<const unsigned char*>(where);
    if (*u >= 0x80 && utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end_)) == 0) {
      return at(ParseErrorCode::InvalidUtf8, where);
    }
    return at(ParseErrorCode::UnexpectedCharacter, where);
  }

  // Needs an open container: back() on an empty stack is undefined.
  char closer() const { return stack_.back().isObject ? '}' : ']'; }

  void skipWhitespace() {
    while (p_ < end_ && isJsonWhitespace(static_cast<unsigned char>(*p_))) ++p_;
  }

  // Reads a scalar, or opens a container (and its first key) and returns to the caller's loop.
  std::optional<ParseError> readValueStart() {
    // Each turn opens one container and goes on to its first value, so `[[1` takes two turns
    // before the scalar ends the loop. An empty container counts as a complete value and returns
    // at once.
    for (;;) {
      skipWhitespace();
      if (p_ >= end_) return at(ParseErrorCode::UnexpectedEnd, end_);
      const char c = *p_;
      if (c != '[' && c != '{') return readScalar();
      // Checked before the push: with maxDepth 2, `[[1]]` passes and `[[[` is refused at offset 2.
      // With maxDepth 0 only scalars pass.
      if (stack_.size() >= limits_.maxDepth) return at(ParseErrorCode::TooDeep, p_);
      stack_.push_back(Frame{c == '{', {}});
      ++p_;
      skipWhitespace();
      if (p_ >= end_) return at(ParseErrorCode::UnexpectedEnd, end_);
      if (*p_ == closer()) {
        stack_.pop_back();
        ++p_;
        return std::nullopt;
      }
      if (stack_.back().isObject) {
        if (auto fault = readKeyAndColon()) return fault;
      }
    }
  }

  // Expects the cursor on a byte inside the text, whitespace already skipped; leaves it after the
  // colon, where run() or readValueStart() reads the value.
  std::optional<ParseError> readKeyAndColon() {
    if (*p_ != '"') return unexpected(p_);
    const char* quote = p_;
    std::string key;
    if (auto fault = readString(key)) return fault;
    // The fault points at the repeated key's opening quote: `{"a":1,"a":2}` gives offset 7.
    if (limits_.refuseDuplicateKeys && !stack_.back().keys.insert(std::move(key)).second) {
      return at(ParseErrorCode::DuplicateKey, quote);
    }
    skipWhitespace();
    if (p_ >= end_) return at(ParseErrorCode::UnexpectedEnd, end_);
    if (*p_ != ':') return unexpected(p_);
    ++p_;
    return std::nullopt;
  }

  // Starts with the cursor on the opening quote; on success the decoder's position becomes the new
  // cursor.
  std::optional<ParseError> readString(std::string& out) {
    const StringDecodeResult r =
        decodeString(p_ + 1, stringBodyEnd(p_ + 1, end_), out, /*validateUtf8=*/true);
    switch (r.fault) {
      case StringFault::None: p_ = r.position; return std::nullopt;
      case StringFault::UnexpectedEnd: return at(ParseErrorCode::UnexpectedEnd, r.position);
      case StringFault::ControlCharacter: return at(ParseErrorCode::ControlCharacter, r.position);
      case StringFault::InvalidEscape: return at(ParseErrorCode::InvalidEscape, r.position);
      case StringFault::InvalidUtf8: return at(ParseErrorCode::InvalidUtf8, r.position);
    }
    return at(ParseErrorCode::Unsupported, r.position);
  }

  std::optional<ParseError> readScalar() {
    const char c = *p_;
    if (c == '"') {
      // The text is decoded only to have its bytes checked.
      std::string ignored;
      return readString(ignored);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return readNumber();
    if (c == 't') return readLiteral("true");
    if (c == 'f') return readLiteral("false");
    if (c == 'n') return readLiteral("null");
    return unexpected(p_);
  }

  std::optional<ParseError> readNumber() {
    const char* start = p_;
    const NumberScan scan = scanNumber(p_, end_);
    if (scan.fault == NumberFault::UnexpectedEnd) return at(ParseErrorCode::UnexpectedEnd, end_);
    if (scan.fault == NumberFault::InvalidNumber) return at(ParseErrorCode::InvalidNumber, scan.position);
    p_ = scan.position;
    // Range is judged after syntax and reported at the number's first byte: `[1e999]` gives
    // NumberOutOfRange at offset 1.
    if (!limits_.keepNumbersPastDouble &&
        !numberTextToDouble(std::string_view(start, static_cast<std::size_t>(p_ - start)))) {
      return at(ParseErrorCode::NumberOutOfRange, start);
    }
    return std::nullopt;
  }

  // Stops at the first differing byte: `trux` gives InvalidLiteral at 3, `tr` UnexpectedEnd at 2.
  // What follows the word is left to run(), so `truex` alone is TrailingContent at 4.
  std::optional<ParseError> readLiteral(std::string_view word) {
    for (char w : word) {
      if (p_ >= end_) return at(ParseErrorCode::UnexpectedEnd, end_);
      if (*p_ != w) return at(ParseErrorCode::InvalidLiteral, p_);
      ++p_;
    }
    return std::nullopt;
  }

  // Offsets are measured from here. The three pointers refer to the caller's text, which must
  // outlive the Locator.
  const char* begin_;
  const char* p_;
  const char* end_;
  Limits limits_;
  std::vector<Frame> stack_;
};

}  // namespace

std::optional<ParseError> locateFault(std::string_view text, const Limits& limits) {
  if (text.size() > limits.maxBytes) return ParseError{ParseErrorCode::TooLarge, limits.maxBytes};
  return Locator(text, limits).run();
}

}  // namespace platform::json::internal
