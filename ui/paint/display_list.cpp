#include "ui/paint/display_list.h"

#include <cstring>

#include "ui/frame/commands/render_command_list.h"

namespace ui::paint {

namespace {

Paint* commandPaint(RenderCommand& c) noexcept {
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

// Appends n entries of from to table (used count used); false when they do not fit. A null
// source with a count copies nothing but still takes the room, which cannot happen for a list
// that passed the budget check with real slices.
template <typename T>
bool appendSlice(T* table, std::uint64_t& used, std::uint64_t capacity, const T* from, std::uint64_t n,
                 const T*& out) noexcept {
  if (n > capacity - used) return false;
  out = table + used;
  if (n != 0 && from != nullptr) std::memmove(table + used, from, n * sizeof(T));
  used += n;
  return true;
}

PlatformError copyGradient(DisplayListSideData& side, Paint& paint) noexcept {
  if ((paint.tag & 1) == 0) {
    paint.tag = 0;
    return PlatformError::Success;
  }
  const GradientStop* out = nullptr;
  if (!appendSlice(side.stops, side.stopCount, kMaxRenderGradientStops, paint.gradient.stops, paint.gradient.stopCount,
                   out))
    return PlatformError::CanvasGradientStopLimitReached;
  paint.gradient.stops = out;
  return PlatformError::Success;
}

PlatformError copyPath(DisplayListSideData& side, RenderPath& path) noexcept {
  const PathElement* out = nullptr;
  if (!appendSlice(side.pathElements, side.pathElementCount, kMaxRenderPathElements, path.elements, path.count, out))
    return PlatformError::CanvasPathElementLimitReached;
  path.elements = out;
  return PlatformError::Success;
}

PlatformError copyText(DisplayListSideData& side, TextSource& text) noexcept {
  const char* bytes = nullptr;
  if (!appendSlice(side.textBytes, side.textByteCount, kMaxRenderTextBytes, text.text, text.textLength, bytes))
    return PlatformError::CanvasTextTooLarge;
  text.text = bytes;
  const PositionedGlyph* glyphs = nullptr;
  if (!appendSlice(side.glyphs, side.glyphCount, kMaxRenderGlyphs, text.glyphs, text.glyphCount, glyphs))
    return PlatformError::CanvasGlyphLimitReached;
  text.glyphs = glyphs;
  return PlatformError::Success;
}

// Re-points the side data of c into side, in the order paths, stops or text, glyphs.
PlatformError copySideData(DisplayListSideData& side, RenderCommand& c) noexcept {
  switch (static_cast<RenderCommandKind>(c.kind & 15)) {
    case RenderCommandKind::PopClip:
    case RenderCommandKind::PopOpacity: {
      const std::uint8_t kind = c.kind;
      std::memset(&c, 0, sizeof c);
      c.kind = kind;
      return PlatformError::Success;
    }
    case RenderCommandKind::FillPath:
      if (PlatformError e = copyPath(side, c.fillPath.path); e != PlatformError::Success) return e;
      return copyGradient(side, c.fillPath.paint);
    case RenderCommandKind::StrokePath:
      if (PlatformError e = copyPath(side, c.strokePath.path); e != PlatformError::Success) return e;
      return copyGradient(side, c.strokePath.paint);
    case RenderCommandKind::DrawText: return copyText(side, c.text.source);
    default:
      if (Paint* paint = commandPaint(c); paint != nullptr) return copyGradient(side, *paint);
      return PlatformError::Success;
  }
}

}  // namespace

PlatformError copyDisplayListCommand(DisplayListBuffer& list, const RenderCommand& source) noexcept {
  RenderCommand copy;
  std::memcpy(&copy, &source, sizeof copy);
  if (PlatformError e = copySideData(*list.side, copy); e != PlatformError::Success) return e;
  if (list.count >= list.capacity) return PlatformError::DisplayListFull;
  std::memcpy(&list.commands[list.count], &copy, sizeof copy);
  ++list.count;
  return PlatformError::Success;
}

PlatformError commitDisplayList(CanvasRenderState& view, const RenderCommand* commands, std::uint64_t count) noexcept {
  if (PlatformError e = frame::checkRenderCommandBudgets(commands, count); e != PlatformError::Success) return e;
  if (commands == view.commands) {
    ++view.revision;
    return PlatformError::Success;
  }
  DisplayListSideData& side = view.retainedData;
  side.stopCount = side.pathElementCount = side.textByteCount = side.glyphCount = side.chartLabelByteCount = 0;
  DisplayListBuffer list{view.commands, 0, kMaxRenderCommands, &side};
  for (std::uint64_t i = 0; i < count; ++i) {
    // The budget check above makes every append fit; a failure here would be a fault of the check.
    if (PlatformError e = copyDisplayListCommand(list, commands[i]); e != PlatformError::Success) return e;
  }
  view.commandCount = list.count;
  ++view.revision;
  return PlatformError::Success;
}

}  // namespace ui::paint
