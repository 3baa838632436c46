// The PNG encoder's compressor: one zlib stream (header 78 9C, one deflate stream, the Adler-32
// of the input) in bounded memory. The input is in memory whole, so the matcher looks back into
// it directly and keeps no window of its own: its working memory is two hash tables of 16,384
// four-byte entries, 131,072 bytes in one block from the caller's allocator, freed before the
// call returns. Matches reach back at most 16,383 bytes (the header's 32 KiB window covers them),
// with lazy matching of one step, chains of at most 128 links and matches of 3 to 258 bytes. One
// block of the fixed codes: each input byte costs at most 9 bits, so the stream fits in
// n + n / 8 + 16 bytes. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/base/state_allocator.h"

namespace app {

inline constexpr std::size_t kPngDeflateWorkBytes = 131'072;

enum class PngDeflateStatus : std::uint8_t {
  ok = 0,
  noSpace = 1,      // the stream does not fit the output buffer
  outOfMemory = 2,  // the working memory was refused
};

[[nodiscard]] PngDeflateStatus deflatePng(const StateAllocator& allocator, const std::uint8_t* input,
                                          std::size_t length, std::uint8_t* output, std::size_t capacity,
                                          std::size_t* written) noexcept;

}  // namespace app
