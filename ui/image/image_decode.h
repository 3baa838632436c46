// Image decoding: encoded bytes (PNG, JPEG, GIF, BMP, WebP and whatever else the installed
// gdk-pixbuf loaders know) to straight RGBA pixels of bounded size, for the GPU renderer and the
// software renderer. Both platforms install decodeImageSlot as the interface's decodeImage slot.
//
// Output: 4 bytes per pixel in the order R, G, B, A, straight (not premultiplied) alpha, 255
// where the source has none; rows top to bottom, stride width x 4. No side passes 8,192 pixels
// and no more pixels than the caller's budget: larger images are scaled down keeping the aspect
// ratio as closely as whole pixels allow. The size is applied while the image loads (the
// loader's size-prepared step), so formats that can scale while decoding never hold the whole
// image. A source of more than 67,108,864 pixels is refused before its pixels are decoded,
// because some loaders decode the whole image before they scale it.
//
// Each call makes its own loader: no shared state, no display needed, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_interface.h"

namespace ui::image {

inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxSourcePixels = 67'108'864;

struct ImageSize {
  std::uint32_t width, height;
};

// The output size for a width x height source under the budget (both at least 1).
ImageSize boundedImageSize(std::uint32_t width, std::uint32_t height, std::uint64_t pixelBudget) noexcept;

// 1 decoded (width x height x 4 bytes written); 0 not decoded (bad arguments, unknown format,
// corrupt data, a source over 67,108,864 pixels); -1 the output needs more than the capacity,
// with the size reported. Width and height are 0 until the output size is known. A zero
// capacity is allowed and only reports the size.
int decodeImagePixbuf(const std::uint8_t* bytes, std::size_t byteCount, std::uint8_t* output,
                      std::size_t capacity, std::uint64_t pixelBudget, std::uint32_t* width,
                      std::uint32_t* height) noexcept;

// The decodeImage slot of both platforms (the context is unused): -1 ImageTooLarge (out keeps
// the size), 0 ImageDecodeFailed, 1 the image in the caller's buffer.
PlatformError decodeImageSlot(void* context, const std::uint8_t* bytes, std::size_t byteCount,
                              std::uint64_t pixelBudget, std::uint8_t* output, std::size_t capacity,
                              DecodedImage* out) noexcept;

}  // namespace ui::image
