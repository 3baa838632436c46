#include "platform/json/string_scan.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json {

bool hasControlByte(std::string_view text) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  // A byte below 0x20 is one whose top three bits are clear. SSE2 is part of every x86-64 CPU.
  const __m128i top3 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top3), zero)) != 0) return true;
    p += 16;
  }
#endif
  for (; p < end; ++p)
    if (static_cast<unsigned char>(*p) < 0x20) return true;
  return false;
}

}  // namespace platform::json
