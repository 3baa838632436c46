/*
 * Turns one widget node into display-list commands, either by a fixed switch over its kind or by
 * the step list a render recipe hook returns. Both routes share the same drawing functions and the
 * same helpers for painting children, plain or inside a clip. Painting children goes back through
 * paintChildrenInLayerOrder, so the code recurses down the tree, and the order of calls decides
 * what lies on top. The first error ends the work and is passed up unchanged.
 */
#include "ui/paint/container_recipes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "ui/layout/scroll_content.h"
#include "ui/paint/button_recipes.h"
#include "ui/paint/child_painting.h"
#include "ui/paint/control_geometry.h"
#include "ui/paint/control_hooks.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/effect_plans.h"
#include "ui/paint/leaf_programs.h"
#include "ui/paint/line_recipes.h"
#include "ui/paint/disclosure_group_recipes.h"
#include "ui/paint/focus_group_recipes.h"
#include "ui/paint/paint_walk.h"
#include "ui/paint/paint_walk_plan.h"
#include "ui/paint/surface_plans.h"
#include "ui/paint/surface_recipes.h"
#include "ui/paint/surfaces.h"
#include "ui/paint/tooltip_recipes.h"
#include "ui/paint/text_area_recipes.h"
#include "ui/paint/text_input_recipes.h"
#include "ui/paint/scroll_bars.h"
#include "ui/paint/scroll_observations.h"
#include "ui/paint/row_recipes.h"
#include "ui/paint/slider_recipes.h"
#include "ui/paint/status_recipes.h"
#include "ui/paint/tab_recipes.h"
#include "ui/paint/toggle_recipes.h"
#include "ui/paint/walk_support.h"
#include "ui/paint/text_rects.h"
#include "ui/paint/widget_recipes.h"

namespace ui::paint {

namespace {

// The view's scroll observations, asked of its semantic program when it carries one.
ScrollObservationRequest scrollRequestOf(const PaintTree& t) noexcept {
  return {t.nodes, t.count, t.semanticProgram, t.askSemanticScroll, t.askContext, t.layout};
}

PlatformError append(DisplayListBuffer& list, const RenderCommand& c) noexcept { return copyDisplayListCommand(list, c); }

// Each push must be matched by popClip after the clipped content. The identity has to be distinct
// from those of the widget's other commands.
PlatformError pushClip(DisplayListBuffer& list, std::uint64_t identity, RenderRect rect) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::PushClip);
  c.clip = {identity, rect, {0, 0, 0, 0}};
  return append(list, c);
}

PlatformError popClip(DisplayListBuffer& list) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::PopClip);
  return append(list, c);
}

PlatformError children(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                       const PaintContext& context, const InteractionTargets& targets) noexcept {
  return paintChildrenInLayerOrder(list, tree, index, 1, context, targets);
}

// Clips the children to the item's whole frame, whatever clipsContent says. The part number tells
// this clip's identity apart from the widget's other commands. An error returns at once, before
// the pop is written.
PlatformError clippedTo(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                        const PaintContext& context, const InteractionTargets& targets, const PaintItem& item,
                        std::uint64_t part) noexcept {
  if (PlatformError e = pushClip(list, commandIdentity(item.drawingId, part), item.frame); e != PlatformError::Success)
    return e;
  if (PlatformError e = children(list, tree, index, context, targets); e != PlatformError::Success) return e;
  return popClip(list);
}

// The bars follow the closing of the clip, so they lie above the children and are not cut by it.
PlatformError drawScrollContainer(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                                  const PaintContext& context, const InteractionTargets& targets,
                                  const PaintItem& item) noexcept {
  if (PlatformError e = clippedTo(list, tree, index, context, targets, item, 1); e != PlatformError::Success) return e;
  const WidgetNode& n = tree.nodes[index];
  // Bit 1 of presentation turns the bars off; the content is already painted and clipped by then.
  if ((n.presentation & 2) != 0) return PlatformError::Success;
  const WidgetRect box = widgetContentBox(n);
  const ScrollObservationRequest scroll = scrollRequestOf(tree);
  const ScrollObservation v = collectVerticalScrollObservation(scroll, index, box);
  const ScrollObservation h = collectHorizontalScrollObservation(scroll, index, box);
  return drawScrollBars(list, item.frame, v, h, context, item.drawingId);
}

bool isVirtualised(const WidgetNode& n) noexcept { return (n.virtualized & 1) != 0; }

RenderColor colorOf(const PaintColor& c) noexcept { return {c.r, c.g, c.b, c.a}; }

Paint solid(RenderColor color) noexcept {
  Paint p{};
  p.tag = 0;
  p.color = color;
  return p;
}

float panelRadius(const PaintItem& item, const PaintContext& c) noexcept {
  return surfaceCornerRadius(item, c.panelFamily, c, c.cornerRadius);
}

float panelBorderWidth(const PaintItem& item, const PaintContext& c) noexcept {
  return surfaceLineWidth(item, c.panelFamily, c, c.surfaceBorderWidth);
}

// The fill of a panel that is not flat: the appearance owner's (op 28), else the fill override,
// else the panel family's rest fill, else controlHoverColor.
RenderColor panelFill(const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily& family = c.panelFamily;
  const RenderColor base = family.colors[kRestFill].present != 0 ? paint::colorOf(family.colors[kRestFill])
                                                                 : colorOf(c.controlHoverColor);
  // The hook takes precedence over the fill override and receives the family or hover colour as
  // its base.
  if (item.appearanceHook != nullptr) return queryFillOverrideColor(item, base);
  const OptionalColor& o = item.overrides[kFillOverride];
  return o.present != 0 ? paint::colorOf(o) : base;
}

// Carries the arguments of children through the untyped callback pointer. It holds pointers to the
// caller's objects and itself lives on the stack of drawVirtual, so the callback may run only
// during that call.
struct ChildCall {
  const PaintTree* tree;
  std::uint64_t index;
  const PaintContext* context;
  const InteractionTargets* targets;
};

PlatformError childCall(void* opaque, DisplayListBuffer& list) noexcept {
  const ChildCall& c = *static_cast<const ChildCall*>(opaque);
  return children(list, *c.tree, c.index, *c.context, *c.targets);
}

PlatformError drawVirtual(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                          const PaintContext& context, const InteractionTargets& targets, const PaintItem& item) noexcept {
  ChildCall call{&tree, index, &context, &targets};
  return drawVirtualContainer(list, item, context, scrollRequestOf(tree), index, childCall, &call);
}

// Whether focus is on a focus group (kind 60) or inside it.
bool focusWithin(const PaintTree& tree, std::uint64_t index, const PaintItem& item,
                 const InteractionTargets& targets) noexcept {
  // Bit 0 says that the answer was already worked out and bit 2 holds it: 1 means no focus within,
  // 5 means focus within. Without bit 0 the answer is found from the item, the targets or the
  // tree.
  if ((item.plannedFocus & 1u) != 0) return (item.plannedFocus & 4u) != 0;
  if (item.focused) return true;
  // With neither focus target present, the focus state in the nodes themselves decides; as soon as
  // one is present, only focusVisible is looked for among the descendants.
  if (targets.focused.present == 0 && targets.focusVisible.present == 0)
    return hasFocusedDescendantByState(tree.nodes, tree.count, index);
  return containsWidget(tree.nodes, tree.count, index, targets.focusVisible.value, targets.focusVisible.present != 0);
}

}  // namespace

// The usual last step of drawKindRow. The clip comes from effectClip rather than the bare frame
// that clippedTo uses, and is written only for a node that asks for clipping.
PlatformError paintClippedChildren(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                                   const PaintContext& context, const InteractionTargets& targets,
                                   const PaintItem& item) noexcept {
  if (tree.nodes[index].clipsContent == 0) return children(list, tree, index, context, targets);
  // A clip around no children draws nothing, and its identity is the one a clipping text recipe
  // already gave its own clip: two commands of one identity would fail the whole list.
  if (!hasPaintChildren(tree, index)) return PlatformError::Success;
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::PushClip);
  c.clip = effectClip(item, context);
  if (PlatformError e = append(list, c); e != PlatformError::Success) return e;
  if (PlatformError e = children(list, tree, index, context, targets); e != PlatformError::Success) return e;
  return popClip(list);
}

// Answers how a disclosure's children are painted: 0 not at all, 2 by the ordinary path, anything
// else clipped to the frame. drawKindRow acts on the answer and fillRenderRecipeRequest passes it
// to the hook, so both routes see the same decision. A compiled plan settles it before the node's
// state is read.
std::uint8_t decideDisclosureChildPolicy(const PaintTree& tree, std::uint64_t index, const PaintItem& item,
                                         const InteractionTargets& targets) noexcept {
  if (const CompiledPaintWalkPlan* plan = lookupCompiledPaintWalkPlan(tree))
    return decodePaintWalkSlot(*plan, index).lanes[paintWalkLane() & 1].childPolicy;
  const WidgetNode& n = tree.nodes[index];
  // Either the expanded bit or a value of at least 0.5 makes it open, so a value of 0.4 without
  // the bit counts as closed. The kOpen flag of the recipe request uses the same test and must
  // change with it.
  const bool open = (n.expanded & 1) != 0 || n.value >= 0.5f;
  if ((n.kind & 63u) == 14 && !open) {
    // A closed disclosure still shows its children, clipped, while its id is in the reveal list.
    // An id of 0 is not looked up, so such nodes cannot match one another by accident.
    if (item.widget != nullptr && n.id != 0)
      for (std::uint64_t i = 0; i < targets.revealCount; ++i)
        if (targets.revealIds[i] == n.id) return 1;
    return 0;
  }
  return layout::isExpanderContentRevealed(tree.nodes, tree.count, index) ? 2 : 1;
}

// A flat panel is an optional fill with a rule along its bottom edge; any other panel is a fill
// with an optional stroke all round. In both, an override colour wins over the panel family's
// colour. The fill uses part 1 and the rule or stroke part 2, even when the fill is left out, so
// the identities stay put.
PlatformError drawPanel(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const RenderRect f = item.frame;
  const float radius = panelRadius(item, c);
  const AppearanceFamily& family = c.panelFamily;
  const OptionalColor& fillOverride = item.overrides[kFillOverride];
  const OptionalColor& borderOverride = item.overrides[kBorderOverride];
  if (surfacesDrawByPlan(c)) {
    namespace w = surface_wire;
    const bool flat = (c.flatPanels & 1) != 0;
    const OptionalColor* fill = fillOverride.present != 0             ? &fillOverride
                                : family.colors[kRestFill].present != 0 ? &family.colors[kRestFill]
                                                                        : nullptr;
    const OptionalColor* border = borderOverride.present != 0             ? &borderOverride
                                  : family.colors[kBorder].present != 0 ? &family.colors[kBorder]
                                                                          : nullptr;
    SurfaceInputs in;
    // The flags mirror the fallbacks of the built-in drawing. With no override and no family
    // colour, a flat panel reports only the second colour, because its rule falls back to
    // borderColor; any other panel reports only the first, because panelFill always has an answer.
    if (fill != nullptr || !flat) in.state |= w::kFirstColorPresent;
    if (border != nullptr || flat) in.state |= w::kSecondColorPresent;
    // The appearance hook is consulted only for a panel that is not flat, as in the built-in
    // branches below.
    in.colors[w::kFillColor] = flat ? (fill != nullptr ? colorOf(*fill) : RenderColor{}) : panelFill(item, c);
    in.colors[w::kBorderColor] = border != nullptr ? colorOf(*border) : flat ? colorOf(c.borderColor) : RenderColor{};
    in.scalars[w::kRadius] = radius;
    in.scalars[w::kBorderWidth] = panelBorderWidth(item, c);
    return drawSurfacePlan(w::kPanel, list, item, c, in);
  }
  // Only the built-in drawing skips a panel of no size; a surface plan owner decides for itself.
  // A frame of negative size is measured normalised: only a zero (or NaN) extent draws nothing.
  if (!(std::fabs(f.width) > 0) || !(std::fabs(f.height) > 0)) return PlatformError::Success;
  RenderCommand cmd{};
  if ((c.flatPanels & 1) != 0) {
    const OptionalColor* fill = fillOverride.present != 0 ? &fillOverride
                                : family.colors[kRestFill].present != 0 ? &family.colors[kRestFill]
                                                                        : nullptr;
    if (fill != nullptr) {
      cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRoundedRect);
      cmd.fillRoundedRect = {commandIdentity(item.drawingId, 1), f, {radius, radius, radius, radius}, solid(colorOf(*fill))};
      if (PlatformError e = append(list, cmd); e != PlatformError::Success) return e;
    }
    // The rule may not be thicker than the panel is high: a height of 1 with a border width of 2
    // gives a rule of 1. A negative height gives a negative width, and the next test then drops
    // the rule.
    const float width = std::fmin(f.height, panelBorderWidth(item, c));
    if (!(width > 0)) return PlatformError::Success;
    RenderRect rule{f.x, f.y + f.height - width, f.width, width};
    if ((c.snapGeometry & 1) != 0 && std::isfinite(c.scale) && c.scale > 0) {
      // Snaps the edges rather than the size, so the rule meets the device pixel grid on both
      // sides. At scale 1.5 a rule from 49 to 50 goes to 73.5 and 75 device pixels, rounds to 74
      // and 75, and ends up one device pixel thick.
      const auto snap = [s = c.scale](float v) noexcept { return static_cast<float>(std::round(double(v) * s) / s); };
      const float left = snap(rule.x), top = snap(rule.y), right = snap(rule.x + rule.width),
                  bottom = snap(rule.y + rule.height);
      // A frame of negative width puts right below left; the lower bound of 0 keeps such an extent
      // from reaching the command.
      rule = {left, top, std::fmax(right - left, 0.0f), std::fmax(bottom - top, 0.0f)};
    }
    const RenderColor color = borderOverride.present != 0             ? colorOf(borderOverride)
                              : family.colors[kBorder].present != 0 ? colorOf(family.colors[kBorder])
                                                                      : colorOf(c.borderColor);
    // Cleared before reuse so that nothing of the fill command is carried into the rule.
    cmd = {};
    cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
    cmd.fillRect = {commandIdentity(item.drawingId, 2), rule, solid(color)};
    return append(list, cmd);
  }
  const RenderColor fill = panelFill(item, c);
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRoundedRect);
  cmd.fillRoundedRect = {commandIdentity(item.drawingId, 1), f, {radius, radius, radius, radius}, solid(fill)};
  if (PlatformError e = append(list, cmd); e != PlatformError::Success) return e;
  const OptionalColor* border = borderOverride.present != 0             ? &borderOverride
                                : family.colors[kBorder].present != 0 ? &family.colors[kBorder]
                                                                        : nullptr;
  // Unlike the flat rule, the outline has no fallback to borderColor: without an override or a
  // family border there is none.
  if (border == nullptr) return PlatformError::Success;
  StrokeRectCommand stroke{commandIdentity(item.drawingId, 2), f, {radius, radius, radius, radius},
                           panelBorderWidth(item, c), solid(colorOf(*border))};
  cmd = {};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  cmd.strokeRect = snapStrokeRectToDevicePixels(stroke, c);
  return append(list, cmd);
}

// The state colour is worked out first because both routes need it: the leaf program receives its
// alpha, and the built-in route uses it to decide whether to draw at all.
PlatformError drawRowWash(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const RenderColor color = rowStateColor(item, context);
  if (context.controlExtensionHook != nullptr) {
    // The leaf program places the wash: one fill per step, in the state colour.
    namespace lw = leaf_wire;
    // Packs the item's state into bits for the leaf program; a row that is hovered and selected
    // sends kHovered and kSelected together.
    const std::uint8_t state = static_cast<std::uint8_t>(
        (item.hovered ? lw::kHovered : 0) | (item.pressed ? lw::kPressed : 0) | (item.focused ? lw::kFocused : 0) |
        (item.disabled ? lw::kDisabled : 0) | (item.selected ? lw::kSelected : 0));
    const ControlProgram program = runLeafDrawingProgram(context, lw::kRowWashKind, 0, item, state, color.a);
    // A program of no steps draws nothing, and several steps give several fills. Each step's value
    // serves as the identity of its fill, so the built-in part number is not used here.
    for (std::uint32_t i = 0; i < program.count; ++i) {
      requireCompiled(program.steps[i].capability == 0, "unsupported row wash capability");
      const LeafGeometry g = queryLeafGeometry(context, leaf_geometry_wire::kRowWash, item.frame, {}, {}, 0, false);
      if (PlatformError e = appendFillRect(list, program.steps[i].value, g.rects[0], color); e != PlatformError::Success)
        return e;
    }
    return PlatformError::Success;
  }
  // A fully transparent wash adds no command; the negated test also catches a NaN alpha. The leaf
  // program route does not make this test.
  if (!(color.a > 0)) return PlatformError::Success;
  return appendFillRect(list, commandIdentity(item.drawingId, 1), item.frame, color);
}

// A case that breaks has drawn only the widget itself and relies on the shared end of the function
// to check the error and paint the children. A case that returns has dealt with its children
// already, or has decided to leave them out. A new kind must follow one of the two patterns, or
// its children are painted twice or not at all.
PlatformError drawKindRow(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                          const PaintContext& context, const InteractionTargets& targets,
                          const PaintItem& item) noexcept {
  const WidgetNode& n = tree.nodes[index];
  PlatformError e = PlatformError::Success;
  switch (n.kind & 63u) {
    case 0:
    case 1:
    case 2:
      e = drawContainerBackground(list, item, context);
      break;
    case 3:
    case 7:
      // Returns directly because drawVirtualContainer is given childCall to paint the children;
      // breaking here would reach paintClippedChildren as well.
      if (isVirtualised(n)) return drawVirtual(list, tree, index, context, targets, item);
      break;
    case 4:
    case 5:
      if (isVirtualised(n)) {
        if (PlatformError v = drawVirtual(list, tree, index, context, targets, item); v != PlatformError::Success) return v;
        return drawLeafRows(list, tree.nodes, tree.count, index, context, item, true);
      }
      // The leaf rows come after the children and outside their clip, hence the early returns here
      // in place of the shared end. The last argument of drawLeafRows tells the two variants
      // apart.
      if (PlatformError v = paintClippedChildren(list, tree, index, context, targets, item); v != PlatformError::Success)
        return v;
      return drawLeafRows(list, tree.nodes, tree.count, index, context, item, false);
    case 6:
      return drawScrollContainer(list, tree, index, context, targets, item);
    case 12:
      e = drawPanel(list, item, context);
      break;
    case 14:
      if (PlatformError h = drawDisclosureHeader(list, item, context); h != PlatformError::Success) return h;
      // Policy 2 leaves both switches and ends in the ordinary child painting; policy 0 stops
      // after the header; any other value clips the children to the frame under part 9.
      switch (decideDisclosureChildPolicy(tree, index, item, targets)) {
        case 0: return PlatformError::Success;
        case 2: break;
        default: return clippedTo(list, tree, index, context, targets, item, 9);
      }
      break;
    case 15: {
      if (PlatformError g = drawGroupBackground(list, item, context); g != PlatformError::Success) return g;
      // Only the children get the inner context; the background before them and the caption after
      // them use the outer one. The caption comes last and so lies over the content.
      const PaintContext inner = groupContentPaintContext(item, context);
      if (PlatformError g = paintClippedChildren(list, tree, index, inner, targets, item); g != PlatformError::Success)
        return g;
      return drawGroupCaption(list, item, context);
    }
    case 17:
      e = drawNoticeBanner(list, item, context);
      break;
    case 18:
      e = drawTitledCard(list, item, context);
      break;
    case 19:
    case 20:
    case 21: {
      // The backdrop covers the whole presentation root when its bounds are published, and only
      // the widget's own frame otherwise. It must precede the surface, which would be covered by
      // it if drawn first.
      const CommandExtent root = publishedPresentationRootBounds();
      const RenderRect area = root.present != 0 ? RenderRect{root.x, root.y, root.width, root.height} : item.frame;
      if (PlatformError b = drawOverlayBackdrop(list, item, context, area); b != PlatformError::Success) return b;
      e = (n.kind & 63u) == 21 ? drawStandardOverlaySurface(list, item, context)
                                : drawLargeOverlaySurface(list, item, context);
      break;
    }
    case 23:
      e = drawElevatedSurface(list, item, context);
      break;
    case 40:
      e = drawTooltip(list, item, context);
      break;
    case 60: {
      // The item is const, so the focus result goes into a copy; the children are afterwards
      // painted with the original item.
      PaintItem group = item;
      group.focused = focusWithin(tree, index, item, targets);
      e = drawFocusGroup(list, group, context);
      break;
    }
    case 16:
    case 22:
      e = drawPanelSurface(list, item, context);
      break;
    case 24:
    case 25:
      e = drawMenuSurface(list, item, context);
      break;
    case 43:
      e = drawRowWash(list, item, context);
      break;
    case 35:
    case 36:
      e = drawTextInput(list, item, context);
      break;
    case 39:
      // Kind 39 serves both forms: bit 0 of presentation selects the text area, and without it the
      // ordinary text input is drawn.
      e = (n.presentation & 1u) != 0 ? drawTextArea(list, item, context) : drawTextInput(list, item, context);
      break;
    case 53:
      e = drawSeparator(list, item, context);
      break;
    case 54:
      e = drawSkeleton(list, item, context);
      break;
    case 58:
      e = drawDivider(list, item, context);
      break;
    case 29:
      e = drawAvatar(list, item, context);
      break;
    case 30:
      e = drawBadge(list, item, context);
      break;
    case 41:
      e = drawMenuItem(list, item, context);
      break;
    case 42:
      e = drawListItem(list, item, context);
      break;
    case 44:
      e = drawGridCell(list, item, context);
      break;
    case 45:
      e = drawStatusBar(list, item, context);
      break;
    case 31:
    case 32:
    case 50:
      e = drawButton(list, item, context);
      break;
    case 33:
      e = drawIconButton(list, item, context);
      break;
    case 34:
      e = drawSelectBox(list, item, context);
      break;
    case 37:
    case 38:
      e = drawSearchOrComboInput(list, item, context);
      break;
    case 46:
      e = drawTab(list, item, context);
      break;
    case 47:
      e = drawCheckbox(list, item, context);
      break;
    case 48:
      e = drawRadio(list, item, context);
      break;
    case 49:
      e = drawSwitch(list, item, context);
      break;
    case 51:
      e = drawSlider(list, item, context);
      break;
    case 52:
      e = drawProgressBar(list, item, context);
      break;
    case 26:
    case 27:
    case 28:
    case 55:
    case 56:
    case 61:
    case 62:
      e = drawInstalledWidgetRecipe(list, tree, index, targets, item, context);
      break;
    // A kind not listed draws nothing of its own, but its children are still painted below.
    default:
      break;
  }
  if (e != PlatformError::Success) return e;
  return paintClippedChildren(list, tree, index, context, targets, item);
}

}  // namespace ui::paint

namespace ui::paint {

namespace {

namespace rr = render_recipe_wire;

// Describes the node to the recipe hook in a fixed byte layout: kind, flags, spacing and, for kind
// 14, the child policy. It reads the node and draws nothing.
void fillRenderRecipeRequest(std::uint8_t* q, const PaintTree& tree, std::uint64_t index, const PaintItem& item,
                             const PaintContext& context, const InteractionTargets& targets) noexcept {
  const WidgetNode& n = tree.nodes[index];
  const unsigned kind = n.kind & 63u;
  // Clears the whole request first, so fields that are not written below, such as the policy of
  // any kind but 14, reach the hook as 0 and not as stack contents.
  std::memset(q, 0, rr::kRequestSize);
  put16(q, 299);
  q[2] = 1;
  if (kind == 14) q[rr::kPolicyAt] = decideDisclosureChildPolicy(tree, index, item, targets);
  std::uint32_t flags = 0;
  if (n.clipsContent != 0) flags |= rr::kClipsChildren;
  if (isVirtualised(n)) flags |= rr::kVirtualised;
  if (n.spanCount != 0) flags |= rr::kSpans;
  if (hasOnlyPlainSpans(n)) flags |= rr::kPlainSpans;
  if ((n.presentation & 1u) != 0) flags |= rr::kPresentation0;
  if ((n.presentation & 2u) != 0) flags |= rr::kPresentation1;
  if ((n.expanded & 1u) != 0 || n.value >= 0.5f) flags |= rr::kOpen;
  if (n.itemCount != 0) flags |= rr::kItems;
  if ((n.hidden & 1u) != 0) flags |= rr::kHidden;
  if ((context.attachedGroups & 1u) != 0) flags |= rr::kAttached;
  // Either a positive blur radius or bit 0 of blurFlags is enough to set the flag.
  if (n.blurRadius > 0 || (n.blurFlags & 1u) != 0) flags |= rr::kBackdrop;
  put32(q + rr::kFlagsAt, flags);
  putF(q + rr::kJoinSpacingAt, n.spacing);
  put32(q + rr::kKindAt, kind);
}

// Checks the whole answer so that drawByRenderRecipe can run the steps without testing them again.
// A step is eight bytes, a 32-bit operation and a 32-bit argument, and the returned text names the
// first rule that is broken. A mode of 1 or 2 gets the last message even when everything else
// holds.
std::string_view checkRenderRecipe(CompiledAnswerView a) noexcept {
  const std::uint32_t mode = a.u32(4), count = a.u32(8);
  if (a.u32(0) != 1 || mode > 2 || count > rr::kMaxSteps || a.u32(12) != 0) return "invalid render recipe result";
  if (mode != 0 && count != 0) return "invalid inactive render recipe";
  // The count was bounded just above, which keeps the start of the tail in range. With two steps,
  // everything from 16 bytes after kStepsAt up to the end of the result must be zero.
  if (!a.zero(rr::kStepsAt + 8 * std::size_t(count), rr::kResultSize)) return "invalid render recipe tail";
  // All operations are checked before any argument, so an unknown operation is reported even if an
  // earlier step has a bad argument.
  for (std::uint32_t i = 0; i < count; ++i)
    if (a.u32(rr::kStepsAt + 8 * i) >= 7) return "invalid render capability";
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t op = a.u32(rr::kStepsAt + 8 * i), arg = a.u32(rr::kStepsAt + 8 * i + 4);
    bool ok;
    switch (op) {
      // The limit matches drawCapability, whose cases run to 43 and whose default stands for 44.
      // Adding a capability means changing both places.
      case 1: ok = arg < 45; break;
      // Allows only bits 0, 1, 8 and 9: 0x102 passes, while 0x104 fails because of bit 2.
      case 3: ok = (arg & ~0x303u) == 0; break;
      case 4:
      case 5: ok = arg < 2; break;
      default: ok = arg == 0; break;
    }
    if (!ok) return "invalid render capability arguments";
  }
  return mode != 0 ? "inactive retained render recipe" : "";
}

// Text with no visible rectangle adds no commands and counts as success, so the steps after it
// still run.
PlatformError drawVisibleText(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                              const PaintContext& context, const InteractionTargets& targets, const PaintItem& item,
                              bool rich) noexcept {
  const std::optional<RenderRect> visible = computeVisibleTextRect(tree, index, item.frame, targets);
  if (!visible) return PlatformError::Success;
  return rich ? drawInstalledRichTextBlock(list, item, context, *visible, TextDrawOverride{})
              : drawInstalledTextContent(list, item, context, *visible);
}

// The recipe a render capability names; the widget recipes through the installed table.
PlatformError drawCapability(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                             const PaintContext& context, const InteractionTargets& targets, const PaintItem& item,
                             std::uint32_t capability) noexcept {
  // Installed recipes are optional. When the table or the entry asked for is null, the capability
  // draws nothing and reports success.
  const WidgetRecipeTable* t = installedWidgetRecipes();
  switch (capability) {
    case 0: return drawContainerBackground(list, item, context);
    case 1: return drawRowWash(list, item, context);
    case 2: return drawPanel(list, item, context);
    case 3: return drawNoticeBanner(list, item, context);
    case 4: return drawTitledCard(list, item, context);
    case 5:
    case 6: return drawLargeOverlaySurface(list, item, context);
    case 7: return drawStandardOverlaySurface(list, item, context);
    case 8: return drawDisclosureHeader(list, item, context);
    case 9: return drawGroupBackground(list, item, context);
    case 10: return drawPanelSurface(list, item, context);
    case 11: return drawElevatedSurface(list, item, context);
    case 12: return drawMenuSurface(list, item, context);
    case 13: {
      // Unlike the two cases after it, this one calls the recipe even when nothing is visible, and
      // then passes an all-zero extent; the trailing 1 is set only with a real rectangle.
      if (t == nullptr || t->text == nullptr) return PlatformError::Success;
      const std::optional<RenderRect> visible = computeVisibleTextRect(tree, index, item.frame, targets);
      CommandExtent v{};
      if (visible) v = {visible->x, visible->y, visible->width, visible->height, 1};
      return t->text(list, item, context, v);
    }
    case 14: return drawVisibleText(list, tree, index, context, targets, item, true);
    case 15: return drawVisibleText(list, tree, index, context, targets, item, false);
    case 16: return t != nullptr && t->icon != nullptr ? t->icon(list, item, context) : PlatformError::Success;
    case 17: return t != nullptr && t->image != nullptr ? t->image(list, item, context) : PlatformError::Success;
    case 18: return t != nullptr && t->mediaFrame != nullptr ? t->mediaFrame(list, item) : PlatformError::Success;
    case 19:
      return t != nullptr && t->terminal != nullptr ? t->terminal(list, item, context, terminalFocus(item, targets))
                                                    : PlatformError::Success;
    case 20: return drawAvatar(list, item, context);
    case 21: return drawBadge(list, item, context);
    case 22: return drawButton(list, item, context);
    case 23: return drawIconButton(list, item, context);
    case 24: return drawSelectBox(list, item, context);
    case 25: return drawTextInput(list, item, context);
    case 26: return drawTextArea(list, item, context);
    case 27: return drawSearchOrComboInput(list, item, context);
    case 28: return drawTooltip(list, item, context);
    case 29: return drawMenuItem(list, item, context);
    case 30: return drawListItem(list, item, context);
    case 31: return drawGridCell(list, item, context);
    case 32: return drawStatusBar(list, item, context);
    case 33: return drawTab(list, item, context);
    case 34: return drawCheckbox(list, item, context);
    case 35: return drawRadio(list, item, context);
    case 36: return drawSwitch(list, item, context);
    case 37: return drawSlider(list, item, context);
    case 38: return drawProgressBar(list, item, context);
    case 39: return drawSeparator(list, item, context);
    case 40: return drawDivider(list, item, context);
    case 41: return drawSkeleton(list, item, context);
    case 42: return t != nullptr && t->indicator != nullptr ? t->indicator(list, item, context) : PlatformError::Success;
    case 43: return t != nullptr && t->chart != nullptr ? t->chart(list, item, context) : PlatformError::Success;
    // Reached for 44 alone, since checkRenderRecipe refuses larger numbers. The focus result goes
    // into a copy, as drawKindRow does for kind 60.
    default: {
      PaintItem group = item;
      group.focused = focusWithin(tree, index, item, targets);
      return drawFocusGroup(list, group, context);
    }
  }
}

// The low two bits choose the clip: 0 none, 1 the effect clip, 2 and 3 the frame under part 1 or
// part 9, the parts that scroll containers and disclosures use in drawKindRow. An argument of
// 0x102 therefore clips to the frame and paints with the group's inner context.
PlatformError paintChildrenStep(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                                const PaintContext& context, const InteractionTargets& targets, const PaintItem& item,
                                std::uint32_t arg) noexcept {
  const PaintContext inner = (arg & 0x100u) != 0 ? groupContentPaintContext(item, context) : context;
  switch (arg & 3u) {
    case 0: return children(list, tree, index, inner, targets);
    case 1: {
      RenderCommand c{};
      c.kind = static_cast<std::uint8_t>(RenderCommandKind::PushClip);
      // The clip is built from the outer context even when bit 8 gives the children the inner one.
      c.clip = effectClip(item, context);
      if (PlatformError e = append(list, c); e != PlatformError::Success) return e;
      if (PlatformError e = children(list, tree, index, inner, targets); e != PlatformError::Success) return e;
      return popClip(list);
    }
    default: return clippedTo(list, tree, index, inner, targets, item, (arg & 3u) == 2 ? 1 : 9);
  }
}

}  // namespace

// Lets the hook decide what is drawn and in which order, where drawKindRow has it fixed. The
// children are painted only if a step asks for it, so an answer of no steps leaves the node and
// everything below it undrawn.
PlatformError drawByRenderRecipe(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                                 const PaintContext& context, const InteractionTargets& targets,
                                 const PaintItem& item) noexcept {
  std::uint8_t request[rr::kRequestSize];
  fillRenderRecipeRequest(request, tree, index, item, context, targets);
  std::uint8_t result[rr::kResultSize];
  callCompiledHook(paintHookFunction(context.renderRecipeHook), request, sizeof request, result,
                   exactAnswer("invalid render recipe result"), checkRenderRecipe);
  // Reading count and the steps straight from the bytes relies on the limits in checkRenderRecipe:
  // at most kMaxSteps steps, operations below 7 and arguments within the range of their operation.
  const std::uint32_t count = get32(result + 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t op = get32(result + rr::kStepsAt + 8 * i), arg = get32(result + rr::kStepsAt + 8 * i + 4);
    PlatformError e = PlatformError::Success;
    switch (op) {
      case 0: e = drawWidgetBlur(list, item, context); break;
      case 1: e = drawCapability(list, tree, index, context, targets, item, arg); break;
      case 2: {
        const CommandExtent root = publishedPresentationRootBounds();
        const RenderRect area = root.present != 0 ? RenderRect{root.x, root.y, root.width, root.height} : item.frame;
        e = drawOverlayBackdrop(list, item, context, area);
        break;
      }
      case 3: e = paintChildrenStep(list, tree, index, context, targets, item, arg); break;
      case 4: e = drawLeafRows(list, tree.nodes, tree.count, index, context, item, arg == 1); break;
      case 5: {
        const WidgetNode& n = tree.nodes[index];
        const WidgetRect box = widgetContentBox(n);
        const ScrollObservationRequest scroll = scrollRequestOf(tree);
        const ScrollObservation v = collectVerticalScrollObservation(scroll, index, box);
        // An argument of 0 leaves the horizontal observation empty instead of collecting it; the
        // vertical one is collected either way.
        const ScrollObservation h = arg == 1 ? collectHorizontalScrollObservation(scroll, index, box) : ScrollObservation{};
        e = drawScrollBars(list, item.frame, v, h, context, item.drawingId);
        break;
      }
      // Operation 6, the only one left after the check.
      default: e = drawGroupCaption(list, item, context); break;
    }
    // Stops at the first step that fails; the commands of earlier steps stay in the list.
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace ui::paint
