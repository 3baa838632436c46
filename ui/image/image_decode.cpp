/*
 * Decodes an image through a GdkPixbufLoader, with the output size settled while the header is
 * read. decodeImagePixbuf feeds the bytes in pieces; the loader then calls onSizePrepared, which
 * records its decision in a LoadPlan on the caller's stack. The feeding code reads the plan's
 * flags after each write and again after the close, since the size step may come at either point.
 * Only a plan that was sized, not refused and fits the capacity reaches copyPixels.
 * decodeImageSlot turns the numeric answer into a PlatformError.
 */
#include "ui/image/image_decode.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ui::image {
namespace {

// What the size-prepared handler learns and decides.
struct LoadPlan {
  // The budget counts output pixels, while the capacity counts bytes.
  std::uint64_t budget;
  std::size_t capacity;
  ImageSize output{0, 0};
  // True once output holds a real size; it stays true when tooSmall is set, so that the size can
  // still be reported.
  bool sized = false;
  bool refused = false;  // too many source pixels: stop before the pixels are decoded
  bool tooSmall = false;  // the output does not fit the capacity
};

// Runs inside a loader write or close. The signal has no return value, so a refusal is passed on
// through the plan's flags, and the 1 x 1 size keeps the requested result minimal until the
// feeding loop stops.
void onSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* plan = static_cast<LoadPlan*>(data);
  if (width <= 0 || height <= 0) {
    plan->refused = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
    return;
  }
  const auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
  // Both sides are positive 32-bit ints, so the 64-bit product cannot overflow.
  if (w * h > kMaxSourcePixels) {
    plan->refused = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
    return;
  }
  plan->output = boundedImageSize(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), plan->budget);
  plan->sized = true;
  const std::uint64_t need = std::uint64_t{plan->output.width} * plan->output.height * 4;
  // A capacity of exactly width x height x 4 is enough: 500 x 500 needs 1,000,000 bytes, and
  // 999,999 is too small.
  if (plan->capacity < need) {
    plan->tooSmall = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
    return;
  }
  if (plan->output.width != w || plan->output.height != h) {
    gdk_pixbuf_loader_set_size(loader, static_cast<int>(plan->output.width), static_cast<int>(plan->output.height));
  }
}

// Copies 8-bit RGB or RGBA rows into tight straight RGBA.
bool copyPixels(GdkPixbuf* pixbuf, std::uint8_t* output) {
  // The copy loops below read one byte per sample in R, G, B order, so any other layout is turned
  // down here. The caller must already have checked that output holds width x height x 4 bytes.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return false;
  }
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (channels != (alpha ? 4 : 3)) return false;
  // Source rows may be padded and the last one may end without its padding, so rows are found by
  // stride but only the width's own bytes are read.
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + static_cast<std::size_t>(y) * stride;
    std::uint8_t* out = output + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    if (alpha) {
      std::memcpy(out, row, static_cast<std::size_t>(width) * 4);
      continue;
    }
    for (int x = 0; x < width; ++x) {
      out[4 * x] = row[3 * x];
      out[4 * x + 1] = row[3 * x + 1];
      out[4 * x + 2] = row[3 * x + 2];
      out[4 * x + 3] = 255;
    }
  }
  return true;
}

// Owns the loader's reference for every return path. A loader should be closed before its last
// reference goes, so the destructor closes it unless the normal path has already done so.
struct LoaderGuard {
  GdkPixbufLoader* loader;
  bool closed = false;
  ~LoaderGuard() {
    if (!closed) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
};

}  // namespace

ImageSize boundedImageSize(std::uint32_t width, std::uint32_t height, std::uint64_t budget) noexcept {
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  if (height <= kMaxImageSide && width <= kMaxImageSide && pixels <= static_cast<double>(budget)) {
    return {width, height};
  }
  // The tighter of the two limits sets one scale for both sides. For 10,000 x 100 with a budget of
  // 10,000,000 the side limit gives 0.8192, hence 8,192 x 81.
  const double scale = std::min({static_cast<double>(kMaxImageSide) / std::max(width, height),
                                 std::sqrt(static_cast<double>(budget) / pixels), 1.0});
  std::uint64_t w = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::floor(width * scale)));
  std::uint64_t h = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::floor(height * scale)));
  // Raising a side to 1 can push the product over the budget. For 1 x 10 with a budget of 4 the
  // scale is about 0.63, giving 1 x 6, and the loop lowers the height to 4. The longer side
  // shrinks, the height on a tie.
  while (w * h > budget) {
    if (w < 2 || w <= h) {
      if (h < 2) break;  // 1 x 1 is the smallest image there is
      --h;
    } else {
      --w;
    }
  }
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

int decodeImagePixbuf(const std::uint8_t* bytes, std::size_t byteCount, std::uint8_t* output,
                      std::size_t capacity, std::uint64_t pixelBudget, std::uint32_t* width,
                      std::uint32_t* height) noexcept {
  *width = 0;
  *height = 0;
  if (bytes == nullptr || byteCount == 0 || output == nullptr || pixelBudget == 0 ||
      byteCount > std::numeric_limits<std::uint32_t>::max()) {
    return 0;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (loader == nullptr) return 0;
  LoaderGuard guard{loader};
  LoadPlan plan{pixelBudget, capacity};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &plan);

  // Fed in pieces so that a refusal taken at the header stops the load before the pixels.
  constexpr std::size_t kPiece = 64 * 1024;
  // 100,000 bytes go in as 65,536 and then 34,464.
  for (std::size_t at = 0; at < byteCount; at += kPiece) {
    const std::size_t n = std::min(kPiece, byteCount - at);
    if (!gdk_pixbuf_loader_write(loader, bytes + at, n, nullptr)) return 0;
    if (plan.refused || plan.tooSmall) break;
  }
  if (plan.refused) return 0;
  if (plan.sized) {
    *width = plan.output.width;
    *height = plan.output.height;
  }
  if (plan.tooSmall) return -1;
  // Set before the close so that the guard does not close the loader a second time.
  guard.closed = true;
  // A small image may reach its size step only when the loader is closed.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  // Repeated because the size step may have run during the close. If the close fails after that
  // step, the answer is 0 but the size stays reported.
  if (plan.sized) {
    *width = plan.output.width;
    *height = plan.output.height;
  }
  if (!closed || !plan.sized || plan.refused) return 0;
  if (plan.tooSmall) return -1;
  // The loader owns this pixbuf, so it is not released here; only the scaled copy below is.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) return 0;
  GdkPixbuf* scaled = nullptr;
  if (static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf)) != plan.output.width ||
      static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf)) != plan.output.height) {
    // A loader that ignored the requested size: scale here.
    scaled = gdk_pixbuf_scale_simple(pixbuf, static_cast<int>(plan.output.width),
                                     static_cast<int>(plan.output.height), GDK_INTERP_BILINEAR);
    if (scaled == nullptr) return 0;
    pixbuf = scaled;
  }
  // The pixbuf now has exactly the planned size, which onSizePrepared checked against the
  // capacity.
  const bool copied = copyPixels(pixbuf, output);
  if (scaled != nullptr) g_object_unref(scaled);
  return copied ? 1 : 0;
}

PlatformError decodeImageSlot(void*, const std::uint8_t* bytes, std::size_t byteCount, std::uint64_t pixelBudget,
                              std::uint8_t* output, std::size_t capacity, DecodedImage* out) noexcept {
  std::uint32_t width = 0, height = 0;
  const int answer = decodeImagePixbuf(bytes, byteCount, output, capacity, pixelBudget, &width, &height);
  *out = DecodedImage{width, height, nullptr, 0};
  // out already carries the size with a null pixel pointer, so a caller can allocate width x
  // height x 4 bytes and call again.
  if (answer == -1) return PlatformError::ImageTooLarge;
  if (answer != 1) return PlatformError::ImageDecodeFailed;
  *out = DecodedImage{width, height, output, std::size_t{width} * height * 4};
  return PlatformError::Success;
}

}  // namespace ui::image
