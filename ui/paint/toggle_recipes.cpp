/*
 * Turns a switch, radio or checkbox item into display list commands. Each draw function first
 * looks at the context's control extension hook: with one, playToggleProgram runs the steps the
 * extension returns; without one, the function appends its parts in a fixed order. Both paths take
 * the indicator from indicatorRect and their radii from the same rules, while the built-in path
 * takes its colours from togglePartColor. Every append is checked and the first error is returned
 * at once, so commands already appended stay in the list. The public rect and point functions at
 * the end expose the built-in geometry without drawing.
 */
#include "ui/paint/toggle_recipes.h"

#include <algorithm>

#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/control_recipe_programs.h"
#include "ui/paint/control_recipe_wire.h"

namespace ui::paint {

namespace {

namespace rw = recipe_wire;

// Indicator sizes by density 0, 1, 2 before the size factor; density 3 gives 0.
struct IndicatorSizes {
  // The track sizes and thumbInset serve the switch. lower and upper bound the side of the radio's
  // and checkbox's square.
  float trackWidth, trackHeight, thumbInset, lower, upper;
};
constexpr IndicatorSizes kSizes[4] = {
    {38.5f, 21, 1.75f, 14, 17.5f}, {44, 24, 2, 16, 20}, {49.5f, 27, 2.25f, 18, 22.5f}, {0, 0, 0, 0, 0}};

enum class Toggle { Switch, Radio, Checkbox };

// A switch in a 200 by 30 frame at density 1 and size factor 1 gets height min(30, 24) = 24, width
// max(44, 1.75 * 30) = 52.5 and y offset (30 - 24) / 2 = 3. A radio in a frame 40 high gets 0.55 *
// 40 = 22, cut to 20, at offset 10.
RenderRect unsnappedIndicator(bool track, RenderRect f, std::uint8_t sizeClass, std::uint8_t density) noexcept {
  // The mask keeps the index inside the four rows for whatever density comes in: density 5 reads
  // row 1.
  const IndicatorSizes& z = kSizes[density & 3];
  const float s = sizeFactor(sizeClass);
  if (track) {
    const float th = std::min(f.height, z.trackHeight * s);
    // The width grows with the frame's height, not with the capped track height, so a tall frame
    // gets a longer track of the same thickness. The frame's width is the last limit.
    const float tw = std::min(f.width, std::max(z.trackWidth * s, 1.75f * f.height));
    return {f.x, f.y + (f.height - th) / 2, tw, th};
  }
  // The upper bound is applied last and the frame's height is no limit. A frame 10 high gives
  // max(16, 5.5) = 16, and the centring below then puts the square at offset -3, past the frame on
  // both sides.
  const float a = std::min(std::max(z.lower * s, 0.55f * f.height), z.upper * s);
  return {f.x, f.y + (f.height - a) / 2, a, a};
}

// The widget metric code of the switch thumb's inset.
constexpr std::uint8_t kThumbInsetMetric = 27;

// The thumb is a square filling the track's height less the inset above and below. For a track at
// x 10, 44 by 24, with inset 2, d is 20, so x is 12 when off and 10 + 44 - 20 - 2 = 32 when on.
RenderRect thumbAt(RenderRect track, float inset, bool on) noexcept {
  // An inset above half the track's height would make the size negative; it becomes 0 instead.
  const float d = std::max(track.height - 2 * inset, 0.0f);
  const float tx = on ? track.x + track.width - d - inset : track.x + inset;
  return {tx, track.y + inset, d, d};
}

// Uses the table's inset alone. switchThumb instead passes that inset through controlMetric, so
// the two can differ where the metric does.
RenderRect unsnappedThumb(RenderRect track, std::uint8_t sizeClass, std::uint8_t density, bool on) noexcept {
  return thumbAt(track, kSizes[density & 3].thumbInset * sizeFactor(sizeClass), on);
}

// The control query owner's geometry of a toggle: sub-kind 0 (radio and checkbox: shape 1 the
// indicator) or 1 (switch: shape 1 the track, shapes 2 and 3 the thumb when off and when on).
constexpr std::uint8_t kToggleGeometry = 0, kSwitchGeometry = 1;

// i counts from 0 while the shapes above are numbered from 1: bit 0 stands for shape 1, the
// indicator or track.
bool hasShape(const ControlGeometryAnswer& a, int i) noexcept { return (a.presence & (1u << i)) != 0; }

// The indicator at the frame's left edge, vertically centred, snapped.
RenderRect indicatorRect(Toggle t, const PaintItem& item, const PaintContext& c) noexcept {
  // An owner's shape is returned as it comes, with no snapping here. If the owner leaves the shape
  // out, the built-in indicator is used, so an answer may be partial.
  if (hasControlQueryOwner(c)) {
    const ControlGeometryAnswer a =
        queryControlGeometry(item, c, t == Toggle::Switch ? kSwitchGeometry : kToggleGeometry);
    if (hasShape(a, 0)) return a.shapes[0];
  }
  return snapRectToDevicePixels(unsnappedIndicator(t == Toggle::Switch, item.frame, item.sizeClass, c.density), c);
}

// The switch and radio radius: the override, else the family's stepped by size class, else
// half of height unstepped.
float roundRadius(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c, float height) noexcept {
  // Where the item or its family sets a radius, the corner radius rule (the appearance owner's
  // op 19 when it has one).
  if (item.cornerRadius.present != 0 || family.scalars[kCornerRadius].present != 0)
    return querySurfaceCornerRadius(item, family, c, 0).topLeft;
  // Half of a track 24 high is 12, which rounds the ends fully. The height is that of the shape
  // being drawn, so the track and the thumb each get their own radius.
  return std::max(height / 2, 0.0f);
}

// The switch track's border: only with a border colour somewhere, at the line width rule.
float switchBorderWidth(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  // Without a border colour on the item or its family, the width rule gets 0 as its default
  // instead of the context's border width. Callers draw the border only when the result is above
  // 0.
  const bool bordered = item.overrides[kBorderOverride].present != 0 || family.colors[kBorder].present != 0;
  return lineWidthRule(item, family, c, bordered ? c.defaultBorderWidth : 0);
}

// The thumb of a switch track: inset on both sides, at the end the switch is at.
RenderRect switchThumb(const PaintItem& item, const PaintContext& c, RenderRect track, bool on) noexcept {
  // The answer is the same one the track came from: index 1 holds the thumb when off, index 2 when
  // on. The track argument matters only when that shape is absent.
  if (hasControlQueryOwner(c)) {
    const ControlGeometryAnswer a = queryControlGeometry(item, c, kSwitchGeometry);
    if (hasShape(a, on ? 2 : 1)) return a.shapes[on ? 2 : 1];
  }
  const float inset = kSizes[c.density & 3].thumbInset * sizeFactor(item.sizeClass);
  // The thumb is placed from the metric's inset first and snapped as a finished rect, so the inset
  // itself is not rounded beforehand.
  return snapRectToDevicePixels(thumbAt(track, controlMetric(kThumbInsetMetric, item, c, inset), on), c);
}

// A circle 20 wide and high at (0, 10) gives a dot of 10 at (5, 15). The size comes from the
// height alone, and a negative height counts as 0.
RenderRect radioDot(RenderRect circle) noexcept {
  const float g = std::max(circle.height / 2, 0.0f);
  return {circle.x + (circle.width - g) / 2, circle.y + (circle.height - g) / 2, g, g};
}

PlatformError strokeIndicator(DisplayListBuffer& list, std::uint64_t id, const PaintContext& c, RenderRect r,
                              float radius, float width, RenderColor color) noexcept {
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  cmd.strokeRect = {id, r, uniformRadii(radius), width, solidPaint(color)};
  // The finished stroke is snapped as a whole, because the snapper takes the rect, radii and width
  // together. Callers therefore pass the same rect and radius they used for the fill.
  cmd.strokeRect = snapStrokeRectToDevicePixels(cmd.strokeRect, c);
  return appendCommand(list, cmd);
}

// The check mark through three path elements; ChartPathElementListFull when they do not fit.
PlatformError strokeMark(DisplayListBuffer& list, std::uint64_t id, const PaintContext& c, const RenderPoint p[3],
                         RenderColor color) noexcept {
  // The room is checked before anything is appended, so a refusal leaves the list as it was. With
  // a limit of 2048 elements, a count of 2045 still fits the mark and 2046 does not.
  if (list.side->pathElementCount > kMaxRenderPathElements - 3) return PlatformError::ChartPathElementListFull;
  PathElement mark[3]{};
  for (int i = 0; i < 3; ++i) {
    mark[i].points[0] = snapPathPointToDevicePixels(p[i], c);
    mark[i].verb = i == 0 ? 0 : 1;
  }
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
  // The command refers to the local array only until appendCommand takes its elements into the
  // list's side storage, which is where pathElementCount grows by three.
  cmd.strokePath = {id, {mark, 3}, 2, solidPaint(color), 1};
  return appendCommand(list, cmd);
}

// The points are fractions of the box, so the mark scales with it. A box of 16 at the origin gives
// (4.16, 8.64), (6.88, 11.2) and (12.16, 5.12).
void markPoints(RenderRect box, RenderPoint p[3]) noexcept {
  const float xs[3] = {0.26f, 0.43f, 0.76f}, ys[3] = {0.54f, 0.70f, 0.32f};
  for (int i = 0; i < 3; ++i) p[i] = {box.x + xs[i] * box.width, box.y + ys[i] * box.height};
}

float labelGapFor(const PaintItem& item, const PaintContext& c) noexcept {
  return controlMetric(control_metric::kInset, item, c, sizedInset(c.labelGap, item, c));
}

PlatformError drawLabel(DisplayListBuffer& list, std::uint8_t program, const PaintItem& item,
                        const AppearanceFamily& family, const PaintContext& c, RenderRect indicator,
                        std::uint64_t part) noexcept {
  // The label's colour does not depend on whether the control is on, so false is passed for it.
  // The text starts past the indicator: a track at x 10, 44 wide, with a gap of 8 starts it at 62.
  return drawControlLabel(list, item, c, part, togglePartColor(program, item, family, c, false, rw::kLabelVariant),
                          indicator.x + indicator.width + labelGapFor(item, c));
}

// --- The extension's programs --------------------------------------------------------------------

std::uint8_t programOf(Toggle t) noexcept {
  return t == Toggle::Switch ? rw::kSwitchProgram : t == Toggle::Radio ? rw::kRadioProgram : rw::kCheckboxProgram;
}

// Geometry and state are settled first, then the extension is asked for its program, and its steps
// are drawn in the order given. Each step's capability selects the kind of command and its operand
// the part number of the identity.
PlatformError playToggleProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                                Toggle t) noexcept {
  const AppearanceFamily family = controlKindFamily(item, c);
  const bool on = isControlOn(item);
  const std::uint8_t capability = programOf(t);
  RenderRect indicator = indicatorRect(t, item, c);
  RenderRect thumb{};
  float thumbRadius = 0;
  float borderWidth = lineWidthRule(item, family, c, c.defaultBorderWidth);
  // The state bits are how the program learns that the control is on or bordered. The loop below
  // does not test on again: a mark step is drawn whenever the program holds one.
  std::uint32_t state = recipeProgramState(item, c);
  if (on) state |= rw::kOn;
  // This block must run before r is computed, since the extension may replace the track and the
  // radius follows the new track's height. The thumb is first placed against the track from
  // indicatorRect, then both are offered to the extension together.
  if (t == Toggle::Switch) {
    borderWidth = switchBorderWidth(item, family, c);
    if (borderWidth > 0) state |= rw::kBordered;
    const RenderRect in[3] = {indicator, switchThumb(item, c, indicator, on), {}};
    RenderRect out[3];
    controlPayloadGeometry(c, rw::kTrackThumbPart, in, out);
    indicator = out[0];
    thumb = out[1];
    thumbRadius = queryControlPartRadius(item, family, c, rw::part_radius::kRoundRule, thumb.height / 2);
  }
  // The indicator's radius, of the switch track as the extension placed it.
  const float r = t == Toggle::Checkbox ? querySurfaceCornerRadius(item, family, c, 4).topLeft
                                        : roundRadius(item, family, c, indicator.height);
  const ControlProgram program = controlCommandProgram(c, capability, state, 0, item.frame, itemValue(item));
  const auto color = [&](std::uint8_t variant) { return controlPayloadColor(c, item, capability, variant, family); };
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    // The identity is built only in the branches that need it. The focus ring branch passes the
    // raw operand, because drawFocusRing takes a part number, as it does in the built-in drawing.
    const auto id = [&] { return controlPartIdentity(c, item.drawingId, step.operand); };
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 0:
        // One fill capability serves two parts of a switch: the step's value tells the thumb from
        // the track. For a radio or checkbox the value is ignored and the indicator is filled.
        if (t == Toggle::Switch && step.value >= rw::kSwitchThumb)
          e = appendFillRoundedRect(list, id(), thumb, uniformRadii(thumbRadius), color(rw::kMarkVariant));
        else
          e = appendFillRoundedRect(list, id(), indicator, uniformRadii(r), color(rw::kFillVariant));
        break;
      case 1: e = strokeIndicator(list, id(), c, indicator, r, borderWidth, color(rw::kBorderVariant)); break;
      case 2: e = drawFocusRing(list, item, c, step.operand, indicator, uniformRadii(r)); break;
      case 4: {
        const std::string_view label = itemLabel(item);
        // Leaves the switch statement with e still Success, so an empty label skips this step and
        // the program goes on.
        if (label.empty()) break;
        // The third rect is not a rectangle here: its x carries the label gap to the extension as
        // a plain number.
        const RenderRect in[3] = {indicator, item.frame, {labelGapFor(item, c), 0, 0, 0}};
        RenderRect out[3];
        controlPayloadGeometry(c, rw::kLabelPart, in, out);
        TextLine line{};
        line.identity = id();
        line.text = label;
        line.rect = out[0];
        line.fontSize = controlFontSizeFor(item, c);
        line.color = color(rw::kLabelVariant);
        e = appendTextLine(list, item, c, line);
        break;
      }
      case rw::kMarkStep: {
        // A switch has no mark step, as its thumb is drawn by the fill capability.
        if (t == Toggle::Switch) unsupportedControlStep();
        const RenderRect in[3] = {indicator, {}, {}};
        RenderRect out[3];
        if (t == Toggle::Radio) {
          controlPayloadGeometry(c, rw::kDotPart, in, out);
          // The radius is taken from the snapped height, so the dot stays round after snapping
          // changes its size.
          const RenderRect dot = snapRectToDevicePixels(out[0], c);
          e = appendFillRoundedRect(list, id(), dot, uniformRadii(dot.height / 2), color(rw::kMarkVariant));
        } else {
          controlPayloadGeometry(c, rw::kMarkPart, in, out);
          // Three points come back packed in two rects: the first point in out[0]'s x and y, the
          // second in its width and height, the third in out[1]'s x and y. They replace what
          // markPoints gives in the built-in drawing.
          const RenderPoint p[3] = {{out[0].x, out[0].y}, {out[0].width, out[0].height}, {out[1].x, out[1].y}};
          e = strokeMark(list, id(), c, p, color(rw::kMarkVariant));
        }
        break;
      }
      default: unsupportedControlStep();
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

// Each branch settles a base colour from item overrides, family and context defaults, then passes
// it through a disabled rule as the last step, so the dimming also applies to overridden colours.
// Any variant not named in a case is treated as the indicator fill.
RenderColor togglePartColor(std::uint8_t program, const PaintItem& item, const AppearanceFamily& family,
                            const PaintContext& c, bool on, std::uint8_t variant) noexcept {
  const auto accentOn = [&] {
    return queryAccentOverrideColor(item, familyColorOr(family, kSelectedFill, c.primaryColor));
  };
  const auto offFill = [&](const PaintColor& fallback) {
    return queryFillOverrideColor(item,
                                  pickControlStateFill(item, family, c, false, isHoverShown(item), toRenderColor(fallback)));
  };
  switch (variant) {
    case rw::kBorderVariant: {
      RenderColor border{};
      // A border colour set by the family still comes before the selected fill here; only without
      // one do border and fill start from the same colour. The accent override query is applied in
      // both cases, where an unchecked box uses the border override query.
      if (program == rw::kCheckboxProgram && on)  // a checked box's border takes its fill colour
        border = queryAccentOverrideColor(item, family.colors[kBorder].present != 0
                                                    ? optionalColorOf(family.colors[kBorder])
                                                    : familyColorOr(family, kSelectedFill, c.primaryColor));
      else
        border = queryBorderOverrideColor(item, familyColorOr(family, kBorder, c.borderColor));
      return dimmedBorderColor(item, family, c, border);
    }
    case rw::kLabelVariant: {
      const OptionalColor& o = item.overrides[kContentOverride];
      const RenderColor base = o.present != 0 ? optionalColorOf(o) : familyColorOr(family, kContent, c.foregroundColor);
      return resolveDisabledContentColor(item, family, c, base);
    }
    case rw::kMarkVariant: {
      // The radio's circle keeps its off fill when on, so the dot carries the accent. The switch
      // thumb and check mark take a content colour instead, since they lie on an accent fill when
      // on.
      if (program == rw::kRadioProgram) return resolveDisabledContentColor(item, family, c, accentOn());
      const OptionalColor& o = item.overrides[kAccentContentOverride];
      const RenderColor base =
          o.present != 0 ? optionalColorOf(o) : familyColorOr(family, kContent, c.primaryContentColor);
      return resolveDisabledContentColor(item, family, c, base);
    }
    default: {
      RenderColor fill{};
      // on is not read for a radio: the dot alone shows the choice. An off switch falls back to a
      // different context colour than an off checkbox.
      if (program == rw::kRadioProgram)
        fill = offFill(c.controlColor);
      else if (on)
        fill = accentOn();
      else
        fill = offFill(program == rw::kSwitchProgram ? c.controlActiveColor : c.controlColor);
      return resolveDisabledFillColor(item, family, c, fill);
    }
  }
}

// The thumb follows the track and its border so that it lies over both. Part numbers are fixed, so
// a skipped part leaves a gap: drawing id 1 without border or focus gives 17, 19 and 21.
PlatformError drawSwitch(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  if (c.controlExtensionHook != nullptr) return playToggleProgram(list, item, c, Toggle::Switch);
  const AppearanceFamily family = controlKindFamily(item, c);
  const bool on = isControlOn(item);
  const RenderRect track = indicatorRect(Toggle::Switch, item, c);
  const float r = roundRadius(item, family, c, track.height);
  if (PlatformError e =
          appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), track, uniformRadii(r),
                                togglePartColor(rw::kSwitchProgram, item, family, c, on, rw::kFillVariant));
      e != PlatformError::Success)
    return e;
  if (const float width = switchBorderWidth(item, family, c); width > 0)
    if (PlatformError e = strokeIndicator(list, commandIdentity(item.drawingId, 2), c, track, r, width,
                                          togglePartColor(rw::kSwitchProgram, item, family, c, on, rw::kBorderVariant));
        e != PlatformError::Success)
      return e;
  const RenderRect thumb = switchThumb(item, c, track, on);
  // A radius set by the item or family applies to the thumb as well. Otherwise it is half of the
  // thumb's own height, 10 for a thumb of 20 in a track with radius 12.
  const float tr = roundRadius(item, family, c, thumb.height);
  if (PlatformError e =
          appendFillRoundedRect(list, commandIdentity(item.drawingId, 3), thumb, uniformRadii(tr),
                                togglePartColor(rw::kSwitchProgram, item, family, c, on, rw::kMarkVariant));
      e != PlatformError::Success)
    return e;
  if (item.focused)
    if (PlatformError e = drawFocusRing(list, item, c, 4, track, uniformRadii(r)); e != PlatformError::Success)
      return e;
  return drawLabel(list, rw::kSwitchProgram, item, family, c, track, 5);
}

PlatformError drawRadio(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  if (c.controlExtensionHook != nullptr) return playToggleProgram(list, item, c, Toggle::Radio);
  const AppearanceFamily family = controlKindFamily(item, c);
  const bool on = isControlOn(item);
  const RenderRect circle = indicatorRect(Toggle::Radio, item, c);
  const float r = roundRadius(item, family, c, circle.height);
  if (PlatformError e =
          appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), circle, uniformRadii(r),
                                togglePartColor(rw::kRadioProgram, item, family, c, on, rw::kFillVariant));
      e != PlatformError::Success)
    return e;
  if (PlatformError e = strokeIndicator(list, commandIdentity(item.drawingId, 2), c, circle, r,
                                        lineWidthRule(item, family, c, c.defaultBorderWidth),
                                        togglePartColor(rw::kRadioProgram, item, family, c, on, rw::kBorderVariant));
      e != PlatformError::Success)
    return e;
  if (item.focused)
    if (PlatformError e = drawFocusRing(list, item, c, 3, circle, uniformRadii(r)); e != PlatformError::Success)
      return e;
  // The dot comes after the focus ring and has part 4. When off, that part is left out and the
  // label keeps part 5.
  if (on) {
    const RenderRect dot = snapRectToDevicePixels(radioDot(circle), c);
    if (PlatformError e =
            appendFillRoundedRect(list, commandIdentity(item.drawingId, 4), dot, uniformRadii(dot.height / 2),
                                  togglePartColor(rw::kRadioProgram, item, family, c, on, rw::kMarkVariant));
        e != PlatformError::Success)
      return e;
  }
  return drawLabel(list, rw::kRadioProgram, item, family, c, circle, 5);
}

// Unlike the other two, the box does not use roundRadius: its corner radius comes from the surface
// rule with 4 as the default, whatever the box's height.
PlatformError drawCheckbox(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  if (c.controlExtensionHook != nullptr) return playToggleProgram(list, item, c, Toggle::Checkbox);
  const AppearanceFamily family = controlKindFamily(item, c);
  const bool on = isControlOn(item);
  const RenderRect box = indicatorRect(Toggle::Checkbox, item, c);
  const float r = querySurfaceCornerRadius(item, family, c, 4).topLeft;
  if (PlatformError e =
          appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), box, uniformRadii(r),
                                togglePartColor(rw::kCheckboxProgram, item, family, c, on, rw::kFillVariant));
      e != PlatformError::Success)
    return e;
  if (PlatformError e = strokeIndicator(list, commandIdentity(item.drawingId, 2), c, box, r,
                                        lineWidthRule(item, family, c, c.defaultBorderWidth),
                                        togglePartColor(rw::kCheckboxProgram, item, family, c, on, rw::kBorderVariant));
      e != PlatformError::Success)
    return e;
  if (item.focused)
    if (PlatformError e = drawFocusRing(list, item, c, 3, box, uniformRadii(r)); e != PlatformError::Success) return e;
  if (on) {
    RenderPoint p[3];
    markPoints(box, p);
    // If the mark is refused, the fill, border and any focus ring are already in the list and the
    // label is not drawn.
    if (PlatformError e = strokeMark(list, commandIdentity(item.drawingId, 4), c, p,
                                     togglePartColor(rw::kCheckboxProgram, item, family, c, on, rw::kMarkVariant));
        e != PlatformError::Success)
      return e;
  }
  return drawLabel(list, rw::kCheckboxProgram, item, family, c, box, 6);
}

RenderRect radioDotRect(RenderRect circle) noexcept { return radioDot(circle); }

// Asks no control query owner, so it can differ from the indicator actually drawn when the context
// has one.
RenderRect toggleIndicatorRect(bool switchTrack, RenderRect frame, std::uint8_t sizeClass, std::uint8_t density,
                               const ControlGeometrySettings& settings) noexcept {
  return snapRectToDevicePixels(unsnappedIndicator(switchTrack, frame, sizeClass, density), settings);
}

// The track should be the one toggleIndicatorRect gives for the same size class and density, as
// the inset is read from the same row of the table.
RenderRect switchThumbRect(RenderRect track, std::uint8_t sizeClass, std::uint8_t density, bool on,
                           const ControlGeometrySettings& settings) noexcept {
  return snapRectToDevicePixels(unsnappedThumb(track, sizeClass, density, on), settings);
}

void checkMarkPoints(RenderRect box, RenderPoint points[3]) noexcept { markPoints(box, points); }

}  // namespace ui::paint
