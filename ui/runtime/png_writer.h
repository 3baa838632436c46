// writePng: an RGBA image as a PNG file whose image data travels uncompressed, in deflate
// stored blocks. The same pixels always give the same bytes, so a screenshot can be compared by
// the hash of its file. Automation screenshots, replay verification and the canvas goldens use
// it.
//
// Layout: the signature, IHDR (8-bit RGBA, no interlace), one IDAT holding a zlib stream (header
// 78 01, blocks of 65,535 raw bytes, the last one shorter and final, the Adler-32 of the raw
// stream) and IEND. The raw stream is each row, top to bottom, after a filter byte 0.
//
// Nothing is allocated and the image is never copied beyond the writer: a row that fits the
// writer's buffer is copied into it in the same pass that runs the CRC-32 and Adler-32 over it,
// a longer one goes to the writer as it stands. The writer is not flushed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/byte_writer.h"
#include "ui/runtime/platform_error.h"

namespace ui {

inline constexpr std::uint32_t kMaxPngDimension = 1'048'576;

// The file's length for an image of that size: 8 + 25 + (12 + 2 + R + 5 B + 4) + 12, with
// R = height (4 width + 1) and B = ceil(R / 65,535).
std::uint64_t pngFileLength(std::uint32_t width, std::uint32_t height) noexcept;

// pixels: rows top to bottom, 4 width bytes each (red, green, blue, alpha), no padding.
// InvalidPngDimensions for a width or height of 0 or above 1,048,576, or for an image whose
// IDAT would pass PNG's 2^31 - 1 byte chunk limit; PngPixelBufferTooSmall when pixelLength is
// below 4 width height. Both are checked before anything is written. A writer error is
// answered unchanged (the writer keeps what it took).
PlatformError writePng(ByteWriter& out, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                       std::size_t pixelLength) noexcept;

}  // namespace ui
