#include "engine/support/text.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace engine::support {
namespace {

constexpr bool isContinuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// The end of the run of ASCII bytes that starts at i, looked for no further than end. Most texts
// are mostly ASCII: the run is passed 32 bytes at a time (four words tested together), then eight
// bytes at a time, then byte by byte.
std::size_t asciiRunEnd(std::string_view text, std::size_t i, std::size_t end) noexcept {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (std::uint64_t w[4]; i + 32 <= end; i += 32) {
    std::memcpy(w, text.data() + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
  }
  for (std::uint64_t word; i + 8 <= end; i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if ((word & kHigh) != 0) break;
  }
  while (i < end && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  const std::size_t left = text.size() - pos;
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && isContinuation(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char b1 = at(1);
    // E0 needs A0..BF (no over-long form); ED needs 80..9F (no surrogates).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && isContinuation(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char b1 = at(1);
    // F0 needs 90..BF (no over-long form); F4 needs 80..8F (nothing above U+10FFFF).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
  }
  return 0;  // a continuation byte, C0, C1 or F5..FF
}

bool isValidUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i = asciiRunEnd(text, i, text.size());
      continue;
    }
    const std::size_t n = utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::expected<std::uint64_t, Error> parseUnsignedDecimal(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(Error::InvalidCharacter);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(Error::InvalidCharacter);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // A bad byte after an overflow still reports InvalidCharacter: the text is not a number.
    if (overflow || value > (kMax - digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (overflow) return std::unexpected(Error::Overflow);
  return value;
}


std::string_view truncateUtf8(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

namespace {

// The length a byte declares as the first of a sequence, or 0 when it leads none.
constexpr std::size_t declaredLength(unsigned char b) noexcept {
  if (b < 0x80) return 1;
  if (b < 0xC0) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  return 0;
}

}  // namespace

std::size_t utf8PrefixWithin(std::string_view text, std::size_t limit) noexcept {
  // A cut can only be moved back by a sequence that starts in the last three bytes before it
  // and would end past it: every other byte is a place to cut, since a lead byte always starts
  // its own unit and continuation bytes are either part of the sequence before them or stray
  // units of one byte. So only those three bytes are read, whatever the length of the text.
  const std::size_t length = text.size();
  const std::size_t bound = limit < length ? limit : length;
  const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t p = bound >= 3 ? bound - 3 : 0; p < bound; ++p) {
    const std::size_t declared = declaredLength(byte(p));
    if (declared < 2 || p + declared <= bound) continue;
    // The sequence stops the cut only when its continuation bytes (those the text has) are in
    // place; a lead without them is a stray byte of its own.
    bool inPlace = true;
    for (std::size_t k = 1; k < declared && p + k < length; ++k) {
      if (!isContinuation(byte(p + k))) {
        inPlace = false;
        break;
      }
    }
    if (inPlace) return p;
  }
  return bound;
}

std::string_view utf8BudgetPrefix(std::string_view text, std::size_t limit) noexcept {
  if (text.empty() || limit == 0) return {};
  const std::size_t n = utf8PrefixWithin(text, limit);
  if (n == text.size() && text.size() <= limit) return text;
  if (n > 0) return text.substr(0, n);
  if (incompleteUtf8Tail(text).has_value()) return {};
  return text.substr(0, firstUtf8CharLength(text));
}

std::optional<std::size_t> incompleteUtf8Tail(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::size_t at = text.size() - 1;
  while (at > 0 && isContinuation(static_cast<unsigned char>(text[at]))) --at;
  const std::size_t declared = declaredLength(static_cast<unsigned char>(text[at]));
  if (declared == 0) return std::nullopt;
  if (text.size() - at >= declared) return std::nullopt;
  // Every byte after `at` is a continuation byte: the walk stopped at the first other one.
  return at;
}

std::size_t firstUtf8CharLength(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const std::size_t declared = declaredLength(static_cast<unsigned char>(text[0]));
  if (declared != 0 && utf8SequenceLength(text, 0) == declared) return declared;
  return 1;
}

std::string sanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t n = utf8SequenceLength(bytes, pos);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
      continue;
    }
    out.append(bytes.substr(pos, n));
    pos += n;
  }
  return out;
}

namespace {

constexpr bool isTokenOpening(char c) noexcept {
  return c == '\t' || c == ' ' || c == '"' || c == '\'';
}
constexpr bool isTokenClosing(char c) noexcept {
  return c == '\t' || c == ' ' || c == '"' || c == '&' || c == '\'' || c == ';' || c == '|';
}

}  // namespace

bool containsCommandToken(std::string_view text, std::string_view word) noexcept {
  if (word.empty()) return false;
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const bool opens = at == 0 || isTokenOpening(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool closes = end == text.size() || isTokenClosing(text[end]);
    if (opens && closes) return true;
  }
  return false;
}

std::string formatHexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace engine::support
