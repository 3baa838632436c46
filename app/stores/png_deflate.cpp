/*
 * Walks the input once, choosing at each step a literal or a back-reference, and packs the choices
 * into the output bit by bit. `deflatePng` drives two helpers that live for one call: `Matcher`
 * indexes positions by a hash of three bytes and searches them, while `BitWriter` collects bits
 * and remembers running out of room. Searches must come at rising positions, since each one also
 * indexes the input up to and including its own position.
 */
#include "app/stores/png_deflate.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/codec/adler32.h"

namespace app {
namespace {

constexpr unsigned kHashBits = 14;
constexpr std::size_t kHashEntries = std::size_t{1} << kHashBits;
constexpr std::size_t kWindow = kHashEntries;  // the chain table is indexed by position modulo this
constexpr std::size_t kWindowMask = kWindow - 1;
constexpr std::size_t kMinMatch = 3;
constexpr std::size_t kMaxMatch = 258;
constexpr std::size_t kLazyLength = 16;  // a match this long is taken without looking one byte on
constexpr std::size_t kGoodLength = 8;   // after a match this long the next search is shortened
constexpr std::size_t kNiceLength = 128; // a match this long ends the search
constexpr unsigned kChainLength = 128;
constexpr std::size_t kTooFar = 4096;    // a 3-byte match further back costs more than its literals
// Both tables share one block, so changing kHashBits means changing the header's constant too.
static_assert(2 * kHashEntries * sizeof(std::uint32_t) == kPngDeflateWorkBytes);

// Index l stands for symbol 257 + l and covers lengths from its base through base + 2^extra - 1:
// base 19 with 2 extra bits covers 19 to 22. Length 258 has its own entry without extra bits.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                             33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Code 16 in 5 bits, 10000, becomes 00001.
constexpr std::uint32_t reverseBits(std::uint32_t code, unsigned bits) {
  std::uint32_t out = 0;
  for (unsigned i = 0; i < bits; ++i) out |= ((code >> i) & 1u) << (bits - 1 - i);
  return out;
}

// The fixed literal/length code of RFC 1951 (3.2.6), bit-reversed for an LSB-first stream.
struct FixedCode {
  std::array<std::uint16_t, 288> code{};
  std::array<std::uint8_t, 288> bits{};
};
constexpr FixedCode makeFixedCode() {
  FixedCode f;
  for (unsigned s = 0; s < 288; ++s) {
    std::uint32_t code = 0;
    unsigned bits = 0;
    if (s < 144) {
      // 'a' (97) gets 0x30 + 97 = 0x91, stored reversed as 0x89.
      code = 0x30 + s, bits = 8;
    } else if (s < 256) {
      code = 0x190 + (s - 144), bits = 9;
    } else if (s < 280) {
      code = s - 256, bits = 7;
    } else {
      code = 0xC0 + (s - 280), bits = 8;
    }
    f.code[s] = static_cast<std::uint16_t>(reverseBits(code, bits));
    f.bits[s] = static_cast<std::uint8_t>(bits);
  }
  return f;
}
constexpr FixedCode kFixed = makeFixedCode();

struct BitWriter {
  std::uint8_t* out;
  std::size_t capacity;
  std::size_t length = 0;
  std::uint64_t pending = 0;
  unsigned count = 0;
  bool overflow = false;

  // `value` must have no bits set above `bits`, or they would corrupt the next field. Fewer than 8
  // bits stay pending between calls, so the 64-bit buffer has ample room.
  void put(std::uint32_t value, unsigned bits) noexcept {
    pending |= std::uint64_t{value} << count;
    count += bits;
    while (count >= 8) {
      // Bits are drained even when the buffer is full, so `count` stays bounded and nothing is
      // written past `capacity`; the flag is never cleared.
      if (length == capacity) {
        overflow = true;
      } else {
        out[length++] = static_cast<std::uint8_t>(pending);
      }
      pending >>= 8;
      count -= 8;
    }
  }
  void byte(std::uint8_t value) noexcept { put(value, 8); }
  void flush() noexcept {
    if (count != 0) put(0, 8 - count);
  }
};

void literal(BitWriter& w, std::uint8_t value) noexcept { w.put(kFixed.code[value], kFixed.bits[value]); }

// Length 20 at distance 300 picks l = 12 (base 19), so symbol 269 and 2 extra bits holding 1; then
// d = 16 (base 257) and 7 extra bits holding 43. Both scans start at the top and end at the latest
// on base 3 or 1, so smaller arguments are not allowed.
void match(BitWriter& w, std::size_t length, std::size_t distance) noexcept {
  unsigned l = 28;
  while (kLengthBase[l] > length) --l;
  w.put(kFixed.code[257 + l], kFixed.bits[257 + l]);
  if (kLengthExtra[l] != 0) w.put(static_cast<std::uint32_t>(length - kLengthBase[l]), kLengthExtra[l]);
  unsigned d = 29;
  while (kDistanceBase[d] > distance) --d;
  // Only the code is reversed; extra bits go out as plain LSB-first numbers.
  w.put(reverseBits(d, 5), 5);
  if (kDistanceExtra[d] != 0) w.put(static_cast<std::uint32_t>(distance - kDistanceBase[d]), kDistanceExtra[d]);
}

// Hash chains over the input: `head` holds, per hash of three bytes, the latest position + 1
// (0: none); `chain` holds, per position modulo the window, the position before it with the same
// hash + 1.
struct Matcher {
  const std::uint8_t* input;
  std::size_t length;
  std::uint32_t* head;
  std::uint32_t* chain;
  std::size_t inserted = 0;  // every position below this one is in the tables

  // Reads three bytes, so p + 3 must not exceed `length`. The product wraps at 32 bits and its top
  // 14 bits index `head`.
  std::uint32_t hashAt(std::size_t p) const noexcept {
    const std::uint32_t v = std::uint32_t{input[p]} | std::uint32_t{input[p + 1]} << 8 | std::uint32_t{input[p + 2]} << 16;
    return (v * 2654435761u) >> (32 - kHashBits);
  }
  void insert(std::size_t p) noexcept {
    if (p + kMinMatch > length) return;
    const std::uint32_t h = hashAt(p);
    // This slot last belonged to position p - 16,384, which has just left the window.
    chain[p & kWindowMask] = head[h];
    head[h] = static_cast<std::uint32_t>(p + 1);
  }
  void insertUpTo(std::size_t end) noexcept {
    for (; inserted < end; ++inserted) insert(inserted);
  }

  struct Found {
    std::size_t length = 0;
    std::size_t distance = 0;
  };
  // The longest match at p (longer than `atLeast`), with p put into the tables.
  Found find(std::size_t p, std::size_t atLeast) noexcept {
    insertUpTo(p);
    Found best;
    if (p + kMinMatch > length) {
      inserted = p + 1;
      return best;
    }
    // Read the head before inserting p, or the first candidate would be p itself.
    std::uint32_t candidate = head[hashAt(p)];
    insert(p);
    inserted = p + 1;
    const std::size_t most = std::min(kMaxMatch, length - p);
    std::size_t bestLength = std::max(atLeast, kMinMatch - 1);
    // Keeps bestLength below `most`, so the probe at here[bestLength] stays inside the input.
    if (bestLength >= most) return best;
    unsigned links = atLeast >= kGoodLength ? kChainLength / 4 : kChainLength;
    const std::uint8_t* here = input + p;
    while (candidate != 0 && links-- != 0) {
      const std::size_t c = candidate - 1;
      if (c >= p || p - c >= kWindow) break;
      const std::uint8_t* there = input + c;
      // A longer match must agree at index bestLength, so testing that byte first rejects most
      // candidates without a full comparison.
      if (there[bestLength] == here[bestLength] && there[0] == here[0] && there[1] == here[1]) {
        std::size_t n = 2;
        while (n < most && there[n] == here[n]) ++n;
        if (n > bestLength) {
          bestLength = n;
          best = {n, p - c};
          if (n >= kNiceLength || n == most) break;
        }
      }
      // Links must lead strictly backward, which guarantees that the walk ends.
      const std::uint32_t next = chain[c & kWindowMask];
      if (next == 0 || next - 1 >= c) break;
      candidate = next;
    }
    // Candidates come nearest first and ties don't replace the best, so no nearer 3-byte match was
    // seen on this walk.
    if (best.length == kMinMatch && best.distance > kTooFar) best = {};
    return best;
  }
};

}  // namespace

PngDeflateStatus deflatePng(const StateAllocator& allocator, const std::uint8_t* input, std::size_t length,
                            std::uint8_t* output, std::size_t capacity, std::size_t* written) noexcept {
  *written = 0;
  auto* work = static_cast<std::uint32_t*>(allocator.allocate(kPngDeflateWorkBytes, alignof(std::uint32_t)));
  if (work == nullptr) return PngDeflateStatus::outOfMemory;
  // Zero means "no position" in both tables, so they must start cleared.
  std::memset(work, 0, kPngDeflateWorkBytes);
  Matcher m{input, length, work, work + kHashEntries};

  BitWriter w{output, capacity};
  // The two bytes read as 0x789C = 30,876 = 31 * 996, the multiple of 31 that zlib requires.
  w.byte(0x78);
  w.byte(0x9C);
  w.put(1, 1);  // the last block
  w.put(1, 2);  // of the fixed codes
  std::size_t p = 0;
  // Empty input yields no match and skips the loop, leaving an 8-byte stream: header, 10 bits
  // padded to two bytes, checksum.
  Matcher::Found current = m.find(0, 0);
  while (p < length && !w.overflow) {
    if (current.length < kMinMatch) {
      literal(w, input[p]);
      ++p;
      if (p < length) current = m.find(p, 0);
      continue;
    }
    if (current.length < kLazyLength && p + 1 < length) {
      // Returns a match only if it beats the current one; then the byte at p goes out as a literal
      // and the longer match is itself tried against the next position.
      const Matcher::Found next = m.find(p + 1, current.length);
      if (next.length > current.length) {
        literal(w, input[p]);
        ++p;
        current = next;
        continue;
      }
    }
    match(w, current.length, current.distance);
    p += current.length;
    // The next search first indexes the positions the match skipped, so later matches can start
    // inside it.
    if (p < length) current = m.find(p, 0);
  }
  w.put(kFixed.code[256], kFixed.bits[256]);
  // The checksum must start on a byte boundary, most significant byte first.
  w.flush();
  const std::uint32_t adler = platform::codec::adler32(input, length);
  for (int shift = 24; shift >= 0; shift -= 8) w.byte(static_cast<std::uint8_t>(adler >> shift));
  std::memset(work, 0, kPngDeflateWorkBytes);
  allocator.free(work, kPngDeflateWorkBytes, alignof(std::uint32_t));
  // Checked after the free, so a full buffer releases the memory too and leaves `*written` at 0.
  if (w.overflow) return PngDeflateStatus::noSpace;
  *written = w.length;
  return PngDeflateStatus::ok;
}

}  // namespace app
