#include "platform/codec/internal/simd_checksums.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::codec::internal {

#if defined(__x86_64__)

bool simdChecksumsAvailable() noexcept {
  static const bool available =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
  return available;
}

namespace {

// One 128-bit lane folded 512 or 128 bits forward: the low half times the first constant, the
// high half times the second.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k) noexcept {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// The folding constants of the reflected polynomial 0xEDB88320: x^(4*128+64) and x^(4*128) mod P
// for the 512-bit stride, x^(128+64) and x^128 for the 128-bit stride, x^64 for the last fold,
// then P and its Barrett quotient.
alignas(16) const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
alignas(16) const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
alignas(16) const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
alignas(16) const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};

__attribute__((target("sse2"))) inline __m128i load(const std::uint8_t* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Four lanes that stand 512 bits apart folded into one, then the whole 16-byte lanes left in
// buf, then the 128 bits reduced to the 32-bit CRC register.
__attribute__((target("pclmul,sse4.1"))) inline std::uint32_t reduceLanes(__m128i x1, __m128i x2, __m128i x3,
                                                                          __m128i x4, const std::uint8_t* buf,
                                                                          std::size_t length) noexcept {
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = _mm_xor_si128(fold(x1, k), x2);
  x1 = _mm_xor_si128(fold(x1, k), x3);
  x1 = _mm_xor_si128(fold(x1, k), x4);
  while (length >= 16) {
    x1 = _mm_xor_si128(fold(x1, k), load(buf));
    buf += 16;
    length -= 16;
  }
  // 128 bits to 64, then to 32.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i t = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  t = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x00), t);
  // Barrett reduction.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), k, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

}  // namespace

__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32Fold(const std::uint8_t* buf, std::size_t length,
                                                                 std::uint32_t crc) noexcept {

  __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
  buf += 64;
  length -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  while (length >= 64) {
    x1 = _mm_xor_si128(fold(x1, k), load(buf));
    x2 = _mm_xor_si128(fold(x2, k), load(buf + 16));
    x3 = _mm_xor_si128(fold(x3, k), load(buf + 32));
    x4 = _mm_xor_si128(fold(x4, k), load(buf + 48));
    buf += 64;
    length -= 64;
  }
  return reduceLanes(x1, x2, x3, x4, buf, length);
}

__attribute__((target("ssse3"))) std::uint32_t adler32Blocks(const std::uint8_t* buf, std::size_t length,
                                                             std::uint32_t adler) noexcept {
  constexpr std::uint32_t kBase = 65'521;
  // 5,552 bytes is the most that can be summed before s2 might pass 2^32.
  constexpr std::size_t kBlock = 32, kMaxBlocks = 5'552 / kBlock;
  std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  std::size_t blocks = length / kBlock;
  length -= blocks * kBlock;
  const __m128i tap1 = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i tap2 = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  while (blocks > 0) {
    std::size_t n = blocks < kMaxBlocks ? blocks : kMaxBlocks;
    blocks -= n;
    // v_ps gathers s1 before each block: every earlier byte counts 32 more times in s2.
    __m128i vps = _mm_set_epi32(0, 0, 0, static_cast<int>(s1 * n));
    __m128i vs2 = _mm_set_epi32(0, 0, 0, static_cast<int>(s2));
    __m128i vs1 = _mm_setzero_si128();
    do {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16));
      vps = _mm_add_epi32(vps, vs1);
      vs1 = _mm_add_epi32(vs1, _mm_sad_epu8(a, zero));
      vs2 = _mm_add_epi32(vs2, _mm_madd_epi16(_mm_maddubs_epi16(a, tap1), ones));
      vs1 = _mm_add_epi32(vs1, _mm_sad_epu8(b, zero));
      vs2 = _mm_add_epi32(vs2, _mm_madd_epi16(_mm_maddubs_epi16(b, tap2), ones));
      buf += kBlock;
    } while (--n > 0);
    vs2 = _mm_add_epi32(vs2, _mm_slli_epi32(vps, 5));
    vs1 = _mm_add_epi32(vs1, _mm_shuffle_epi32(vs1, _MM_SHUFFLE(2, 3, 0, 1)));
    vs1 = _mm_add_epi32(vs1, _mm_shuffle_epi32(vs1, _MM_SHUFFLE(1, 0, 3, 2)));
    s1 += static_cast<std::uint32_t>(_mm_cvtsi128_si32(vs1));
    vs2 = _mm_add_epi32(vs2, _mm_shuffle_epi32(vs2, _MM_SHUFFLE(2, 3, 0, 1)));
    vs2 = _mm_add_epi32(vs2, _mm_shuffle_epi32(vs2, _MM_SHUFFLE(1, 0, 3, 2)));
    s2 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(vs2));
    s1 %= kBase;
    s2 %= kBase;
  }
  while (length-- > 0) {
    s1 += *buf++;
    s2 += s1;
  }
  s1 %= kBase;
  s2 %= kBase;
  return s1 | (s2 << 16);
}

bool wideChecksumsAvailable() noexcept {
  static const bool available = simdChecksumsAvailable() && __builtin_cpu_supports("avx2") &&
                                __builtin_cpu_supports("vpclmulqdq");
  return available;
}

namespace {

#define WIDE_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))

WIDE_TARGET inline __m256i load256(const std::uint8_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
WIDE_TARGET inline void store256(std::uint8_t* p, __m256i v) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
// Both 128-bit lanes of the register folded 512 bits forward.
WIDE_TARGET inline __m256i fold256(__m256i x, __m256i k) noexcept {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11));
}
WIDE_TARGET inline std::uint32_t sum256(__m256i v) noexcept {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
}

}  // namespace

// One pass over 64-byte blocks: each block is loaded once as two 32-byte registers, stored to
// the destination, folded into the CRC (the two registers hold the four lanes that stand 512
// bits apart, so the constants are the 128-bit form's) and summed into Adler-32 (sums of
// absolute differences for s1, multiply-add by the weights 64 down to 1 for s2).
WIDE_TARGET void copyChecksumBlocks(std::uint8_t* destination, const std::uint8_t* source, std::size_t length,
                                    std::uint32_t& crc, std::uint32_t& adler) noexcept {
  constexpr std::uint32_t kBase = 65'521;
  // 5,552 bytes is the most that can be summed before s2 might pass 2^32.
  constexpr std::size_t kBlock = 64, kMaxBlocks = 5'552 / kBlock;
  const __m256i k = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(k1k2)));
  const __m256i tapA = _mm256_setr_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46,
                                        45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33);
  const __m256i tapB = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                        13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  std::size_t blocks = length / kBlock;
  __m256i a = load256(source), b = load256(source + 32);
  __m256i y1 = _mm256_xor_si256(a, _mm256_setr_epi32(static_cast<int>(~crc), 0, 0, 0, 0, 0, 0, 0));
  __m256i y2 = b;
  bool first = true;  // the first block is loaded and folded in already
  while (blocks > 0) {
    std::size_t n = blocks < kMaxBlocks ? blocks : kMaxBlocks;
    blocks -= n;
    // vps gathers s1 before each block: every earlier byte counts 64 more times in s2.
    __m256i vps = _mm256_setr_epi32(static_cast<int>(s1 * n), 0, 0, 0, 0, 0, 0, 0);
    __m256i vs2 = _mm256_setr_epi32(static_cast<int>(s2), 0, 0, 0, 0, 0, 0, 0);
    __m256i vs1 = zero;
    do {
      if (!first) {
        a = load256(source);
        b = load256(source + 32);
        y1 = _mm256_xor_si256(fold256(y1, k), a);
        y2 = _mm256_xor_si256(fold256(y2, k), b);
      }
      first = false;
      store256(destination, a);
      store256(destination + 32, b);
      vps = _mm256_add_epi32(vps, vs1);
      vs1 = _mm256_add_epi32(vs1, _mm256_sad_epu8(a, zero));
      vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(_mm256_maddubs_epi16(a, tapA), ones));
      vs1 = _mm256_add_epi32(vs1, _mm256_sad_epu8(b, zero));
      vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(_mm256_maddubs_epi16(b, tapB), ones));
      source += kBlock;
      destination += kBlock;
    } while (--n > 0);
    vs2 = _mm256_add_epi32(vs2, _mm256_slli_epi32(vps, 6));
    s1 = (s1 + sum256(vs1)) % kBase;
    s2 = sum256(vs2) % kBase;
  }
  adler = s1 | (s2 << 16);
  crc = ~reduceLanes(_mm256_castsi256_si128(y1), _mm256_extracti128_si256(y1, 1), _mm256_castsi256_si128(y2),
                     _mm256_extracti128_si256(y2, 1), source, 0);
}

#undef WIDE_TARGET

#else

bool simdChecksumsAvailable() noexcept { return false; }
bool wideChecksumsAvailable() noexcept { return false; }
void copyChecksumBlocks(std::uint8_t*, const std::uint8_t*, std::size_t, std::uint32_t&, std::uint32_t&) noexcept {}
std::uint32_t crc32Fold(const std::uint8_t*, std::size_t, std::uint32_t crc) noexcept { return crc; }
std::uint32_t adler32Blocks(const std::uint8_t*, std::size_t, std::uint32_t adler) noexcept { return adler; }

#endif

}  // namespace platform::codec::internal
