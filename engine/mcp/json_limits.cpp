#include "engine/mcp/json_limits.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "engine/support/json_escape.h"
#include "engine/support/text.h"

namespace engine::mcp {
namespace {

using Result = JsonLimitsResult;

// Bytes that may stand in a string as they are, one byte each: printable ASCII except the
// quote and the backslash. Everything else takes the slow path (end, escape, control byte,
// or the lead byte of a multi-byte sequence).
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
  return t;
}();

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

struct OpenContainer {
  std::uint64_t members = 0;
  bool isArray = false;
  bool awaitingKey = false;  // objects only
};

// What the grammar allows next.
enum class Expect : std::uint8_t { Value, ValueOrArrayEnd, KeyOrObjectEnd, Key, Colon, CommaOrEnd, Done };

class LimitScan {
 public:
  LimitScan(std::string_view text, const JsonLimits& limits) noexcept : text_(text), limits_(limits) {}

  Result run() {
    for (;;) {
      skipWhitespace();
      if (pos_ == text_.size()) return endOfInput();
      const char c = text_[pos_];
      Result r = Result::Ok;
      switch (expect_) {
        case Expect::Done:
          return Result::Malformed;  // content after the one top-level value
        case Expect::Colon:
          if (c != ':') return Result::Malformed;
          ++pos_;
          expect_ = Expect::Value;
          continue;
        case Expect::CommaOrEnd:
          if (c == ',') {
            ++pos_;
            expect_ = stack_.back().isArray ? Expect::Value : Expect::Key;
            continue;
          }
          if (c == ']' || c == '}') {
            r = endContainer(c == ']');
            break;
          }
          return Result::Malformed;
        case Expect::KeyOrObjectEnd:
          if (c == '}') {
            r = endContainer(false);
            break;
          }
          [[fallthrough]];
        case Expect::Key:
          if (c != '"') return Result::Malformed;
          r = key();
          break;
        case Expect::ValueOrArrayEnd:
          if (c == ']') {
            r = endContainer(true);
            break;
          }
          [[fallthrough]];
        case Expect::Value:
          r = value(c);
          break;
      }
      if (r != Result::Ok) return r;
    }
  }

 private:
  void skipWhitespace() noexcept {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Every token is counted before anything else is done with it.
  [[nodiscard]] bool countToken() noexcept {
    if (tokens_ == limits_.maxTokens) return false;
    ++tokens_;
    return true;
  }

  Result endOfInput() noexcept {
    if (expect_ != Expect::Done) return Result::Malformed;  // the text ends inside a value
    if (!countToken()) return Result::LimitReached;
    return stack_.empty() && topLevelValues_ == 1 ? Result::Ok : Result::Malformed;
  }

  // A value's place in its parent: the whole-text value count and the parent's member count.
  Result placeValue() noexcept {
    if (values_ == limits_.maxValues) return Result::LimitReached;
    ++values_;
    if (stack_.empty()) {
      if (topLevelValues_ != 0) return Result::LimitReached;
      ++topLevelValues_;
      return Result::Ok;
    }
    OpenContainer& top = stack_.back();
    if (!top.isArray) {
      if (top.awaitingKey) return Result::LimitReached;
      top.awaitingKey = true;
      return Result::Ok;
    }
    if (top.members == limits_.maxMembers) return Result::LimitReached;
    ++top.members;
    return Result::Ok;
  }

  void afterValue() noexcept { expect_ = stack_.empty() ? Expect::Done : Expect::CommaOrEnd; }

  Result value(char c) {
    switch (c) {
      case '{':
      case '[':
        return beginContainer(c == '[');
      case '"':
        return stringValue();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number();
        return Result::Malformed;
    }
  }

  Result beginContainer(bool isArray) {
    if (!countToken()) return Result::LimitReached;
    if (Result r = placeValue(); r != Result::Ok) return r;
    if (stack_.size() == limits_.maxDepth) return Result::LimitReached;
    if (stack_.size() == stack_.capacity()) stack_.reserve(stack_.capacity() + stack_.capacity() / 2 + 8);
    stack_.push_back(OpenContainer{0, isArray, !isArray});
    ++pos_;
    expect_ = isArray ? Expect::ValueOrArrayEnd : Expect::KeyOrObjectEnd;
    return Result::Ok;
  }

  Result endContainer(bool isArray) noexcept {
    if (!countToken()) return Result::LimitReached;
    const OpenContainer& top = stack_.back();
    if (top.isArray != isArray || (!isArray && !top.awaitingKey)) return Result::Malformed;
    stack_.pop_back();
    ++pos_;
    afterValue();
    return Result::Ok;
  }

  Result literal(std::string_view word) noexcept {
    if (text_.substr(pos_, word.size()) != word) return Result::Malformed;
    if (!countToken()) return Result::LimitReached;
    if (Result r = placeValue(); r != Result::Ok) return r;
    pos_ += word.size();
    afterValue();
    return Result::Ok;
  }

  // JSON number syntax: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?. What follows it is the
  // grammar's business ("01" is the number 0 and then a stray digit).
  Result number() noexcept {
    const std::size_t n = text_.size();
    std::size_t p = pos_;
    const auto digits = [&] {
      const std::size_t start = p;
      while (p < n && isDigit(text_[p])) ++p;
      return p > start;
    };
    if (text_[p] == '-') ++p;
    if (p == n) return Result::Malformed;
    if (text_[p] == '0') {
      ++p;
    } else if (!digits()) {
      return Result::Malformed;
    }
    if (p < n && text_[p] == '.') {
      ++p;
      if (!digits()) return Result::Malformed;
    }
    if (p < n && (text_[p] == 'e' || text_[p] == 'E')) {
      ++p;
      if (p < n && (text_[p] == '+' || text_[p] == '-')) ++p;
      if (!digits()) return Result::Malformed;
    }
    if (!countToken()) return Result::LimitReached;
    if (Result r = placeValue(); r != Result::Ok) return r;
    pos_ = p;
    afterValue();
    return Result::Ok;
  }

  Result stringValue() {
    if (Result r = scanString(); r != Result::Ok) return r;
    if (Result r = placeValue(); r != Result::Ok) return r;
    afterValue();
    return Result::Ok;
  }

  Result key() {
    if (Result r = scanString(); r != Result::Ok) return r;
    OpenContainer& top = stack_.back();
    if (top.members == limits_.maxMembers) return Result::LimitReached;
    ++top.members;
    top.awaitingKey = false;
    expect_ = Expect::Colon;
    return Result::Ok;
  }

  // The length of the escape sequence at p (the backslash), 0 when it is not one. A high
  // surrogate escape directly followed by a low one is one sequence of 12 bytes.
  [[nodiscard]] std::size_t escapeLength(std::size_t p) const noexcept {
    if (p + 1 >= text_.size()) return 0;
    switch (text_[p + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return 2;
      case 'u':
        break;
      default:
        return 0;
    }
    const int first = support::jsonEscapeHex4(text_, p + 2);
    if (first < 0) return 0;
    if (first >= 0xD800 && first <= 0xDBFF && p + 7 < text_.size() && text_[p + 6] == '\\' &&
        text_[p + 7] == 'u') {
      const int second = support::jsonEscapeHex4(text_, p + 8);
      if (second >= 0xDC00 && second <= 0xDFFF) return 12;
    }
    return 6;
  }

  // Past the plain bytes from p, eight at a time while eight remain: the first byte of a word
  // that is a quote, a backslash, a control byte or not ASCII stops the run there.
  [[nodiscard]] std::size_t plainRunEnd(std::size_t p) const noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (text_.size() - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, text_.data() + p, 8);
      const std::uint64_t q = w ^ (kOnes * '"');
      const std::uint64_t b = w ^ (kOnes * '\\');
      const std::uint64_t stop = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w) | w;
      if ((stop & kHighs) != 0) return p + static_cast<std::size_t>(__builtin_ctzll(stop & kHighs) / 8);
      p += 8;
    }
    return p;
  }

  // Scans the string whose opening quote is at pos_, counting its pieces: a run of plain
  // characters ahead of an escape, each escape, and the final piece. On Ok, pos_ is past the
  // closing quote.
  Result scanString() noexcept {
    const std::size_t n = text_.size();
    std::size_t p = pos_ + 1;
    std::size_t runStart = p;
    for (;;) {
      p = plainRunEnd(p);
      while (p < n && kPlainStringByte[static_cast<unsigned char>(text_[p])]) ++p;
      if (p == n) return Result::Malformed;
      const auto b = static_cast<unsigned char>(text_[p]);
      if (b == '"') break;
      if (b == '\\') {
        if (p > runStart && !countToken()) return Result::LimitReached;
        const std::size_t len = escapeLength(p);
        if (len == 0) return Result::Malformed;
        if (!countToken()) return Result::LimitReached;
        p += len;
        runStart = p;
        continue;
      }
      if (b < 0x20) return Result::Malformed;
      const std::size_t len = support::utf8SequenceLength(text_, p);
      if (len == 0) return Result::Malformed;
      p += len;
    }
    if (!countToken()) return Result::LimitReached;
    pos_ = p + 1;
    return Result::Ok;
  }

  std::string_view text_;
  JsonLimits limits_;
  std::vector<OpenContainer> stack_;
  std::size_t pos_ = 0;
  std::uint64_t tokens_ = 0;
  std::uint64_t values_ = 0;
  std::uint64_t topLevelValues_ = 0;
  Expect expect_ = Expect::Value;
};

}  // namespace

JsonLimitsResult checkJsonLimits(std::string_view text, const JsonLimits& limits) noexcept {
  try {
    return LimitScan(text, limits).run();
  } catch (const std::bad_alloc&) {
    return JsonLimitsResult::OutOfMemory;
  }
}

}  // namespace engine::mcp
