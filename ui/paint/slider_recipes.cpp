/*
 * Turns an item's value into fills and strokes for the progress bar and the slider. Both public
 * draw functions branch first on the control extension hook: with it, a command program chooses
 * the parts, their order and their identities; without it, the parts are appended in a fixed order
 * from back to front. Geometry is settled before anything is appended, starting from the built-in
 * rules and then taking what the control query owner answers, so fill, border and focus ring share
 * the same rectangles. The first append that fails ends the drawing, and its error goes back to
 * the caller.
 */
#include "ui/paint/slider_recipes.h"

#include <algorithm>

#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/control_recipe_programs.h"
#include "ui/paint/control_recipe_wire.h"

namespace ui::paint {

namespace {

namespace rw = recipe_wire;

// The control geometry query's sub-kind for progress bars.
constexpr std::uint8_t kProgressGeometry = 3;

// Scales alpha alone; an alpha of 0.8 at an opacity of 0.5 becomes 0.4. The clamp keeps the result
// in 0..1 even for an opacity outside that range.
RenderColor dimmed(RenderColor c, const PaintContext& context) noexcept {
  c.a = std::clamp(c.a * context.disabledOpacity, 0.0f, 1.0f);
  return c;
}

// Either slot is enough: a family that sets one of them has its own disabled look, and
// sliderPartColor then stops dimming the track and the border.
bool hasDisabledSlot(const AppearanceFamily& family) noexcept {
  return family.colors[kDisabledFill].present != 0 || family.colors[kDisabledContent].present != 0;
}

// The slider's rectangles and radii by the built-in rules, or as the control query owner places
// them (geometry sub-kind 2: shape 1 the track, 2 the thumb, 3 the value fill; metric A the
// value and whether the fill is drawn; absent fields keep the built-in rule).
struct SliderShape {
  RenderRect track, fill, thumb;
  CornerRadii trackRadii, thumbRadii;
  float value;
  // Read by the built-in drawing alone. A command program draws the fill whenever it has a step
  // for it.
  bool fillDrawn;
};

// Presence bit i belongs to shapes[i], so the shape counted as 1 in the comments here is bit 0.
bool hasShape(const ControlGeometryAnswer& a, int i) noexcept { return (a.presence & (1u << i)) != 0; }

// The progress bar's fill and which parts are drawn, by the built-in rules or as the control
// query owner answers (geometry sub-kind 3: shape 1 the fill; metric A the fraction, whether
// the track and whether the fill is drawn).
struct ProgressShape {
  RenderRect fill;
  bool track, fillDrawn;
};

// The metric and the shape are answered independently: an owner may switch parts on or off and
// leave the rectangle to the built-in rule, or the other way round.
ProgressShape progressShape(const PaintItem& item, const PaintContext& context, float fraction) noexcept {
  const RenderRect& f = item.frame;
  ProgressShape s{{}, fraction<1, fraction> 0};
  if (hasControlQueryOwner(context)) {
    const ControlGeometryAnswer a = queryControlGeometry(item, context, kProgressGeometry);
    if (a.metrics[0].present) {
      s.track = a.metrics[0].values[1] != 0;
      s.fillDrawn = a.metrics[0].values[2] != 0;
    }
    // An answered rectangle is used exactly as given; device pixel snapping applies to the
    // built-in one below.
    if (hasShape(a, 0)) {
      s.fill = a.shapes[0];
      return s;
    }
  }
  s.fill = snapRectToDevicePixels(RenderRect{f.x, f.y, f.width * fraction, f.height}, context);
  return s;
}

// Works in three stages whose order matters: built-in rectangles, then the owner's replacements,
// then the radii. The track radius comes last because it is half the height of whichever track was
// finally chosen.
SliderShape sliderShape(const PaintItem& item, const AppearanceFamily& family, const PaintContext& context) noexcept {
  SliderShape s{};
  s.value = clampedFraction(itemValue(item));
  const float factor = densityFactor(context.density) * sizeFactor(item.sizeClass);
  const RenderRect& f = item.frame;
  // The frame caps the track: a thickness of 4 in a frame 3 high gives 3. In a frame 20 high
  // starting at y 30 the track is 4 high and starts at 30 + (20 - 4) / 2 = 38.
  const float t = std::min(f.height, context.sliderTrackThickness * factor);
  s.track = snapRectToDevicePixels(RenderRect{f.x, f.y + (f.height - t) / 2, f.width, t}, context);
  // Measured from the snapped track, not from the frame, so that both start at the same pixel edge
  // and have the same height.
  s.fill = snapRectToDevicePixels(RenderRect{s.track.x, s.track.y, s.track.width * s.value, s.track.height}, context);
  s.thumb = sliderThumbRect(f, s.value, item.sizeClass, controlGeometrySettings(context));
  s.fillDrawn = s.value > 0;
  if (hasControlQueryOwner(context)) {
    ControlGeometryQuestion q = controlGeometryQuestion(item, control_geometry_wire::kSliderThumb);
    q.inputs[0] = context.sliderTrackThickness;
    const ControlGeometryAnswer a = queryControlGeometry(q, context);
    // Missing shapes leave the built-in rectangles alone. The fill is not derived again from an
    // answered track, so an owner that moves the track has to answer the fill too if it should
    // follow.
    if (hasShape(a, 0)) s.track = a.shapes[0];
    if (hasShape(a, 1)) s.thumb = a.shapes[1];
    if (hasShape(a, 2)) s.fill = a.shapes[2];
    if (a.metrics[0].present) {
      s.value = a.metrics[0].values[0];
      s.fillDrawn = a.metrics[0].values[1] != 0;
    }
  }
  s.trackRadii = uniformRadii(s.track.height / 2);
  s.thumbRadii = querySurfaceCornerRadius(item, family, context, std::min(context.thumbWidth, context.thumbHeight) / 2);
  return s;
}

// Shared by the built-in drawing and the command program, which differ only in how they obtain the
// identity and the colour.
PlatformError strokeThumb(DisplayListBuffer& list, std::uint64_t id, const SliderShape& s, const PaintItem& item,
                          const AppearanceFamily& family, const PaintContext& context, RenderColor color) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  c.strokeRect = {id, s.thumb, s.thumbRadii, lineWidthRule(item, family, context, context.defaultBorderWidth),
                  solidPaint(color)};
  // Snapping takes the whole stroke command, as it works on the rectangle together with the line
  // width.
  c.strokeRect = snapStrokeRectToDevicePixels(c.strokeRect, context);
  return appendCommand(list, c);
}

// The program decides which parts appear, so the track and fillDrawn flags of progressShape are
// ignored here and only its rectangle is used.
PlatformError playProgressProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const float fraction = clampedFraction(itemValue(item));
  const AppearanceFamily family = controlKindFamily(item, c);
  const RenderRect& f = item.frame;
  // The payload interface carries rectangles, so the radius and the fraction travel in the x and y
  // of the second one. The radius comes back in the x of the first output and still passes through
  // the corner radius query.
  const RenderRect in[3] = {f, {c.smallCornerRadius, fraction, 0, 0}, {}};
  RenderRect out[3];
  controlPayloadGeometry(c, rw::kProgressRadiusPart, in, out);
  const CornerRadii radii = querySurfaceCornerRadius(item, family, c, out[0].x);
  const RenderRect fill = progressShape(item, c, fraction).fill;
  const ControlProgram program =
      controlCommandProgram(c, rw::kProgressProgram, recipeProgramState(item, c), 0, f, itemValue(item));
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    // Filling is the one capability a progress bar step may have; any other value is refused
    // before something is drawn for it.
    if (step.capability != 0) unsupportedControlStep();
    // A step that is not the track is taken as the fill, for its rectangle and its colour alike.
    const bool track = step.value == rw::kProgressTrack;
    const PlatformError e = appendFillRoundedRect(
        list, controlPartIdentity(c, item.drawingId, step.operand), track ? f : fill, radii,
        controlPayloadColor(c, item, rw::kProgressProgram, track ? rw::kFillVariant : rw::kValueVariant, family));
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

PlatformError playSliderProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = controlKindFamily(item, c);
  SliderShape s = sliderShape(item, family, c);
  // The order is track, thumb, fill, unlike the field order of SliderShape. The three outputs are
  // read back in the same order.
  const RenderRect in[3] = {s.track, s.thumb, s.fill};
  RenderRect out[3];
  controlPayloadGeometry(c, rw::kTrackThumbPart, in, out);
  s.track = out[0];
  s.thumb = out[1];
  s.fill = out[2];
  // The payload may have changed the track's height, so the radius from sliderShape could be
  // stale. The thumb's radii are kept as queried.
  s.trackRadii = uniformRadii(s.track.height / 2);
  const ControlProgram program =
      controlCommandProgram(c, rw::kSliderProgram, recipeProgramState(item, c), 0, item.frame, itemValue(item));
  const auto color = [&](std::uint8_t variant) {
    return controlPayloadColor(c, item, rw::kSliderProgram, variant, family);
  };
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    // A lambda, so the identity is asked for only by steps that use it. The focus ring step passes
    // its raw operand instead.
    const auto id = [&] { return controlPartIdentity(c, item.drawingId, step.operand); };
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 0:
        // Within capability 0 the step's value picks the part, and a value that is neither track
        // nor fill draws the thumb.
        if (step.value == rw::kSliderTrack)
          e = appendFillRoundedRect(list, id(), s.track, s.trackRadii, color(rw::kFillVariant));
        else if (step.value == rw::kSliderFill)
          e = appendFillRoundedRect(list, id(), s.fill, s.trackRadii, color(rw::kValueVariant));
        else
          e = appendFillRoundedRect(list, id(), s.thumb, s.thumbRadii, color(rw::kThumbVariant));
        break;
      case 1: e = strokeThumb(list, id(), s, item, family, c, color(rw::kBorderVariant)); break;
      case 2: e = drawFocusRing(list, item, c, step.operand, s.thumb, s.thumbRadii); break;
      default: unsupportedControlStep();
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

// Reads no disabled flag. The value part takes the accent override and the track the fill
// override, so each can be recoloured without the other.
RenderColor progressPartColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& context,
                              std::uint8_t variant) noexcept {
  if (variant == recipe_wire::kValueVariant)
    return queryAccentOverrideColor(item, familyColorOr(family, kSelectedFill, context.primaryColor));
  return queryFillOverrideColor(item, familyColorOr(family, kRestFill, context.controlHoverColor));
}

RenderColor sliderPartColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& context,
                            std::uint8_t variant) noexcept {
  // Covers the track and the border only; the value fill and the thumb have their own disabled
  // rules below.
  const bool dim = item.disabled && !hasDisabledSlot(family);
  switch (variant) {
    case rw::kValueVariant: {
      const RenderColor c = queryAccentOverrideColor(item, familyColorOr(family, kSelectedFill, context.primaryColor));
      if (!item.disabled) return c;
      // The family's disabled fill replaces even an accent override. A family with just a disabled
      // content slot still gets a dimmed value fill here, although its track stays undimmed.
      return family.colors[kDisabledFill].present != 0 ? optionalColorOf(family.colors[kDisabledFill])
                                                       : dimmed(c, context);
    }
    case rw::kThumbVariant: {
      const RenderColor white{1, 1, 1, 1};
      const RenderColor c = queryFillOverrideColor(
          item, family.colors[kContent].present != 0 ? optionalColorOf(family.colors[kContent]) : white);
      // The thumb's disabled step is the built-in rule, never asked of the appearance owner.
      return disabledContentRule(item, family, context, c);
    }
    case rw::kBorderVariant: {
      // The border override is used as it is; the family's or the theme's colour is dimmed.
      if (item.overrides[kBorderOverride].present != 0) return optionalColorOf(item.overrides[kBorderOverride]);
      const RenderColor c = familyColorOr(family, kBorder, context.focusRingColor);
      return dim ? dimmed(c, context) : c;
    }
    default: {
      const RenderColor c = queryFillOverrideColor(item, familyColorOr(family, kRestFill, context.controlHoverColor));
      return dim ? dimmed(c, context) : c;
    }
  }
}

PlatformError drawProgressBar(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  // This test comes before any work because the program path computes its own family, radius and
  // shape.
  if (context.controlExtensionHook != nullptr) return playProgressProgram(list, item, context);
  const float fraction = clampedFraction(itemValue(item));
  const AppearanceFamily family = controlKindFamily(item, context);
  const RenderRect& f = item.frame;
  const CornerRadii radii =
      querySurfaceCornerRadius(item, family, context, std::min(context.smallCornerRadius, f.height / 2));
  const ProgressShape shape = progressShape(item, context, fraction);
  // Part numbers are fixed, not counted: at value 1 the track is skipped and the fill still has
  // identity part 2.
  if (shape.track)
    if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), f, radii,
                                                progressPartColor(item, family, context, rw::kFillVariant));
        e != PlatformError::Success)
      return e;
  if (!shape.fillDrawn) return PlatformError::Success;
  return appendFillRoundedRect(list, commandIdentity(item.drawingId, 2), shape.fill, radii,
                               progressPartColor(item, family, context, rw::kValueVariant));
}

PlatformError drawSlider(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  if (context.controlExtensionHook != nullptr) return playSliderProgram(list, item, context);
  const AppearanceFamily family = controlKindFamily(item, context);
  const SliderShape s = sliderShape(item, family, context);
  const std::uint64_t id = item.drawingId;
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 1), s.track, s.trackRadii,
                                              sliderPartColor(item, family, context, rw::kFillVariant));
      e != PlatformError::Success)
    return e;
  // Without a fill the thumb and its border keep parts 3 and 4, so their identities do not change
  // when the value reaches 0.
  if (s.fillDrawn)
    if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 2), s.fill, s.trackRadii,
                                                sliderPartColor(item, family, context, rw::kValueVariant));
        e != PlatformError::Success)
      return e;
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 3), s.thumb, s.thumbRadii,
                                              sliderPartColor(item, family, context, rw::kThumbVariant));
      e != PlatformError::Success)
    return e;
  if (PlatformError e = strokeThumb(list, commandIdentity(id, 4), s, item, family, context,
                                    sliderPartColor(item, family, context, rw::kBorderVariant));
      e != PlatformError::Success)
    return e;
  if (!item.focused) return PlatformError::Success;
  // Appended last so that it lies over the thumb. It takes the bare part number 5, where the other
  // calls take a finished identity.
  return drawFocusRing(list, item, context, 5, s.thumb, s.thumbRadii);
}

}  // namespace ui::paint
