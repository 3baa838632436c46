// The retained layout pass: a view's declared widget tree, flattened in tree order with its
// frames, becomes the view's retained tree. The pass admits the tree against the view's budgets,
// copies every widget's content (texts, styled runs, menu items, chart labels, series and
// points) into a content store of the view's own, carries the live state the user gave
// interactive widgets over from the previous retained tree by widget identity (switches,
// expanders, sliders, typed text with its caret and selection), clamps scroll offsets and lays
// out anchored surfaces stratum by stratum (an anchored widget inside another anchored widget is
// placed after its container).
//
// Budget refusals leave the view as it was. Failures past admission (an invalid command id in a
// menu item, an anchored layout error) leave the new tree partly rebuilt; the previous content
// stays readable until the pass ends, so live texts carried over never point into freed memory.
//
// Retained nodes keep the children pointers of their declaration (the application's declared
// tree outlives the view's tree or is replaced together with it); the texts and lists they show
// point into the view's content store.
//
// With the runtime in the request, the pass has input routing (through the runtime's layer
// services) build the declared tree's semantics before anything changes, and refuses the tree
// with that build's error (WidgetDepthExceeded, WidgetSemanticsListFull) with the view as it was;
// it asks for the focused widget's focus-return target before the old tree goes, keeps the
// shown and pending tooltips only while they are still bound to their widget, lets the tooltip
// visibility follow and prunes the view's interaction targets against the new tree; text inputs
// keep their scroll offsets inside what their text allows. With the context's retained-layout hook
// the hook orders the anchored strata (retained_strata_hook.h); a widget's compiled state policy
// decides the carried-over state of its toggle (kinds 32, 47, 49, 50), expander (kind 14), size
// (kind 16) or slider (kind 51) (retained_state_policy.h); the context's text-reconcile hook
// decides which live text state a text input keeps (text_reconcile_hook.h). The semantic tree is
// rebuilt on the committed tree through the layer services' builder (input's); without the
// runtime its count stays 0. The tooltip pruning is input routing's (it asks the view's tooltip
// program when there is one). UI thread only: the lookup tables live in a per-thread
// scratch region mapped on first use and unmapped when the thread ends.
//
//   view.declaredTree = &root; view.declaredCount = 1;
//   PlatformError e = applyViewWidgetTree(view, {0, 0, 800, 600});
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/runtime_state.h"
#include "ui/runtime/widget_records.h"

namespace ui::layout {

inline constexpr std::uint64_t kRetainedWidgetLimit = 1024;
inline constexpr std::uint64_t kRetainedAnchoredLimit = 16;
inline constexpr std::uint64_t kRetainedSpanLimit = 1024;
inline constexpr std::uint64_t kRetainedMenuItemLimit = 512;
inline constexpr std::uint64_t kRetainedChartSeriesLimit = 64;
inline constexpr std::uint64_t kRetainedChartPointLimit = 16384;
inline constexpr std::uint64_t kRetainedChartLabelLimit = 512;
inline constexpr std::uint64_t kRetainedContentByteLimit = 524288;

struct RetainedPassRequest {
  const WidgetNode* nodes;  // flat, in tree order, with depth, parent link and frames set
  std::uint64_t count;
  WidgetRect surface;
  std::uint32_t surfaceValue = 0;
  std::uint64_t contextValue = 0;  // 0 keeps the stored one
  // The runtime and the view's index, for what the pass asks of input routing and text editing
  // through the runtime's layer services; null: those steps are left out.
  RuntimeState* state = nullptr;
  std::size_t viewIndex = 0;
};

// Replaces the view's retained tree. Errors: WidgetNodeLimitReached,
// WidgetAnchoredSurfaceLimitReached, WidgetSpanLimitReached, WidgetContextMenuLimitReached,
// WidgetChartSeriesLimitReached, WidgetChartPointsLimitReached, WidgetChartLabelsLimitReached,
// WidgetTextTooLarge (content or carried-over text states), InvalidCommand, OutOfMemory, and
// the anchored layout's errors. When request.nodes is the view's own retained array only the
// surface, surface value and context value are stored and the generations move.
[[nodiscard]] PlatformError runRetainedLayoutPass(RetainedLayout& view, const RetainedPassRequest& request,
                                                  const LayoutContext& context) noexcept;

// Lays the view's declared tree out on the surface (layoutWidget) and runs the retained pass on
// the result. A view without a declared tree keeps no tree and succeeds.
[[nodiscard]] PlatformError applyViewWidgetTree(ViewRecord& view, WidgetRect surface, RuntimeState* state = nullptr,
                                                std::size_t viewIndex = 0) noexcept;

// The number of anchored widgets above node `index` on its chain to the root: the stratum in
// which the pass places it when it is anchored itself.
[[nodiscard]] std::uint64_t anchoredStratum(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept;

// The kinds whose live state the pass carries over.
[[nodiscard]] bool isInteractiveKind(std::uint8_t kind) noexcept;

// Test seam: the declared tree the view's next pass applies (nothing in this system declares
// widget trees yet).
void setDeclaredTreeForTesting(ViewRecord& view, const WidgetNode* root) noexcept;

}  // namespace ui::layout
