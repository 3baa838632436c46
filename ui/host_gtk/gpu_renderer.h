// The drawing surfaces' shared renderer: the images the runtime uploads (RGBA pixels under a
// 64-bit id) and the fonts it registers from bytes (under a 64-bit id), which every drawing
// surface of the process draws from, and the factory of those surfaces.
//
// Images are kept as the bytes of a little-endian CAIRO_FORMAT_ARGB32 surface: B, G, R, A with
// the colours premultiplied by alpha. Fonts are TrueType files read by the framework's own
// TrueType code (no font library): a registration succeeds only when the file has outlines, a
// character map and a family name (name id 1). Each upload and registration takes a serial that
// grows; surfaces tell a re-upload under the same id by it, and a font released with an older
// serial stays as it is.
//
// Records are shared: removing one from a table does not invalidate a surface that bound it.
// UI thread only; nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/frame/glyph_render.h"

namespace ui::host_gtk {

struct GpuImageRecord {
  std::uint32_t width = 0, height = 0;
  std::uint64_t serial = 0;
  std::vector<std::uint8_t> pixels;  // width x height x 4: B, G, R, A premultiplied, rows top down
};

struct GpuFontRecord {
  std::uint64_t serial = 0;
  std::vector<std::uint8_t> bytes;  // the record's own copy; `font` points into it
  frame::FontRecord font{};
  std::string family;  // UTF-8, from name id 1
};

class GpuSurface;

class GpuRenderer : public std::enable_shared_from_this<GpuRenderer> {
 public:
  static std::shared_ptr<GpuRenderer> create();

  // A new surface that keeps this renderer alive.
  std::shared_ptr<GpuSurface> createSurface();

  // False for id 0, an empty size, missing pixels, a size of 2^62 pixels or more, or a byte count
  // other than width x height x 4; the table is then unchanged.
  bool uploadImage(std::uint64_t id, std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                   std::uint64_t byteCount);
  // False only for id 0.
  bool releaseImage(std::uint64_t id);
  // The serial goes to `serial`; the caller releases with it.
  bool registerFontBytes(std::uint64_t id, const std::uint8_t* bytes, std::uint64_t byteCount, std::uint64_t* serial);
  // Removes the font only when its serial matches; true in every case.
  bool releaseFont(std::uint64_t id, std::uint64_t serial);

  [[nodiscard]] std::shared_ptr<const GpuImageRecord> image(std::uint64_t id) const;
  [[nodiscard]] std::shared_ptr<const GpuFontRecord> font(std::uint64_t id) const;

 private:
  GpuRenderer() = default;

  std::map<std::uint64_t, std::shared_ptr<const GpuImageRecord>> images_;
  std::map<std::uint64_t, std::shared_ptr<const GpuFontRecord>> fonts_;
  std::uint64_t nextImageSerial_ = 1;
  std::uint64_t nextFontSerial_ = 1;
};

// The family name (name id 1) of a TrueType file: the first Windows Unicode record, else the
// first Macintosh Roman one, as UTF-8; empty when there is none.
[[nodiscard]] std::string fontFamilyName(std::span<const std::uint8_t> bytes);

}  // namespace ui::host_gtk
