/*
 * Works out how large a widget wants to be, and how high it becomes at a given width.
 * measureIntrinsicSize picks a rule by kind; container rules measure children through
 * measureOuterSize one level deeper, which adds declared sizes and limits and calls back into
 * measureIntrinsicSize. measureHeightForWidth walks the same tree downwards, handing children the
 * width their parent leaves, with rowChildWidth sharing out rows. Hooks in the context are
 * consulted before the built-in rules, and a metric owner can replace the theme's scalars. The
 * packet code answers a hook's questions through these same functions, so both routes recurse into
 * each other.
 */
#include "ui/layout/intrinsic.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "ui/text/text_measure.h"
#include "ui/layout/appearance.h"
#include "ui/layout/internal/packet_buffer.h"
#include "ui/layout/layout_hooks.h"
#include "ui/layout/measurement_hooks.h"
#include "ui/layout/layout_records.h"
#include "ui/layout/paragraph.h"
#include "ui/layout/widget_metric_hook.h"
#include "ui/layout/widget_metrics.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

// Divisions: theme scalars; text runs; the container rules; the control rules;
// measureIntrinsicSize and the outer size; height for width; row allocation.

namespace ui::layout {
namespace {

// The kind is the low six bits, 0 to 63; higher bits of the field are ignored when a rule is
// chosen.
std::uint8_t kindOf(const WidgetNode& w) noexcept { return static_cast<std::uint8_t>(w.kind & 0x3Fu); }
// With a NaN on either side the comparison is false and b is returned, so the order of the
// arguments matters: maxf(NaN, 0) is 0 but maxf(0, NaN) is NaN. minf behaves the same way.
float maxf(float a, float b) noexcept { return a > b ? a : b; }
float minf(float a, float b) noexcept { return a < b ? a : b; }
bool hasLabel(const WidgetNode& w) noexcept { return w.labelLength > 0; }
bool isOn(const WidgetNode& w) noexcept { return (w.expanded & 1u) != 0 || w.value >= 0.5f; }

// max(max(minimum, 0), v held to the maximum when it is set).
float clampToLimits(float v, float minimum, float maximum) noexcept {
  const float held = maximum > 0.0f ? minf(v, maximum) : v;
  // The minimum is applied after the maximum and wins a conflict: v 40 with minimum 50 and maximum
  // 30 gives 50.
  return maxf(maxf(minimum, 0.0f), held);
}

// The size of a container with nothing in flow. Padding is not added, so such a container without
// minimums takes no space.
Size zeroFloorMinimum(const WidgetNode& w) noexcept { return {maxf(w.minWidth, 0.0f), maxf(w.minHeight, 0.0f)}; }

// Passes the child's index in the full child array, counting the children it skips. rowChildWidth
// looks children up by that index, so a running count of visited children would not do.
template <typename Visit>
void forEachInFlow(const WidgetNode& w, Visit visit) noexcept {
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    if (isInFlow(w.children[i])) visit(i, w.children[i]);
  }
}

// Width and height are the largest found separately and may come from different children: 100 by
// 20 and 60 by 50 give 100 by 50.
struct ChildExtremes {
  std::uint64_t count;
  Size largest;
};

ChildExtremes largestChildren(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth) noexcept {
  ChildExtremes e{0, {0.0f, 0.0f}};
  // At the depth limit the children are not visited and the count stays 0, so callers treat the
  // container as empty. This ends the recursion through measureOuterSize.
  if (depth >= kMeasureDepthLimit) return e;
  forEachInFlow(w, [&](std::uint64_t, const WidgetNode& child) {
    const Size s = measureOuterSize(child, c, depth + 1);
    ++e.count;
    e.largest.width = maxf(e.largest.width, s.width);
    e.largest.height = maxf(e.largest.height, s.height);
  });
  return e;
}

float labelWidth(const WidgetNode& w, const LayoutContext& c, std::uint64_t family, float size) noexcept {
  return frame::measureTextWidth(c.hostTextMeasurer, c.scalarTextHook, family, w.label, w.labelLength, size);
}

// Leaves maxWidth and wrap at their defaults. measureRichTextHeight sets them for wrapped text,
// while measureTextRun keeps them to get the width of the runs.
TextLayoutParams spanParams(const WidgetNode& w, const LayoutContext& c, float fontSize) noexcept {
  TextLayoutParams p;
  p.textFamily = c.textFamily;
  p.monoFamily = c.monoFamily;
  p.familyOverride = c.familyOverride;
  p.familyOverridePresent = c.familyOverridePresent;
  p.measurer = c.hostTextMeasurer;
  p.scalarTextHook = c.scalarTextHook;
  p.measuredTextHook = c.measuredTextHook;
  p.fontSize = fontSize;
  p.align = static_cast<std::uint8_t>(w.textAlignment & 3u);
  return p;
}

// --- Container rules ---

Size layeredSize(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth) noexcept {
  const ChildExtremes e = largestChildren(w, c, depth);
  if (e.count == 0) return zeroFloorMinimum(w);
  // The children lie on top of each other, so the largest extents are enough. With a largest child
  // of 100 by 50 and padding 4 on each side the result is 108 by 58, unless a minimum is greater.
  return addIntrinsicPadding(e.largest, effectivePadding(w, c), {w.minWidth, w.minHeight});
}

Size stackSize(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth, bool horizontal) noexcept {
  if (depth >= kMeasureDepthLimit) return zeroFloorMinimum(w);
  const float gap = stackGap(w, c);
  std::uint64_t n = 0;
  Size content{0.0f, 0.0f};
  forEachInFlow(w, [&](std::uint64_t, const WidgetNode& child) {
    Size s = measureOuterSize(child, c, depth + 1);
    // A separator measures 160 by its thickness before scaling, which would widen the row by 160.
    // The smaller side is taken for both axes; an explicit width switches this off and keeps the
    // measured size.
    if (horizontal && kindOf(child) == 53 && !(child.frame.width > 0.0f)) {
      // A separator in a row adds only its thickness.
      const float thickness = minf(s.width, s.height);
      s = {maxf(child.minWidth, thickness), maxf(child.minHeight, thickness)};
    }
    ++n;
    if (horizontal) {
      content.width += s.width;
      content.height = maxf(content.height, s.height);
    } else {
      content.height += s.height;
      content.width = maxf(content.width, s.width);
    }
  });
  // This return must stay before the gap is added: n - 1 is unsigned and would wrap at zero. Three
  // children of 10 with gap 4 give 30 + 2 * 4 = 38.
  if (n == 0) return zeroFloorMinimum(w);
  if (horizontal) content.width += gap * static_cast<float>(n - 1);
  else content.height += gap * static_cast<float>(n - 1);
  return addIntrinsicPadding(content, effectivePadding(w, c), {w.minWidth, w.minHeight});
}

Size gridSize(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth) noexcept {
  const ChildExtremes e = largestChildren(w, c, depth);
  if (e.count == 0) return zeroFloorMinimum(w);
  // Without a column count the children form a single row. The empty case has returned by now, so
  // cols is at least 1 and the division below is defined.
  const std::uint64_t cols = w.columns != 0 ? w.columns : e.count;
  // Counts the rows after the first, with a partly filled row included: 7 children in 3 columns
  // give 6 / 3 = 2, hence three rows and two gaps.
  const std::uint64_t rowsBelow = (e.count - 1) / cols;
  const float g = maxf(w.spacing, 0.0f);
  // Cells share the size of the largest child, and the width covers the declared columns even when
  // there are fewer children than columns.
  const Size content{g * static_cast<float>(cols - 1) + e.largest.width * static_cast<float>(cols),
                     g * static_cast<float>(rowsBelow) + e.largest.height * static_cast<float>(rowsBelow + 1)};
  return addIntrinsicPadding(content, effectivePadding(w, c), {w.minWidth, w.minHeight});
}

Size scrollViewSize(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth) noexcept {
  // A scroll view claims no width. It claims a height only when it scrolls just sideways and is
  // not virtualized, since its height is then that of its content.
  if ((w.virtualized & 1u) != 0 || (w.scrollAxes & 3u) != 1) return {0.0f, 0.0f};
  if (depth >= kMeasureDepthLimit) return {0.0f, maxf(w.minHeight, 0.0f)};
  std::uint64_t n = 0;
  float tallest = 0.0f;
  forEachInFlow(w, [&](std::uint64_t, const WidgetNode& child) {
    // The child is measured at the width it will have, its explicit one or else its outer width,
    // because wrapped text gets its height from that.
    const float width = child.frame.width > 0.0f ? child.frame.width : measureOuterSize(child, c, depth + 1).width;
    tallest = maxf(tallest, measureHeightForWidth(child, c, depth + 1, width));
    ++n;
  });
  if (n == 0) return {0.0f, maxf(w.minHeight, 0.0f)};
  const Size padded = addIntrinsicPadding({0.0f, tallest}, effectivePadding(w, c), {w.minWidth, w.minHeight});
  return {0.0f, padded.height};
}

Size expanderSize(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth) noexcept {
  const float header = measureWidgetMinimum(w, c).height;
  Size content{0.0f, header};
  // A closed expander does not measure its children at all. It asks for the header's height and no
  // width beyond the padding.
  if (isOn(w)) {
    const ChildExtremes e = largestChildren(w, c, depth);
    // The gap belongs between header and body, so it is left out when the children have no height:
    // header 36, spacing 8 and no body stay at 36.
    const float gap = e.largest.height > 0.0f ? maxf(w.spacing, 0.0f) : 0.0f;
    content = {e.largest.width, header + gap + e.largest.height};
  }
  return addIntrinsicPadding(content, effectivePadding(w, c), {w.minWidth, w.minHeight});
}

Size overlaySize(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth) noexcept {
  const std::uint8_t kind = kindOf(w);
  const Size base = kind == 19 ? Size{420, 220} : kind == 20 ? Size{360, 280} : Size{320, 420};
  const float t = fontSizeBySizeClass(c.overlayTitleFontSize, w.sizeClass);
  const float u = classPadding(c.spaceXl, w, c);
  const float titleWidth = measureTextRun(w, c, t).width;
  // The title with its padding can widen the overlay beyond the base size for its kind but cannot
  // narrow it.
  float width = maxf(themeScaled(base.width, w, c), 2 * u + titleWidth);
  float height = themeScaled(base.height, w, c);
  if (hasLabel(w)) height = maxf(height, 2 * u + 1.25f * t);
  const ChildExtremes e = largestChildren(w, c, depth);
  if (e.largest.height > 0.0f) {
    const WidgetInsets& p = w.padding;
    // Content replaces the base height instead of raising it, while the base width remains a
    // floor. At scale 1, kind 19 starts at 420 by 220; a 300 by 100 child with padding 16 makes it
    // 420 by 132.
    height = p.top + e.largest.height + p.bottom;
    // The label test is repeated because the line above has just discarded the height that had
    // room for the title.
    if (hasLabel(w)) height = maxf(height, 2 * u + 1.25f * t);
    width = maxf(width, p.left + e.largest.width + p.right);
  }
  return {width, height};
}

Size titledGroupSize(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth) noexcept {
  const float t = fontSizeBySizeClass(c.fontSize + 1.0f, w.sizeClass);
  const float u = classPadding(c.spaceLg, w, c);
  float width = maxf(themeScaled(240, w, c), 2 * u + measureTextRun(w, c, t).width);
  float height = themeScaled(120, w, c);
  if (hasLabel(w)) height = maxf(height, 2 * u + 1.25f * t);
  const ChildExtremes e = largestChildren(w, c, depth);
  if (e.largest.height > 0.0f) {
    const WidgetInsets& p = w.padding;
    // Unlike in overlaySize, the height computed so far stays as a floor, so a small child does
    // not shrink the group below it.
    height = maxf(height, p.top + e.largest.height + p.bottom);
    width = maxf(width, p.left + e.largest.width + p.right);
  }
  return {width, height};
}

Size titledPanelSize(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth) noexcept {
  const float e = textFontSize(w, c);
  const WidgetInsets p = effectivePadding(w, c);
  const float icon = themeScaled(16, w, c);
  const float gap = classPadding(c.spaceMd, w, c);
  const float line = 1.25f * e;
  float width = maxf(themeScaled(240, w, c), gap + icon + p.left + p.right + measureTextRun(w, c, e).width);
  float height = maxf(themeScaled(52, w, c), p.top + p.bottom + line);
  const ChildExtremes kids = largestChildren(w, c, depth);
  if (kids.largest.height > 0.0f) {
    float bodyHeight = p.top + kids.largest.height;
    float bodyWidth = p.left + kids.largest.width;
    // With a label the body sits under the title line and to the right of the icon, so it gives up
    // a small gap and a line in height, and the icon and its gap in width.
    // titledPanelContentHeight narrows its children by the same amounts.
    if (hasLabel(w)) {
      bodyHeight += densityScaled(c.spaceXs, c) + line;
      bodyWidth += gap + icon;
    }
    height = maxf(height, p.bottom + bodyHeight);
    width = maxf(width, p.right + bodyWidth);
  }
  return {width, height};
}

// --- Control rules ---

Size chipSize(const WidgetNode& w, const LayoutContext& c) noexcept {
  const float font = textFontSize(w, c);
  const float p = classPadding(c.spaceMd, w, c);
  // The line box, line gap plus font size, also serves as the side of the icon. Of the two results
  // the width is snapped to pixels and the height is not.
  const float lineBox = c.lineGap + font;
  const float iconPart = w.icon != 0 ? lineBox + classPadding(c.spaceSm, w, c) : 0.0f;
  return {snapToPixels(2 * p + measureTextRun(w, c, font).width + iconPart, c),
          c.chipHeight * densityScale(c.density) * sizeClassScale(w.sizeClass)};
}

Size buttonSize(const WidgetNode& w, const LayoutContext& c) noexcept {
  const float h = controlHeight(w, c);
  const unsigned cls = w.sizeClass & 7u;
  // Class 3, and a button with an icon but no label, is a square with the control height as its
  // side. The label is not measured for it.
  if (cls == 3 || (w.icon != 0 && !hasLabel(w))) return {h, h};
  float font = c.buttonFontSize;
  // The step is applied before the label is measured, so the width matches the font of that class.
  // The floor of 8 guards these two classes; other classes use the theme's size as it stands.
  if (cls == 1) font = maxf(font - c.buttonFontStepDown, 8.0f);
  else if (cls == 2) font = maxf(font + c.buttonFontStepUp, 8.0f);
  const float label = labelWidth(w, c, controlLabelFamily(c), font);
  const float iconPart = w.icon != 0 ? c.lineGap + font + densityScaled(c.iconGap, c) : 0.0f;
  float pad = c.buttonPadding;
  if (cls == 1) pad = c.buttonPaddingSmall;
  else if (cls == 2) pad = c.buttonPaddingLarge;
  else if (cls >= 6) pad = 0.0f;
  pad *= densityScale(c.density);
  // The scaled 44 is a floor under label, icon and both paddings, and snapping comes last so that
  // the whole width lands on a pixel edge.
  return {snapToPixels(maxf(themeScaled(44, w, c), iconPart + label + 2 * pad), c), h};
}

Size badgeSize(const WidgetNode& w, const LayoutContext& c) noexcept {
  const float font = fontSizeBySizeClass(maxf(c.smallFontSize - 1.0f, 8.0f), w.sizeClass);
  const float small = smallFontSize(w, c);
  float width = 0.0f;
  // A badge with neither label nor icon also takes this branch: its label measures as empty text
  // and the scaled minimum of 24 or the padding decides. The other branch is for an icon on its
  // own.
  if (hasLabel(w) || w.icon == 0) {
    const float iconPart = w.icon != 0 ? c.lineGap + small + classPadding(c.spaceSm, w, c) : 0.0f;
    width = snapToPixels(
        maxf(themeScaled(24, w, c), 2 * classPadding(c.spaceSm, w, c) + labelWidth(w, c, c.textFamily, font) + iconPart), c);
  } else {
    width = maxf(themeScaled(24, w, c), 2 * c.spaceXs + c.lineGap + small);
  }
  return {width, themeScaled(20, w, c)};
}

Size pillSize(const WidgetNode& w, const LayoutContext& c) noexcept {
  const float ch = controlHeight(w, c);
  // Without the panel theme a pill has the control height, and its icon adds nothing to the width.
  // With it the pill has its own font, padding and height, and no minimum of 44.
  if ((c.panelTheme & 1u) == 0) {
    const float label = labelWidth(w, c, c.textFamily, smallFontSize(w, c));
    return {snapToPixels(maxf(themeScaled(44, w, c), label + 2 * classPadding(c.spaceMd, w, c)), c), ch};
  }
  const float font = fontSizeBySizeClass(maxf(c.smallFontSize + c.pillFontDelta, 8.0f), w.sizeClass);
  float iconPart = 0.0f;
  if (w.icon != 0) iconPart = c.lineGap + font + (hasLabel(w) ? densityScaled(c.iconGap, c) : 0.0f);
  const float width =
      snapToPixels(labelWidth(w, c, c.textFamily, font) + iconPart + 2 * classPadding(maxf(c.pillPadding, 0.0f), w, c), c);
  return {width, maxf(c.pillHeight, 0.0f) * densityScale(c.density) * sizeClassScale(w.sizeClass)};
}

Size switchSize(const WidgetNode& w, const LayoutContext& c) noexcept {
  const float font = smallFontSize(w, c);
  const float line = maxf(themeScaled(24, w, c), 1.25f * font);
  const float track = themeScaled(44, w, c);
  const float gap = hasLabel(w) ? classPadding(c.spaceSm, w, c) : 0.0f;
  const float label = labelWidth(w, c, c.textFamily, font);
  float width = label + track + gap;
  // With usable snapping the track is recomputed as at least 1.75 times the line and snapped by
  // itself before the sum is. At scale 1 a line of 24 needs 42, so 44 stays; a line of 30 widens
  // it to 52.5.
  if ((c.pixelSnap & 1u) != 0 && c.pixelScale > 0.0f && std::isfinite(c.pixelScale)) {
    width = snapToPixels(label + gap + snapToPixels(maxf(track, 1.75f * line), c), c);
  }
  return {width, line};
}

float separatorThickness(const WidgetNode& w, const LayoutContext& c) noexcept {
  // The separator's appearance family is 40.
  return resolveAppearanceScalar(w, themeVisual(c, 40), c.separatorThickness);
}

Size controlSize(const WidgetNode& w, const LayoutContext& c) noexcept {
  const std::uint8_t kind = kindOf(w);
  auto s = [&](float base) { return themeScaled(base, w, c); };
  // Asked only by the kinds that use it: buttons ask for their own.
  auto ch = [&] { return controlHeight(w, c); };
  switch (kind) {
    case 26: {
      const TextRunSize r = measureTextRun(w, c, textFontSize(w, c));
      return {r.width, r.lineHeight};
    }
    case 27: return {s(18), s(18)};
    case 29: return {s(40), s(40)};
    case 30: return badgeSize(w, c);
    case 31:
    case 32:
    case 50: return buttonSize(w, c);
    case 33: {
      const float side = ch();
      return {side, side};
    }
    case 34: return {s(200), ch()};
    case 35:
    case 36: return {s(160), ch()};
    case 37:
    case 38: return {s(200), ch()};
    case 39: return {s(200), s(80)};
    case 40: {
      const float p = classPadding(c.spaceSm, w, c);
      const TextRunSize r = measureTextRun(w, c, smallFontSize(w, c));
      return {snapToPixels(2 * p + r.width, c), maxf(ch(), r.lineHeight + s(8))};
    }
    case 41: {
      const Size chip = chipSize(w, c);
      // A chip with a trailing box: one line box, line gap plus font size, and a padding are added
      // to the chip's snapped width, and the sum is snapped again.
      return {snapToPixels(chip.width + c.lineGap + textFontSize(w, c) + classPadding(c.spaceSm, w, c), c), s(32)};
    }
    case 43: return {0.0f, s(36)};
    case 45: {
      const TextRunSize r = measureTextRun(w, c, textFontSize(w, c));
      const WidgetInsets& p = w.padding;
      // Padding that is zero on all four sides counts as not set and gives way to 28 across and 14
      // down. A line height of 20 then gives max(s(32), 34).
      const bool none = p.top == 0.0f && p.right == 0.0f && p.bottom == 0.0f && p.left == 0.0f;
      return {snapToPixels(r.width + (none ? 28.0f : p.left + p.right), c),
              maxf(s(32), r.lineHeight + (none ? 14.0f : p.top + p.bottom))};
    }
    case 46: return pillSize(w, c);
    case 47:
    case 48: {
      const float small = smallFontSize(w, c);
      const float gap = hasLabel(w) ? classPadding(c.spaceSm, w, c) : 0.0f;
      return {snapToPixels(labelWidth(w, c, c.textFamily, small) + s(18) + gap, c), maxf(s(18), 1.25f * small)};
    }
    case 49: return switchSize(w, c);
    case 51: return {s(160), maxf(s(28), s(20))};
    case 52: return {s(160), s(4)};
    case 53: return {s(160), separatorThickness(w, c)};
    case 54: return {s(120), s(20)};
    case 55: {
      const unsigned cls = w.sizeClass & 7u;
      // The size class has already chosen the base here, so densityScaled is used; s would apply
      // the class a second time.
      const float base = cls == 1 ? 16.0f : cls == 2 ? 24.0f : cls >= 6 ? 0.0f : 20.0f;
      const float side = densityScaled(base, c);
      return {side, side};
    }
    case 56: return {s(160), s(48)};
    // For this kind the spacing field is the width itself, with 9 when it is not positive.
    case 58: return {w.spacing > 0.0f ? w.spacing : 9.0f, 0.0f};
    default: return {0.0f, 0.0f};  // 28, 57, 61, 62
  }
}

// --- Height for width ---

float childHeightAt(const WidgetNode& child, const LayoutContext& c, std::uint64_t depth, float cw) noexcept {
  // Takes the parent's depth and adds the level itself, so callers pass their own depth unchanged.
  // The child's explicit width goes before the width offered by the parent.
  return measureHeightForWidth(child, c, depth + 1, child.frame.width > 0.0f ? child.frame.width : cw);
}

// These groups hold for heights and differ from the switch in measureIntrinsicSize: kind 18 is
// layered here but has a rule of its own there, and kind 63 is a row there but in no group here. A
// new kind needs a place in both.
bool isLayeredForHeight(std::uint8_t k) noexcept { return k == 0 || k == 15 || k == 16 || k == 18 || k == 22 || k == 23; }
bool isRowForHeight(std::uint8_t k) noexcept { return k == 1 || (k >= 8 && k <= 13) || k == 43; }
bool isColumnForHeight(std::uint8_t k) noexcept { return k == 2 || k == 4 || k == 5 || k == 7 || k == 24 || k == 25; }

float rowsContentHeight(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth, float cw) noexcept {
  float tallest = 0.0f;
  forEachInFlow(w, [&](std::uint64_t j, const WidgetNode& child) {
    // Each child is measured at the width the row will give it, not at the full content width,
    // since a narrower column can wrap into more lines.
    tallest = maxf(tallest, measureHeightForWidth(child, c, depth + 1, rowChildWidth(w, j, c, cw)));
  });
  return tallest;
}

float columnsContentHeight(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth, float cw) noexcept {
  float sum = 0.0f;
  std::uint64_t n = 0;
  forEachInFlow(w, [&](std::uint64_t, const WidgetNode& child) {
    float width = child.frame.width > 0.0f ? child.frame.width : cw;
    // Kind 15 without an explicit or maximum width and not in sizing mode 4 shrinks to its content
    // and to 80% of the column. At cw 300 an intrinsic 400 becomes 240 and an intrinsic 100 stays
    // 100; a minimum of 260 raises the cap to 260.
    if (kindOf(child) == 15 && !(child.frame.width > 0.0f) && !(child.maxWidth > 0.0f) && (child.sizingMode & 7u) != 4) {
      width = minf(cw, measureIntrinsicSize(child, c, depth + 1).width);
      if (cw > 0.0f) width = minf(width, maxf(0.8f * cw, maxf(child.minWidth, 0.0f)));
    }
    sum += measureHeightForWidth(child, c, depth + 1, width);
    ++n;
  });
  if (n >= 2) sum += maxf(w.spacing, 0.0f) * static_cast<float>(n - 1);
  return sum;
}

float titledPanelContentHeight(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth, float cw,
                               const WidgetInsets& p) noexcept {
  const float font = textFontSize(w, c);
  const float pad = panelPadding(w, c);
  const float icon = themeScaled(16, w, c);
  const float gap = classPadding(c.spaceMd, w, c);
  float b = 0.0f;
  // The width left of the icon and its gap is floored at zero, so a very narrow panel does not
  // hand a negative width to its children.
  const float childWidth = hasLabel(w) ? maxf(cw - icon - gap, 0.0f) : cw;
  forEachInFlow(w, [&](std::uint64_t, const WidgetNode& child) { b = maxf(b, childHeightAt(child, c, depth, childWidth)); });
  // The small gap is added only when there is a body to separate from the title; a label alone
  // needs one line of 1.25 times the font.
  if (hasLabel(w)) b = (b > 0.0f ? b + densityScaled(c.spaceXs, c) : 0.0f) + 1.25f * font;
  // The padding is subtracted because measureHeightForWidth adds it back. A floor of 52 with 10
  // above and below is 32 here and 52 again in the result.
  return maxf(b, maxf(themeScaled(52, w, c), 2 * pad + 1.25f * font) - p.top - p.bottom);
}

// --- Row allocation ---

struct RowSums {
  std::uint64_t count;
  float weightSum;
  float naturalSum;
  std::uint64_t stretchCount;
};

bool isStretchChild(const WidgetNode& child) noexcept {
  // A stretch child is of kind 12, has no positive weight and a sizing mode with the two upper of
  // its three bits clear, that is 0 or 1.
  return kindOf(child) == 12 && !(child.weight > 0.0f) && (child.sizingMode & 6u) == 0;
}

RowSums rowSums(const WidgetNode& row, const LayoutContext& c, float available, bool stretch) noexcept {
  RowSums sums{0, 0.0f, 0.0f, 0};
  forEachInFlow(row, [&](std::uint64_t, const WidgetNode& child) {
    ++sums.count;
    // With stretch false these children fall through to the natural sum, which is how
    // allocateRowChildWidth treats them.
    if (stretch && isStretchChild(child)) {
      ++sums.stretchCount;
    } else if (child.weight > 0.0f) {
      sums.weightSum += child.weight;
    } else {
      sums.naturalSum += naturalRowChildWidth(child, c, available);
    }
  });
  return sums;
}

}  // namespace

bool hasOwner(const LayoutContext& c) noexcept { return c.widgetMetricOwner != nullptr; }

float themeScaled(float base, const WidgetNode& w, const LayoutContext& c) noexcept {
  // The owner answers for the finished product, not for one factor, so density and size class must
  // not be applied to its result again.
  if (hasOwner(c)) return measureWidget(kMetricScaled, w, c, base);
  return base * densityScale(c.density) * sizeClassScale(w.sizeClass);
}

float textFontSize(const WidgetNode& w, const LayoutContext& c) noexcept {
  if (hasOwner(c)) return measureWidget(kMetricFontSize, w, c, 0.0f);
  return textSizeForClass(c.fontSize, c.headingFontSize, c.displayFontSize, w.kind, w.sizeClass);
}

float smallFontSize(const WidgetNode& w, const LayoutContext& c) noexcept {
  if (hasOwner(c)) return measureWidget(kMetricSmallFontSize, w, c, 0.0f);
  return fontSizeBySizeClass(c.smallFontSize, w.sizeClass);
}

float controlHeight(const WidgetNode& w, const LayoutContext& c) noexcept {
  if (hasOwner(c)) return measureWidget(kMetricControlHeight, w, c, 0.0f);
  const unsigned cls = w.sizeClass & 7u;
  // The size class selects one of three theme heights and is not multiplied in as well. Classes
  // other than 1 and 2 use the normal height.
  const float h = cls == 1 ? c.controlHeightSmall : cls == 2 ? c.controlHeightLarge : c.controlHeight;
  return h * densityScale(c.density);
}

float classPadding(float padding, const WidgetNode& w, const LayoutContext& c) noexcept {
  return paddingBySizeAndDensity(padding, w, c);
}

float panelPadding(const WidgetNode& w, const LayoutContext& c) noexcept {
  if (hasOwner(c)) return measureWidget(kMetricPanelPadding, w, c, 0.0f);
  return classPadding(c.spaceLg, w, c);
}

float themePanelPadding(const LayoutContext& c) noexcept {
  // The value belongs to the theme and not to a widget, so the owner is asked with the neutral
  // widget. densityScaled does the same.
  if (hasOwner(c)) return measureWidget(kMetricThemePanelPadding, neutralMetricWidget(), c, 0.0f);
  return maxf(c.panelPadding, 0.0f) * densityScale(c.density);
}

float densityScaled(float value, const LayoutContext& c) noexcept {
  if (hasOwner(c)) return measureWidget(kMetricDensityScaled, neutralMetricWidget(), c, value);
  return value * densityScale(c.density);
}

float snapToPixels(float v, const LayoutContext& c) noexcept {
  // Snapping that is switched off, or a scale that is zero, negative, infinite or NaN, leaves the
  // value as it is. This also keeps the division below defined.
  if ((c.pixelSnap & 1u) == 0 || !(c.pixelScale > 0.0f) || !std::isfinite(c.pixelScale)) return v;
  // Rounds up to a whole device pixel so that a text's box does not lose a fraction of its width:
  // 10.2 at scale 2 is ceil(20.4) / 2 = 10.5.
  return std::ceil(v * c.pixelScale) / c.pixelScale;
}

float stackGap(const WidgetNode& w, const LayoutContext& c) noexcept {
  const std::uint8_t kind = kindOf(w);
  // A spacing of zero counts as not set, so under the theme these two kinds cannot ask for
  // touching children that way. A positive spacing takes precedence over the theme's gap.
  if (kind == 9 && (c.stackGapTheme & 1u) != 0 && !(w.spacing > 0.0f)) return maxf(c.stackGap, 0.0f);
  if (kind == 12 && (c.panelTheme & 1u) != 0 && !(w.spacing > 0.0f)) return maxf(c.panelGap, 0.0f);
  return maxf(w.spacing, 0.0f);
}

WidgetInsets effectivePadding(const WidgetNode& w, const LayoutContext& c) noexcept {
  const std::uint8_t kind = kindOf(w);
  const bool themed = (w.usesThemePadding & 1u) != 0;
  // For kind 12 the widget's flag is not enough; the panel theme must be on too. Kind 17 needs
  // just the flag. In other cases the widget's own padding is used.
  if (kind == 12 && (c.panelTheme & 1u) != 0 && themed) {
    const float p = themePanelPadding(c);
    return {p, p, p, p};
  }
  if (kind == 17 && themed) {
    const float p = panelPadding(w, c);
    return {p, p, p, p};
  }
  return w.padding;
}

TextRunSize measureTextRun(const WidgetNode& w, const LayoutContext& c, float fontSize) noexcept {
  const std::uint8_t kind = kindOf(w);
  if ((kind == 26 || kind == 44) && w.spanCount != 0) {
    const TextLayoutParams p = spanParams(w, c, fontSize);
    const std::uint64_t n = w.spanCount < kParagraphRunLimit ? w.spanCount : kParagraphRunLimit;
    // Starting at 1 means that runs smaller than the base font do not lower the line. At font size
    // 16 a run of scale 1.5 gives 1.25 * 16 * 1.5 = 30.
    float largest = 1.0f;
    for (std::uint64_t i = 0; i < n; ++i) largest = maxf(largest, runScale(w.spans[i]));
    // The number column is part of the width here, and measureRichTextHeight takes it off again
    // before wrapping, so text laid out at its natural width keeps the same room.
    return {measureRunsWidth(w.spans, w.spanCount, p) + measureNumberColumnWidth(w, c), 1.25f * fontSize * largest};
  }
  return {labelWidth(w, c, c.textFamily, fontSize), 1.25f * fontSize};
}

WidgetMinimum measureWidgetMinimum(const WidgetNode& w, const LayoutContext& c) noexcept {
  const float font = textFontSize(w, c);
  const float pad = panelPadding(w, c);
  const float control = controlHeight(w, c);
  // The first value is the larger of the control height and a text line inside the panel padding:
  // control 36, padding 8 and font 20 give max(36, 16 + 25) = 41.
  return {maxf(control, 2 * pad + 1.25f * font), control, 2 * pad};
}

Size addIntrinsicPadding(Size content, const WidgetInsets& p, Size minimum) noexcept {
  // Padding is added before the comparison, so a minimum covers the padded box: content 100 with 4
  // on both sides and a minimum of 120 is 120, not 128.
  return {maxf(p.right + p.left + content.width, minimum.width), maxf(p.bottom + p.top + content.height, minimum.height)};
}

std::uint8_t nanProbe() noexcept {
  // Records in two bits whether this platform's fmax hands back a signalling NaN with its bits
  // unchanged. The volatile operands keep the calls at run time, as folding could give another
  // answer, and the static keeps the result for later requests.
  static const std::uint8_t probe = [] {
    const std::uint32_t quietBits = 0x7FC00000u, signallingBits = 0x7F800001u;
    volatile float quiet = std::bit_cast<float>(quietBits), signalling = std::bit_cast<float>(signallingBits);
    volatile float zero = 0.0f;
    const bool first = std::bit_cast<std::uint32_t>(std::fmax(quiet, signalling)) == signallingBits;
    const bool second = std::bit_cast<std::uint32_t>(std::fmax(signalling, zero)) == signallingBits;
    return static_cast<std::uint8_t>((first ? 1u : 0u) | (second ? 2u : 0u));
  }();
  return probe;
}

// The measurement hook's intrinsic size: nested questions go to the context's metric owner, or to
// the hook itself when it has none.
Size compiledIntrinsicSize(const WidgetNode& w, const LayoutContext& context, std::uint64_t depth) noexcept {
  namespace im = intrinsic_measurement;
  // Works on a copy so that the hook can be put in as the metric owner without changing the
  // caller's context. The copy is passed on to the children, which then ask the same owner.
  LayoutContext c = context;
  if (c.widgetMetricOwner == nullptr) c.widgetMetricOwner = c.measurementHook;
  // A whole-widget size ends the measurement here, before a packet is built or a child looked at.
  const WidgetMetricAnswer whole = askWidgetMetric(kMetricWholeWidget, w, c, 0.0f);
  if (whole.presence == widget_metric::kPair) return {whole.values[1], whole.values[2]};
  if (w.childCount > UINT32_MAX) frameworkPanic("intrinsic measurement child count exceeds wire range");
  const std::uint64_t n = w.childCount;
  std::size_t size = 0;
  // The size is computed with overflow checks: a wrapped product would give a small buffer and the
  // child loop would write past it. Each child needs its entry and four bytes of state.
  if (__builtin_mul_overflow(n, im::kEntry + 4, &size) || __builtin_add_overflow(size, im::kChildrenAt, &size)) {
    frameworkPanic("intrinsic measurement allocation failed");
  }
  internal::PacketBuffer<im::kLocalPacket> request(size, "intrinsic measurement allocation failed");
  std::uint8_t* q = request.data();
  // The buffer comes uninitialised when it is on the stack. Zero is also the starting value of the
  // answered bits, and the fields for later answers read as zero until they are filled.
  std::memset(q, 0, size);
  put16(q, im::kOperation);
  q[im::kNanProbeAt] = nanProbe();
  q[im::kFlagsAt] = static_cast<std::uint8_t>(((w.virtualized & 1u) != 0 ? 1u : 0u) |
                                              ((w.usesThemePadding & 1u) != 0 ? 2u : 0u) | (isOn(w) ? 4u : 0u) |
                                              ((w.scrollAxes & 3u) == 1 ? 8u : 0u) | ((c.stackGapTheme & 1u) != 0 ? 16u : 0u));
  // Depth is held at the largest 32-bit value, as wrapping would make a very deep widget look like
  // a shallow one.
  put32(q + im::kDepthAt, depth > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(depth));
  put32(q + im::kResultSizeAt, static_cast<std::uint32_t>(im::kResult));
  put32(q + im::kCountAt, static_cast<std::uint32_t>(n));
  putF(q + im::kStackGapAt, c.stackGap);
  putF(q + im::kPanelGapAt, c.panelGap);
  put64(q + im::kColumnsAt, w.columns);
  putF(q + im::kColumnsFloatAt, static_cast<float>(w.columns));
  // The float of columns - 1 is sent ready-made, and 0 or 1 columns give 0 so that the unsigned
  // subtraction cannot wrap.
  putF(q + im::kColumnsLessOneAt, w.columns > 1 ? static_cast<float>(w.columns - 1) : 0.0f);
  putF(q + im::kSpaceXlAt, c.spaceXl);
  collectWidgetMetrics(q + im::kMetricsAt, kMetricWholeWidget, w, c, 0.0f);
  // One state word per child, placed after the entries. It moves from nothing to sized to height
  // known and is what stops a hook from asking about a child twice.
  std::uint8_t* states = q + im::kChildrenAt + n * im::kEntry;
  for (std::uint64_t i = 0; i < n; ++i) {
    const WidgetNode& child = w.children[i];
    std::uint8_t* e = q + im::kChildrenAt + i * im::kEntry;
    put32(e + im::kChildFlagsAt, (isInFlow(child) ? 1u : 0u) | (kindOf(child) == 53 ? 2u : 0u));
    const float box[6] = {child.frame.width, child.frame.height, child.minWidth,
                          child.minHeight,   child.maxWidth,     child.maxHeight};
    std::memcpy(e + im::kDeclaredAt, box, sizeof box);
  }
  const auto hook = reinterpret_cast<ExtensionHook>(const_cast<void*>(c.measurementHook));
  alignas(4) std::uint8_t a[im::kResult];
  // Each round sends the same packet with one more answer in it. The hook either finishes or asks
  // one question; a text run and a whole widget can be asked once, and a child for its size and
  // then its height, which bounds the rounds.
  for (;;) {
    callCompiledHook(hook, q, size, a, exactAnswer("invalid intrinsic measurement result"),
                     [&](CompiledAnswerView v) -> std::string_view {
                       const std::uint32_t kind = v.u32(im::kKindAt), child = v.u32(im::kChildAt);
                       if (v.u32(im::kVersionAt) != 1 || kind > im::kChildHeight || v.u32(im::kReservedAt) != 0) {
                         return "invalid intrinsic measurement result";
                       }
                       if (kind <= im::kWholeWidget && child != 0) return "invalid intrinsic measurement index";
                       // Each kind of answer may fill just its own bytes: a finished size 12 to
                       // 19, a text run's font size 20 to 23, a child height's width 24 to 27.
                       // Other bytes in this range must be zero.
                       const bool absent = kind == im::kDone         ? v.zero(20, 28)
                                           : kind == im::kTextRun    ? v.zero(12, 20) && v.zero(24, 28)
                                           : kind == im::kChildHeight ? v.zero(12, 24)
                                                                      : v.zero(12, 28);
                       if (!absent) return "invalid absent intrinsic measurement fields";
                       const std::uint32_t answered = get32(q + im::kAnsweredAt);
                       if ((kind == im::kTextRun && (answered & 1u) != 0) ||
                           (kind == im::kWholeWidget && (answered & 2u) != 0)) {
                         return "repeated intrinsic measurement continuation";
                       }
                       if (kind == im::kChildSize || kind == im::kChildHeight) {
                         // The bound is tested first in this condition, and again before the state
                         // is read, because child comes from the hook and indexes both the widget
                         // array and the packet.
                         if (child >= n || !isInFlow(w.children[child])) return "invalid intrinsic child continuation";
                         const std::uint32_t state = get32(states + 4 * std::size_t{child});
                         // A height may be asked only of a child whose size is already known, and
                         // a size only of one that has not been asked about yet.
                         if (state != (kind == im::kChildSize ? im::kNothing : im::kSized)) {
                           return "invalid intrinsic child continuation";
                         }
                       }
                       return "";
                     });
    const std::uint32_t kind = get32(a + im::kKindAt);
    if (kind == im::kDone) return {getF(a + im::kWidthAt), getF(a + im::kHeightAt)};
    const std::uint32_t i = get32(a + im::kChildAt);
    if (kind == im::kTextRun) {
      putF(q + im::kTextWidthAt, measureTextRun(w, c, getF(a + im::kFontSizeAt)).width);
      put32(q + im::kAnsweredAt, get32(q + im::kAnsweredAt) | 1u);
    } else if (kind == im::kWholeWidget) {
      // The widget is asked about without its children to get the size of the row itself. This
      // copy leaves the real widget and the entries in the packet untouched.
      WidgetNode bare = w;
      bare.children = nullptr;
      bare.childCount = 0;
      const WidgetMetricAnswer row = askWidgetMetric(kMetricWholeWidget, bare, c, 0.0f);
      // The hook has said that it needs this size, so there is no fallback: an owner that gives no
      // pair ends the measurement with this text.
      requireCompiled(row.presence == widget_metric::kPair, "missing intrinsic row owner");
      putF(q + im::kWholeAt, row.values[1]);
      putF(q + im::kWholeAt + 4, row.values[2]);
      put32(q + im::kAnsweredAt, get32(q + im::kAnsweredAt) | 2u);
    } else if (kind == im::kChildSize) {
      // The child goes through the full measurement with the copied context and may itself run
      // this exchange with a packet of its own.
      const Size s = measureIntrinsicSize(w.children[i], c, depth + 1);
      std::uint8_t* e = q + im::kChildrenAt + std::size_t{i} * im::kEntry;
      putF(e + im::kChildSizeAt, s.width);
      putF(e + im::kChildSizeAt + 4, s.height);
      // Marking the state comes after the size is stored and is what makes the child's height a
      // permitted question in the next round.
      put32(states + 4 * std::size_t{i}, im::kSized);
    } else {
      std::uint8_t* e = q + im::kChildrenAt + std::size_t{i} * im::kEntry;
      putF(e + im::kChildHeightAt, measureHeightForWidth(w.children[i], c, depth + 1, getF(a + im::kConstraintAt)));
      put32(states + 4 * std::size_t{i}, im::kHeightKnown);
    }
  }
}

Size measureIntrinsicSize(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth) noexcept {
  // The order of these tests is the precedence: the measurement hook, then the owner's whole size,
  // then measuresEmpty, then the rule for the kind. A widget flagged as empty can thus still get a
  // size from a hook.
  if (c.measurementHook != nullptr) return compiledIntrinsicSize(w, c, depth);
  if (hasOwner(c)) {
    // The owner's whole-widget size, when it gives one, is the answer.
    const WidgetMetricAnswer whole = askWidgetMetric(kMetricWholeWidget, w, c, 0.0f);
    if (whole.presence == widget_metric::kPair) return {whole.values[1], whole.values[2]};
  }
  if ((w.measuresEmpty & 1u) != 0) return {0.0f, 0.0f};
  const std::uint8_t kind = kindOf(w);
  const bool virtualized = (w.virtualized & 1u) != 0;
  switch (kind) {
    case 0:
    case 15:
    case 16:
    case 22:
    case 23: return layeredSize(w, c, depth);
    case 1:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 63: return stackSize(w, c, depth, true);
    case 2:
    case 24:
    case 25:
    case 59:
    case 60: return stackSize(w, c, depth, false);
    case 4:
    case 5:
    // A virtualized list has no intrinsic size and its children are not measured, as those present
    // may be just a part of its items. Its size has to come from its frame or limits.
    case 7: return virtualized ? Size{0.0f, 0.0f} : stackSize(w, c, depth, false);
    case 3: return virtualized ? Size{0.0f, 0.0f} : gridSize(w, c, depth);
    case 6: return scrollViewSize(w, c, depth);
    case 14: return expanderSize(w, c, depth);
    case 17: return titledPanelSize(w, c, depth);
    case 18: return titledGroupSize(w, c, depth);
    case 19:
    case 20:
    case 21: return overlaySize(w, c, depth);
    case 42: {
      const Size chip = chipSize(w, c);
      const ChildExtremes kids = largestChildren(w, c, depth);
      // Without children the chip is the answer. The depth limit gives a count of 0 as well, so
      // the row below is not measured there.
      if (kids.count == 0) return chip;
      const Size row = stackSize(w, c, depth, true);
      // The widget is at least as large as its own chip and as its children in a row; a chip of 80
      // by 32 with cells of 120 by 20 gives 120 by 32.
      return {snapToPixels(maxf(chip.width, row.width), c), maxf(chip.height, row.height)};
    }
    case 44: {
      // Text runs go before children, and children before the plain label, which is measured as a
      // chip.
      if (w.spanCount != 0) {
        const TextRunSize r = measureTextRun(w, c, textFontSize(w, c));
        return addIntrinsicPadding({r.width, r.lineHeight}, effectivePadding(w, c), {w.minWidth, w.minHeight});
      }
      if (w.childCount != 0) return stackSize(w, c, depth, true);
      return chipSize(w, c);
    }
    default: return controlSize(w, c);
  }
}

Size measureOuterSize(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth) noexcept {
  const Size intrinsic = measureIntrinsicSize(w, c, depth);
  if (c.measurementHook != nullptr) {
    namespace ip = intrinsic_plan;
    // The remaining bytes of the initialiser are zero, so parts of the request that are not
    // written below are defined.
    alignas(8) std::uint8_t q[ip::kRequest] = {ip::kProgram, 0};
    const float fields[8] = {intrinsic.width, intrinsic.height, w.frame.width, w.frame.height,
                             w.minWidth,      w.minHeight,      w.maxWidth,    w.maxHeight};
    std::memcpy(q + ip::kIntrinsicAt, fields, sizeof fields);
    alignas(4) std::uint8_t a[ip::kResult];
    callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(c.measurementHook)), q, sizeof q, a,
                     exactAnswer("invalid compiled intrinsic plan"), [](CompiledAnswerView v) -> std::string_view {
                       return v.u32(0) == 1 ? "" : "invalid compiled intrinsic plan";
                     });
    return {getF(a + 4), getF(a + 8)};
  }
  // A declared size works as a floor under the intrinsic one. Intrinsic 80 with declared 120 and
  // maximum 100 gives 100, and a minimum of 110 raises that to 110.
  const float ew = maxf(intrinsic.width, maxf(w.frame.width, 0.0f));
  const float eh = maxf(intrinsic.height, maxf(w.frame.height, 0.0f));
  const float vw = w.maxWidth > 0.0f ? minf(ew, w.maxWidth) : ew;
  const float vh = w.maxHeight > 0.0f ? minf(eh, w.maxHeight) : eh;
  return {maxf(w.minWidth, vw), maxf(w.minHeight, vh)};
}

float measureAxisExtent(const WidgetNode& w, int axis, const LayoutContext& c) noexcept {
  const float declared = axis == 0 ? w.frame.width : w.frame.height;
  float v = declared;
  // Here a declared size replaces the measured one, whereas in measureOuterSize it is a floor:
  // intrinsic 80 with declared 50 gives 50 here and 80 there.
  if (!(declared > 0.0f)) {
    const Size s = measureIntrinsicSize(w, c, 0);
    // A separator reports its thickness on both axes, so that along a row it takes its thickness
    // and not its default length.
    v = kindOf(w) == 53 ? s.height : axis == 0 ? s.width : s.height;
  }
  return axis == 0 ? clampToLimits(v, w.minWidth, w.maxWidth) : clampToLimits(v, w.minHeight, w.maxHeight);
}

float measureRichTextHeight(const WidgetNode& w, const LayoutContext& c, float width) noexcept {
  TextLayoutParams p = spanParams(w, c, textFontSize(w, c));
  // Lines wrap in what the number column leaves, floored at zero when the column is wider than the
  // widget.
  p.maxWidth = maxf(width - measureNumberColumnWidth(w, c), 0.0f);
  p.wrap = (w.noWrap & 1u) != 0 ? 0 : 1;
  LineItem items[kParagraphItemCapacity];
  return measureParagraph(w.spans, w.spanCount, p, items).totalHeight;
}

float measureHeightForWidth(const WidgetNode& w, const LayoutContext& c, std::uint64_t depth, float width) noexcept {
  // The wrapped-measurement hook goes before the measurement hook when both are set, and either
  // one replaces the whole rule below, declared height included.
  if (c.wrappedMeasurementHook != nullptr) {
    return compiledWrappedHeight(reinterpret_cast<ExtensionHook>(const_cast<void*>(c.wrappedMeasurementHook)), w, c,
                                 depth, width);
  }
  if (c.measurementHook != nullptr) {
    return planWrappedLayout(reinterpret_cast<ExtensionHook>(const_cast<void*>(c.measurementHook)), w, c, depth, width);
  }
  // A declared height settles the matter without looking at the width or the children.
  if (w.frame.height > 0.0f) return clampToLimits(w.frame.height, w.minHeight, w.maxHeight);
  if (depth >= kMeasureDepthLimit) return clampToLimits(measureIntrinsicSize(w, c, 0).height, w.minHeight, w.maxHeight);
  const std::uint8_t kind = kindOf(w);
  const WidgetInsets p = effectivePadding(w, c);
  // Children see the width inside the padding. The vertical padding is added back at the end, so
  // the branches compute just the content height.
  const float cw = maxf(width - p.left - p.right, 0.0f);
  float content = 0.0f;
  if (isLayeredForHeight(kind)) {
    forEachInFlow(w, [&](std::uint64_t, const WidgetNode& child) { content = maxf(content, childHeightAt(child, c, depth, cw)); });
  } else if (isRowForHeight(kind)) {
    content = rowsContentHeight(w, c, depth, cw);
  } else if (isColumnForHeight(kind) && (w.virtualized & 1u) == 0) {
    content = columnsContentHeight(w, c, depth, cw);
  } else if (kind == 14) {
    const float header = measureWidgetMinimum(w, c).height;
    content = header;
    if (isOn(w)) {
      float b = 0.0f;
      forEachInFlow(w, [&](std::uint64_t, const WidgetNode& child) { b = maxf(b, childHeightAt(child, c, depth, cw)); });
      // The gap follows the rule of expanderSize: spacing counts only when the body has height, so
      // an open expander without content is as high as a closed one.
      content = header + (b > 0.0f ? maxf(w.spacing, 0.0f) : 0.0f) + b;
    }
  } else if (kind == 17) {
    content = titledPanelContentHeight(w, c, depth, cw, p);
  } else if ((kind == 26 || kind == 44) && w.spanCount != 0) {
    content = measureRichTextHeight(w, c, cw);
  } else if (kind == 44 && w.childCount != 0) {
    content = rowsContentHeight(w, c, depth, cw);
  } else {
    // Returns directly, because the intrinsic height already includes whatever padding its rule
    // uses and measureAxisExtent applies the limits; the last line would add the padding again.
    return measureAxisExtent(w, 1, c);
  }
  return clampToLimits(p.top + content + p.bottom, w.minHeight, w.maxHeight);
}

float naturalRowChildWidth(const WidgetNode& child, const LayoutContext& c, float available) noexcept {
  float v = child.frame.width;
  if (!(v > 0.0f)) {
    const Size s = measureIntrinsicSize(child, c, 0);
    v = kindOf(child) == 53 ? s.height : s.width;
  }
  float natural = clampToLimits(v, child.minWidth, child.maxWidth);
  // The 80% rule of columnsContentHeight applied along a row: with 300 available a natural 400
  // becomes 240, or 260 if that is the minimum. With no room given the cap is skipped, as it would
  // reduce the child to its minimum.
  if (kindOf(child) == 15 && (child.sizingMode & 7u) != 4 && !(child.frame.width > 0.0f) && !(child.maxWidth > 0.0f) &&
      available > 0.0f) {
    natural = minf(natural, maxf(0.8f * available, maxf(child.minWidth, 0.0f)));
  }
  return natural;
}

// A row child's natural width for the row plan: with the wrapped-measurement hook, from the entry
// the hook describes along the row (a weighted child needs no measured width there).
float describedNaturalWidth(const WidgetNode& child, const LayoutContext& c, float available) noexcept {
  // For a weighted child the entry may lack a measured width, so that child goes to the built-in
  // rule.
  if (c.wrappedMeasurementHook == nullptr || child.weight > 0.0f) return naturalRowChildWidth(child, c, available);
  const AxisChildEntry e = describeAxisChild(child, false, false, c);
  float natural = clampToLimits(e.declaredMain > 0.0f ? e.declaredMain : e.intrinsicMain, e.minWidth, e.maxWidth);
  if ((e.flags & axis_child::kLimitedTo80) != 0 && !(e.declaredMain > 0.0f) && !(e.maxWidth > 0.0f) &&
      available > 0.0f) {
    natural = minf(natural, maxf(0.8f * available, maxf(e.minWidth, 0.0f)));
  }
  return natural;
}

// The row plan of the container-plan hook: every child's width, of which the asked child's is taken.
float compiledRowChildWidth(const WidgetNode& row, std::uint64_t childIndex, const LayoutContext& c,
                            float available) noexcept {
  namespace rp = row_plan;
  // The count and the child indexes are sent as 32-bit numbers, so a larger list is refused before
  // the buffers are sized from it.
  if (row.childCount > UINT32_MAX) frameworkPanic("container child count exceeds wire range");
  const std::uint64_t n = row.childCount;
  const std::size_t size = rp::kHeader + n * rp::kEntry;
  const std::size_t resultSize = rp::kResultHeader + n * rp::kRecord;
  internal::PacketBuffer<rp::kLocalPacket> request(size, "row measurement allocation failed");
  internal::PacketBuffer<rp::kLocalPacket> result(resultSize, "row measurement allocation failed");
  std::uint8_t* q = request.data();
  std::memset(q, 0, size);
  // The same test as in rowChildWidth. The hook is told the mode, so it shares out widths by the
  // rule the built-in path would use.
  const bool stretch = (c.panelTheme & 1u) != 0 && (c.fillTheme & 1u) != 0;
  put16(q, rp::kKind);
  q[rp::kModeAt] = stretch ? 1 : 0;
  put32(q + rp::kCountAt, static_cast<std::uint32_t>(n));
  putF(q + rp::kAvailableAt, available);
  // An index too large for the field is held at the maximum and does not wrap onto a real child.
  put32(q + rp::kAskedAt, childIndex > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(childIndex));
  putF(q + rp::kGapAt, stackGap(row, c));
  for (std::uint64_t i = 0; i < n; ++i) {
    const WidgetNode& child = row.children[i];
    std::uint8_t* e = q + rp::kHeader + i * rp::kEntry;
    const bool flow = isInFlow(child);
    put32(e + rp::kFlagsAt, (flow ? 1u : 0u) | (stretch && isStretchChild(child) ? 2u : 0u));
    put32(e + rp::kKindAt, kindOf(child));
    // Children outside the flow keep a natural width of zero and are not measured. The asked child
    // is the exception, as its width is returned whether or not it is in the flow.
    if (flow || i == childIndex) putF(e + rp::kNaturalAt, describedNaturalWidth(child, c, available));
    putF(e + rp::kWeightAt, child.weight);
    putF(e + rp::kMinWidthAt, child.minWidth);
    putF(e + rp::kMaxWidthAt, child.maxWidth);
  }
  const auto hook = reinterpret_cast<ExtensionHook>(const_cast<void*>(c.containerPlanHook));
  callCompiledHook(hook, q, size, std::span<std::uint8_t>(result.data(), resultSize),
                   exactAnswer("invalid compiled container plan"), [&](CompiledAnswerView v) -> std::string_view {
                     // The answer must repeat the child count, and each record must carry its own
                     // position with its two reserved words zero, so a shifted or partly written
                     // plan is caught before a width is taken from it.
                     if (v.u32(0) != n || !v.zero(4, rp::kResultHeader)) return "invalid compiled container plan";
                     for (std::uint64_t i = 0; i < n; ++i) {
                       const std::size_t at = rp::kResultHeader + i * rp::kRecord;
                       if (v.u32(at) != i || v.u32(at + 4) != 0 || v.u32(at + 12) != 0) {
                         return "invalid compiled container plan";
                       }
                     }
                     return "";
                   });
  // The index was the caller's and is checked before it is used to address a record. The full
  // width is returned, as in the two built-in allocators.
  if (childIndex >= n) return available;
  return getF(result.data() + rp::kResultHeader + childIndex * rp::kRecord + rp::kWidthAt);
}

float rowChildWidth(const WidgetNode& row, std::uint64_t childIndex, const LayoutContext& c, float available) noexcept {
  if (c.containerPlanHook != nullptr) return compiledRowChildWidth(row, childIndex, c, available);
  // Stretch sharing needs both theme flags; with one of them the row is shared out by weights
  // alone.
  if ((c.panelTheme & 1u) != 0 && (c.fillTheme & 1u) != 0) return allocateStretchRowChildWidth(row, childIndex, c, available);
  return allocateRowChildWidth(row, childIndex, c, available);
}

float allocateRowChildWidth(const WidgetNode& row, std::uint64_t childIndex, const LayoutContext& c,
                            float available) noexcept {
  const RowSums sums = rowSums(row, c, available, false);
  // Testing the count first keeps count - 1 below from wrapping at zero, and an index past the end
  // gets the full width.
  if (sums.count == 0 || childIndex >= row.childCount) return available;
  const WidgetNode& child = row.children[childIndex];
  const float gap = stackGap(row, c);
  if (child.weight > 0.0f && sums.weightSum > 0.0f) {
    // Weights share what natural widths and gaps leave. With 300 available, one natural child of
    // 70, gap 10 and weights 1 and 2, free is 300 - 70 - 20 = 210, giving 70 and 140. Limits are
    // applied per child afterwards, and what they cut off is not passed to the others.
    const float free = maxf(available - sums.naturalSum - gap * static_cast<float>(sums.count - 1), 0.0f);
    return clampToLimits(free * child.weight / sums.weightSum, child.minWidth, child.maxWidth);
  }
  return naturalRowChildWidth(child, c, available);
}

float allocateStretchRowChildWidth(const WidgetNode& row, std::uint64_t childIndex, const LayoutContext& c,
                                   float available) noexcept {
  const RowSums sums = rowSums(row, c, available, true);
  if (sums.count == 0 || childIndex >= row.childCount) return available;
  const float gap = stackGap(row, c);
  const float free = maxf(available - sums.naturalSum - gap * static_cast<float>(sums.count - 1), 0.0f);
  auto stretchWidth = [&](const WidgetNode& child) {
    // Divides by the number of stretch children, so it may be called only when there is at least
    // one; both places that call it test for that.
    const float share = free / static_cast<float>(sums.stretchCount);
    // A stretch child gets at least its natural width, so several wide ones can take more than the
    // free space together.
    return clampToLimits(maxf(naturalRowChildWidth(child, c, available), share), child.minWidth, child.maxWidth);
  };
  float stretchTotal = 0.0f;
  if (sums.stretchCount > 0) {
    forEachInFlow(row, [&](std::uint64_t, const WidgetNode& child) {
      // The total is summed from the final widths, not taken as free, because limits can hold a
      // stretch child below its share and leave room for weights.
      if (isStretchChild(child)) stretchTotal += stretchWidth(child);
    });
  }
  const WidgetNode& child = row.children[childIndex];
  // The flow test matters here: a child of kind 12 outside the flow was not counted in the sums,
  // so it gets its natural width and no share.
  if (isInFlow(child) && isStretchChild(child) && sums.stretchCount > 0) return stretchWidth(child);
  if (child.weight > 0.0f && sums.weightSum > 0.0f) {
    // Weights get what the stretch children leave. With free 240 and one stretch child, that child
    // takes 240 and a weighted one 0; if its maximum is 100, the weighted one gets 140. The floor
    // covers a stretch total greater than free.
    return clampToLimits(maxf(free - stretchTotal, 0.0f) * child.weight / sums.weightSum, child.minWidth, child.maxWidth);
  }
  return naturalRowChildWidth(child, c, available);
}

}  // namespace ui::layout
