/*
 * Walks JSON text with a single forward cursor, pos_, which the methods that consume input move
 * on. peek classifies a value by its first byte, and the begin and read methods build on it.
 * Entering an object or array pushes a flag on first_; nextKey or nextElement must then be called
 * until it returns false, which pops that flag, and between two calls the caller has to consume
 * exactly one value. Strings pass through scanString, which finds and checks the raw bytes, and
 * then through decode if they hold escapes. finish comes last and confirms that nothing is left
 * open or unread.
 */
#include "app/stores/json_scanner.h"

#include <cstring>

#include "platform/codec/hex_digit.h"
#include "platform/json/string_scan.h"
#include "platform/json/utf8.h"

namespace app {
namespace {

using platform::codec::hexValue;

// Unlike std::isspace, this ignores the locale and takes negative char values without a cast.
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

void JsonScanner::skipSpace() noexcept {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

// Only the first byte is judged, so "tax" is reported as True here; readBool or valueOfAnotherKind
// compares the whole word later. Leading whitespace is consumed, which is why callers can index
// text_[pos_] directly after a successful peek.
std::expected<JsonToken, Error> JsonScanner::peek() noexcept {
  skipSpace();
  if (pos_ >= text_.size()) return std::unexpected(Error::UnexpectedEndOfInput);
  switch (text_[pos_]) {
    case '{': return JsonToken::ObjectStart;
    case '[': return JsonToken::ArrayStart;
    case '"': return JsonToken::String;
    case 't': return JsonToken::True;
    case 'f': return JsonToken::False;
    case 'n': return JsonToken::Null;
    default:
      if (text_[pos_] == '-' || isDigit(text_[pos_])) return JsonToken::Number;
      return std::unexpected(Error::SyntaxError);
  }
}

std::expected<void, Error> JsonScanner::beginObject() noexcept {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::ObjectStart) return std::unexpected(valueOfAnotherKind());
  // The check comes before the push: maxDepth_ never exceeds kDepthCapacity, so first_[depth_++]
  // stays inside the array.
  if (depth_ == maxDepth_) return std::unexpected(Error::SyntaxError);
  ++pos_;
  first_[depth_++] = true;
  return {};
}

std::expected<void, Error> JsonScanner::beginArray() noexcept {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::ArrayStart) return std::unexpected(valueOfAnotherKind());
  if (depth_ == maxDepth_) return std::unexpected(Error::SyntaxError);
  ++pos_;
  first_[depth_++] = true;
  return {};
}

// Before the next member or element: the close (false, consumed) or, after the first, a comma.
std::expected<void, Error> JsonScanner::separator(char close) noexcept {
  // Needs an open container, since it reads first_[depth_ - 1]. A closing byte is left in place
  // for nextKey or nextElement to consume. On success pos_ is on a real byte, so both index the
  // text without another bounds check.
  skipSpace();
  if (pos_ >= text_.size()) return std::unexpected(Error::UnexpectedEndOfInput);
  if (text_[pos_] == close) return {};
  // In "[1 2]" the flag is already cleared when the second call meets '2', so the missing comma is
  // an error. In "[,1]" the comma passes here but is refused by the next peek.
  if (!first_[depth_ - 1]) {
    if (text_[pos_] != ',') return std::unexpected(Error::SyntaxError);
    ++pos_;
    skipSpace();
    if (pos_ >= text_.size()) return std::unexpected(Error::UnexpectedEndOfInput);
    if (text_[pos_] == close) return std::unexpected(Error::SyntaxError);  // a trailing comma
  }
  first_[depth_ - 1] = false;
  return {};
}

std::expected<bool, Error> JsonScanner::nextKey(std::string_view& key) noexcept {
  if (auto s = separator('}'); !s) return std::unexpected(s.error());
  if (text_[pos_] == '}') {
    ++pos_;
    // The enclosing container's flag was cleared before this object was entered, so after the pop
    // its next member must follow a comma.
    --depth_;
    return false;
  }
  // A member name is always a string: anything else there is not JSON, or a stray value for a
  // reader that asked to tell those apart.
  if (text_[pos_] != '"') {
    const char c = text_[pos_];
    const std::string_view rest = text_.substr(pos_);
    // Literals must be spelled out in full to count as a value: "tru" in place of a key stays a
    // SyntaxError whichever error the caller chose. Numbers are recognised by their first byte
    // alone.
    const bool value = c == '{' || c == '[' || c == '-' || isDigit(c) || rest.starts_with("true") ||
                       rest.starts_with("false") || rest.starts_with("null");
    return std::unexpected(value ? valueInPlaceOfKey_ : Error::SyntaxError);
  }
  bool escaped = false;
  auto raw = scanString(escaped, false);
  if (!raw) return std::unexpected(raw.error());
  if (!escaped) {
    key = *raw;
  } else if (keepKeys_ || raw->size() > sizeof keyBuffer_) {
    // A key kept for later comparison, or one whose escapes do not fit the buffer: a record's
    // short key may be written with every byte escaped, and is still that key.
    auto* out = static_cast<char*>(arena_->allocate(raw->size()));
    if (out == nullptr) return std::unexpected(Error::OutOfMemory);
    auto n = decode(*raw, out);
    if (!n) return std::unexpected(n.error());
    key = std::string_view(out, *n);
  } else {
    // At most 64 raw bytes reach this branch and decoding never lengthens, so the buffer is large
    // enough. Nested objects share it: a caller must finish with this key before walking into or
    // skipping its value.
    auto n = decode(*raw, keyBuffer_);
    if (!n) return std::unexpected(n.error());
    key = std::string_view(keyBuffer_, *n);
  }
  skipSpace();
  if (pos_ >= text_.size()) return std::unexpected(Error::UnexpectedEndOfInput);
  if (text_[pos_] != ':') return std::unexpected(Error::SyntaxError);
  ++pos_;
  return true;
}

std::expected<bool, Error> JsonScanner::nextElement() noexcept {
  if (auto s = separator(']'); !s) return std::unexpected(s.error());
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  return true;
}

std::expected<std::string_view, Error> JsonScanner::scanString(bool& escaped, bool isValue) noexcept {
  // pos_ must be on the opening quote. It moves past the closing quote only once one is found.
  const std::size_t start = ++pos_;
  const char* const base = text_.data();
  // The closing quote: the first quote after an even number of backslashes (memchr leaps to
  // each quote; the backslashes before one belong to it alone, so each is looked at once).
  std::size_t from = start;
  // The text size doubles as "no closing quote found", because no quote can have that index.
  std::size_t close = text_.size();
  while (from < text_.size()) {
    const void* quote = std::memchr(base + from, '"', text_.size() - from);
    if (quote == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - base);
    std::size_t backslashes = at;
    while (backslashes > start && base[backslashes - 1] == '\\') --backslashes;
    // In a\" one backslash precedes the quote, which is therefore escaped, and the search goes on;
    // in a\\" the two backslashes form a pair and the quote closes the string.
    if (((at - backslashes) & 1) == 0) {
      close = at;
      break;
    }
    from = at + 1;
  }
  const std::string_view raw = text_.substr(start, close - start);
  // A control byte is malformed wherever it stands, even in a string the text cuts short.
  if (platform::json::hasControlByte(raw)) return std::unexpected(Error::SyntaxError);
  if (close == text_.size()) return std::unexpected(Error::UnexpectedEndOfInput);
  pos_ = close + 1;
  escaped = std::memchr(raw.data(), '\\', raw.size()) != nullptr;
  if (isValue && raw.size() > maxValueBytes_) return std::unexpected(Error::FieldTooLarge);
  if (!platform::json::isValidUtf8(raw)) return std::unexpected(Error::SyntaxError);
  return raw;
}

// Relies on raw coming from scanString: such a string never ends in an unpaired backslash, so the
// byte after a backslash is always there to read.
std::expected<std::size_t, Error> JsonScanner::decode(std::string_view raw, char* out) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The bytes up to the next backslash, copied at once.
    const void* backslash = std::memchr(raw.data() + i, '\\', raw.size() - i);
    const std::size_t run =
        backslash == nullptr ? raw.size() - i : static_cast<std::size_t>(static_cast<const char*>(backslash) - (raw.data() + i));
    if (run != 0) {
      std::memcpy(out + n, raw.data() + i, run);
      n += run;
      i += run;
      if (i == raw.size()) break;
    }
    const char e = raw[++i];
    switch (e) {
      case '"': out[n++] = '"'; break;
      case '\\': out[n++] = '\\'; break;
      case '/': out[n++] = '/'; break;
      case 'b': out[n++] = '\b'; break;
      case 'f': out[n++] = '\f'; break;
      case 'n': out[n++] = '\n'; break;
      case 'r': out[n++] = '\r'; break;
      case 't': out[n++] = '\t'; break;
      case 'u': {
        // Reads four hex digits starting at `at`, or gives -1 if they are cut short or not hex.
        // For "00e9" v goes 0, 0, 14, 233.
        auto unit = [&](std::size_t at) -> int {
          if (at + 4 > raw.size()) return -1;
          int v = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            const int h = hexValue(raw[at + k]);
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          return v;
        };
        const int first = unit(i + 1);
        if (first < 0) return std::unexpected(Error::SyntaxError);
        // Leaves i on the last hex digit; the loop's own increment then steps to the next byte.
        i += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(first);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u') {
          const int second = unit(i + 3);
          if (second >= 0xDC00 && second <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
            i += 6;
          }
        }
        // An unpaired surrogate is U+FFFD, as the document parser reads it.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        n += platform::json::encodeUtf8(cp, out + n);
        break;
      }
      default: return std::unexpected(Error::SyntaxError);
    }
  }
  return n;
}

std::expected<ByteText, Error> JsonScanner::readString() noexcept {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::String) return std::unexpected(valueOfAnotherKind());
  bool escaped = false;
  auto raw = scanString(escaped, true);
  if (!raw) return std::unexpected(raw.error());
  // An empty string is present: a non-null empty text.
  if (!escaped) return ByteText{raw->empty() ? "" : raw->data(), raw->size()};
  // Decoding never lengthens: "\uXXXX" (6 bytes) gives at most 3, a surrogate pair 4 for 12.
  auto* out = static_cast<char*>(arena_->allocate(raw->size()));
  // An escaped string has at least two raw bytes, so the request is never for zero bytes.
  if (out == nullptr) return std::unexpected(Error::OutOfMemory);
  auto n = decode(*raw, out);
  if (!n) return std::unexpected(n.error());
  return ByteText{out, *n};
}

// Checks the grammar and returns the digits as a view into the text; nothing is converted, so
// range and precision are left to the caller.
std::expected<std::string_view, Error> JsonScanner::readNumber() noexcept {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Number) return std::unexpected(valueOfAnotherKind());
  const std::size_t start = pos_;
  auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    return pos_ - from;
  };
  if (text_[pos_] == '-') ++pos_;
  // A leading zero stands alone: "01" stops after the 0 and is refused by the check for a
  // following digit below.
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    return std::unexpected(pos_ >= text_.size() ? Error::UnexpectedEndOfInput : Error::SyntaxError);
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return std::unexpected(Error::SyntaxError);
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return std::unexpected(Error::SyntaxError);
  }
  // Also catches a second point, as in "1.2.3". Other trailing bytes, such as the x in "1x", are
  // left for separator or finish to refuse.
  if (pos_ < text_.size() && (isDigit(text_[pos_]) || text_[pos_] == '.')) return std::unexpected(Error::SyntaxError);
  if (pos_ - start > maxValueBytes_) return std::unexpected(Error::FieldTooLarge);
  return text_.substr(start, pos_ - start);
}

std::expected<bool, Error> JsonScanner::readBool() noexcept {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::True && *t != JsonToken::False) return std::unexpected(valueOfAnotherKind());
  const std::string_view word = *t == JsonToken::True ? "true" : "false";
  // substr shortens the piece at the end of the text, so a cut-off word compares unequal instead
  // of reading past the end.
  if (text_.substr(pos_, word.size()) != word) {
    return std::unexpected(text_.size() - pos_ < word.size() ? Error::UnexpectedEndOfInput : Error::SyntaxError);
  }
  pos_ += word.size();
  return *t == JsonToken::True;
}

std::expected<void, Error> JsonScanner::readNull() noexcept {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Null) return std::unexpected(valueOfAnotherKind());
  if (text_.substr(pos_, 4) != "null") {
    return std::unexpected(text_.size() - pos_ < 4 ? Error::UnexpectedEndOfInput : Error::SyntaxError);
  }
  pos_ += 4;
  return {};
}

// Recurses once per nested container; the depth check in beginObject and beginArray is what bounds
// the stack use.
std::expected<void, Error> JsonScanner::skipValue() noexcept {
  auto t = peek();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case JsonToken::ObjectStart: {
      if (auto b = beginObject(); !b) return b;
      std::string_view key;
      while (true) {
        // Keys are still fully scanned and decoded, so this can overwrite keyBuffer_ and with it a
        // short escaped key the caller holds.
        auto more = nextKey(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto v = skipValue(); !v) return v;
      }
    }
    case JsonToken::ArrayStart: {
      if (auto b = beginArray(); !b) return b;
      while (true) {
        auto more = nextElement();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto v = skipValue(); !v) return v;
      }
    }
    case JsonToken::String: {
      bool escaped = false;
      // Dropped strings obey the same length limit as read ones, so skipping an overlong value
      // still fails with FieldTooLarge.
      auto raw = scanString(escaped, true);
      if (!raw) return std::unexpected(raw.error());
      if (escaped) {
        // Checked for its escapes without keeping it.
        for (std::size_t i = 0; i < raw->size(); ++i) {
          if ((*raw)[i] != '\\') continue;
          const char e = (*raw)[++i];
          if (e == 'u') {
            for (std::size_t k = 1; k <= 4; ++k)
              if (i + k >= raw->size() || hexValue((*raw)[i + k]) < 0) return std::unexpected(Error::SyntaxError);
            i += 4;
          } else if (std::strchr("\"\\/bfnrt", e) == nullptr) {
            return std::unexpected(Error::SyntaxError);
          }
        }
      }
      return {};
    }
    case JsonToken::Number: {
      auto n = readNumber();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    case JsonToken::True:
    case JsonToken::False: {
      auto b = readBool();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case JsonToken::Null: return readNull();
  }
  return {};
}

// Callers come here after their own peek found a different kind. readNumber is called below only
// when the token is a number, so its kind check passes and the two never call each other in a
// loop.
Error JsonScanner::valueOfAnotherKind() noexcept {
  auto t = peek();
  if (!t) return t.error();
  const std::size_t start = pos_;
  Error error = Error::UnexpectedToken;
  switch (*t) {
    case JsonToken::True:
    case JsonToken::False:
    case JsonToken::Null: {
      const std::string_view word = *t == JsonToken::True ? "true" : *t == JsonToken::False ? "false" : "null";
      const std::string_view rest = text_.substr(pos_);
      // "tru" at the end of the text is a prefix of "true" and counts as cut short; "tax" is not,
      // and is a SyntaxError.
      if (rest.size() < word.size() && word.starts_with(rest)) error = Error::UnexpectedEndOfInput;
      else if (!rest.starts_with(word)) error = Error::SyntaxError;
      break;
    }
    case JsonToken::String: {
      bool escaped = false;
      if (auto raw = scanString(escaped, false); !raw) error = raw.error();
      break;
    }
    case JsonToken::Number: {
      // A number too long for a value is still a number: only malformed text changes the error.
      if (auto n = readNumber(); !n && n.error() != Error::FieldTooLarge) error = n.error();
      break;
    }
    case JsonToken::ObjectStart:
    // Only the opening bracket is looked at; the contents are not checked.
    case JsonToken::ArrayStart: break;
  }
  // Undoes the movement of scanString or readNumber, leaving the position at the value's first
  // byte.
  pos_ = start;
  return error;
}

std::expected<void, Error> JsonScanner::finish() noexcept {
  skipSpace();
  // A caller that stops after the last element without the nextElement call that returns false
  // still has depth_ at 1 and fails here.
  if (pos_ != text_.size() || depth_ != 0) return std::unexpected(Error::SyntaxError);
  return {};
}

}  // namespace app
