#include "ui/text_editing/view_fields.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ui/input/widget_queries.h"
#include "ui/text_editing/committed_text.h"

namespace ui::widgets {
namespace {

using u64 = std::uint64_t;

u64 saturatingAdd(u64 a, u64 b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

void* allocateRuntimeBytes(RuntimeState& state, std::uint64_t bytes) noexcept {
  const Allocator& a = state.allocator;
  // Without an allocator the C heap serves; giving the buffer back frees it there.
  if (a.operations == nullptr) return std::malloc(bytes);
  if (a.operations->allocate == nullptr) return nullptr;
  return a.operations->allocate(a.context, bytes, 64, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}

namespace {

}  // namespace

WidgetNode* findViewNode(ViewRecord& view, std::uint64_t widgetId, std::uint64_t* index) noexcept {
  if (widgetId == 0 || view.retained.nodes == nullptr) return nullptr;
  for (u64 i = 0; i < view.retained.count; ++i)
    if (view.retained.nodes[i].id == widgetId) {
      if (index != nullptr) *index = i;
      return &view.retained.nodes[i];
    }
  return nullptr;
}

TextEditState fieldEditState(const WidgetNode& node) noexcept {
  TextEditState s{};
  s.text = node.label;
  s.length = node.label != nullptr ? node.labelLength : 0;
  if (node.selection.present != 0) {
    s.anchor = node.selection.anchor;
    s.focus = node.selection.focus;
    s.affinity = static_cast<std::uint8_t>(node.selection.backward & 1u);
  } else {
    s.anchor = s.focus = s.length;
  }
  if (node.composition.present != 0) {
    s.compositionActive = 1;
    s.compositionStart = node.composition.start;
    s.compositionEnd = node.composition.end;
  }
  return s;
}

TextFieldRef fieldRef(const WidgetNode& node) noexcept {
  return TextFieldRef{node.id, fieldKind(node), fieldEditState(node), node.policyHook,
                      static_cast<std::uint8_t>(node.disabled & 1u)};
}

EditorField editorField(const WidgetNode& node) noexcept {
  EditorField f{};
  f.kind = fieldKind(node);
  f.disabled = static_cast<std::uint8_t>(node.disabled & 1u);
  f.composing = node.composition.present != 0 ? 1 : 0;
  f.submitOnEnter = static_cast<std::uint8_t>(node.submitOnEnter & 1u);
  f.codeMode = static_cast<std::uint8_t>(node.monospace & 1u);
  f.expandable = node.expandedPresent != 0 ? 1 : 0;
  f.expanded = static_cast<std::uint8_t>((node.expandedPresent != 0 ? node.expandedValue : node.expanded) & 1u);
  f.policyHook = node.policyHook;
  const TextEditState s = fieldEditState(node);
  f.text = s.text;
  f.length = s.length;
  f.caret = s.focus;
  return f;
}

ViewTextEditState* viewTextState(RuntimeState& state, std::size_t viewIndex) noexcept {
  InputViewState* input = input::inputViewState(state, viewIndex, true);
  if (input == nullptr) return nullptr;
  ViewTextEditState& t = input->text;
  if (t.grown != 0) {
    const ViewRecord& view = state.views[viewIndex];
    t.arena.bytes = static_cast<char*>(view.history[0].address);
    t.arena.capacity = view.history[0].length;
    t.history.bytes = static_cast<char*>(view.history[1].address);
    t.history.byteCapacity = view.history[1].length;
  }
  return &t;
}

std::size_t findViewIndex(const RuntimeState& state, std::uint64_t windowId, Text label, bool* found) noexcept {
  *found = false;
  for (std::size_t v = 0; v < state.viewCount && v < kMaxRuntimeViews; ++v) {
    const ViewRecord& view = state.views[v];
    if (view.windowId == windowId && view.labelText() == label.view()) {
      *found = true;
      return v;
    }
  }
  return 0;
}

std::uint64_t viewStringBytes(const ViewRecord& view, std::uint64_t index, std::uint64_t newLength) noexcept {
  u64 total = 0;
  for (u64 i = 0; i < view.retained.count; ++i) {
    const WidgetNode& n = view.retained.nodes[i];
    total = saturatingAdd(total, i == index ? newLength : (n.label != nullptr ? n.labelLength : 0));
    total = saturatingAdd(total, n.secondaryText != nullptr ? n.secondaryTextLength : 0);
    total = saturatingAdd(total, n.accessibilityLabel != nullptr ? n.accessibilityLabelLength : 0);
  }
  return total;
}

PlatformError growViewTextStorage(RuntimeState& state, std::size_t viewIndex) noexcept {
  ViewTextEditState* t = viewTextState(state, viewIndex);
  if (t == nullptr) return PlatformError::OutOfMemory;
  if (t->grown != 0) return PlatformError::Success;
  void* arena = allocateRuntimeBytes(state, kViewTextArenaBytes);
  if (arena == nullptr) return PlatformError::OutOfMemory;
  void* history = allocateRuntimeBytes(state, kViewHistoryBytes);
  if (history == nullptr) {
    OwnedBuffer a{arena, kViewTextArenaBytes};
    releaseOwnedBuffer(state, a);
    return PlatformError::OutOfMemory;
  }
  ViewRecord& view = state.views[viewIndex];
  // The old regions' bytes move over: nothing else may point into them afterwards.
  if (t->arena.used != 0 && t->arena.bytes != nullptr)
    std::memcpy(arena, t->arena.bytes, std::min(t->arena.used, kViewTextArenaBytes));
  if (t->history.bytesUsed != 0 && t->history.bytes != nullptr)
    std::memcpy(history, t->history.bytes, std::min(t->history.bytesUsed, kViewHistoryBytes));
  for (int h = 0; h < 2; ++h)
    if (view.historyPresent[h]) releaseOwnedBuffer(state, view.history[h]);
  view.history[0] = OwnedBuffer{arena, kViewTextArenaBytes};
  view.history[1] = OwnedBuffer{history, kViewHistoryBytes};
  view.historyPresent[0] = view.historyPresent[1] = true;
  t->grown = 1;
  // The texts now live in the new arena: what the editor noted of the old one goes.
  forgetCommittedText(t->history);
  (void)viewTextState(state, viewIndex);
  return PlatformError::Success;
}

}  // namespace ui::widgets
