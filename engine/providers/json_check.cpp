/*
 * Walks a JSON text once, without building a tree, to settle cheaply whether it is a complete,
 * valid document. The answer is one-sided: Valid means each check passed, while NotSure covers
 * both broken text and text the walk declines to judge, such as a key with escapes. Walk keeps one
 * position that its methods move forward; run() alternates between value(), which reads one value
 * or steps into a container, and a loop that closes containers or moves to the next element. Keys
 * of open objects share one stack, checked for duplicates when their object closes.
 */
#include "engine/providers/internal/json_check.h"

#include <algorithm>
#include <vector>

namespace engine::providers::internal {
namespace {

// The strict parser's default limits.
constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxDepth = 256;
// Numbers are settled here only while their magnitude stays far from a double's range:
// at most this many digits before the point plus the decimal exponent.
constexpr long kMaxDecimalMagnitude = 300;
// Up to this many keys are compared pair by pair, at most 66 comparisons and no copying; larger
// objects are sorted instead.
constexpr std::size_t kPairwiseKeys = 12;

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isHex(char c) noexcept {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the well-formed UTF-8 sequence (RFC 3629: no overlongs, no surrogates, nothing
// past U+10FFFF) at i, whose lead byte is 0x80 or above; 0 when ill-formed.
std::size_t utf8Length(std::string_view t, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  // The bounds test comes first, so a sequence cut off by the end of the text gives 0, and the
  // second-byte checks below read only bytes already known to exist.
  const auto cont = [&](std::size_t k) { return k < t.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(i);
  // Leads 0xC0 and 0xC1 could only start overlong forms, so they fall through to 0, as do stray
  // continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Nesting lives in frames_ and not in recursive calls, so deep input cannot exhaust the call
// stack. One Walk serves one text, since nothing resets its position.
class Walk {
 public:
  explicit Walk(std::string_view t) : t_(t) {}

  // For {"a":[1]}, value() steps through both brackets and reads 1; the inner loop then closes the
  // array and the object, finds no frame left and accepts only if the text ends there.
  bool run() {
    skipSpace();
    for (;;) {
      if (!value()) return false;
      // After a complete value: close containers, or go on to the next element or member.
      for (;;) {
        skipSpace();
        if (frames_.empty()) return i_ == t_.size();
        if (i_ >= t_.size()) return false;
        Frame& top = frames_.back();
        if (t_[i_] == (top.isObject ? '}' : ']')) {
          if (top.isObject && !keysUnique(top.keyStart)) return false;
          // Drops the closed object's keys so that the parent's are last again; for an array this
          // changes nothing. It must precede pop_back, which ends the life of top.
          keys_.resize(top.keyStart);
          frames_.pop_back();
          ++i_;
          continue;
        }
        if (t_[i_] != ',') return false;
        ++i_;
        skipSpace();
        // A comma commits to another member or element: {"a":1,} fails here for want of a key, and
        // [1,] fails in value(), where ] starts nothing.
        if (top.isObject && !keyAndColon()) return false;
        break;
      }
    }
  }

 private:
  struct Frame {
    bool isObject = false;
    std::size_t keyStart = 0;
  };

  void skipSpace() noexcept {
    while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
  }

  // One value; an opened container leaves the walk just inside it, at its first element (or
  // past its close, when empty).
  bool value() {
    for (;;) {
      if (i_ >= t_.size()) return false;
      const char c = t_[i_];
      if (c == '{' || c == '[') {
        // Tested before the push, so 256 open containers pass and the 257th is refused.
        if (frames_.size() >= kMaxDepth) return false;
        frames_.push_back(Frame{c == '{', keys_.size()});
        ++i_;
        skipSpace();
        if (i_ < t_.size() && t_[i_] == (c == '{' ? '}' : ']')) {
          frames_.pop_back();
          ++i_;
          return true;
        }
        if (c == '{' && !keyAndColon()) return false;
        continue;  // the first element or member value
      }
      if (c == '"') return string(nullptr);
      if (c == '-' || isDigit(c)) return number();
      if (c == 't') return literal("true");
      if (c == 'f') return literal("false");
      if (c == 'n') return literal("null");
      return false;
    }
  }

  bool keyAndColon() {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    bool escaped = false;
    const std::size_t start = i_ + 1;
    if (!string(&escaped) || escaped) return false;
    // The position is now just past the closing quote, hence the minus 1. The view borrows from
    // the text.
    keys_.push_back(t_.substr(start, i_ - 1 - start));
    skipSpace();
    if (i_ >= t_.size() || t_[i_] != ':') return false;
    ++i_;
    skipSpace();
    return true;
  }

  // A string from its opening quote; `escaped` (when given) learns whether it held escapes.
  bool string(bool* escaped) {
    ++i_;
    while (i_ < t_.size()) {
      // Unsigned, because bytes from 0x80 up would be negative in a signed char and be refused as
      // control bytes.
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (escaped != nullptr) *escaped = true;
        if (i_ + 1 >= t_.size()) return false;
        const char e = t_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > t_.size()) return false;
          for (std::size_t k = 2; k < 6; ++k) {
            if (!isHex(t_[i_ + k])) return false;
          }
          i_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        i_ += 2;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8Length(t_, i_);
        if (n == 0) return false;
        i_ += n;
        continue;
      }
      ++i_;
    }
    return false;
  }

  bool number() {
    if (t_[i_] == '-') ++i_;
    const std::size_t intStart = i_;
    if (i_ >= t_.size() || !isDigit(t_[i_])) return false;
    // A leading zero ends the integer part, so 01 stops at the 1, which run() then refuses as
    // neither comma, close nor end.
    if (t_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < t_.size() && isDigit(t_[i_])) ++i_;
    }
    const long intDigits = static_cast<long>(i_ - intStart);
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (i_ >= t_.size() || !isDigit(t_[i_])) return false;
      while (i_ < t_.size() && isDigit(t_[i_])) ++i_;
    }
    long exponent = 0;
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      bool negative = false;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) negative = t_[i_++] == '-';
      if (i_ >= t_.size() || !isDigit(t_[i_])) return false;
      const std::size_t expStart = i_;
      while (i_ < t_.size() && isDigit(t_[i_])) ++i_;
      // Three digits keep the sum below at most 999, far from overflow; a longer exponent is left
      // undecided even when padded with zeros.
      if (i_ - expStart > 3) return false;
      for (std::size_t k = expStart; k < i_; ++k) exponent = exponent * 10 + (t_[k] - '0');
      if (negative) exponent = -exponent;
    }
    // The exponent counts by size whatever its sign: 2.5E-3 gives 1 + 3 = 4 and passes, 1e308
    // gives 309 and is left undecided.
    return intDigits + (exponent > 0 ? exponent : -exponent) <= kMaxDecimalMagnitude;
  }

  // Does not look at the byte after the word; run() refuses what follows in a text such as truex.
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Nested objects have already removed their keys, so everything from start on belongs to the
  // object being closed.
  bool keysUnique(std::size_t start) {
    const std::size_t n = keys_.size() - start;
    if (n <= kPairwiseKeys) {
      for (std::size_t a = start + 1; a < keys_.size(); ++a) {
        for (std::size_t b = start; b < a; ++b) {
          if (keys_[a] == keys_[b]) return false;
        }
      }
      return true;
    }
    sorted_.assign(keys_.begin() + static_cast<std::ptrdiff_t>(start), keys_.end());
    std::sort(sorted_.begin(), sorted_.end());
    return std::adjacent_find(sorted_.begin(), sorted_.end()) == sorted_.end();
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::vector<Frame> frames_;
  std::vector<std::string_view> keys_;  // the raw keys of every open object, in order
  // Scratch space for keysUnique, kept as a member so its capacity is reused.
  std::vector<std::string_view> sorted_;
};

}  // namespace

JsonCheck checkJsonDocument(std::string_view text) {
  if (text.size() > kMaxBytes) return JsonCheck::NotSure;
  return Walk(text).run() ? JsonCheck::Valid : JsonCheck::NotSure;
}

}  // namespace engine::providers::internal
