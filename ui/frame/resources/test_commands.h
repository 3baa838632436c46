// Small builders of render commands and plan entries for the resource stage tests.
#pragma once

#include "ui/runtime/render_records.h"

namespace ui::frame::testing {

// The command's kind is set to match the one member filled in, a pattern the other command
// builders share.
inline RenderCommand fillRect(std::uint64_t id, RenderRect r, RenderColor c = {1, 0, 0, 1}) {
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
  cmd.fillRect.elementId = id;
  cmd.fillRect.rect = r;
  cmd.fillRect.paint.tag = 0;
  cmd.fillRect.paint.color = c;
  return cmd;
}

// The id is not read from the command, so a test passes it to both builders; 0 leaves the entry
// without an element id. The transform is stored but not applied: deviceBounds equals extent
// whatever t is, so a test that needs moved bounds sets them on the returned entry.
inline RenderPlanEntry planEntry(const RenderCommand& c, std::uint64_t id, RenderRect bounds, float opacity = 1,
                                 RenderTransform t = {1, 0, 0, 1, 0, 0}, CommandExtent clip = {}) {
  RenderPlanEntry e{};
  e.command = c;
  e.elementId = id;
  e.hasElementId = id != 0 ? 1 : 0;
  e.opacity = opacity;
  e.clip = clip;
  e.transform = t;
  e.extent = {bounds.x, bounds.y, bounds.width, bounds.height, 1};
  e.deviceBounds = e.extent;
  return e;
}

// The width reaches only a stroke: pathCommand(false, 5, e, 3, 2) drops the 2. The elements are
// not copied here, and n must not exceed the array behind the pointer.
inline RenderCommand pathCommand(bool stroke, std::uint64_t id, const PathElement* elements, std::uint64_t n,
                                 float width = 0) {
  RenderCommand c{};
  if (stroke) {
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
    c.strokePath.elementId = id;
    c.strokePath.path = {elements, n};
    c.strokePath.strokeWidth = width;
  } else {
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::FillPath);
    c.fillPath.elementId = id;
    c.fillPath.path = {elements, n};
  }
  return c;
}

inline RenderCommand imageCommand(std::uint64_t id, std::uint64_t imageId, RenderRect dest, std::uint8_t fit = 0) {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawImage);
  c.image.elementId = id;
  c.image.imageId = imageId;
  c.image.destination = dest;
  c.image.fit = fit;
  // Separate from the entry opacity that planEntry takes.
  c.image.opacity = 1;
  return c;
}

inline RenderCommand shadowCommand(std::uint64_t id, RenderRect r, float dx, float dy, float blur, float spread) {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::Shadow);
  c.shadow.elementId = id;
  c.shadow.rect = r;
  c.shadow.dx = dx;
  c.shadow.dy = dy;
  c.shadow.blur = blur;
  c.shadow.spread = spread;
  // The same for each shadow, so tests vary only its geometry and blur.
  c.shadow.color = {0, 0, 0, 0.5f};
  return c;
}

inline RenderCommand blurCommand(std::uint64_t id, RenderRect r, float radius) {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::Blur);
  c.blur.elementId = id;
  c.blur.rect = r;
  c.blur.radius = radius;
  return c;
}

}  // namespace ui::frame::testing
