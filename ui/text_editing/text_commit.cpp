#include "ui/text_editing/text_commit.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ui/input/semantic_tree.h"
#include "ui/input/view_refresh.h"
#include "ui/layout/text_field.h"
#include "ui/layout/widget_metrics.h"
#include "ui/paint/widget_layers.h"
#include "ui/text_editing/caret_geometry.h"
#include "ui/text_editing/committed_text.h"
#include "ui/text_editing/edit_hooks.h"
#include "ui/text_editing/text_history.h"
#include "ui/text_editing/text_reducer.h"
#include "ui/text_editing/text_scratch.h"
#include "ui/text_editing/view_fields.h"

namespace ui::widgets {
namespace {

using u64 = std::uint64_t;

struct Span {
  u64 start, end;
};

// Copies every node's three strings (the edited field's text replaced) into the packing area,
// then into the arena, and points the nodes at them. False when the total passes the arena.
bool packArena(ViewRecord& view, ViewTextArena& arena, u64 edited, const char* text, u64 length) noexcept {
  char* scratch = packingScratch();
  auto* spans = reinterpret_cast<Span*>(scratch);  // three tables of 1,024 pairs
  char* area = scratch + 3 * 1024 * sizeof(Span);
  constexpr u64 kArea = kPackingScratchBytes - 3 * 1024 * sizeof(Span);
  const u64 count = std::min<u64>(view.retained.count, 1024);
  const u64 limit = std::min(kArea, arena.capacity);
  u64 used = 0;
  auto put = [&](const char* bytes, u64 n, Span& out) {
    if (n > limit - used) return false;
    if (n != 0) std::memcpy(area + used, bytes, n);
    out = {used, used + n};
    used += n;
    return true;
  };
  for (u64 i = 0; i < count; ++i) {
    const WidgetNode& n = view.retained.nodes[i];
    const char* t = i == edited ? text : n.label;
    const u64 tl = i == edited ? length : (n.label != nullptr ? n.labelLength : 0);
    if (!put(t, tl, spans[i]) ||
        !put(n.secondaryText, n.secondaryText != nullptr ? n.secondaryTextLength : 0, spans[1024 + i]) ||
        !put(n.accessibilityLabel, n.accessibilityLabel != nullptr ? n.accessibilityLabelLength : 0,
             spans[2048 + i]))
      return false;
  }
  if (used != 0) std::memcpy(arena.bytes, area, used);
  arena.used = used;
  for (u64 i = 0; i < count; ++i) {
    WidgetNode& n = view.retained.nodes[i];
    n.label = arena.bytes + spans[i].start;
    n.labelLength = spans[i].end - spans[i].start;
    if (n.secondaryText != nullptr) n.secondaryText = arena.bytes + spans[1024 + i].start;
    if (n.accessibilityLabel != nullptr) n.accessibilityLabel = arena.bytes + spans[2048 + i].start;
  }
  return true;
}

enum class InPlace : std::uint8_t { notPacked, tooLarge, packed };

// The arena as packArena would leave it, written in place: when every one of the view's strings
// already sits at its packed place (node order, nothing between them), packing the edited text
// only rewrites it from its first changed byte on (the first `shared` bytes of text are the old
// text's) and moves the strings after it.
InPlace packArenaInPlace(ViewRecord& view, ViewTextArena& arena, u64 edited, const char* text, u64 length,
                         u64 shared) noexcept {
  const u64 count = std::min<u64>(view.retained.count, 1024);
  if (arena.bytes == nullptr || edited >= count) return InPlace::notPacked;
  char* const base = arena.bytes;
  // A new text inside the arena could be overwritten by the move: only the old text itself, kept
  // whole, is written over in place.
  const auto from = reinterpret_cast<std::uintptr_t>(text);
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  const WidgetNode& field = view.retained.nodes[edited];
  if (from >= start && from - start < arena.capacity && (text != field.label || length != field.labelLength))
    return InPlace::notPacked;
  u64 at = 0;
  u64 editedAt = 0;
  u64 oldLength = 0;
  auto packedAt = [&](const char* s, u64 n) {
    if (s != base + at || n > arena.used - at) return false;
    at += n;
    return true;
  };
  for (u64 i = 0; i < count; ++i) {
    const WidgetNode& n = view.retained.nodes[i];
    if (i == edited) {
      editedAt = at;
      oldLength = n.labelLength;
    }
    if (!packedAt(n.label, n.labelLength)) return InPlace::notPacked;
    if (n.secondaryText != nullptr && !packedAt(n.secondaryText, n.secondaryTextLength)) return InPlace::notPacked;
    if (n.accessibilityLabel != nullptr && !packedAt(n.accessibilityLabel, n.accessibilityLabelLength))
      return InPlace::notPacked;
  }
  if (at != arena.used || shared > std::min(oldLength, length)) return InPlace::notPacked;
  constexpr u64 kArea = kPackingScratchBytes - 3 * 1024 * sizeof(Span);
  const u64 limit = std::min(kArea, arena.capacity);
  const u64 total = arena.used - oldLength;
  if (length > limit || total > limit - length) return InPlace::tooLarge;
  const u64 tailFrom = editedAt + oldLength;
  if (arena.used > tailFrom) std::memmove(base + editedAt + length, base + tailFrom, arena.used - tailFrom);
  if (length > shared) std::memmove(base + editedAt + shared, text + shared, length - shared);
  arena.used = total + length;
  view.retained.nodes[edited].labelLength = length;
  if (length != oldLength) {
    // The edited field's other two strings come after its text, as do all later nodes' strings.
    for (u64 i = edited; i < count; ++i) {
      WidgetNode& n = view.retained.nodes[i];
      if (i != edited) n.label = n.label - oldLength + length;
      if (n.secondaryText != nullptr) n.secondaryText = n.secondaryText - oldLength + length;
      if (n.accessibilityLabel != nullptr) n.accessibilityLabel = n.accessibilityLabel - oldLength + length;
    }
  }
  return InPlace::packed;
}

// Whether an edit changed the text: a built-in reduction says where it could have.
bool textChanged(const TextEditState& a, const TextEditState& b, const TextChangeSpan* span) noexcept {
  if (a.length != b.length) return true;
  if (a.length == 0 || a.text == b.text) return false;
  if (span == nullptr) return std::memcmp(a.text, b.text, a.length) != 0;
  if (span->changed == 0) return false;
  return std::memcmp(a.text + span->start, b.text + span->start, span->oldEnd - span->start) != 0;
}

// The nodes whose document width is kept: code views without wrapping or diff marks.
bool measuredDocumentWidth(const WidgetNode& node) noexcept {
  return (node.kind & 0x3F) == 39 && (node.monospace & 1u) != 0 && (node.noWrap & 1u) == 1 &&
         (node.numberColumn & 0x80u) == 0;
}

}  // namespace

void measureTextInputLayout(WidgetNode& node, const LayoutContext& context) noexcept {
  if (!measuredDocumentWidth(node)) return;
  const float size = layout::widgetFontSize(node, context);
  const std::uint64_t family = layout::textFieldFamily(node, context);
  if (layout::documentWidthCached(node, family, context.scalarTextHook, size)) return;
  node.cachedDocumentWidth = layout::measureDocumentWidth(context.hostTextMeasurer, context.scalarTextHook, family,
                                                          node.label, node.labelLength, size);
  node.cachedWidthGeneration = textMeasurementGeneration();
  node.documentWidthFamily = family;
  node.cachedWidthFontSize = std::bit_cast<std::uint32_t>(size);
}

TextEditResult reduceTextEdit(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId,
                              const TextEditIntent& intent, bool recordHistory) noexcept {
  TextEditResult result{};
  if (viewIndex >= state.viewCount) return result;
  ViewRecord& view = state.views[viewIndex];
  u64 index = 0;
  WidgetNode* node = findViewNode(view, widgetId, &index);
  if (node == nullptr || fieldKind(*node) < 35 || fieldKind(*node) > 39 || fieldDisabled(*node)) return result;
  ViewTextEditState* text = viewTextState(state, viewIndex);
  if (text == nullptr) {
    result.error = PlatformError::OutOfMemory;
    return result;
  }
  const TextEditState before = fieldEditState(*node);
  TextHistoryStore& history = text->history;
  // The built-in reduction writes into the commit region, which still holds the text this view
  // committed last: only the bytes from the edit on are written.
  const bool fromNoted = isCommittedText(history, before.text, before.length);
  TextEditState after{};
  TextChangeSpan span{};
  const bool builtIn = node->policyHook == nullptr;
  const PlatformError reduced =
      builtIn ? applyEditIntent(after, before, intent, commitTextScratch(), kTextBudget,
                                mirroredTextBytes(history, before.text, before.length), span)
              : askCompiledReduction(node->policyHook, after, before, intent, reducerScratch());
  if (const PlatformError e = reduced; failed(e)) {
    result.error = e;
    return result;
  }
  const bool inRegion = builtIn && span.changed != 0;
  const bool bytesChanged = textChanged(before, after, builtIn ? &span : nullptr);
  // The bytes both texts share at their start and at their end, as far as the reduction tells.
  const u64 shared = !bytesChanged ? after.length : inRegion ? span.start : 0;
  const u64 sharedSuffix = inRegion ? before.length - span.oldEnd : 0;
  auto stop = [&](PlatformError e) {
    if (inRegion) keepSharedText(history, fromNoted, span.start);
    result.error = e;
    return result;
  };
  const bool sameComposition =
      before.compositionActive == after.compositionActive &&
      (before.compositionActive == 0 ||
       (before.compositionStart == after.compositionStart && before.compositionEnd == after.compositionEnd));
  if (!bytesChanged && before.anchor == after.anchor && before.focus == after.focus &&
      before.affinity == after.affinity && sameComposition)
    return stop(PlatformError::Success);

  // 1. The view's strings must fit its arena.
  if (viewStringBytes(view, index, after.length) > text->arena.capacity) return stop(PlatformError::WidgetTextTooLarge);
  // 2. History, for a field that was not composing.
  bool appended = false;
  if (recordHistory && before.compositionActive == 0) {
    if (const PlatformError e = recordTextHistory(appended, history, widgetId, fieldKind(*node), node->policyHook,
                                                  before, after, TextChangeHint{shared, sharedSuffix});
        failed(e))
      return stop(e);
  }
  // 3. Pack the arena.
  const InPlace inPlace = packArenaInPlace(view, text->arena, index, after.text, after.length, shared);
  if (inPlace == InPlace::tooLarge ||
      (inPlace == InPlace::notPacked && !packArena(view, text->arena, index, after.text, after.length))) {
    if (appended) removeNewestHistoryEntry(history);
    return stop(PlatformError::WidgetTextTooLarge);
  }
  result.committed = 1;
  // The arena holds the new text now: the store notes it, with its hash when the history took it.
  const CommittedTextNote old = history.committed;
  if (index < std::min<u64>(view.retained.count, 1024)) {
    CommittedText c{node->label, node->labelLength, shared, fromNoted, inRegion, false, 0};
    if (appended) {
      c.hashKnown = true;
      c.hash = history.entries[history.count - 1].hashAfter;
    } else if (!bytesChanged && fromNoted && old.hashKnown != 0) {
      c.hashKnown = true;
      c.hash = old.hash;
    }
    noteCommittedText(history, c);
  } else {
    if (inRegion) keepSharedText(history, false, 0);
    forgetCommittedText(history);
  }
  // 4. Selection and composition.
  node->selection.present = 1;
  node->selection.anchor = after.anchor;
  node->selection.focus = after.focus;
  node->selection.backward = after.affinity & 1u;
  node->composition.present = after.compositionActive;
  node->composition.start = after.compositionActive != 0 ? after.compositionStart : 0;
  node->composition.end = after.compositionActive != 0 ? after.compositionEnd : 0;
  node->composition.text = after.compositionActive != 0 ? node->label + node->composition.start : nullptr;
  node->composition.length = after.compositionActive != 0 ? after.compositionEnd - after.compositionStart : 0;
  // 5. A changed text is measured again.
  if (bytesChanged) {
    ++node->textRevision;
    if ((node->numberColumn & 0x80u) == 0) node->cachedWidthGeneration = 0;
    // The copy of the (large) context is made only for a node that is measured.
    if (measuredDocumentWidth(*node)) {
      const LayoutContext context = view.layoutContext;
      measureTextInputLayout(*node, context);
    }
  }
  // 6. A composition in progress keeps its one history entry.
  if (recordHistory && before.compositionActive != 0) {
    TextEditState committed = fieldEditState(*node);
    if (const PlatformError e = recordCompositionHistory(history, widgetId, node->policyHook, fieldKind(*node),
                                                         committed);
        failed(e))
      result.error = e;
  }
  // 7. and 8. The caret stays in view; the semantic tree follows.
  revealTextCaret(view, index);
  endCommitTrace();
  if (const PlatformError e = input::rebuildSemanticTree(state, viewIndex); failed(e)) result.error = e;
  // 9. Where the field was last drawn and where it is now, under its clipping ancestors: a field
  // that moved or shrank since its last paint gets the area it left repainted too.
  const WidgetNode* nodes = view.retained.nodes;
  const WidgetNode& field = nodes[index];
  const WidgetRect area =
      field.paintedFramePresent != 0 ? input::uniteRects(field.paintedFrame, field.layoutFrame) : field.layoutFrame;
  const CommandExtent clipped = paint::clipRectToAncestors(nodes, view.retained.count, index, area);
  if (clipped.present != 0 && clipped.width > 0.0f && clipped.height > 0.0f) {
    result.repaint = WidgetRect{clipped.x, clipped.y, clipped.width, clipped.height};
    result.changed = 1;
  }
  return result;
}

}  // namespace ui::widgets
