/*
 * Converts between UTF-8 and UTF-16 in caller-supplied buffers, with an allocating wrapper on top.
 * Both directions loop with a read index i and a write index n, copy eight ASCII characters at
 * once where input and room allow, and otherwise handle one code point at a time. UTF-8 input is
 * validated as a whole before the loop, while UTF-16 input is checked as it is read, so a failure
 * there carries the count of bytes already written.
 */
#include "engine/support/utf16.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/json/utf8.h"

namespace engine::support {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// ASCII bytes have a clear top bit, so one mask tests all eight whatever the byte order. memcpy
// allows p to be unaligned; eight bytes must be readable there.
bool eightAscii(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & kHighBits) == 0;
}

bool isContinuation(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence that starts at text[i], or 0 when it is malformed.
std::size_t sequenceLength(std::string_view text, std::size_t i) noexcept {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise compare as
  // negative.
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
  const std::size_t left = text.size() - i;
  const std::uint8_t lead = at(0);
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;  // a stray continuation byte or an over-long two-byte form
  if (lead < 0xE0) return left >= 2 && isContinuation(at(1)) ? 2 : 0;
  if (lead < 0xF0) {
    if (left < 3 || !isContinuation(at(2))) return 0;
    const std::uint8_t lo = lead == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be over-long
    const std::uint8_t hi = lead == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
    // The range for the second byte lies within 80..BF, so it also serves as its continuation
    // test.
    return at(1) >= lo && at(1) <= hi ? 3 : 0;
  }
  if (lead < 0xF5) {
    if (left < 4 || !isContinuation(at(2)) || !isContinuation(at(3))) return 0;
    const std::uint8_t lo = lead == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be over-long
    const std::uint8_t hi = lead == 0xF4 ? 0x8F : 0xBF;  // F4 90.. would pass U+10FFFF
    return at(1) >= lo && at(1) <= hi ? 4 : 0;
  }
  return 0;
}

bool isHighSurrogate(char16_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::expected<std::size_t, Error> utf8ToUtf16(std::string_view text, std::span<char16_t> out) noexcept {
  // The loop below relies on this check: it has no branch for length 0, which would reach the
  // four-byte case and leave i where it is.
  if (!isValidUtf8(text)) return std::unexpected(Error::InvalidUtf8);
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < text.size()) {
    // With fewer than eight free units the slow path takes over, so a short buffer is filled to
    // its last unit before Overflow is returned.
    if (text.size() - i >= 8 && out.size() - n >= 8 && eightAscii(text.data() + i)) {
      for (std::size_t k = 0; k < 8; ++k) out[n + k] = static_cast<char16_t>(text[i + k]);
      i += 8;
      n += 8;
      continue;
    }
    const std::size_t len = sequenceLength(text, i);
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(text[i + k])); };
    char32_t cp = 0;
    switch (len) {
      case 1: cp = byte(0); break;
      case 2: cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
      // For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
      case 3: cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
      default:
        cp = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
        break;
    }
    i += len;
    if (cp < 0x10000) {
      if (n == out.size()) return std::unexpected(Error::Overflow);
      out[n++] = static_cast<char16_t>(cp);
    } else {
      // Room for both units is checked first, so half a pair is never written.
      if (out.size() - n < 2) return std::unexpected(Error::Overflow);
      // For example U+1F600 leaves 0xF600: the upper ten bits 0x3D give D83D and the lower ten
      // 0x200 give DE00.
      cp -= 0x10000;
      out[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
  }
  return n;
}

std::expected<std::size_t, Utf16Failure> utf16ToUtf8(std::u16string_view units, std::span<char> out) noexcept {
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < units.size()) {
    if (units.size() - i >= 8 && out.size() - n >= 8) {
      bool ascii = true;
      for (std::size_t k = 0; k < 8; ++k) ascii = ascii && units[i + k] < 0x80;
      if (ascii) {
        for (std::size_t k = 0; k < 8; ++k) out[n + k] = static_cast<char>(units[i + k]);
        i += 8;
        n += 8;
        continue;
      }
    }
    const char16_t u = units[i];
    char32_t cp = u;
    std::size_t used = 1;
    if (isHighSurrogate(u)) {
      // Must come before the read of units[i + 1], which would be past the end.
      if (i + 1 == units.size()) return std::unexpected(Utf16Failure{Error::DanglingSurrogateHalf, n});
      const char16_t next = units[i + 1];
      if (!isLowSurrogate(next)) return std::unexpected(Utf16Failure{Error::ExpectedSecondSurrogateHalf, n});
      cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(next) - 0xDC00);
      used = 2;
    } else if (isLowSurrogate(u)) {
      return std::unexpected(Utf16Failure{Error::UnexpectedSecondSurrogateHalf, n});
    }
    // Encoding goes to a local buffer first, so a character that does not fit leaves no partial
    // bytes in out and n counts whole characters.
    char encoded[4];
    const std::size_t len = platform::json::encodeUtf8(cp, encoded);
    if (out.size() - n < len) return std::unexpected(Utf16Failure{Error::Overflow, n});
    std::memcpy(out.data() + n, encoded, len);
    n += len;
    i += used;
  }
  return n;
}

std::expected<std::u16string, Error> toWideZ(std::string_view text) noexcept {
  // The function is noexcept, so an allocation failure has to be caught here or it would end the
  // program.
  try {
    // One unit per input byte is enough, since no sequence yields more units than it has bytes;
    // resize then cuts the surplus.
    std::u16string wide(text.size(), u'\0');
    auto n = utf8ToUtf16(text, wide);
    if (!n) return std::unexpected(n.error());
    wide.resize(*n);
    return wide;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::support
