// zlib compression (RFC 1950 around one RFC 1951 deflate stream) at the default level 6 with the
// default 32 KiB window, so every stream starts with the header bytes 78 9C and ends with the
// Adler-32 of the input. One call compresses the whole input into the caller's buffer; nothing
// is kept between calls. Any thread.
//
// The compressor's working memory comes from the optional DeflateMemory hooks (zlib's own
// allocation otherwise), so a caller with an accounted allocator keeps every byte on its books.
//
//   std::size_t n = 0;
//   if (platform::codec::deflateZlib(in, inLength, out, outCapacity, &n) != DeflateStatus::ok) ...
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::codec {

struct DeflateMemory {
  void* context = nullptr;
  void* (*allocate)(void* context, std::size_t size) = nullptr;  // null when refused
  void (*release)(void* context, void* block) = nullptr;
};

enum class DeflateStatus : std::uint8_t {
  ok = 0,
  noSpace = 1,      // the stream does not fit the output buffer (nothing usable was written)
  outOfMemory = 2,  // the working memory was refused
};

[[nodiscard]] DeflateStatus deflateZlib(const void* input, std::size_t inputLength, void* output,
                                        std::size_t outputCapacity, std::size_t* written,
                                        const DeflateMemory* memory = nullptr) noexcept;

}  // namespace platform::codec
