// The block escaper behind the engine's text escapes (JSON string bodies, XML text).
//
// Both escapes copy plain ASCII unchanged, write each of a few ASCII bytes as a short piece,
// copy a well-formed UTF-8 sequence unchanged and write U+FFFD for every byte that starts no
// well-formed sequence (no over-long forms, no surrogates, nothing above U+10FFFF). They differ
// only in which ASCII bytes need work and what those become, so an escape is given as
//
//   struct Rules {
//     // Bit k set when byte k of the 16 at s needs work: every ASCII byte its table does not
//     // map to itself, and every byte from 0x80 up.
//     static unsigned workMask(const unsigned char* s) noexcept;
//     // What each ASCII byte is written as (at most six bytes).
//     static constexpr std::array<EscapedAscii, 128> kAscii = ...;
//   };
//
// and appendBlockEscaped<Rules>(out, text) appends the escaped text. The output is written
// straight into the string a piece of input at a time, each piece given room for its worst case
// (six bytes a byte) without the room being filled first. Blocks of 16 bytes are scanned once;
// the plain bytes before each byte that needs work are stored as one 16-byte copy (the excess is
// overwritten next). Throws std::bad_alloc only; the pieces appended before it stay.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine::support {

// One ASCII byte's output, kept as eight bytes so that a writer stores one word and advances by
// the length.
struct EscapedAscii {
  char bytes[8];
  std::uint8_t length;
};

// A table that writes every ASCII byte as itself; escapes start from it.
constexpr std::array<EscapedAscii, 128> identityAsciiTable() {
  std::array<EscapedAscii, 128> table{};
  for (unsigned c = 0; c < 128; ++c) {
    table[c].bytes[0] = static_cast<char>(c);
    table[c].length = 1;
  }
  return table;
}

constexpr void setEscapedAscii(std::array<EscapedAscii, 128>& table, unsigned char c, std::string_view piece) {
  EscapedAscii entry{};
  for (std::size_t k = 0; k < piece.size(); ++k) entry.bytes[k] = piece[k];
  entry.length = static_cast<std::uint8_t>(piece.size());
  table[c] = entry;
}

namespace block_escape {

inline constexpr std::size_t kBlock = 16;
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// U+FFFD padded to a word of four bytes, for a fixed-size copy.
inline constexpr unsigned char kReplacementWord[4] = {0xEF, 0xBF, 0xBD, 0x00};

// Bit k set for each byte of the 16 at s that is below 0x20 or from 0x80 up (signed, both are
// less than 0x20), or equal to one of the given bytes.
#if defined(__SSE2__)
template <char... Bytes>
inline unsigned lowHighOrEqualMask(const unsigned char* s) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i work = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  ((work = _mm_or_si128(work, _mm_cmpeq_epi8(v, _mm_set1_epi8(Bytes)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(work));
}
#endif

// The mask of a block from a table, for machines without SSE2.
template <class Rules>
inline unsigned tableMask(const unsigned char* s) noexcept {
  unsigned mask = 0;
  for (std::size_t k = 0; k < kBlock; ++k) {
    const bool work = s[k] >= 0x80 || Rules::kAscii[s[k]].length != 1 || Rules::kAscii[s[k]].bytes[0] != char(s[k]);
    mask |= static_cast<unsigned>(work) << k;
  }
  return mask;
}

constexpr bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length (2 to 4) of the complete, well-formed UTF-8 sequence at s (lead byte >= 0x80),
// or 0.
inline std::size_t utf8SequenceAt(const unsigned char* s, std::size_t available) {
  const unsigned char c = s[0];
  if (c >= 0xC2 && c <= 0xDF) return available >= 2 && isContinuation(s[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (available < 3 || !isContinuation(s[2])) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return s[1] >= lo && s[1] <= hi ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (available < 4 || !isContinuation(s[2]) || !isContinuation(s[3])) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return s[1] >= lo && s[1] <= hi ? 4 : 0;
  }
  return 0;
}

// Writes the byte at s[i] or the sequence it starts at p, reading no further than n; returns the
// number of bytes read. p has room for eight bytes.
template <class Rules>
inline std::size_t escapeOne(char*& p, const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  if (c < 0x80) {
    const EscapedAscii& entry = Rules::kAscii[c];
    std::memcpy(p, entry.bytes, sizeof entry.bytes);
    p += entry.length;
    return 1;
  }
  const std::size_t length = utf8SequenceAt(s + i, n - i);
  if (length == 0) {
    std::memcpy(p, kReplacement.data(), kReplacement.size());
    p += kReplacement.size();
    return 1;
  }
  std::memcpy(p, s + i, length);
  p += length;
  return length;
}

// A block begun before the stop is finished, and a sequence may end past its block.
inline constexpr std::size_t kOverrun = kBlock + 3;
// Four blocks that need no work are copied at once.
inline constexpr std::size_t kGroup = 4 * kBlock;

// Writes the escaped form of the text from s[i] at out until i reaches stop, and returns where
// the input stopped: at stop, or at most kOverrun bytes past it. out has room for six bytes per
// byte read plus 2 * kBlock. Blocks are taken while 32 bytes remain, so each 16-byte copy stays
// inside the text, and four plain ones are copied as one group; the tail goes byte by byte.
template <class Rules>
std::size_t escapeRange(char*& out, const unsigned char* s, std::size_t i, std::size_t stop, std::size_t n) {
  char* p = out;
  // Blocks left to take one at a time before four are tried at once again: after a group of
  // four that needed work, its bytes go block by block, so text with frequent escapes pays for
  // one failed group test per 64 bytes at most.
  std::size_t singleBlocks = 0;
  while (i < stop && i + 2 * kBlock <= n) {
    // Four plain blocks are copied as one: plain text moves at the speed of a copy. The group
    // ends by the stop, so it never reads or writes past what a piece's room allows.
    if (singleBlocks == 0 && i + kGroup <= stop && i + kGroup <= n) {
      const unsigned group = Rules::workMask(s + i) | Rules::workMask(s + i + kBlock) |
                             Rules::workMask(s + i + 2 * kBlock) | Rules::workMask(s + i + 3 * kBlock);
      if (group == 0) {
        std::memcpy(p, s + i, kGroup);
        p += kGroup;
        i += kGroup;
        continue;
      }
      singleBlocks = kGroup / kBlock;
    }
    if (singleBlocks > 0) --singleBlocks;
    unsigned mask = Rules::workMask(s + i);
    std::size_t done = 0;  // bytes of the block written
    while (mask != 0) {
      const auto k = static_cast<std::size_t>(std::countr_zero(mask));
      std::memcpy(p, s + i + done, kBlock);
      p += k - done;
      done = k;
      if (s[i + k] < 0x80) {
        const EscapedAscii& entry = Rules::kAscii[s[i + k]];
        std::memcpy(p, entry.bytes, sizeof entry.bytes);
        p += entry.length;
        ++done;
      } else {
        // 32 bytes remain from the block start, so four bytes can be copied whatever the length.
        const std::size_t length = utf8SequenceAt(s + i + k, n - i - k);
        std::memcpy(p, length == 0 ? kReplacementWord : s + i + k, 4);
        p += length == 0 ? kReplacement.size() : length;
        done += length == 0 ? 1 : length;
      }
      mask = done >= kBlock ? 0 : mask & (~0u << done);
    }
    if (done < kBlock) {
      std::memcpy(p, s + i + done, kBlock);
      p += kBlock - done;
      done = kBlock;
    }
    i += done;
  }
  while (i < stop) i += escapeOne<Rules>(p, s, i, n);
  out = p;
  return i;
}

}  // namespace block_escape

template <class Rules>
void appendBlockEscaped(std::string& out, std::string_view text) {
  using namespace block_escape;
  constexpr std::size_t kPiece = 16384;
  constexpr std::size_t kMinPiece = 256;
  constexpr std::size_t kFixedRoom = 6 * kOverrun + 2 * kBlock;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // A piece whose worst case fits the room the string already has, so that a string reserved
    // for about its final size is not grown for room the text never takes; a full piece, and
    // so a geometric growth of the string, once that room is short.
    const std::size_t spare = out.capacity() - out.size();
    std::size_t piece = kPiece;
    if (spare >= kFixedRoom + 6 * kMinPiece) piece = std::min(kPiece, (spare - kFixedRoom) / 6);
    const std::size_t stop = std::min(n, i + piece);
    const std::size_t room = 6 * (stop - i + kOverrun) + 2 * kBlock;
    const std::size_t before = out.size();
    out.resize_and_overwrite(before + room, [&](char* data, std::size_t) {
      char* p = data + before;
      i = escapeRange<Rules>(p, s, i, stop, n);
      return static_cast<std::size_t>(p - data);
    });
  }
}

}  // namespace engine::support
