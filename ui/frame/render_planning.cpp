/*
 * Walks a command list once, in order, and writes a plan entry for a drawing command that still
 * has visible area. Push and pop commands change a running clip, opacity and transform; a drawing
 * command has its local extent mapped through the transform and cut by the clip and, if area is
 * left, is stored and folded into the scene bounds. Clips are kept in device space, so transforms
 * set later do not move them. A failure returns at once with the count and bounds reached so far.
 */
#include "ui/frame/render_planning.h"

#include <algorithm>

#include "ui/frame/commands/render_command_list.h"

namespace ui::frame {

namespace {

// The stacks hold the values to go back to, so a pop restores 0.5 exactly, even from under opacity
// 0. The transform has no stack and stays composed until the walk ends.
struct RenderState {
  float opacity = 1;
  CommandExtent clip{};
  RenderTransform transform = kIdentityTransform;
  CommandExtent clipStack[kRenderStackDepth];
  std::uint32_t clipDepth = 0;
  float opacityStack[kRenderStackDepth];
  std::uint32_t opacityDepth = 0;
};

// The minimum with 1 first, then the maximum with 0, where a value that is not a number loses
// the minimum: a NaN opacity counts as 1. (std::min(v, 1) would hand the NaN on and hide
// everything under it.)
float clampUnit(float v) noexcept { return !(v < 1.0f) ? 1.0f : v > 0.0f ? v : 0.0f; }

void foldSceneBounds(CommandExtent& scene, const CommandExtent& r) noexcept {
  // A scene without area, or with a NaN size, is replaced rather than united, so an unset scene
  // does not drag the bounds to the origin. Otherwise {0,0,10,10} with {20,5,5,5} gives
  // {0,0,25,10}.
  const bool seed = scene.present == 0 || !(std::abs(scene.width) > 0) || !(std::abs(scene.height) > 0);
  if (seed) {
    scene = r;
  } else {
    const float x0 = std::min(scene.x, r.x), y0 = std::min(scene.y, r.y);
    const float x1 = std::max(scene.x + scene.width, r.x + r.width), y1 = std::max(scene.y + scene.height, r.y + r.height);
    scene = {x0, y0, x1 - x0, y1 - y0, 1};
  }
  scene.present = 1;
}

}  // namespace

RenderTransform composeTransforms(const RenderTransform& m, const RenderTransform& n) noexcept {
  return {m.a * n.a + m.c * n.b, m.b * n.a + m.d * n.b, m.a * n.c + m.c * n.d,
          m.b * n.c + m.d * n.d, m.a * n.e + m.c * n.f + m.e, m.b * n.e + m.d * n.f + m.f};
}

CommandExtent mapRectBox(const RenderTransform& t, float x, float y, float w, float h) noexcept {
  if (w < 0) x += w, w = -w;
  if (h < 0) y += h, h = -h;
  const float xs[4] = {x, x + w, x, x + w}, ys[4] = {y, y, y + h, y + h};
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (int i = 0; i < 4; ++i) {
    const float px = t.a * xs[i] + t.c * ys[i] + t.e, py = t.b * xs[i] + t.d * ys[i] + t.f;
    // The first corner seeds the box; starting from the zeros above would stretch it to include
    // the origin.
    if (i == 0) {
      x0 = x1 = px, y0 = y1 = py;
    } else {
      x0 = std::min(x0, px), x1 = std::max(x1, px), y0 = std::min(y0, py), y1 = std::max(y1, py);
    }
  }
  return {x0, y0, x1 - x0, y1 - y0, 1};
}

CommandExtent intersectWithClip(const CommandExtent& box, const CommandExtent& clip) noexcept {
  if (clip.present == 0) return box;
  const float x0 = std::max(box.x, clip.x), y0 = std::max(box.y, clip.y);
  const float x1 = std::min(box.x + box.width, clip.x + clip.width);
  const float y1 = std::min(box.y + box.height, clip.y + clip.height);
  // Boxes that merely touch count as empty, and a NaN edge fails the comparison too. Present stays
  // 1, because a clip with present 0 would let everything through.
  if (!(x0 < x1) || !(y0 < y1)) return {x0, y0, 0, 0, 1};
  return {x0, y0, x1 - x0, y1 - y0, 1};
}

// plan needs room for capacity entries. Pushes still open at the end are not an error.
RenderPlanResult planRenderCommands(const RenderCommand* commands, std::uint64_t count, RenderPlanEntry* plan,
                                    std::uint64_t capacity) noexcept {
  RenderState s;
  RenderPlanResult out{PlatformError::Success, 0, {}};
  for (std::uint64_t i = 0; i < count; ++i) {
    const RenderCommand& c = commands[i];
    switch (c.kind & 15) {
      case 0: {
        if (s.clipDepth == kRenderStackDepth) return {PlatformError::RenderStackOverflow, out.count, out.sceneBounds};
        s.clipStack[s.clipDepth++] = s.clip;
        const CommandExtent box = mapRectBox(s.transform, c.clip.rect.x, c.clip.rect.y, c.clip.rect.width, c.clip.rect.height);
        s.clip = intersectWithClip(box, s.clip);
        break;
      }
      case 1:
        if (s.clipDepth == 0) return {PlatformError::RenderStackUnderflow, out.count, out.sceneBounds};
        s.clip = s.clipStack[--s.clipDepth];
        break;
      case 2:
        if (s.opacityDepth == kRenderStackDepth) return {PlatformError::RenderStackOverflow, out.count, out.sceneBounds};
        s.opacityStack[s.opacityDepth++] = s.opacity;
        s.opacity *= clampUnit(c.opacity.opacity);
        break;
      case 3:
        if (s.opacityDepth == 0) return {PlatformError::RenderStackUnderflow, out.count, out.sceneBounds};
        s.opacity = s.opacityStack[--s.opacityDepth];
        break;
      case 4: s.transform = composeTransforms(s.transform, c.transform); break;
      default: {
        if (!(s.opacity > 0)) break;
        const CommandExtent extent = renderCommandExtent(c);
        if (extent.present == 0) break;
        const CommandExtent device =
            intersectWithClip(mapRectBox(s.transform, extent.x, extent.y, extent.width, extent.height), s.clip);
        if (!(device.width > 0) || !(device.height > 0)) break;
        // Tested after the visibility checks, so a full plan still accepts commands that do not
        // show.
        if (out.count == capacity) return {PlatformError::RenderListFull, out.count, out.sceneBounds};
        const std::uint64_t id = renderCommandElementId(c);
        plan[out.count++] = {c, id, static_cast<std::uint8_t>(id != 0), s.opacity, s.clip, s.transform, extent, device};
        foldSceneBounds(out.sceneBounds, device);
      }
    }
  }
  return out;
}

}  // namespace ui::frame
