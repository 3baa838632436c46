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

}  // namespace

// The folding constants of the reflected polynomial 0xEDB88320: x^(4*128+64) and x^(4*128) mod P
// for the 512-bit stride, x^(128+64) and x^128 for the 128-bit stride, x^64 for the last fold,
// then P and its Barrett quotient.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32Fold(const std::uint8_t* buf, std::size_t length,
                                                                 std::uint32_t crc) noexcept {
  alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};
  const auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };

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
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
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

#else

bool simdChecksumsAvailable() noexcept { return false; }
std::uint32_t crc32Fold(const std::uint8_t*, std::size_t, std::uint32_t crc) noexcept { return crc; }
std::uint32_t adler32Blocks(const std::uint8_t*, std::size_t, std::uint32_t adler) noexcept { return adler; }

#endif

}  // namespace platform::codec::internal
