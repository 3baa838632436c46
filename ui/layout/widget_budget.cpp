#include "ui/layout/widget_budget.h"

namespace ui::layout {
namespace {

struct Totals {
  std::uint64_t widgets = 0;
  std::uint64_t anchored = 0;
  std::uint64_t runs = 0;
  std::uint64_t bytes = 0;
};

bool insideLabel(const WidgetNode& w, const TextRun& run) noexcept {
  return w.label != nullptr && run.text >= w.label && run.text + run.length <= w.label + w.labelLength;
}

// Stops walking as soon as the widget count is past its budget, so a tree of any size costs at
// most the budget's worth of nodes (and as many nested calls).
void count(const WidgetNode& w, Totals& t) noexcept {
  if (++t.widgets > kDeclaredWidgetLimit) return;
  if (w.anchored != 0) ++t.anchored;
  t.runs += w.spanCount;
  t.bytes += w.labelLength;
  for (std::uint64_t i = 0; i < w.spanCount; ++i) {
    if (!insideLabel(w, w.spans[i])) t.bytes += w.spans[i].length;
  }
  for (std::uint64_t i = 0; i < w.childCount && t.widgets <= kDeclaredWidgetLimit; ++i) count(w.children[i], t);
}

}  // namespace

PlatformError checkWidgetTreeBudget(const WidgetNode& root) noexcept {
  Totals t;
  count(root, t);
  if (t.widgets > kDeclaredWidgetLimit) return PlatformError::WidgetNodeLimitReached;
  if (t.anchored > kAnchoredWidgetLimit) return PlatformError::WidgetAnchoredSurfaceLimitReached;
  if (t.runs > kTextRunLimit) return PlatformError::WidgetSpanLimitReached;
  if (t.bytes > kWidgetContentByteLimit) return PlatformError::WidgetTextTooLarge;
  return PlatformError::Success;
}

}  // namespace ui::layout
