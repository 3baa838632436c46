// Vector forms of CRC-32 (carry-less multiplication folding) and Adler-32 (sums of absolute
// differences and multiply-add over 32-byte blocks) for x86-64 processors that have PCLMULQDQ,
// SSE4.1 and SSSE3. Both give exactly zlib's values; the callers pick them only when the
// processor has the instructions (simdChecksumsAvailable) and fall back to zlib otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::codec::internal {

bool simdChecksumsAvailable() noexcept;

// The CRC register (not complemented) over a length that is a multiple of 16 and at least 64.
std::uint32_t crc32Fold(const std::uint8_t* bytes, std::size_t length, std::uint32_t crc) noexcept;

// The Adler-32 of the bytes continuing from adler, any length.
std::uint32_t adler32Blocks(const std::uint8_t* bytes, std::size_t length, std::uint32_t adler) noexcept;

// AVX2 and VPCLMULQDQ besides the above: copyChecksumBlocks may run.
bool wideChecksumsAvailable() noexcept;

// Copies a length that is a multiple of 64 and at least 64 from source to destination and
// continues crc (zlib's value, complemented at both ends) and adler over it in the same pass.
void copyChecksumBlocks(std::uint8_t* destination, const std::uint8_t* source, std::size_t length, std::uint32_t& crc,
                        std::uint32_t& adler) noexcept;

}  // namespace platform::codec::internal
