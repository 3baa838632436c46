// The built-in rules of the slider, progress bar, switch, radio, checkbox and tab programs and
// of the skeleton, separator and divider leaf programs, answered from the requests alone: the
// command programs (op 301, programs 11 to 16), their payload geometry parts (op 302, parts 6
// to 10) and colours (op 46), the part radius (op 559), the leaf programs (op 49, leaf kinds 3,
// 4 and 6) and their line geometry (op 305, kind 10). builtin_control_program.h routes these
// requests here. Test code only, standing in for an application's compiled extension.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ui/paint/control_hooks.h"
#include "ui/paint/control_recipe_wire.h"
#include "tests/support/ui_paint/builtin_appearance_program.h"
#include "tests/support/ui_paint/program_wire.h"
#include "ui/paint/line_recipes.h"
#include "ui/paint/slider_recipes.h"
#include "ui/paint/tab_recipes.h"
#include "ui/paint/toggle_recipes.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint::testing_programs::recipes {

namespace rw = recipe_wire;

inline RenderRect normalisedRect(RenderRect r) {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

inline bool isRecipeProgram(std::uint8_t capability) {
  return capability >= rw::kTabProgram && capability <= rw::kProgressProgram;
}
inline bool isRecipePart(std::uint8_t part) { return part >= rw::kMarkPart && part <= rw::kLabelPart; }
inline bool isLineLeaf(std::uint8_t kind) {
  return kind == rw::kSeparatorLeaf || kind == rw::kDividerLeaf || kind == rw::kSkeletonLeaf;
}

// Op 301: the parts each recipe draws without an extension, in its order, from the state bits.
inline std::size_t commandProgram(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = command_wire;
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  std::uint32_t n = 0;
  auto step = [&](std::uint32_t capability, std::uint32_t operand, std::uint32_t value) {
    std::uint8_t* s = a + w::kStepsAt + w::kStepSize * n++;
    put32(s, capability), put32(s + 4, operand), put32(s + 8, value);
  };
  const std::uint32_t s = get32(r + w::kStateAt);
  const auto has = [&](std::uint32_t bit) { return (s & bit) != 0; };
  const float value = unitFraction(getF(r + w::kScalarAt));
  switch (r[w::kCapabilityAt]) {
    case rw::kProgressProgram:
      if (value < 1) step(0, 1, rw::kProgressTrack);
      if (value > 0) step(0, 2, rw::kProgressFill);
      break;
    case rw::kSliderProgram:
      step(0, 1, rw::kSliderTrack);
      if (value > 0) step(0, 2, rw::kSliderFill);
      step(0, 3, rw::kSliderThumb);
      step(1, 4, 0);
      if (has(w::kFocused)) step(2, 5, 0);
      break;
    case rw::kSwitchProgram:
      step(0, 1, rw::kSwitchTrack);
      if (has(rw::kBordered)) step(1, 2, 0);
      step(0, 3, rw::kSwitchThumb);
      if (has(w::kFocused)) step(2, 4, 0);
      if (has(w::kHasText)) step(4, 5, 0);
      break;
    case rw::kRadioProgram:
    case rw::kCheckboxProgram: {
      const bool radio = r[w::kCapabilityAt] == rw::kRadioProgram;
      step(0, 1, 0);
      step(1, 2, 0);
      if (has(w::kFocused)) step(2, 3, 0);
      if (has(rw::kOn)) step(rw::kMarkStep, 4, 0);
      if (has(w::kHasText)) step(4, radio ? 5 : 6, 0);
      break;
    }
    default: {  // the tab
      const bool underline = has(rw::kUnderline), on = has(rw::kOn);
      if (underline || !on) {
        if (has(rw::kHasFill)) step(0, 1, rw::kTabBackground);
        if (underline && on && has(rw::kIndicator)) step(0, 2, rw::kTabBar);
      } else {
        step(0, 1, rw::kTabPill);
        step(1, 2, 0);
      }
      if (has(w::kFocused)) step(2, 4, 0);
      if (underline && has(w::kHasIcon)) {
        step(3, 5, 0);
        if (has(w::kHasText)) step(4, 3, rw::kTabLabelBesideIcon);
      } else {
        step(4, 3, rw::kTabLabelAcross);
      }
      break;
    }
  }
  put32(a + w::kCountAt, n);
  return w::kAnswerSize;
}

// Op 302, parts 6 to 10.
inline std::size_t payloadGeometry(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = payload_geometry_wire;
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  RenderRect in[3], out[3] = {};
  for (int i = 0; i < 3; ++i) in[i] = rectAt(r + w::kRectsAt + 16 * i);
  switch (r[w::kPartAt]) {
    case rw::kMarkPart: {
      RenderPoint p[3];
      checkMarkPoints(in[0], p);
      out[0] = {p[0].x, p[0].y, p[1].x, p[1].y};
      out[1] = {p[2].x, p[2].y, 0, 0};
      break;
    }
    case rw::kDotPart: out[0] = radioDotRect(in[0]); break;
    case rw::kProgressRadiusPart: out[0] = {std::min(in[1].x, in[0].height / 2), 0, 0, 0}; break;
    case rw::kTrackThumbPart: out[0] = in[0], out[1] = in[1], out[2] = in[2]; break;
    default: {  // the label, from the indicator's right edge plus the gap to the frame's
      const float x = in[0].x + in[0].width + in[2].x;
      out[0] = {x, in[1].y, std::max(in[1].x + in[1].width - x, 1.0f), in[1].height};
      break;
    }
  }
  for (int i = 0; i < 3; ++i) putRectAt(a + w::kAnswerRectsAt + 16 * i, out[i]);
  return w::kAnswerSize;
}

// Op 46 for programs 11 to 16: the built-in colour of the part, from the appearance request
// inside, the item's value and the settings flag.
inline std::size_t payloadColor(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = payload_color_wire;
  const std::uint8_t* q = r + w::kAppearanceAt;
  const PaintItem item = decodedItem(q);
  PaintContext c = decodedContext(q);
  const AppearanceFamily f = readAppearanceRecord(q + appearance_wire::kFamilyMaskAt);
  const RenderColor border = colorAt(r + w::kBorderColorAt), ring = colorAt(r + w::kFocusRingColorAt);
  c.borderColor = {border.r, border.g, border.b, border.a};
  c.focusRingColor = {ring.r, ring.g, ring.b, ring.a};
  const bool on = item.selected || getF(r + w::kValueAt) >= 0.5f;
  const std::uint8_t capability = r[w::kCapabilityAt], variant = r[w::kVariantAt];
  RenderColor out{};
  switch (capability) {
    case rw::kProgressProgram: out = progressPartColor(item, f, c, variant); break;
    case rw::kSliderProgram: out = sliderPartColor(item, f, c, variant); break;
    case rw::kTabProgram: out = tabPartColor(item, f, c, on, (r[w::kStateAt] & 1) != 0, variant); break;
    default: out = togglePartColor(capability, item, f, c, on, variant); break;
  }
  return putAnswerColor(a, out);
}

// Op 559.
inline std::size_t partRadius(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = rw::part_radius;
  const auto stepped = [&](float v) {
    switch (r[w::kSizeClassAt] & 7) {
      case 1: return std::max(v - 2, 0.0f);
      case 2: return v + 2;
      default: return v;
    }
  };
  float radius = 0;
  if ((r[w::kPresenceAt] & w::kOverridePresent) != 0)
    radius = getF(r + w::kOverrideAt);
  else if ((r[w::kPresenceAt] & w::kFamilyPresent) != 0)
    radius = stepped(getF(r + w::kFamilyAt));
  else if (r[w::kRuleAt] == w::kPillTabRule)
    radius = stepped(getF(r + w::kDefaultAt)) - 3;
  else
    radius = getF(r + w::kDefaultAt);
  putF(a, std::max(radius, 0.0f));
  return w::kAnswerSize;
}

// Op 49 for the line recipes' leaf kinds: the block, the line (emphasised while hovered or
// pressed) and the divider's ring, with their built-in identities.
inline std::size_t lineLeafProgram(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = leaf_wire;
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  std::uint32_t n = 0;
  std::uint64_t id;
  std::memcpy(&id, r + w::kDrawingIdAt, 8);
  auto step = [&](std::uint32_t capability, std::uint64_t part) {
    std::uint8_t* s = a + w::kStepsAt + w::kStepSize * n++;
    put32(s, capability);
    put64(s + 8, id == 0 ? 0 : id * 16 + part);
  };
  const RenderRect f = normalisedRect(rectAt(r + w::kFrameAt));
  const bool empty = f.width == 0 || f.height == 0;
  const std::uint8_t state = r[w::kStateAt];
  switch (r[w::kLeafKindAt]) {
    case rw::kSkeletonLeaf: step(rw::kLineStep, 1); break;
    case rw::kSeparatorLeaf:
      if (!empty) step(rw::kLineStep, 1);
      break;
    default:
      if (empty) break;
      step((state & (w::kHovered | w::kPressed)) != 0 ? rw::kEmphasisedStep : rw::kLineStep, 1);
      if ((state & w::kFocused) != 0) step(rw::kRingStep, 2);
      break;
  }
  put32(a + w::kCountAt, n);
  return w::kAnswerSize;
}

// Op 305 kind 10: the rectangle of a line recipe's step.
inline std::size_t lineGeometry(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = leaf_geometry_wire;
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  put32(a + w::kPresenceAt, 1);
  ControlGeometrySettings s{};
  s.scale = getF(r + w::kScaleAt);
  s.snapGeometry = static_cast<std::uint8_t>(r[w::kSnappingAt] & 1);
  const RenderRect rect = rectAt(r + w::kRectAt), second = rectAt(r + w::kSecondAt);
  const RenderRect f = normalisedRect(rect);
  RenderRect out = rect;
  if (r[w::kVariantAt] == rw::kSeparatorVariant) {
    out = separatorLineRect(f, second.x, s);
  } else if (r[w::kVariantAt] == rw::kDividerVariant) {
    if (second.y == rw::kDividerRing)
      out = snapRectToDevicePixels(f, s);
    else
      out = dividerLineRect(f, second.y == rw::kDividerEmphasised ? std::max(second.x, 2.0f) : second.x, s);
  }
  putRectAt(a + w::kRectsAt, out);
  return w::kAnswerSize;
}

}  // namespace ui::paint::testing_programs::recipes
