#include "ui/frame/commands/render_command_list.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace ui::frame {

namespace {

// Adds n to a running sum and says whether it passed the limit; a huge count cannot wrap around.
bool addPasses(std::uint64_t& sum, std::uint64_t n, std::uint64_t limit) noexcept {
  if (n > limit - sum) return true;
  sum += n;
  return false;
}

// Where in a command of each kind the budget check finds what it counts: the paint's offset and
// the path's element count offset (0: the kind has none), and whether it draws text. One look-up
// replaces the per-kind branches, so the common solid fill or stroke costs a load and a test.
struct KindBudgets {
  std::uint8_t paint;
  std::uint8_t pathCount;
  bool text;
};

constexpr std::array<KindBudgets, 16> kKindBudgets = [] {
  std::array<KindBudgets, 16> t{};
  t[std::size_t(RenderCommandKind::FillRect)].paint = offsetof(RenderCommand, fillRect.paint);
  t[std::size_t(RenderCommandKind::StrokeRect)].paint = offsetof(RenderCommand, strokeRect.paint);
  t[std::size_t(RenderCommandKind::FillRoundedRect)].paint = offsetof(RenderCommand, fillRoundedRect.paint);
  t[std::size_t(RenderCommandKind::DrawLine)].paint = offsetof(RenderCommand, line.paint);
  t[std::size_t(RenderCommandKind::FillPath)].paint = offsetof(RenderCommand, fillPath.paint);
  t[std::size_t(RenderCommandKind::FillPath)].pathCount = offsetof(RenderCommand, fillPath.path.count);
  t[std::size_t(RenderCommandKind::StrokePath)].paint = offsetof(RenderCommand, strokePath.paint);
  t[std::size_t(RenderCommandKind::StrokePath)].pathCount = offsetof(RenderCommand, strokePath.path.count);
  t[std::size_t(RenderCommandKind::DrawText)].text = true;
  return t;
}();

const unsigned char* commandBytes(const RenderCommand& c) noexcept { return reinterpret_cast<const unsigned char*>(&c); }

std::uint64_t countAt(const RenderCommand& c, std::size_t offset) noexcept {
  std::uint64_t n;
  std::memcpy(&n, commandBytes(c) + offset, sizeof n);
  return n;
}

}  // namespace

const Paint* commandPaint(const RenderCommand& c) noexcept {
  switch (static_cast<RenderCommandKind>(c.kind & 15)) {
    case RenderCommandKind::FillRect: return &c.fillRect.paint;
    case RenderCommandKind::StrokeRect: return &c.strokeRect.paint;
    case RenderCommandKind::FillRoundedRect: return &c.fillRoundedRect.paint;
    case RenderCommandKind::DrawLine: return &c.line.paint;
    case RenderCommandKind::FillPath: return &c.fillPath.paint;
    case RenderCommandKind::StrokePath: return &c.strokePath.paint;
    default: return nullptr;
  }
}

std::uint64_t renderCommandElementId(const RenderCommand& c) noexcept {
  switch (static_cast<RenderCommandKind>(c.kind & 15)) {
    case RenderCommandKind::PopClip:
    case RenderCommandKind::PushOpacity:
    case RenderCommandKind::PopOpacity:
    case RenderCommandKind::Transform: return 0;
    case RenderCommandKind::DrawText: return c.text.source.id;
    // Every other kind, the clip included, starts its payload with the id.
    default: return c.clip.elementId;
  }
}

PlatformError checkRenderCommandBudgets(const RenderCommand* commands, std::uint64_t count) noexcept {
  // The command count decides before any budget of the commands themselves.
  if (count > kMaxRenderCommands) return PlatformError::CanvasCommandLimitReached;
  std::uint64_t pathElements = 0, stops = 0, textBytes = 0, glyphs = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const RenderCommand& c = commands[i];
    const KindBudgets& b = kKindBudgets[c.kind & 15];
    if (b.pathCount != 0 && addPasses(pathElements, countAt(c, b.pathCount), kMaxRenderPathElements)) {
      return PlatformError::CanvasPathElementLimitReached;
    }
    if (b.paint != 0 && (commandBytes(c)[b.paint + offsetof(Paint, tag)] & 1) != 0 &&
        addPasses(stops, countAt(c, b.paint + offsetof(Paint, gradient.stopCount)), kMaxRenderGradientStops)) {
      return PlatformError::CanvasGradientStopLimitReached;
    }
    if (b.text) {
      if (addPasses(textBytes, c.text.source.textLength, kMaxRenderTextBytes)) return PlatformError::CanvasTextTooLarge;
      if (addPasses(glyphs, c.text.source.glyphCount, kMaxRenderGlyphs)) return PlatformError::CanvasGlyphLimitReached;
    }
  }
  return PlatformError::Success;
}

}  // namespace ui::frame
