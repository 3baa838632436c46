#include "ui/frame/commands/render_command_list.h"

namespace ui::frame {

namespace {


// Adds n to a running sum and says whether it passed the limit; a huge count cannot wrap around.
bool addPasses(std::uint64_t& sum, std::uint64_t n, std::uint64_t limit) noexcept {
  if (n > limit - sum) return true;
  sum += n;
  return false;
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
    const auto kind = static_cast<RenderCommandKind>(c.kind & 15);
    if (kind == RenderCommandKind::FillPath || kind == RenderCommandKind::StrokePath) {
      const std::uint64_t n = kind == RenderCommandKind::FillPath ? c.fillPath.path.count : c.strokePath.path.count;
      if (addPasses(pathElements, n, kMaxRenderPathElements)) return PlatformError::CanvasPathElementLimitReached;
    }
    if (const Paint* paint = commandPaint(c); paint != nullptr && (paint->tag & 1) != 0) {
      if (addPasses(stops, paint->gradient.stopCount, kMaxRenderGradientStops)) return PlatformError::CanvasGradientStopLimitReached;
    }
    if (kind == RenderCommandKind::DrawText) {
      if (addPasses(textBytes, c.text.source.textLength, kMaxRenderTextBytes)) return PlatformError::CanvasTextTooLarge;
      if (addPasses(glyphs, c.text.source.glyphCount, kMaxRenderGlyphs)) return PlatformError::CanvasGlyphLimitReached;
    }
  }
  return PlatformError::Success;
}

}  // namespace ui::frame
