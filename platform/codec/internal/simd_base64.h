// Vector forms of the standard base64 encoder for x86-64: SSSE3 turns 12 bytes into 16 digits a
// step, AVX2 24 bytes into 32. Both write exactly what the scalar loop writes; each encodes only
// whole steps it may read ahead for and says how many input bytes it consumed, leaving the rest
// (and the padding) to the scalar loop. The callers pick one only when the processor has it.
#pragma once

#include <cstddef>

namespace platform::codec::internal {

bool ssse3Base64Available() noexcept;
bool avx2Base64Available() noexcept;

// Encodes a prefix of the bytes (a multiple of 12, or of 24) into out and returns its length.
// Each step loads 16 bytes, so the prefix stops where fewer than 16 (or 28) bytes are left.
std::size_t encodeBase64Ssse3(const unsigned char* in, std::size_t length, char* out) noexcept;
std::size_t encodeBase64Avx2(const unsigned char* in, std::size_t length, char* out) noexcept;

}  // namespace platform::codec::internal
