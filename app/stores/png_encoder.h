// pngEncoder: any image the platform's decoder reads, as an 8-bit RGBA PNG of at most 1,400,000
// bytes, 8,192 pixels a side and 2,100,000 pixels, for the images a user adds to a message.
//
// The picture is decoded through the platform interface's decodeImage slot, which scales it to
// a pixel budget while it loads. Every row is filtered Up and the rows are compressed as one
// zlib stream (78 9C, png_deflate.h) in a single IDAT; no other chunk is written. When the PNG comes out too
// large the picture is decoded again with a budget lowered by the ratio of the limit to the size
// reached, less 10 percent, until it fits or the budget reaches one pixel.
//
// Memory: the 8,400,000-byte pixel buffer, the filtered rows, the compressed buffer, the
// compressor's 131,072 bytes of working memory and the PNG, all from the caller's allocator. The pixel buffer and
// every PNG given up are overwritten with zeros before they are freed; a failure leaves nothing
// allocated. Runs on the thread that owns the platform context only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <thread>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "ui/runtime/platform_interface.h"

namespace app {

inline constexpr std::size_t kPngPixelBufferBytes = 8'400'000;
inline constexpr std::uint64_t kPngFirstPixelBudget = 2'100'000;
inline constexpr std::uint64_t kPngMaxSide = 8'192;
inline constexpr std::size_t kPngMaxBytes = 1'400'000;

// What the encoder needs of the platform: its interface record (the decodeImage slot and the
// services context handed to it), whether the platform is up, and the thread that owns it.
struct PngEncoderContext {
  const ui::PlatformInterface* platform = nullptr;
  bool available = false;
  std::thread::id owner;
};

// A PNG owned by the caller's allocator: free with allocator.free(bytes, length).
struct EncodedPng {
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
};

// Errors: RuntimeUnavailable (no context or not available), WrongThread (allocates nothing),
// ImageDecodeFailed (empty input, before the decoder; or the decoder's), UnsupportedService (no
// decodeImage slot), ImageTooLarge (the decoder's, a picture over the limits or the budget, or
// still too large at one pixel), UnsupportedImage (no pixels, too few pixel bytes, or a stream
// larger than its buffer), OutOfMemory.
[[nodiscard]] std::expected<EncodedPng, Error> pngEncoder(const PngEncoderContext* context,
                                                          const StateAllocator& allocator, const std::uint8_t* bytes,
                                                          std::size_t length);

// A growing byte list for the PNG: its bytes, the length used and the capacity allocated.
struct PngByteList {
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  std::size_t capacity = 0;
};

// Appends one chunk (length, 4-byte type, data, CRC-32 of type and data), growing the list.
[[nodiscard]] std::expected<void, Error> writePngChunk(PngByteList* list, const StateAllocator& allocator,
                                                       const char type[4], const std::uint8_t* data,
                                                       std::size_t length);

}  // namespace app
