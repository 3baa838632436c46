// A compiled surface recipe owner (op 287 of the control query hook) that answers every surface
// type by the built-in drawing, from the request alone: surfaces drawn through it come out as
// without it (icons aside, whose paths a plan names from the drawing id). Other questions get
// no answer. Test code only, standing in for an application's compiled extension.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ui/paint/control_geometry.h"
#include "tests/support/ui_paint/builtin_control_query_program.h"
#include "ui/paint/surface_plans.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint::testing_programs {

namespace surface_program {

namespace w = surface_wire;

// A view over the request bytes: nothing is copied, and every accessor decodes its field again
// when called, so the bytes must outlive the Request.
struct Request {
  const std::uint8_t* r;
  [[nodiscard]] std::uint32_t state() const { return get32(r + w::kStateAt); }
  [[nodiscard]] bool has(std::uint32_t bit) const { return (state() & bit) != 0; }
  [[nodiscard]] RenderRect frame() const {
    const std::uint8_t* f = r + w::kFrameAt;
    return {getF(f), getF(f + 4), getF(f + 8), getF(f + 12)};
  }
  [[nodiscard]] RenderColor color(int slot) const {
    const std::uint8_t* c = r + w::kColorsAt + 16 * std::size_t(slot);
    return {getF(c), getF(c + 4), getF(c + 8), getF(c + 12)};
  }
  [[nodiscard]] float scalar(int slot) const { return getF(r + w::kScalarsAt + 4 * std::size_t(slot)); }
  // Collects only the settings the snapping and ring helpers are given here; fields not assigned
  // keep their defaults.
  [[nodiscard]] ControlGeometrySettings settings() const {
    ControlGeometrySettings s;
    s.scale = scalar(w::kScale);
    s.snapGeometry = has(w::kSnapGeometry) ? 1 : 0;
    s.snapText = has(w::kSnapText) ? 1 : 0;
    s.density = r[w::kDensityAt];
    s.focusRingWidth = scalar(w::kFocusRingWidth);
    s.focusRingOffset = scalar(w::kFocusRingOffset);
    return s;
  }
  // Guards the division in deviceRounded: zero, negative, infinite and NaN scales all fail.
  // Callers test it together with the matching snap flag before rounding.
  [[nodiscard]] bool usableScale() const {
    const float s = scalar(w::kScale);
    return std::isfinite(s) && s > 0;
  }
  // Rounds to the nearest device pixel and converts back. At scale 2, 10.3 becomes 20.6, then 21,
  // then 10.5. The scale must have passed usableScale first.
  [[nodiscard]] float deviceRounded(float v) const {
    const float s = scalar(w::kScale);
    return static_cast<float>(std::round(double(v) * s) / s);
  }
};

class Answer {
 public:
  // Clearing the whole answer first lets later code write only what it needs: flags, count,
  // transform selector and unused command slots all read as 0. An answer with no commands is
  // therefore still well formed.
  explicit Answer(std::uint8_t* a) : a_(a) {
    std::memset(a_, 0, w::kAnswerSize);
    put32(a_, 1);
  }
  void flags(std::uint32_t f) { put32(a_ + w::kFlagsAt, f); }
  void geometry(RenderRect g) { putRect(a_ + w::kGeometryAt, g); }
  void ink(RenderColor first, RenderColor second) {
    putColor(a_ + w::kInkAt, first);
    putColor(a_ + w::kInkAt + 16, second);
  }
  // Takes the next slot and stores the new count at once, so the count is right after every
  // command. The returned pointer is the start of the slot, where the caller fills in the fields
  // of its type.
  std::uint8_t* command(std::uint32_t type, std::uint32_t part, RenderColor color) {
    std::uint8_t* at = a_ + w::kCommandsAt + w::kCommandSize * count_++;
    put32(a_ + w::kCountAt, count_);
    put32(at + w::kCommandTypeAt, type);
    put32(at + w::kPartAt, part);
    putColor(at + w::kColorAt, color);
    return at;
  }
  void rounded(std::uint32_t part, RenderRect r, float radius, RenderColor color) {
    std::uint8_t* at = command(w::kRoundedFill, part, color);
    putRect(at + w::kRectAt, r);
    putRadii(at, radius);
  }
  void stroked(std::uint32_t part, const StrokeRectCommand& s, RenderColor color) {
    std::uint8_t* at = command(w::kStrokedRect, part, color);
    putRect(at + w::kRectAt, s.rect);
    // The corners are written clockwise from the top left, so bottom right comes before bottom
    // left.
    putF(at + w::kRadiiAt, s.radii.topLeft), putF(at + w::kRadiiAt + 4, s.radii.topRight);
    putF(at + w::kRadiiAt + 8, s.radii.bottomRight), putF(at + w::kRadiiAt + 12, s.radii.bottomLeft);
    putF(at + w::kStrokeWidthAt, s.strokeWidth);
  }
  void shadow(std::uint32_t part, RenderRect r, float radius, const Request& q) {
    std::uint8_t* at = command(w::kShadow, part, q.color(w::kShadowColor));
    putRect(at + w::kRectAt, r);
    putRadii(at, radius);
    putF(at + w::kOffsetYAt, q.scalar(w::kShadowOffsetY));
    putF(at + w::kBlurAt, q.scalar(w::kShadowBlur));
    putF(at + w::kSpreadAt, q.scalar(w::kShadowSpread));
  }
  // A line reuses the rectangle field for its two end points: the last two floats are the end's x
  // and y, not a width and height.
  void line(std::uint32_t part, RenderPoint from, RenderPoint to, float width, RenderColor color) {
    std::uint8_t* at = command(w::kLine, part, color);
    putRect(at + w::kRectAt, {from.x, from.y, to.x, to.y});
    putF(at + w::kStrokeWidthAt, width);
  }
  void filled(std::uint32_t part, RenderRect r, RenderColor color) {
    putRect(command(w::kFilledRect, part, color) + w::kRectAt, r);
  }
  // One line of the item's text: origin rounded with text snapping, at most maxWidth wide.
  void text(std::uint32_t part, const Request& q, float size, RenderPoint origin, float maxWidth,
            std::uint32_t alignment, RenderColor color) {
    std::uint8_t* at = command(w::kText, part, color);
    // Text origins follow kSnapText, independent of the kSnapGeometry flag that governs boxes and
    // rules.
    if (q.has(w::kSnapText) && q.usableScale()) origin = {q.deviceRounded(origin.x), q.deviceRounded(origin.y)};
    putF(at + w::kFontSizeAt, size);
    // A narrow frame can make the caller's width zero or negative after padding, so the limit is
    // held at 1 or more.
    putF(at + w::kMaxLineWidthAt, std::max(maxWidth, 1.0f));
    putF(at + w::kLineHeightAt, 1.25f * size);
    putF(at + w::kOriginAt, origin.x);
    putF(at + w::kOriginAt + 4, origin.y);
    // Two bits can hold 3, which is folded into 2, so the answer carries only 0, 1 or 2.
    put32(at + w::kAlignAt, std::min(alignment & 3u, 2u));
    put32(at + w::kCommandTextFlagAt, q.r[w::kTextFlagAt] & 1u);
  }
  void icon(std::uint32_t part, std::uint32_t index, RenderRect r, RenderColor color, const RenderTransform* turn) {
    std::uint8_t* at = command(w::kIcon, part, color);
    putRect(at + w::kRectAt, r);
    put32(at + w::kIconAt, index);
    // Without a transform the selector stays 0 from the constructor and the six floats are left at
    // zero.
    if (turn == nullptr) return;
    put32(at + w::kTransformSelectorAt, 1);
    const float t[6] = {turn->a, turn->b, turn->c, turn->d, turn->e, turn->f};
    for (int i = 0; i < 6; ++i) putF(at + w::kTransformAt + 4 * std::size_t(i), t[i]);
  }

 private:
  static void putRect(std::uint8_t* at, RenderRect r) {
    putF(at, r.x), putF(at + 4, r.y), putF(at + 8, r.width), putF(at + 12, r.height);
  }
  static void putColor(std::uint8_t* at, RenderColor c) {
    putF(at, c.r), putF(at + 4, c.g), putF(at + 8, c.b), putF(at + 12, c.a);
  }
  static void putRadii(std::uint8_t* at, float r) {
    for (int i = 0; i < 4; ++i) putF(at + w::kRadiiAt + 4 * std::size_t(i), r);
  }
  std::uint8_t* a_;
  std::uint32_t count_ = 0;
};

// The stroke goes through the shared snapping helper with the request's own settings. Part and
// color are left at their defaults here because Answer::stroked takes them separately.
inline StrokeRectCommand snappedStroke(const Request& q, RenderRect r, CornerRadii radii, float width) {
  return snapStrokeRectToDevicePixels(StrokeRectCommand{0, r, radii, width, {}}, q.settings());
}
inline CornerRadii uniform(float r) { return {r, r, r, r}; }
// A shadow counts as present if any one of offset, blur or spread is nonzero; its color plays no
// part.
inline bool anyShadow(const Request& q) {
  return q.scalar(w::kShadowOffsetY) != 0 || q.scalar(w::kShadowBlur) != 0 || q.scalar(w::kShadowSpread) != 0;
}

// Shadow (when asked), fill and border; the text of cards and overlays.
inline void body(Answer& a, const Request& q, bool shadow, std::uint32_t fillPart, std::uint32_t textPart) {
  // The border always takes the part number after the fill, and a textPart of 0 means no text. An
  // overlay thus uses 1 for the shadow, 2 for the fill, 3 for the border and 4 for text, while a
  // card starts at 1 with its fill.
  const RenderRect f = q.frame();
  const float radius = q.scalar(w::kRadius);
  if (shadow && anyShadow(q)) a.shadow(1, f, radius, q);
  a.rounded(fillPart, f, radius, q.color(w::kFillColor));
  a.stroked(fillPart + 1, snappedStroke(q, f, uniform(radius), q.scalar(w::kBorderWidth)), q.color(w::kBorderColor));
  if (textPart == 0 || !q.has(w::kHasText)) return;
  const float size = q.scalar(w::kFontSize), p = q.scalar(w::kPadding);
  // The origin lies one font size below the padded top: with padding 12 and size 16 it is 28 below
  // the frame's top. The width loses the padding on both sides.
  a.text(textPart, q, size, {f.x + p, f.y + p + size}, f.width - 2 * p, q.r[w::kAlignmentAt], q.color(w::kContentColor));
}

inline void banner(Answer& a, const Request& q) {
  const RenderRect f = q.frame();
  const float radius = q.scalar(w::kRadius);
  a.rounded(1, f, radius, q.color(w::kFillColor));
  a.stroked(2, snappedStroke(q, f, uniform(radius), q.scalar(w::kBorderWidth)), q.color(w::kBorderColor));
  if (!q.has(w::kHasText)) return;
  const float size = q.scalar(w::kFontSize), l = 1.25f * size, p = q.scalar(w::kPadding), s = q.scalar(w::kIconSize),
              g = q.scalar(w::kGap);
  // The icon is centered on the first text line. With size 16, padding 12 and icon 18 the line is
  // 20 high, so the box starts 12 + 1 = 13 below the top.
  RenderRect box{f.x + p, f.y + p + (l - s) / 2, s, s};
  if (q.has(w::kSnapGeometry) && q.usableScale()) box = snapRectToDevicePixels(box, q.settings());
  const RenderColor color = q.color(w::kContentColor);
  if (box.width > 0 && box.height > 0)
    a.icon(3, (q.r[w::kToneAt] & 7u) == 5 ? w::kAlertIcon : w::kInfoIcon, box, color, nullptr);
  // Room for the icon and gap is kept even when the icon box is empty and no icon is drawn. With
  // size 16 and padding 12 the origin is 12 + (11.2 + 20) / 2 = 27.6 below the top.
  a.text(10, q, size, {f.x + p + s + g, f.y + p + (0.7f * size + l) / 2}, f.width - 2 * p - s - g,
         q.r[w::kAlignmentAt], color);
}

inline void panelSurface(Answer& a, const Request& q) {
  const RenderRect f = q.frame();
  const float radius = q.scalar(w::kRadius);
  // The shadow is drawn only under a fully opaque fill; through a translucent one it would show.
  if (anyShadow(q) && q.color(w::kFillColor).a >= 1) a.shadow(1, f, radius, q);
  a.rounded(2, f, radius, q.color(w::kFillColor));
  a.stroked(3, snappedStroke(q, f, uniform(radius), q.scalar(w::kBorderWidth)), q.color(w::kBorderColor));
  // Only kind 16 goes on to the two grip lines. The negated comparisons also turn away NaN sizes.
  if (q.r[w::kKindAt] != 16 || !(f.width > 0) || !(f.height > 0)) return;
  const float k = q.scalar(w::kSizeFactor), inset = 6.0f * k, gap = 4.0f * k;
  // The length is 48% of the height, at least 10k, but never more than fits between the insets.
  // With k = 1, height 40 gives 19.2, height 20 gives 8 and height 12 gives 0, which draws no
  // grip.
  const float length = std::min(std::max(10.0f * k, 0.48f * f.height), std::max(f.height - 2 * inset, 0.0f));
  if (!(length > 0)) return;
  const bool snap = q.has(w::kSnapGeometry) && q.usableScale();
  const auto rounded = [&](float v) { return snap ? q.deviceRounded(v) : v; };
  // Both positions are held at or right of the left inset. With k = 1 a frame from 0 to 100 puts
  // the lines at 90 and 94; one only 8 wide puts both at 6.
  const float right = std::max(f.x + inset, f.x + f.width - inset), left = std::max(f.x + inset, right - gap);
  const float y0 = f.y + (f.height - length) / 2;
  const float top = rounded(y0), bottom = rounded(y0 + length), xl = rounded(left), xr = rounded(right);
  const float width = q.scalar(w::kGripWidth);
  a.line(4, {xl, top}, {xl, bottom}, width, q.color(w::kSecondaryColor));
  a.line(5, {xr, top}, {xr, bottom}, width, q.color(w::kSecondaryColor));
}

inline void groupBackground(Answer& a, const Request& q) {
  const RenderRect f = q.frame();
  const float radius = q.scalar(w::kRadius);
  // Fill and border depend on separate presence bits, and the border stays part 3 even when there
  // is no fill.
  if (q.has(w::kFirstColorPresent)) a.rounded(2, f, radius, q.color(w::kFillColor));
  if (q.has(w::kSecondColorPresent))
    a.stroked(3, snappedStroke(q, f, uniform(radius), q.scalar(w::kBorderWidth)), q.color(w::kBorderColor));
}

// Tones 0 and 2 need the first color and give no ink without it. Tone 1 falls back from border to
// fill to content color, 5 to 7 use the secondary color, and 3 and 4 return with the kInk flag
// unset.
inline void groupInk(Answer& a, const Request& q) {
  const unsigned tone = q.r[w::kToneAt] & 7u;
  RenderColor ink{};
  if (tone == 0 || tone == 2) {
    if (!q.has(w::kFirstColorPresent)) return;
    ink = q.color(w::kFillColor);
  } else if (tone == 1) {
    ink = q.has(w::kSecondColorPresent) ? q.color(w::kBorderColor)
          : q.has(w::kFirstColorPresent) ? q.color(w::kFillColor)
                                         : q.color(w::kContentColor);
  } else if (tone >= 5) {
    ink = q.color(w::kSecondaryColor);
  } else {
    return;
  }
  a.flags(w::kInk);
  // The second ink keeps the hue but sets alpha to 0.7 outright; it is not multiplied, so an ink
  // of alpha 0.5 still gets 0.7.
  a.ink(ink, {ink.r, ink.g, ink.b, 0.7f});
}

// The caption box, once the text's width is known; false when there is none.
inline bool captionBox(const Request& q, RenderRect& box) {
  const RenderRect f = q.frame();
  if (q.r[w::kKindAt] != 15 || !q.has(w::kHasText) || f.width == 0 || f.height == 0) return false;
  // The box is one line plus 4 high and never narrower than it is high. With size 12 the height is
  // 19, and a text width of 40.2 gives 41 + 12 = 53.
  const float h = 1.25f * q.scalar(w::kFontSize) + 4;
  const float width = std::max(h, std::ceil(q.scalar(w::kTextWidth)) + 12);
  const unsigned alignment = q.r[w::kAlignmentAt] & 3u;
  const float x = alignment == 0 ? f.x + 12 : alignment == 1 ? f.x + (f.width - width) / 2 : f.x + f.width - 12 - width;
  // A quarter of the box overlaps the frame's bottom edge and the rest hangs below: height 19 on a
  // bottom edge at 100 runs from 95.25 to 114.25.
  box = {x, f.y + f.height - h / 4, width, h};
  return true;
}

// Works in two rounds. The first request lacks kContinuation and is answered with kMeasure alone;
// the repeated one carries the text width and gets the box. With draw false it stops there, so
// layout and drawing share one calculation.
inline void caption(Answer& a, const Request& q, bool draw) {
  RenderRect box{};
  if (!captionBox(q, box)) return;
  if (!q.has(w::kContinuation)) {
    a.flags(w::kMeasure);
    return;
  }
  a.flags(w::kPill);
  // The reported geometry is the box before snapping; only the drawn shapes below use the snapped
  // one.
  a.geometry(box);
  if (!draw) return;
  if (q.has(w::kSnapGeometry) && q.usableScale()) box = snapRectToDevicePixels(box, q.settings());
  const RenderRect halo{box.x - 3, box.y - 3, box.width + 6, box.height + 6};
  a.rounded(4, halo, halo.height / 2, q.color(w::kHaloColor));
  a.rounded(5, box, box.height / 2, q.color(w::kPillColor));
  const float size = q.scalar(w::kFontSize), h = 1.25f * size + 4;
  // Alignment is passed as 0 because captionBox has already used the request's alignment to place
  // the whole box.
  a.text(6, q, size, {box.x + 6, box.y + std::max(size, size + (h - 1.25f * size) / 2)}, box.width - 6, 0,
         q.color(w::kContentColor));
}

inline void disclosureHeader(Answer& a, const Request& q) {
  const RenderRect f = q.frame();
  if (f.width == 0 || f.height == 0) return;
  if (q.has(w::kFirstColorPresent)) a.rounded(1, f, q.scalar(w::kRadius), q.color(w::kFillColor));
  float x0 = f.x, x1 = f.x + f.width, y = f.y + f.height;
  // Both ends and the height of the bottom rule are rounded on their own, so the rule meets device
  // pixels even if the frame does not.
  if (q.has(w::kSnapGeometry) && q.usableScale()) x0 = q.deviceRounded(x0), x1 = q.deviceRounded(x1), y = q.deviceRounded(y);
  a.line(2, {x0, y}, {x1, y}, q.scalar(w::kBorderWidth), q.color(w::kBorderColor));
  const float padLeft = q.scalar(w::kPaddingLeft), padTop = q.scalar(w::kPaddingTop);
  // The padding is capped at the frame's size so the content corner cannot leave the frame.
  const float left = f.x + std::min(padLeft, f.width), top = f.y + std::min(padTop, f.height);
  const float contentWidth = std::max(f.width - padLeft - q.scalar(w::kPaddingRight), 0.0f);
  const float contentHeight = std::max(f.height - padTop - q.scalar(w::kPaddingBottom), 0.0f);
  // With no content area left, the text, the chevron and the focus ring are all skipped; fill and
  // rule are already drawn.
  if (contentWidth == 0 || contentHeight == 0) return;
  const float size = q.scalar(w::kFontSize), l = q.scalar(w::kRowHeight), c = q.scalar(w::kIconSize),
              g = q.scalar(w::kGap);
  if (q.has(w::kHasText))
    a.text(6, q, size, {left, top + (0.7f * size + l) / 2}, contentWidth - c - g, q.r[w::kAlignmentAt],
           q.color(w::kContentColor));
  RenderRect box{left + contentWidth - c, top + (l - c) / 2, c, c};
  if (q.has(w::kSnapGeometry) && q.usableScale()) box = snapRectToDevicePixels(box, q.settings());
  if (box.width > 0 && box.height > 0) {
    // A half turn about the box's center: x becomes 2 * center - x, so with the center at 50 a
    // point at 45 lands on 55. It uses the snapped box and so must come after the snapping, or the
    // open chevron would shift.
    const RenderTransform turn{-1, 0, 0, -1, 2 * (box.x + box.width / 2), 2 * (box.y + box.height / 2)};
    a.icon(4, w::kChevronIcon, box, q.color(w::kSecondaryColor), q.has(w::kOpen) ? &turn : nullptr);
  }
  if (!q.has(w::kFocused)) return;
  const ControlGeometrySettings s = q.settings();
  // Rectangle and radii are both outset before snapping, so the ring keeps its distance from the
  // frame. It is the last command, after everything the header draws.
  const StrokeRectCommand ring = snapStrokeRectToDevicePixels(
      StrokeRectCommand{0, outsetRectByThemeOutset(f, s), outsetCornerRadii(uniform(q.scalar(w::kFocusRingRadius)), s),
                        q.scalar(w::kFocusRingWidth), {}},
      s);
  a.stroked(7, ring, q.color(w::kFocusRingColor));
}

inline void panel(Answer& a, const Request& q) {
  const RenderRect f = q.frame();
  if (!(f.width > 0) || !(f.height > 0)) return;
  const float radius = q.scalar(w::kRadius);
  // A flat panel has an optional fill and a rule along its bottom edge in place of a border, and
  // returns before the framed drawing below.
  if (q.has(w::kFlatPanel)) {
    if (q.has(w::kFirstColorPresent)) a.rounded(1, f, radius, q.color(w::kFillColor));
    // The rule is never thicker than the frame is high. fmin also ignores a NaN operand, so a NaN
    // border width gives the frame's height.
    const float width = std::fmin(f.height, q.scalar(w::kBorderWidth));
    if (!(width > 0)) return;
    RenderRect rule{f.x, f.y + f.height - width, f.width, width};
    if (q.has(w::kSnapGeometry) && q.usableScale()) {
      // The edges are rounded instead of the size, which keeps the rule aligned with its
      // neighbors. At scale 1 a rule from 9.6 to 10.6 becomes 10 to 11, while one from 10.1 to
      // 10.4 collapses to height 0.
      const float l = q.deviceRounded(rule.x), t = q.deviceRounded(rule.y), r = q.deviceRounded(rule.x + rule.width),
                  b = q.deviceRounded(rule.y + rule.height);
      rule = {l, t, std::fmax(r - l, 0.0f), std::fmax(b - t, 0.0f)};
    }
    a.filled(2, rule, q.color(w::kBorderColor));
    return;
  }
  a.rounded(1, f, radius, q.color(w::kFillColor));
  if (q.has(w::kSecondColorPresent))
    a.stroked(2, snappedStroke(q, f, uniform(radius), q.scalar(w::kBorderWidth)), q.color(w::kBorderColor));
}

}  // namespace surface_program

// Returns 0 without touching the answer when the question is not a surface request. Otherwise it
// returns the full answer size, even if the chosen surface adds no command.
inline std::size_t builtinSurfaceProgram(const void* question, std::size_t length, void* answer, std::size_t) {
  namespace w = surface_wire;
  namespace sp = surface_program;
  const auto* r = static_cast<const std::uint8_t*>(question);
  // The length is tested first, so the two operation bytes, low byte first, are read only from a
  // request of the right size.
  if (length != w::kRequestSize || (r[0] | r[1] << 8) != w::kOp) return 0;
  const sp::Request q{r};
  sp::Answer a(static_cast<std::uint8_t*>(answer));
  switch (r[w::kTypeAt]) {
    case w::kBanner: sp::banner(a, q); break;
    case w::kCard: sp::body(a, q, false, 1, 3); break;
    case w::kOverlay: sp::body(a, q, true, 2, 4); break;
    case w::kPanelSurface: sp::panelSurface(a, q); break;
    case w::kGroupBackground: sp::groupBackground(a, q); break;
    case w::kClipRadius: {
      const float radius = q.scalar(w::kRadius);
      // The radius is the whole answer for this type: it fills all four floats of the geometry
      // field and no command is added.
      a.flags(w::kGeometry);
      a.geometry({radius, radius, radius, radius});
      break;
    }
    case w::kGroupInk: sp::groupInk(a, q); break;
    case w::kCaptionLayout: sp::caption(a, q, false); break;
    case w::kCaption: sp::caption(a, q, true); break;
    case w::kDisclosureHeader: sp::disclosureHeader(a, q); break;
    case w::kPanel: sp::panel(a, q); break;
    // Unlisted types get shadow, fill and border as parts 1 to 3; the textPart of 0 leaves out
    // text.
    default: sp::body(a, q, true, 2, 0); break;  // menus and the elevated surface
  }
  return w::kAnswerSize;
}

// Every question of the control query hook by the built-in rules: surface plans here, geometry
// and content answers by builtinControlQueryProgram.
inline std::size_t builtinControlQueryHook(const void* question, std::size_t length, void* answer,
                                           std::size_t capacity) {
  // Size and operation must both match before a question counts as a surface one; the rest go on
  // unchanged, with their length and capacity.
  const auto* r = static_cast<const std::uint8_t*>(question);
  if (length == surface_wire::kRequestSize && (r[0] | r[1] << 8) == surface_wire::kOp)
    return builtinSurfaceProgram(question, length, answer, capacity);
  return builtinControlQueryProgram(question, length, answer, capacity);
}

}  // namespace ui::paint::testing_programs
