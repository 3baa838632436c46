#include "platform/codec/internal/simd_base64.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::codec::internal {

#if defined(__x86_64__)

bool ssse3Base64Available() noexcept {
  static const bool available = __builtin_cpu_supports("ssse3");
  return available;
}

bool avx2Base64Available() noexcept {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

namespace {

// Each 32-bit word holds input bytes b1 b0 b2 b1 (so that every 6-bit digit sits inside one
// 16-bit half); the masks and multiplies then move the four digits to the four bytes, and the
// digits become characters by adding the offset of their alphabet range, picked by a shuffle:
// 0-25 'A', 26-51 'a'-26, 52-61 '0'-52, 62 '+'-62, 63 '/'-63.
__attribute__((target("ssse3"))) inline __m128i digits128(__m128i in) noexcept {
  in = _mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
  const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
  const __m128i d = _mm_or_si128(high, low);
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  __m128i pick = _mm_subs_epu8(d, _mm_set1_epi8(51));  // 52-63 to 1-12, the rest to 0
  pick = _mm_or_si128(pick, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), d), _mm_set1_epi8(13)));
  return _mm_add_epi8(d, _mm_shuffle_epi8(offsets, pick));
}

__attribute__((target("avx2"))) inline __m256i digits256(__m256i in) noexcept {
  in = _mm256_shuffle_epi8(in, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3,
                                                5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m256i high =
      _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
  const __m256i low =
      _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
  const __m256i d = _mm256_or_si256(high, low);
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  __m256i pick = _mm256_subs_epu8(d, _mm256_set1_epi8(51));
  pick = _mm256_or_si256(pick, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), d), _mm256_set1_epi8(13)));
  return _mm256_add_epi8(d, _mm256_shuffle_epi8(offsets, pick));
}

}  // namespace

__attribute__((target("ssse3"))) std::size_t encodeBase64Ssse3(const unsigned char* in, std::size_t length,
                                                               char* out) noexcept {
  std::size_t i = 0;
  for (; length - i >= 16; i += 12, out += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits128(block));
  }
  return i;
}

__attribute__((target("avx2"))) std::size_t encodeBase64Avx2(const unsigned char* in, std::size_t length,
                                                             char* out) noexcept {
  std::size_t i = 0;
  // The low lane takes bytes i..i+11, the high lane i+12..i+23; the load of the high lane reads
  // up to i+27.
  for (; length - i >= 28; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), digits256(_mm256_set_m128i(hi, lo)));
  }
  return i;
}

#else

bool ssse3Base64Available() noexcept { return false; }
bool avx2Base64Available() noexcept { return false; }
std::size_t encodeBase64Ssse3(const unsigned char*, std::size_t, char*) noexcept { return 0; }
std::size_t encodeBase64Avx2(const unsigned char*, std::size_t, char*) noexcept { return 0; }

#endif

}  // namespace platform::codec::internal
