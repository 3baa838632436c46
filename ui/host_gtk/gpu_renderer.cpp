/*
 * Keeps uploaded images and registered fonts in maps by id and hands them out as shared const
 * records. An upload or registration builds a complete record first and puts it in the map as its
 * last step, so a refused call leaves the previous record in place, and holders of a replaced
 * record keep it. Fonts must also yield a family name, which is read from the raw bytes through a
 * bounds-checked big-endian reader.
 */
#include "ui/host_gtk/gpu_renderer.h"

#include "ui/host_gtk/gpu_surface.h"

namespace ui::host_gtk {
namespace {

// Out-of-range reads return 0 and clear `ok`, which is never set again here, so callers can chain
// several reads and test the flag once.
std::uint32_t be(std::span<const std::uint8_t> b, std::size_t at, int width, bool& ok) {
  if (at + static_cast<std::size_t>(width) > b.size()) {
    ok = false;
    return 0;
  }
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// The leading byte carries the length and the top bits, each following byte six more bits: U+00E9
// becomes C3 A9.
void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6)), out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12)), out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18)), out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string fontFamilyName(std::span<const std::uint8_t> bytes) {
  bool ok = true;
  // The table directory has its count at byte 4 and 16-byte records from byte 12, each with its
  // tag first and the table's offset at +8.
  const std::uint32_t tables = be(bytes, 4, 2, ok);
  std::size_t name = 0;
  for (std::uint32_t i = 0; i < tables && ok; ++i) {
    const std::size_t rec = 12 + 16 * static_cast<std::size_t>(i);
    if (be(bytes, rec, 4, ok) == 0x6E616D65) name = be(bytes, rec + 8, 4, ok);  // "name"
  }
  if (!ok || name == 0) return {};
  const std::uint32_t count = be(bytes, name + 2, 2, ok);
  // String offsets in the records are relative to this storage area, which is itself given
  // relative to the name table. The 12-byte records start 6 bytes into the table.
  const std::size_t strings = name + be(bytes, name + 4, 2, ok);
  std::string mac;
  for (std::uint32_t i = 0; i < count && ok; ++i) {
    const std::size_t rec = name + 6 + 12 * static_cast<std::size_t>(i);
    const std::uint32_t platform = be(bytes, rec, 2, ok), encoding = be(bytes, rec + 2, 2, ok);
    const std::uint32_t id = be(bytes, rec + 6, 2, ok), length = be(bytes, rec + 8, 2, ok);
    const std::size_t at = strings + be(bytes, rec + 10, 2, ok);
    // A string that runs past the end skips just its record. A failed read also ends the loop, but
    // a Macintosh name found earlier is still returned.
    if (!ok || id != 1 || at + length > bytes.size()) continue;
    // A Unicode name returns at once while a Macintosh one is only remembered, so the Unicode name
    // wins even when it comes later in the table.
    if (platform == 3 || platform == 0) {
      std::string out;
      for (std::size_t p = 0; p + 1 < length; p += 2) {
        std::uint32_t c = be(bytes, at + p, 2, ok);
        if (c >= 0xD800 && c < 0xDC00 && p + 3 < length) {
          const std::uint32_t low = be(bytes, at + p + 2, 2, ok);
          // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The
          // extra step of 2 skips the low half.
          if (low >= 0xDC00 && low < 0xE000) c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00), p += 2;
        }
        appendUtf8(out, c);
      }
      if (!out.empty()) return out;
    } else if (platform == 1 && encoding == 0 && mac.empty()) {
      for (std::size_t p = 0; p < length; ++p) appendUtf8(mac, bytes[at + p]);
    }
  }
  return mac;
}

// The constructor is private, so make_shared can't call it. A shared_ptr must own the renderer
// because createSurface uses shared_from_this.
std::shared_ptr<GpuRenderer> GpuRenderer::create() { return std::shared_ptr<GpuRenderer>(new GpuRenderer()); }

std::shared_ptr<GpuSurface> GpuRenderer::createSurface() { return std::make_shared<GpuSurface>(shared_from_this()); }

bool GpuRenderer::uploadImage(std::uint64_t id, std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                              std::uint64_t byteCount) {
  // Widened before multiplying, so two 32-bit sides can't overflow. The 2^62 limit then keeps
  // pixels * 4 from wrapping to a small number that a wrong byteCount could match.
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (id == 0 || width == 0 || height == 0 || rgba == nullptr || pixels >= (1ull << 62) || byteCount != pixels * 4)
    return false;
  auto record = std::make_shared<GpuImageRecord>();
  record->width = width, record->height = height;
  record->pixels.resize(byteCount);
  std::uint8_t* out = record->pixels.data();
  for (std::uint64_t i = 0; i < byteCount; i += 4) {
    const unsigned a = rgba[i + 3];
    // Swaps red and blue while premultiplying, with rounding: 200 at alpha 128 gives (25600 + 127)
    // / 255 = 100. The result never exceeds 255.
    out[i + 0] = static_cast<std::uint8_t>((rgba[i + 2] * a + 127) / 255);
    out[i + 1] = static_cast<std::uint8_t>((rgba[i + 1] * a + 127) / 255);
    out[i + 2] = static_cast<std::uint8_t>((rgba[i + 0] * a + 127) / 255);
    out[i + 3] = static_cast<std::uint8_t>(a);
  }
  record->serial = nextImageSerial_++;
  images_[id] = std::move(record);
  return true;
}

bool GpuRenderer::releaseImage(std::uint64_t id) {
  if (id == 0) return false;
  images_.erase(id);
  return true;
}

bool GpuRenderer::registerFontBytes(std::uint64_t id, const std::uint8_t* bytes, std::uint64_t byteCount,
                                    std::uint64_t* serial) {
  if (byteCount == 0 || byteCount > 0xFFFFFFFFull || bytes == nullptr || id == 0 || serial == nullptr) return false;
  auto record = std::make_shared<GpuFontRecord>();
  record->bytes.assign(bytes, bytes + byteCount);
  // Parsed from the record's own copy, since the parsed font points into those bytes; the caller's
  // buffer may go away after the call.
  record->font = frame::parseFontRecord(record->bytes);
  const frame::FontTables& t = record->font.tables;
  // A zero here means that a required table or value was not found.
  if (record->font.glyf == 0 || record->font.loca == 0 || t.cmapFormat4 == 0 || t.hmtx == 0 || t.glyphCount == 0 ||
      t.unitsPerEm == 0)
    return false;
  record->family = fontFamilyName(record->bytes);
  if (record->family.empty()) return false;
  record->serial = nextFontSerial_++;
  // Serial 0 is never handed out: if the counter wraps, numbering restarts at 1.
  if (record->serial == 0) record->serial = 1, nextFontSerial_ = 2;
  *serial = record->serial;
  fonts_[id] = std::move(record);
  return true;
}

bool GpuRenderer::releaseFont(std::uint64_t id, std::uint64_t serial) {
  auto it = fonts_.find(id);
  // A mismatched serial means that the id was registered again since, and the newer font must
  // survive a late release of the older one.
  if (it != fonts_.end() && it->second->serial == serial) fonts_.erase(it);
  return true;
}

std::shared_ptr<const GpuImageRecord> GpuRenderer::image(std::uint64_t id) const {
  auto it = images_.find(id);
  return it == images_.end() ? nullptr : it->second;
}

std::shared_ptr<const GpuFontRecord> GpuRenderer::font(std::uint64_t id) const {
  auto it = fonts_.find(id);
  return it == fonts_.end() ? nullptr : it->second;
}

}  // namespace ui::host_gtk
