// The draw packet a canvas view hands to its drawing surface: one frame as a header, optional
// damage rectangles, image facts and bindings, and the draw commands (every command of the frame
// in modes 1 and 2, only the changes against the kept command set in mode 3).
//
// readGpuSurfacePacket checks the whole byte string before anything is drawn: every field must
// fit in what is left, every f32 must be finite, every count is checked against its limit before
// anything is stored for it, each command carries exactly the sections its kind needs, and no
// byte may follow the last field. Once a check fails every later read yields zero and the packet
// is refused. Drawing-time rules (a path that starts without a move-to, an image that is not
// bound, a delta against a kept set) are the surface's, not the reader's.
//
//   std::optional<GpuPacket> packet = readGpuSurfacePacket(bytes);
//   if (!packet) ...  // refused
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ui::host_gtk {

inline constexpr std::uint32_t kGpuPacketMagic = 0x5047534E;  // "NSGP"
inline constexpr std::uint8_t kGpuPacketVersion = 5;
inline constexpr std::uint32_t kGpuMaxCommands = 2048;
inline constexpr std::uint32_t kGpuNoFact = 0xFFFFFFFFu;

// Sections of a command, in the order they follow it.
inline constexpr std::uint8_t kSectionTag = 0x01, kSectionClip = 0x02, kSectionTransform = 0x04,
                              kSectionGeometry = 0x08, kSectionBrush = 0x10, kSectionImage = 0x20,
                              kSectionText = 0x40, kSectionEffect = 0x80;

struct GpuRect {
  float x = 0, y = 0, width = 0, height = 0;
};
struct GpuPoint {
  float x = 0, y = 0;
};
struct GpuColor {
  float r = 0, g = 0, b = 0, a = 0;
};

struct GpuPathSegment {
  std::uint8_t verb = 0;  // 0 move-to, 1 line-to, 2 quadratic, 3 cubic, 4 close
  GpuPoint points[3];
};

struct GpuGeometry {
  std::uint8_t shape = 0;  // 1 rectangle, 2 rounded rectangle, 3 rounded outline, 4 line, 5 path
  GpuRect rect;
  float radii[4] = {0, 0, 0, 0};  // top-left, top-right, bottom-right, bottom-left
  GpuPoint start, end;
  float lineWidth = 0;
  std::vector<GpuPathSegment> segments;
};

struct GpuGradientStop {
  float position = 0;
  GpuColor color;
};

struct GpuBrush {
  std::uint8_t kind = 0;  // 1 solid, 2 linear gradient
  GpuColor color;
  GpuPoint start, end;
  std::vector<GpuGradientStop> stops;
};

struct GpuImageSection {
  std::uint64_t imageId = 0;
  bool hasSource = false;
  GpuRect source;  // image pixels
  GpuRect destination;
  float opacity = 1;
  std::uint8_t fit = 0;     // 0 stretch, 1 contain, 2 cover
  std::uint8_t smooth = 0;  // 0 nearest, 1 linear
  float radii[4] = {0, 0, 0, 0};
};

struct GpuGlyph {
  std::uint16_t index = 0;
  bool hasFont = false;
  std::uint64_t fontId = 0;
  float x = 0, y = 0, advance = 0;
};

struct GpuPlacedText {
  float x = 0, y = 0;
  std::string text;
};

struct GpuTextSection {
  std::uint64_t fontId = 0;
  float size = 0, x = 0, y = 0;
  GpuColor color;
  std::string text;
  bool hasGlyphRuns = false;
  std::vector<GpuGlyph> glyphs;
  std::vector<GpuPlacedText> items;
  bool hasLayout = false;
  float maxWidth = 0, lineHeight = 0;
  std::uint8_t wrapping = 1;   // 0 none, 1 words, 2 characters
  std::uint8_t alignment = 0;  // 0 leading, 1 centre, 2 trailing
  bool hasLines = false;
  std::vector<GpuPlacedText> lines;
};

struct GpuEffect {
  std::uint8_t kind = 0;  // 1 shadow, 2 backdrop blur
  GpuRect rect;
  float radii[4] = {0, 0, 0, 0};
  float dx = 0, dy = 0, blur = 0, spread = 0;
  GpuColor color;
  float radius = 0;  // backdrop blur
};

struct GpuCommand {
  std::uint64_t id = 0;
  std::uint8_t kind = 0;  // 0-13
  std::uint8_t sections = 0;
  GpuRect bounds;
  float opacity = 1;
  float strokeWidth = 0;
  std::uint8_t roundCaps = 0;
  std::uint64_t tag = 0;
  GpuRect clip;
  float transform[6] = {1, 0, 0, 1, 0, 0};  // m11, m12, m21, m22, dx, dy
  GpuGeometry geometry;
  GpuBrush brush;
  GpuImageSection image;
  GpuTextSection text;
  GpuEffect effect;

  [[nodiscard]] bool has(std::uint8_t section) const noexcept { return (sections & section) != 0; }
};

struct GpuImageFact {
  std::uint64_t imageId = 0;
  std::uint32_t width = 0, height = 0;
};

struct GpuImageBinding {
  std::uint8_t operation = 0;  // 0 and 1 bind, 2 unbind
  std::uint64_t imageId = 0;
  std::uint32_t factIndex = kGpuNoFact;
};

struct GpuPacket {
  std::uint8_t mode = 0;   // 1 incremental, 2 full, 3 retained delta
  std::uint8_t flags = 0;  // bit 0 damage bounds, bit 1 damage list
  std::uint64_t baselineId = 0;
  GpuRect damageBounds;
  std::vector<GpuRect> damage;
  std::vector<GpuImageFact> facts;
  std::vector<GpuImageBinding> bindings;
  std::vector<std::uint64_t> removed;  // mode 3
  std::vector<GpuCommand> commands;
  std::vector<std::uint64_t> order;  // mode 3: the complete drawing order

  [[nodiscard]] bool hasDamageBounds() const noexcept { return (flags & 1) != 0; }
};

// The packet, or nothing when any rule of the format is broken.
[[nodiscard]] std::optional<GpuPacket> readGpuSurfacePacket(std::span<const std::uint8_t> bytes);

}  // namespace ui::host_gtk
