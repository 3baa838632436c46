// A control query owner that answers every geometry (operation 285) and content (operation 286)
// question paint asks by the built-in rules, from the request alone: controls drawn through it
// come out as without it. Test code only, standing in for an application's compiled extension.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ui/paint/control_geometry.h"
#include "ui/layout/layout_records.h"
#include "ui/layout/widget_metric_hook.h"
#include "ui/layout/widget_metrics.h"
#include "ui/paint/control_queries.h"
#include "tests/support/ui_paint/builtin_recipe_query_program.h"
#include "tests/support/ui_paint/program_wire.h"
#include "ui/paint/scroll_bars.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint::testing_programs {

namespace control_query_detail {

using recipe_queries::settingsOfContent;
using recipe_queries::settingsOfGeometry;

// Answers one content question into the fixed-size block at a. Sub-kinds claimed by recipe_queries
// are handed over whole before anything is written. For the others, word 0 is 1, the presence mask
// is at byte 4, up to three rectangles start at byte 8, a point is at 56 and scalars start at 64.
// A reader must check the mask, because an absent slot is merely zero.
inline std::size_t content(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = control_content_wire;
  if (recipe_queries::answersContent(r[w::kSubKindAt])) return recipe_queries::content(r, a);
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  const ControlGeometrySettings s = settingsOfContent(r);
  const std::uint32_t flags = get32(r + w::kFlagsAt);
  // The third rectangle slot is not always a rectangle: the radii and stroke cases read its x, y,
  // width and height as the top left, top right, bottom right and bottom left radii, and answer
  // radii in slot 2 in the same order.
  const RenderRect first = rectAt(r + w::kRectsAt), third = rectAt(r + w::kRectsAt + 32);
  const auto in = [&](int i) { return getF(r + w::kInputsAt + 4 * static_cast<std::size_t>(i)); };
  std::uint32_t presence = 0;
  // Each writer sets its own presence bit along with the bytes: bits 0 to 2 for rectangles, bit 3
  // for the point, bit 4 upwards for scalars.
  const auto rect = [&](int slot, RenderRect v) {
    putRectAt(a + 8 + 16 * static_cast<std::size_t>(slot), v);
    presence |= 1u << slot;
  };
  const auto pair = [&](float x, float y) {
    putF(a + 56, x), putF(a + 60, y);
    presence |= 8u;
  };
  const auto scalar = [&](int slot, float v) {
    putF(a + 64 + 4 * static_cast<std::size_t>(slot), v);
    presence |= 16u << slot;
  };
  switch (r[w::kSubKindAt]) {
    case w::kSnapRect: rect(0, snapRectToDevicePixels(first, s)); break;
    case w::kSnapPoint: {
      const RenderPoint p = snapPointToDevicePixels({in(0), in(1)}, s);
      pair(p.x, p.y);
      break;
    }
    case w::kBaselineOrigin: {
      const RenderPoint p = textBaselineOrigin(first, in(0), in(1));
      pair(p.x, p.y);
      break;
    }
    // Centres the advance across the box and a line of 1.25 times the size down it. With a 40 by
    // 30 box, size 16 and advance 10, the origin is 15 right and 16 + (30 - 20) / 2 = 21 down. A
    // glyph too large for the box starts at the left edge, with its baseline one size below the
    // top.
    case w::kGlyphOrigin: {  // inputs: font size, advance
      const float size = in(0), advance = in(1);
      pair(first.x + std::max((std::max(first.width, 0.0f) - advance) * 0.5f, 0.0f),
           first.y + std::max(size, size + (first.height - 1.25f * size) * 0.5f));
      break;
    }
    case w::kTextBox:
      scalar(0, std::max(first.width - 2 * in(1), 1.0f));
      scalar(1, in(0) * 1.25f);
      break;
    case w::kOutsetRect: rect(0, outsetRectByThemeOutset(first, s)); break;
    case w::kOutsetRadii: {
      const CornerRadii o = outsetCornerRadii({third.x, third.y, third.width, third.height}, s);
      rect(2, {o.topLeft, o.topRight, o.bottomRight, o.bottomLeft});
      break;
    }
    case w::kSnapStroke: {
      StrokeRectCommand c{};
      c.rect = first;
      c.radii = {third.x, third.y, third.width, third.height};
      c.strokeWidth = in(0);
      c = snapStrokeRectToDevicePixels(c, s);
      rect(0, c.rect);
      rect(2, {c.radii.topLeft, c.radii.topRight, c.radii.bottomRight, c.radii.bottomLeft});
      scalar(0, c.strokeWidth);
      break;
    }
    // The label rectangle is marked present only when the request has a label, so its absence can
    // be told from an empty rectangle.
    case w::kIndicatorLayout: {
      const bool label = (flags & w::kFlagLabel) != 0;
      const IndicatorLayout l =
          layoutIndicatorAndLabel(first, label, (flags & w::kFlagTrailing) != 0, in(0), in(1), in(2), in(3));
      rect(0, l.indicator);
      if (label) rect(1, l.label);
      break;
    }
    case w::kUnderlineStrip: {
      const float h = in(0);
      rect(0, snapRectToDevicePixels({first.x, first.y + first.height - h, first.width, h}, s));
      break;
    }
    // The value input changes meaning here: with two axes it is the vertical offset and scrollX
    // the horizontal one, while in single-axis mode 0 it is the horizontal offset.
    case w::kScrolledOrigin: {
      // Inputs: font size, inset, value, second scroll offset, overflow, vertical range, margin.
      const float fs = in(0), inset = in(1), value = in(2), scrollX = in(3), overflow = in(4), range = in(5);
      const std::uint8_t mode = static_cast<std::uint8_t>(flags >> 8);
      const bool textArea = (r[w::kKindAt] | r[w::kKindAt + 1] << 8) == 39;
      // Only kind 39 scrolls vertically. std::clamp needs a lower bound no greater than the upper,
      // so range, and likewise overflow below, must not be negative.
      const float sy = textArea ? std::clamp(value, 0.0f, range) : 0.0f;
      if ((flags & w::kFlagTwoAxis) != 0) {
        const float sx = mode == 0 ? std::clamp(scrollX, 0.0f, overflow) : 0.0f;
        pair(first.x + inset - sx, first.y + fs - sy);
      } else if (mode == 0) {
        // Offsets past the end are held at the overflow: value 50 with overflow 30 and inset 8
        // puts the origin 22 left of the box.
        pair(first.x + inset - std::clamp(value, 0.0f, overflow),
             first.y + std::max(fs, fs + (first.height - 1.25f * fs) / 2));
      } else {
        pair(first.x + inset, first.y + fs + in(6) - sy);
      }
      break;
    }
    // An input of 20 gives a 16 unit square; in a 100 by 30 box with inset 8 it sits 76 across and
    // 7 down. The square never shrinks below 8.
    case w::kTrailingIcon: {
      const float size = std::max(in(0) - 4, 8.0f), inset = in(1);
      rect(0, {first.x + first.width - inset - size, first.y + std::max((first.height - size) / 2, 0.0f), size, size});
      break;
    }
    default: break;  // sub-kinds this owner does not know: an empty answer
  }
  put32(a + 4, presence);
  return w::kAnswerSize;
}

// The geometry counterpart of content, with the same handover to recipe_queries and the same
// presence scheme for its shape slots.
inline std::size_t geometry(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = control_geometry_wire;
  if (recipe_queries::answersGeometry(r[w::kSubKindAt])) return recipe_queries::geometry(r, a);
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  const ControlGeometrySettings s = settingsOfGeometry(r);
  const std::uint32_t flags = get32(r + w::kFlagsAt);
  const RenderRect frame = rectAt(r + w::kFrameAt);
  const auto in = [&](int i) { return getF(r + w::kInputsAt + 4 * static_cast<std::size_t>(i)); };
  std::uint32_t presence = 0;
  const auto shape = [&](int slot, RenderRect v) {
    putRectAt(a + w::kShapesAt + 16 * static_cast<std::size_t>(slot), v);
    presence |= 1u << slot;
  };
  switch (r[w::kSubKindAt]) {
    case w::kSliderThumb: shape(1, sliderThumbRect(frame, getF(r + w::kValueAt), r[w::kSizeClassAt], s)); break;
    case w::kScrollBarParts: {
      const ScrollObservation o{in(0), in(1), in(2), static_cast<std::uint8_t>((flags & w::kFlagObservation) != 0)};
      const ControlPartRects bar = scrollBarRects(frame, o, s, (flags & w::kFlagHorizontal) == 0, in(3));
      // A bar that is not present leaves both shape bits clear, which tells the caller to draw
      // neither track nor thumb.
      if (bar.present) shape(0, bar.track), shape(1, bar.thumb);
      break;
    }
    case w::kScrollBarCorner: {
      const ScrollObservation first{in(0), in(1), in(2), static_cast<std::uint8_t>(in(3) != 0)};
      const ScrollObservation second{in(4), in(5), in(6), static_cast<std::uint8_t>(in(7) != 0)};
      // This metric has its own presence word directly before its value, so the shape mask stays
      // zero.
      put32(a + w::kMetricBAt, 1);
      putF(a + w::kMetricBAt + 4,
           scrollBarCornerInset(frame, first, second, (flags & w::kFlagVerticalAxis) != 0, s));
      break;
    }
    case w::kCornerRadii: {
      const float radius = in(0);
      const int position = static_cast<int>(in(1));
      RenderRect radii{radius, radius, radius, radius};
      // A zero third input lets the position square off corners: 1 keeps the first and last radii,
      // 2 none, 3 the middle two. Other positions, or a nonzero third input, keep all four.
      if (in(2) == 0) {
        if (position == 1) radii = {radius, 0, 0, radius};
        if (position == 2) radii = {0, 0, 0, 0};
        if (position == 3) radii = {0, radius, radius, 0};
      }
      shape(0, radii);
      break;
    }
    default: break;
  }
  put32(a + w::kPresenceAt, presence);
  return w::kAnswerSize;
}

}  // namespace control_query_detail

// Metric requests 9 (a frame's text content rectangle) and 8 (a grid cell's placed paragraph):
// the gutter's digit column and the paragraph are measured through the runtime's continuations.
inline std::size_t textRectMetricAnswer(const std::uint8_t* r, std::uint8_t* a) {
  namespace wm = layout::widget_metric;
  const std::uint32_t flags = get32(r + wm::kFlagsAt);
  const auto f = [&](std::size_t at) { return getF(r + at); };
  const float font = layout::fontSizeBySizeClass(f(wm::kFontSizesAt), r[wm::kSizeClassAt]);
  // Replies with a measurement to make instead of a rectangle. Nothing is kept between calls: the
  // next request is worked through from the start, and its answered flag carries it past this
  // point.
  const auto ask = [&](std::uint32_t action, std::uint32_t digits, float width) {
    put32(a + wm::kPresenceAt, wm::kContinuation);
    putF(a + wm::kWidthLimitAt, width);
    put32(a + wm::kActionAt, action);
    putF(a + wm::kContinuationFontAt, font);
    put32(a + wm::kContinuationDigitsAt, digits);
    return wm::kResult;
  };
  RenderRect rect{f(wm::kFrameAt), f(wm::kFrameAt + 4), f(wm::kFrameAt + 8), f(wm::kFrameAt + 12)};
  if (r[wm::kCodeAt] == 9) {
    const std::uint32_t low = get32(r + wm::kDigitsAt);
    float gutter = 0;
    if (low != 0 || (flags & wm::kColumnShown) != 0) {
      // A zero digit count with the column shown measures one digit; otherwise the count is held
      // to 3 to 20, so 2 asks for 3.
      if ((flags & wm::kFontAnswered) == 0) return ask(wm::kDigits, low == 0 ? 1 : std::clamp(low, 3u, 20u), 0);
      gutter = f(wm::kTextWidthAt) + 12;
    }
    const float left = f(wm::kPaddingAt), right = f(wm::kPaddingAt + 4), top = f(wm::kPaddingAt + 8),
                bottom = f(wm::kPaddingAt + 12);
    const float inner = std::max(rect.width - left - right, 0.0f);
    // The gutter can take no more than the padded width. For width 100, paddings of 10 and a
    // gutter of 30, the text starts 40 in and is 50 wide; a gutter of 90 leaves width 0.
    const float reserved = std::min(inner, gutter);
    rect = {rect.x + std::min(left, rect.width) + reserved, rect.y + std::min(top, rect.height), inner - reserved,
            std::max(rect.height - top - bottom, 0.0f)};
  }
  if (r[wm::kKindAt] == 44 && (flags & wm::kHasRuns) != 0 && rect.height > 0) {
    // Asked after the gutter is settled, since the paragraph wraps to the remaining width. A
    // request bringing the paragraph height must still carry the digit answer when there is a
    // gutter, or the digits are asked for again.
    if ((flags & wm::kParagraphAnswered) == 0) return ask(wm::kParagraph, 0, rect.width);
    rect.y += std::max((rect.height - f(wm::kParagraphHeightAt)) * 0.5f, 0.0f);
  }
  put32(a + wm::kPresenceAt, wm::kQuad);
  const float values[4] = {rect.x, rect.y, rect.width, rect.height};
  for (std::size_t i = 0; i < 4; ++i) putF(a + wm::kValueAt + 4 * i, values[i]);
  return wm::kResult;
}

// The widget metric questions of the control recipes' metric rules: each carries its built-in
// value as the argument, which the answer keeps; the scaled metric (27) carries a base length,
// answered times the density and size-class scales.
inline std::size_t controlMetricAnswer(const std::uint8_t* r, std::uint8_t* a) {
  namespace wm = layout::widget_metric;
  // Clearing comes before the branch because textRectMetricAnswer writes only the fields it uses
  // and relies on the rest being zero.
  std::memset(a, 0, wm::kResult);
  put32(a + wm::kVersionAt, 1);
  if (r[wm::kCodeAt] == 8 || r[wm::kCodeAt] == 9) return textRectMetricAnswer(r, a);
  put32(a + wm::kPresenceAt, wm::kValue);
  float value = getF(r + wm::kArgumentAt);
  if (r[wm::kCodeAt] == layout::kMetricScaled)
    value *= layout::densityScale(r[wm::kDensityAt]) * layout::sizeClassScale(r[wm::kSizeClassAt]);
  putF(a + wm::kValueAt, value);
  return wm::kResult;
}

// Routes by operation and length together; a question matching neither the metric nor the geometry
// pair is read as a content request. The capacity is not consulted, so the answer buffer must hold
// the full fixed-size answer.
inline std::size_t builtinControlQueryProgram(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::uint16_t op;
  std::memcpy(&op, r, 2);
  if (op == layout::widget_metric::kOperation && length == layout::widget_metric::kRequest)
    return controlMetricAnswer(r, a);
  if (op == control_geometry_wire::kOperation && length == control_geometry_wire::kRequestSize)
    return control_query_detail::geometry(r, a);
  return control_query_detail::content(r, a);
}

}  // namespace ui::paint::testing_programs
