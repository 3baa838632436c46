// The built-in rules of the control query questions the switch, radio, checkbox, progress bar
// and tab recipes and the control frame ask, answered from the requests alone: the geometry
// (op 285) of sub-kinds 0, 1, 3 and 7 and the content (op 286) of sub-kinds 1 (path points) and
// 5 (label rectangles). builtin_control_query_program.h routes these questions here. Test code
// only, standing in for an application's compiled extension.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ui/paint/control_geometry.h"
#include "ui/paint/control_queries.h"
#include "tests/support/ui_paint/program_wire.h"
#include "ui/paint/toggle_recipes.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint::testing_programs {

namespace recipe_queries {


// The geometry settings a content request (op 286) and a geometry request (op 285) carry.
inline ControlGeometrySettings settingsOfContent(const std::uint8_t* r) {
  namespace w = control_content_wire;
  ControlGeometrySettings s;
  const std::uint32_t flags = get32(r + w::kFlagsAt);
  s.scale = getF(r + w::kScaleAt);
  s.snapGeometry = static_cast<std::uint8_t>(flags & 1u);
  s.snapText = static_cast<std::uint8_t>((flags >> 1) & 1u);
  s.density = r[w::kDensityAt];
  s.defaultBorderWidth = getF(r + w::kBorderWidthAt);
  s.focusRingOffset = getF(r + w::kRingOffsetAt);
  return s;
}

inline ControlGeometrySettings settingsOfGeometry(const std::uint8_t* r) {
  namespace w = control_geometry_wire;
  ControlGeometrySettings s;
  s.scale = getF(r + w::kScaleAt);
  s.snapGeometry = static_cast<std::uint8_t>(get32(r + w::kFlagsAt) & 1u);
  s.density = r[w::kDensityAt];
  s.thumbWidth = getF(r + w::kThumbAt);
  s.thumbHeight = getF(r + w::kThumbAt + 4);
  return s;
}

inline bool answersContent(std::uint8_t subKind) {
  return subKind == control_content_wire::kSnapPathPoint || subKind == control_content_wire::kLabelRect;
}
inline bool answersGeometry(std::uint8_t subKind) {
  return subKind == 0 || subKind == 1 || subKind == 3 || subKind == 7;
}

// Op 286.
inline std::size_t content(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = control_content_wire;
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  const ControlGeometrySettings s = settingsOfContent(r);
  const RenderRect first = rectAt(r + w::kRectsAt);
  float in[w::kInputCount];
  for (int i = 0; i < w::kInputCount; ++i) in[i] = getF(r + w::kInputsAt + 4 * std::size_t(i));
  std::uint32_t presence = 1;
  RenderRect rects[3] = {};
  float pair[2] = {}, scalars[2] = {};
  switch (r[w::kSubKindAt]) {
    case w::kSnapPathPoint: {
      const bool snap = s.snapGeometry != 0 && std::isfinite(s.scale) && s.scale > 0;
      pair[0] = snap ? std::round(in[0] * s.scale) / s.scale : in[0];
      pair[1] = snap ? std::round(in[1] * s.scale) / s.scale : in[1];
      presence = 8;
      break;
    }
    case w::kLabelRect: rects[0] = {in[0], first.y, std::max(first.x + first.width - in[0], 1.0f), first.height}; break;
    default: return 0;  // not a question these recipes ask
  }
  put32(a + 4, presence);
  for (int i = 0; i < 3; ++i) putRectAt(a + 8 + 16 * std::size_t(i), rects[i]);
  putF(a + 56, pair[0]), putF(a + 60, pair[1]);
  putF(a + 64, scalars[0]), putF(a + 68, scalars[1]);
  return w::kAnswerSize;
}

// Op 285.
inline std::size_t geometry(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = control_geometry_wire;
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  const ControlGeometrySettings s = settingsOfGeometry(r);
  const std::uint8_t sizeClass = r[w::kSizeClassAt];
  const RenderRect f = rectAt(r + w::kFrameAt);
  const float value = getF(r + w::kValueAt);
  float in[w::kInputCount];
  for (int i = 0; i < w::kInputCount; ++i) in[i] = getF(r + w::kInputsAt + 4 * std::size_t(i));
  std::uint32_t presence = 0;
  RenderRect shapes[3] = {};
  float metric[3] = {};
  bool metricPresent = false;
  switch (r[w::kSubKindAt]) {
    case 0:  // radio and checkbox
      shapes[0] = toggleIndicatorRect(false, f, sizeClass, s.density, s);
      presence = 1;
      break;
    case 1: {  // switch
      shapes[0] = toggleIndicatorRect(true, f, sizeClass, s.density, s);
      shapes[1] = switchThumbRect(shapes[0], sizeClass, s.density, false, s);
      shapes[2] = switchThumbRect(shapes[0], sizeClass, s.density, true, s);
      presence = 7;
      break;
    }
    case 3: {  // progress
      const float v = unitFraction(value);
      shapes[0] = snapRectToDevicePixels(RenderRect{f.x, f.y, f.width * v, f.height}, s);
      metric[0] = v, metric[1] = v < 1 ? 1.0f : 0.0f, metric[2] = v > 0 ? 1.0f : 0.0f, metricPresent = true;
      presence = 1;
      break;
    }
    case 7: {  // the underline bar; no bar without inputs; the thickness comes already scaled
      if (in[4] != 1) break;
      RenderRect n = f;
      if (n.width < 0) n.x += n.width, n.width = -n.width;
      if (n.height < 0) n.y += n.height, n.height = -n.height;
      const float m = std::min(n.height, in[3]);
      const float b = in[0] + in[1] > 0 ? std::min(n.width, in[0] + in[1] + 2 * in[2]) : n.width;
      shapes[0] = snapRectToDevicePixels(RenderRect{n.x + (n.width - b) / 2, n.y + n.height - m, b, m}, s);
      presence = 1;
      break;
    }
    default: return 0;  // not a question these recipes ask
  }
  put32(a + w::kPresenceAt, presence);
  for (int i = 0; i < 3; ++i)
    if ((presence & (1u << i)) != 0) putRectAt(a + w::kShapesAt + 16 * std::size_t(i), shapes[i]);
  if (metricPresent) {
    put32(a + w::kMetricAAt, 1);
    for (int i = 0; i < 3; ++i) putF(a + w::kMetricAAt + 4 + 4 * std::size_t(i), metric[i]);
  }
  return w::kAnswerSize;
}

}  // namespace recipe_queries

}  // namespace ui::paint::testing_programs
