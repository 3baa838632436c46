/*
 * Decides the backgrounds, blurs and clip shapes of painted items and appends the matching
 * commands. Each decision has two paths: built-in rules, or, when the context has a control
 * extension hook, a fixed-size request that the hook answers with a small plan. The plan is
 * checked before use and its steps are turned into commands; row colours and corner radii are
 * still resolved here. The container function wraps its children in a clip and then adds the
 * scroll bars. Drawing stops at the first append error, and commands already appended stay in the
 * list.
 */
#include "ui/paint/effect_plans.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/scroll_bars.h"
#include "ui/paint/surface_plans.h"

namespace ui::paint {

namespace {

// Drops the present mark, so callers test it first.
RenderColor fromOptional(const OptionalColor& c) noexcept { return {c.r, c.g, c.b, c.a}; }

// The order of slots is the priority. Only the present mark decides, so a slot holding a fully
// transparent colour still wins over later slots and the fallback.
RenderColor firstOf(const AppearanceFamily& f, std::initializer_list<int> slots, RenderColor fallback) noexcept {
  for (const int s : slots)
    if (f.colors[s].present != 0) return fromOptional(f.colors[s]);
  return fallback;
}

bool clipsChildren(const PaintItem& item) noexcept { return item.widget != nullptr && item.widget->clipsContent != 0; }

// The press, toggle and drag action flags.
constexpr std::uint16_t kInteractiveActions = (1u << 1) | (1u << 2) | (1u << 8);

// One of the three bits is enough: actions 2, press alone, makes an item interactive.
bool interactive(const PaintItem& item) noexcept {
  return item.widget != nullptr && (item.widget->actions & kInteractiveActions) != 0;
}

// A missing or negative radius gives square corners. The theme's radius plays no part in container
// backgrounds.
float explicitRadius(const PaintItem& item) noexcept {
  return item.cornerRadius.present != 0 ? std::max(item.cornerRadius.value, 0.0f) : 0.0f;
}

// Stands for all four corners, so clips built from it have equal corners even where the source
// radii differ.
float uniform(const CornerRadii& r) noexcept { return r.topLeft; }

namespace e = effect_plan_wire;

// How min and max treat a signalling NaN here, probed once.
std::uint8_t nanBehaviour() noexcept {
  // A function-local static is initialised once, even with several threads. The three results use
  // separate bits of the byte. The first test passes when fmax drops the NaN and returns 0; the
  // others pass when the NaN comes through.
  static const std::uint8_t probe = [] {
    // Being volatile, the value is read at run time, so the calls below cannot be folded into
    // constants by the compiler.
    volatile float nan = std::numeric_limits<float>::signaling_NaN();
    std::uint8_t p = 0;
    if (std::fmin(std::fmax(nan, 0.0f), 1.0f) == 0.0f) p |= 1;
    if (std::isnan(std::fmin(nan, 44.0f))) p |= 6;
    if (std::isnan(std::fmax(nan, 0.0f))) p |= 24;
    return p;
  }();
  return probe;
}

// Writes 16 bytes, so alpha sits at offset 12.
void putColor(std::uint8_t* at, RenderColor c) noexcept {
  putF(at, c.r), putF(at + 4, c.g), putF(at + 8, c.b), putF(at + 12, c.a);
}
void putRect(std::uint8_t* at, RenderRect r) noexcept {
  putF(at, r.x), putF(at + 4, r.y), putF(at + 8, r.width), putF(at + 12, r.height);
}

// The widget's own blur radius, else the theme's radius for the blur level it asks for.
float builtinBlurRadius(const WidgetNode& w, const PaintContext& context) noexcept {
  // Zero, a negative value and NaN all fail this test and leave the choice to the theme flag.
  if (w.blurRadius > 0) return w.blurRadius;
  if ((w.blurFlags & 1) == 0) return 0;
  const unsigned level = (w.blurFlags >> 1) & 3u;
  // The level has two bits, so it can be 3, and that reads entry 1. Flags of 7 mean flag set and
  // level 3, which gives blurRadii[1]; a negative entry becomes 0.
  return std::max(context.blurRadii[level == 3 ? 1 : level], 0.0f);
}

// Describes the item, its widget and the theme in a buffer that must hold kRequestSize bytes. The
// state colour is not filled in here: drawContainerBackground adds it when the owner asks. A
// caller rectangle is passed only for overlay backdrops.
void buildEffectPlanRequest(std::uint8_t* q, std::uint8_t question, const PaintItem& item, const PaintContext& c,
                            const RenderRect* callerRect = nullptr) noexcept {
  // Several fields below are written only when their value is present. Clearing first makes the
  // others zero instead of leftover stack bytes.
  std::memset(q, 0, e::kRequestSize);
  q[e::kOpAt] = 52;
  q[e::kQuestionAt] = question;
  q[e::kVersionAt] = 1;
  q[e::kNumericAt] = numericBehaviour().signedZeros;
  q[e::kNanAt] = nanBehaviour();
  const WidgetNode* w = item.widget;
  const OptionalColor& bg = item.overrides[kFillOverride];
  std::uint32_t state = 0;
  if (item.disabled) state |= e::kDisabled;
  if (w != nullptr && (w->actions & (1u << 1)) != 0) state |= e::kPressAction;
  if (w != nullptr && (w->actions & (1u << 2)) != 0) state |= e::kToggleAction;
  if (w != nullptr && (w->actions & (1u << 8)) != 0) state |= e::kDragAction;
  if (bg.present != 0) state |= e::kHasBackground;
  if (item.selected) state |= e::kSelected;
  if (item.pressed) state |= e::kPressed;
  if (item.hovered) state |= e::kHovered;
  if (item.hoverIgnored) state |= e::kHoverSuppressed;
  if (item.cornerRadius.present != 0) state |= e::kHasRadius;
  // This bit follows the widget's own radius and the next one the theme flag. Both can be set, and
  // the owner then has to choose.
  if (w != nullptr && w->blurRadius > 0) state |= e::kBackdropFlag;
  if (w != nullptr && (w->blurFlags & 1u) != 0) state |= e::kThemeBlur;
  if (clipsChildren(item)) state |= e::kClipsChildren;
  if (callerRect != nullptr) {
    state |= e::kHasCallerRect;
    putRect(q + e::kCallerRectAt, *callerRect);
  }
  put32(q + e::kStateAt, state);
  put64(q + e::kDrawingIdAt, item.drawingId);
  putRect(q + e::kFrameAt, item.frame);
  if (bg.present != 0) putColor(q + e::kBackgroundAt, fromOptional(bg));
  // Sent as it is, so a negative radius reaches the owner, unlike in explicitRadius.
  putF(q + e::kRadiusAt, item.cornerRadius.present != 0 ? item.cornerRadius.value : 0.0f);
  putF(q + e::kBlurAt, w != nullptr ? w->blurRadius : 0.0f);
  if (w != nullptr && (w->blurFlags & 1u) != 0) {
    const unsigned level = (w->blurFlags >> 1) & 3u;
    // Uses the same level mapping as builtinBlurRadius, so the two must change together. The value
    // is not limited to zero or above here.
    putF(q + e::kThemeBlurAt, c.blurRadii[level == 3 ? 1 : level]);
  }
  putColor(q + e::kScrimAt, toRenderColor(c.scrimColor));
  putF(q + e::kBackdropBlurAt, c.backdropBlurRadius);
  put32(q + e::kKindAt, item.kind);
}

// Returns an empty text for a good plan, otherwise the message to report. Status 1 asks for the
// state colour and so must come without steps.
std::string_view checkEffectPlan(CompiledAnswerView a) noexcept {
  const std::uint32_t status = a.u32(e::kStatusAt), count = a.u32(e::kCountAt);
  // Limiting the count to 2 comes before the loop, which uses it to compute offsets into the
  // answer.
  if (a.u32(0) != 1 || status >= 2 || count > 2 || (status == 1 && count != 0)) return "invalid effect plan result header";
  for (std::uint32_t i = 0; i < count; ++i)
    if (a.u32(e::kStepsAt + e::kStep * i + 8) > 2) return "invalid effect drawing capability";
  // Bytes behind the last used step must be zero. With a count of 1 that is everything from the
  // second step to the end.
  return a.zero(e::kStepsAt + e::kStep * count, e::kResultSize) ? "" : "invalid effect plan tail";
}

// After this returns, status, count and step kinds have been checked. The word at kWordAt has not,
// so its readers in effectClip and widgetBlurExtent deal with odd values themselves.
void runEffectPlan(const PaintContext& c, const std::uint8_t* request, std::uint8_t* result) noexcept {
  const ExtensionHook hook = paintHookFunction(c.controlExtensionHook);
  requireCompiled(hook != nullptr, "missing effect plan owner");
  callCompiledHook(hook, request, e::kRequestSize, {result, e::kResultSize},
                   exactAnswer("invalid effect plan result length"), checkEffectPlan);
}

// Takes a result that has passed checkEffectPlan. If the second step fails, the first one's
// command is already in the list.
PlatformError emitEffectPlanSteps(DisplayListBuffer& list, const std::uint8_t* result) noexcept {
  const std::uint32_t count = get32(result + e::kCountAt);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* s = result + e::kStepsAt + e::kStep * i;
    std::uint64_t id;
    // Copied bytewise, because the id need not be aligned for a 64-bit read inside the answer.
    std::memcpy(&id, s, 8);
    const RenderRect r{getF(s + 12), getF(s + 16), getF(s + 20), getF(s + 24)};
    const float radius = getF(s + 28);
    const RenderColor color{getF(s + 32), getF(s + 36), getF(s + 40), getF(s + 44)};
    PlatformError err;
    switch (get32(s + 8)) {
      case 0: err = appendFillRoundedRect(list, id, r, {radius, radius, radius, radius}, color); break;
      case 1: {
        RenderCommand c{};
        // For a blur the step's radius is the blur radius, and its colour is ignored.
        c.kind = static_cast<std::uint8_t>(RenderCommandKind::Blur);
        c.blur = {id, r, radius};
        err = appendCommand(list, c);
        break;
      }
      // Only 2 can arrive here, as the check refuses anything larger.
      default: err = appendFillRect(list, id, r, color); break;
    }
    if (err != PlatformError::Success) return err;
  }
  return PlatformError::Success;
}

}  // namespace

RenderColor rowStateColor(const PaintItem& item, const PaintContext& context) noexcept {
  return rowStateColor(item, rowAppearanceFamily(item, context), context);
}

// The item's state is tried in a fixed order: pressed, selected, hovered, own fill, rest. An
// appearance hook replaces the whole choice, including the item's own fill.
RenderColor rowStateColor(const PaintItem& item, const AppearanceFamily& f, const PaintContext& context) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceColor(item, context, kAppearanceRowState, f, {0, 0, 0, 0});
  const RenderColor active = toRenderColor(context.controlActiveColor);
  // A missing colour falls back to the next weaker state. In a family with only a hover fill, a
  // pressed item gets that hover fill, and with no fills at all it gets the active colour.
  if (item.pressed) return firstOf(f, {kPressedFill, kSelectedFill, kHoveredFill, kRestFill}, active);
  if (item.selected) return firstOf(f, {kSelectedFill, kHoveredFill, kRestFill}, active);
  // When hover is ignored the item goes on to its own fill or the rest fill, as if the pointer
  // were elsewhere.
  if (item.hovered && !item.hoverIgnored)
    return firstOf(f, {kHoveredFill, kRestFill}, toRenderColor(context.controlHoverColor));
  if (item.overrides[kFillOverride].present != 0) return fromOptional(item.overrides[kFillOverride]);
  return firstOf(f, {kRestFill}, {0, 0, 0, 0});
}

// The item's own radius wins, with negatives raised to 0; otherwise it is the theme radius plus
// 12. A theme radius of 8 gives 20, and an own radius of 6 stays 6. A surface plan gets this same
// number as input and may answer with four different corners.
CornerRadii surfaceClipRadius(const PaintItem& item, const PaintContext& context) noexcept {
  if (surfacesDrawByPlan(context)) {
    SurfaceInputs in;
    in.scalars[surface_wire::kRadius] = item.cornerRadius.present != 0 ? std::max(item.cornerRadius.value, 0.0f)
                                                                       : std::max(context.cornerRadius, 0.0f) + 12;
    SurfacePlan plan;
    querySurfacePlan(plan, surface_wire::kClipRadius, item, context, in);
    // For this question the four numbers of the geometry are corner radii, not a position and a
    // size.
    const RenderRect g = plan.geometry();
    return {g.x, g.y, g.width, g.height};
  }
  const float r = item.cornerRadius.present != 0 ? std::max(item.cornerRadius.value, 0.0f)
                                                 : std::max(context.cornerRadius, 0.0f) + 12;
  return {r, r, r, r};
}

// The rectangle is the item's frame on both paths; only the corners are decided. With a hook the
// owner is asked even if the widget does not clip its children.
ClipCommand effectClip(const PaintItem& item, const PaintContext& context) noexcept {
  ClipCommand clip{commandIdentity(item.drawingId, 9), item.frame, {0, 0, 0, 0}};
  if (context.controlExtensionHook != nullptr) {
    std::uint8_t request[e::kRequestSize], result[e::kResultSize];
    buildEffectPlanRequest(request, e::kClipShape, item, context);
    runEffectPlan(context, request, result);
    const AppearanceFamily family = resolveSurfaceFamily(item, context);
    float r = 0;
    // The owner names the source of the radius, not its value: 0 is square, 1 the surface clip
    // radius, and 2 to 4 start from the theme's normal, overlay and small radius.
    switch (get32(result + e::kWordAt)) {
      case 0: break;
      case 1: r = uniform(surfaceClipRadius(item, context)); break;
      case 2: r = uniform(querySurfaceCornerRadius(item, family, context, context.cornerRadius)); break;
      case 3: r = uniform(querySurfaceCornerRadius(item, family, context, context.overlayCornerRadius)); break;
      case 4: r = uniform(querySurfaceCornerRadius(item, family, context, context.smallCornerRadius)); break;
      // The plan check does not cover this word, so an answer of 5 gets this far and ends the
      // process.
      default: frameworkPanic("invalid effect clip source");
    }
    clip.radii = {r, r, r, r};
    return clip;
  }
  if (!clipsChildren(item)) return clip;
  float r = 0;
  // Kinds not listed keep square corners. The listed ones use the same sources an owner can name:
  // 15 the surface clip, 22 the normal radius, 19 the overlay one, 40 the small one.
  switch (item.kind) {
    case 15: r = uniform(surfaceClipRadius(item, context)); break;
    case 16:
    case 17:
    case 18:
    case 21:
    case 22:
    case 24:
    case 25:
      r = uniform(querySurfaceCornerRadius(item, resolveSurfaceFamily(item, context), context, context.cornerRadius));
      break;
    case 19:
    case 20:
    case 23:
      r = uniform(
          querySurfaceCornerRadius(item, resolveSurfaceFamily(item, context), context, context.overlayCornerRadius));
      break;
    case 40:
      r = uniform(
          querySurfaceCornerRadius(item, resolveSurfaceFamily(item, context), context, context.smallCornerRadius));
      break;
    default: break;
  }
  clip.radii = {r, r, r, r};
  return clip;
}

// Gives the distance a blur reaches beyond the frame. It asks the same question as drawWidgetBlur,
// so a change to one must be made in the other or the extent no longer fits what is painted.
float widgetBlurExtent(const PaintItem& item, const PaintContext& context) noexcept {
  if (item.widget == nullptr) return 0;
  float extent;
  if (context.controlExtensionHook != nullptr) {
    std::uint8_t request[e::kRequestSize], result[e::kResultSize];
    buildEffectPlanRequest(request, e::kBackdrop, item, context);
    runEffectPlan(context, request, result);
    extent = getF(result + e::kWordAt);
  } else {
    extent = builtinBlurRadius(*item.widget, context);
  }
  // Negative values become 0, and so does NaN, because the comparison is false for it.
  return extent > 0 ? extent : 0;
}

PlatformError drawWidgetBlur(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  if (item.widget == nullptr) return PlatformError::Success;
  // The tests for radius and empty frame further down belong to the built-in rule. An owner sees
  // empty frames too and decides for itself.
  if (context.controlExtensionHook != nullptr) {
    std::uint8_t request[e::kRequestSize], result[e::kResultSize];
    buildEffectPlanRequest(request, e::kBackdrop, item, context);
    runEffectPlan(context, request, result);
    return emitEffectPlanSteps(list, result);
  }
  const float radius = builtinBlurRadius(*item.widget, context);
  // Written as a negated comparison so that a NaN radius also draws nothing.
  if (!(radius > 0) || item.frame.width == 0 || item.frame.height == 0) return PlatformError::Success;
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::Blur);
  c.blur = {commandIdentity(item.drawingId, 12), item.frame, radius};
  return appendCommand(list, c);
}

// Has no built-in path, so the context must have an owner. The area travels beside the item's
// frame, and its state bit tells the owner that it is there.
PlatformError drawPlannedOverlayBackdrop(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                         RenderRect area) noexcept {
  std::uint8_t request[e::kRequestSize], result[e::kResultSize];
  buildEffectPlanRequest(request, e::kBackdrop, item, context, &area);
  runEffectPlan(context, request, result);
  return emitEffectPlanSteps(list, result);
}

PlatformError drawContainerBackground(DisplayListBuffer& list, const PaintItem& item,
                                      const PaintContext& context) noexcept {
  if (context.controlExtensionHook != nullptr) {
    std::uint8_t request[e::kRequestSize], result[e::kResultSize];
    buildEffectPlanRequest(request, e::kBackground, item, context);
    runEffectPlan(context, request, result);
    // Status 1 means the owner needs the row's state colour. It is worked out only now, since
    // finding it may call an appearance hook.
    if (get32(result + e::kStatusAt) == 1) {
      // The request is otherwise unchanged, so the owner sees the same question with the colour
      // added. A second request for it ends the process, which keeps this to two rounds.
      putColor(request + e::kStateColorAt, rowStateColor(item, context));
      runEffectPlan(context, request, result);
      requireCompiled(get32(result + e::kStatusAt) == 0, "effect plan repeated its appearance query");
    }
    return emitEffectPlanSteps(list, result);
  }
  const float r = explicitRadius(item);
  const OptionalColor& background = item.overrides[kFillOverride];
  RenderColor color;
  // Such an item shows no states: hovering a container without actions changes nothing. Only its
  // own fill is painted, and only if its alpha is above 0.
  if (item.drawingId == 0 || item.disabled || !interactive(item)) {
    if (background.present == 0 || !(background.a > 0)) return PlatformError::Success;
    color = fromOptional(background);
  } else {
    const bool hovered = item.hovered && !item.hoverIgnored;
    // An interactive item at rest without its own fill paints nothing. The family's rest fill is
    // not looked up in that case.
    if (background.present == 0 && !item.selected && !item.pressed && !hovered) return PlatformError::Success;
    color = rowStateColor(item, context);
    if (!(color.a > 0)) return PlatformError::Success;
  }
  return appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, {r, r, r, r}, color);
}

PlatformError drawVirtualContainer(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                   const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                   const LayoutContext& layoutContext,
                                   PlatformError (*children)(void* childContext, DisplayListBuffer& list),
                                   void* childContext) noexcept {
  // Packs the loose arguments into a scroll request with the three middle pointers null, so both
  // overloads share one body.
  return drawVirtualContainer(list, item, context, {nodes, count, nullptr, nullptr, nullptr, &layoutContext}, index,
                              children, childContext);
}

// The order matters: push the clip, draw the children, pop, then draw the scroll bars. Coming
// after the pop, the bars lie over the children and are not cut by the clip.
PlatformError drawVirtualContainer(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                   const ScrollObservationRequest& scroll, std::uint64_t index,
                                   PlatformError (*children)(void* childContext, DisplayListBuffer& list),
                                   void* childContext) noexcept {
  const std::uint64_t count = scroll.count;
  const ClipCommand clip =
      clipsChildren(item) ? effectClip(item, context) : ClipCommand{commandIdentity(item.drawingId, 1), item.frame, {}};
  if (const PlatformError e = appendPushClip(list, clip.elementId, clip.rect, clip.radii); e != PlatformError::Success)
    return e;
  // Without a callback the clip pair is written empty and the bars still follow.
  if (children != nullptr) {
    if (const PlatformError e = children(childContext, list); e != PlatformError::Success) return e;
  }
  if (const PlatformError e = appendPopClip(list); e != PlatformError::Success) return e;
  // The index picks the node in the scroll request, so one at or past the count has no bars to
  // show.
  if (item.widget == nullptr || (item.widget->presentation & 2) != 0 || index >= count) return PlatformError::Success;
  const WidgetNode& w = *item.widget;
  RenderRect f = item.frame;
  // The position must move while the width is still negative: x 10 with width -4 becomes x 6 with
  // width 4.
  if (f.width < 0) f.x += f.width, f.width = -f.width;
  if (f.height < 0) f.y += f.height, f.height = -f.height;
  const float left = std::min(std::max(w.padding.left, 0.0f), f.width);
  const float top = std::min(std::max(w.padding.top, 0.0f), f.height);
  // Padding can use up the whole frame. A width of 80 with 10 on the left and 90 on the right
  // gives -20, raised to 0, and the next test then skips the bars.
  const float width = std::max(f.width - left - std::max(w.padding.right, 0.0f), 0.0f);
  const float height = std::max(f.height - top - std::max(w.padding.bottom, 0.0f), 0.0f);
  if (!(width > 0) || !(height > 0)) return PlatformError::Success;
  const ScrollObservation vertical =
      collectVerticalScrollObservation(scroll, index, WidgetRect{f.x + left, f.y + top, width, height});
  // Left empty, as only vertical scrolling is observed here. It still goes to the shape query and
  // to its own scroll bar call.
  const ScrollObservation horizontal{};
  // Both observations go into this query, but the inset it returns is used for the vertical bar
  // only. The bars take the whole frame, while the observation above uses the padded box.
  const float inset = queryControlShape(f, vertical, horizontal, context, true);
  if (const PlatformError e = drawScrollBar(list, f, vertical, context, item.drawingId, true, 2, inset);
      e != PlatformError::Success)
    return e;
  return drawScrollBar(list, f, horizontal, context, item.drawingId, false, 4, 0);
}

}  // namespace ui::paint
