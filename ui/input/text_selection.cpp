/*
 * Turns a pointer press or drag into a selection stored on the widget under it.
 * runTextSelectionByPointer picks the path: editable inputs (kinds 35 to 39) get their caret from
 * the layer services' locateCaretFromPoint, static text from textRangeFromPoint, which measures
 * plain text line by line and styled text through its paragraph layout. Both paths widen the range
 * with selectionUnitRange on two or more clicks, let a policy program on the widget replace it,
 * and stop early when the selection would not change. A press writes the anchor that later drags
 * read back, so a drag without a stored selection does nothing. After a store the semantic tree is
 * rebuilt before the view is marked changed.
 */
#include "ui/input/text_selection.h"

#include <algorithm>
#include <cmath>

#include "ui/text/text_lines.h"
#include "ui/layout/paragraph.h"
#include "ui/paint/paint_item.h"
#include "ui/paint/text_rects.h"
#include "ui/input/semantic_tree.h"
#include "ui/input/text_pointer_hooks.h"
#include "ui/input/view_refresh.h"
#include "ui/paint/text_field_text.h"
#include "ui/paint/text_support.h"
#include "ui/widgets/span_query_hook.h"

namespace ui::input {
namespace {

// UTF-8 trailing bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while a lead byte such as 0xC3
// gives 0xC0.
bool continuation(unsigned char c) noexcept { return (c & 0xC0u) == 0x80u; }

// Also the clamp for offsets past the text: those come back as n. A byte is read only for 0 < i <
// n, so null text with n = 0 is never touched. In "h\xC3\xA9" offset 2 is a trailing byte and
// moves back to 1.
std::uint64_t scalarStart(const char* t, std::uint64_t n, std::uint64_t i) noexcept {
  i = std::min(i, n);
  while (i > 0 && i < n && continuation(static_cast<unsigned char>(t[i]))) --i;
  return i;
}
std::uint64_t scalarEnd(const char* t, std::uint64_t n, std::uint64_t i) noexcept {
  if (i >= n) return n;
  // The first step is unconditional, so loops built on this advance even when i sits on a stray
  // trailing byte.
  ++i;
  while (i < n && continuation(static_cast<unsigned char>(t[i]))) ++i;
  return i;
}

// 0 word, 1 blank, 2 punctuation.
int classOf(unsigned char c) noexcept {
  // Bytes from 0x80 up count as word, so every multi-byte scalar, non-ASCII punctuation included,
  // joins the letters around it.
  if (c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 0;
  // The range 9 to 13 holds LF and CR, so a run of blanks goes on across line breaks: a double
  // click on the space of "a \nb" selects 1 to 3.
  if ((c >= 9 && c <= 13) || c == ' ') return 1;
  return 2;
}

// Callers rely on the label tests here: past this check the text is non-null and non-empty and can
// be indexed.
bool selectableText(const WidgetNode& n) noexcept {
  return kindOf(n) == 26 && n.id != 0 && !isDisabled(n) && !isHidden(n) && n.label != nullptr && n.labelLength != 0;
}

// The caret offset of the laid-out text under the point: the nearest line, then the first
// scalar whose left half holds x.
std::uint64_t caretAt(const DrawTextCommand& command, float x, float y) noexcept {
  const TextSource& s = command.source;
  frame::TextLineIterator it = frame::startTextLines(s, s.layout);
  frame::TextLine chosen{};
  bool any = false;
  for (frame::TextLineResult r = frame::computeTextMetrics(it); r.valid; r = frame::computeTextMetrics(it)) {
    // The first line is taken whatever y is, so a point above the text lands on it; a point below
    // lands on the last line, and one in a gap between two lines on the upper one.
    if (!any || y >= r.line.top) chosen = r.line, any = true;
    if (y < r.line.top + r.line.height) break;
  }
  if (!any) return 0;
  // The line's end is clamped to the text so the scalar walk cannot leave it.
  const std::uint64_t start = chosen.byteStart, end = std::min(chosen.byteStart + chosen.byteLength, s.textLength);
  const float dx = x - chosen.x;
  float previous = 0;
  for (std::uint64_t i = start; i < end;) {
    const std::uint64_t next = scalarEnd(s.text, s.textLength, i);
    // The whole prefix up to next is measured each time, not one scalar added to a sum.
    // Subtracting the line's x puts the width in the same space as dx.
    float w = paint::measureTextRunWidth(s, chosen, next) - chosen.x;
    // Edges must rise strictly, so a scalar that adds no width still gets 1: with previous at 10
    // and a measured 10, w becomes 11.
    w = std::max(w, previous + 1);
    // The midpoint decides: for a scalar from 10 to 20, dx 14 returns the offset before it and dx
    // 16 moves on to the next.
    if (dx < (previous + w) * 0.5f) return i;
    previous = w;
    i = next;
  }
  return end;
}

// A policy program on the widget takes the range decision instead: it is handed the built-in
// range with the widget's selection and a copy of its text, and its range, moved back to scalar
// starts, keeps the built-in range's direction.
void askPointerProgram(const WidgetNode& n, std::uint8_t phase, std::uint8_t clicks, TextSelection& next) noexcept {
  namespace tp = text_pointer;
  const std::uint8_t k = kindOf(n);
  const std::uint64_t length = n.label != nullptr ? n.labelLength : 0;
  const TextSelection& current = n.selection;
  TextPointerQuestion q{};
  q.phase = phase;
  q.clicks = clicks;
  // Kind 39 sets both the text input and the multi-line flag. The backward flag carries the
  // direction, which the ordered start and end below no longer show.
  q.flags = static_cast<std::uint8_t>((k >= 35 && k <= 39 ? tp::kTextInput : 0) | (k == 39 ? tp::kMultiLine : 0) |
                                      (current.present != 0 ? tp::kSelectionPresent : 0) |
                                      (next.backward != 0 ? tp::kBackward : 0) |
                                      (n.spans != nullptr && n.spanCount != 0 ? tp::kStyled : 0));
  q.kind = k;
  if (current.present != 0) {
    q.currentStart = std::min(current.anchor, current.focus);
    q.currentEnd = std::max(current.anchor, current.focus);
  }
  q.proposedStart = std::min(next.anchor, next.focus);
  q.proposedEnd = std::max(next.anchor, next.focus);
  q.text = n.label;
  q.length = length;
  const TextPointerAnswer a = askTextPointerRange(n.policyHook, q);
  // scalarStart also clamps, so an answer past the text ends at its length.
  const std::uint64_t start = scalarStart(n.label, length, a.start), end = scalarStart(n.label, length, a.end);
  // With anchor 9, focus 4 and backward set, the program is offered 4 to 9; if it answers 2 to 9,
  // the anchor stays 9 and the focus becomes 2.
  next.anchor = next.backward != 0 ? end : start;
  next.focus = next.backward != 0 ? start : end;
}

// Unlike selectableText this does not ask for a label: an empty input must still take a caret, so
// the code behind it treats a null label as length 0.
bool isEditableInput(const WidgetNode& n) noexcept {
  const std::uint8_t k = kindOf(n);
  return k >= 35 && k <= 39 && n.id != 0 && !isDisabled(n) && !isHidden(n);
}

// A press or drag in a text input: the caret under the point from the text editor's layout, a
// double or triple click widened to the word or line, a drag from the stored anchor.
PlatformError selectInInput(RuntimeState& state, InputStageContext& stage, std::uint64_t index) noexcept {
  const LayerServices& ls = state.layerServices;
  if (ls.locateCaretFromPoint == nullptr) return PlatformError::Success;
  const std::size_t vi = stage.viewIndex;
  ViewRecord& view = state.views[vi];
  WidgetNode& n = view.retained.nodes[index];
  const InputRoute& route = *stage.route;
  CaretPosition at{};
  const LayoutContext layout = view.layoutContext;
  ls.locateCaretFromPoint(ls.context, &at, &n, route.x, route.y, &layout);
  // at starts zeroed, so a call that leaves it alone reads as no caret and the selection stays as
  // it was.
  if (at.present == 0) return PlatformError::Success;
  const std::uint64_t length = n.label != nullptr ? n.labelLength : 0;
  const std::uint64_t caret = scalarStart(n.label, length, std::min(at.offset, length));
  const std::uint8_t clicks = stage.clickCount;
  TextSelection next = n.selection;
  // Phase 1 starts a selection; the caller lets only phases 1 and 2 through, so the else branch is
  // the drag.
  if (route.phase == 1) {
    std::uint64_t a = caret, b = caret;
    if (clicks >= 2) {
      const TextUnit u = selectionUnitRange(n, caret, clicks);
      a = u.start, b = u.end;
    }
    next.present = 1;
    next.anchor = a;
    next.focus = b;
    next.backward = 0;
  } else {
    if (n.selection.present == 0) return PlatformError::Success;
    // The stored anchor is clamped to the present length before it is compared or used as an
    // offset.
    const std::uint64_t anchor = std::min(n.selection.anchor, length);
    std::uint64_t a = std::min(anchor, caret), b = std::max(anchor, caret);
    if (clicks >= 2) {
      a = selectionUnitRange(n, a, clicks).start;
      // b is exclusive, so the unit is looked up at b - 1. In "one two" a drag from 0 to 3 looks
      // at offset 2 and ends at 3; looking at 3 would find the space and end at 4. The test uses
      // the already widened a, so an empty range inside a word also takes the first branch.
      b = b > a ? selectionUnitRange(n, b - 1, clicks).end : selectionUnitRange(n, b, clicks).end;
    }
    // The focus goes to the end on the pointer's side: anchor 8 and caret 3 store b as the anchor,
    // a as the focus, and backward 1.
    next.anchor = caret >= anchor ? a : b;
    next.focus = caret >= anchor ? b : a;
    next.backward = caret < anchor ? 1 : 0;
  }
  // The program runs after the widening, so it is offered the word or line range and not the bare
  // caret.
  if (n.policyHook != nullptr) askPointerProgram(n, route.phase, clicks, next);
  if (next.present == n.selection.present && next.anchor == n.selection.anchor && next.focus == n.selection.focus)
    return PlatformError::Success;
  // Taken before the store and the caret reveal, then united with the frame read afterwards, so
  // the marked area covers both places if the widget moves in between.
  const WidgetRect before = normalisedFrame(n);
  n.selection = next;
  // An open composition entry of the field takes the new selection as its selection after (and
  // ends, or is dropped, when the composition has ended with the text changed or unchanged).
  if (ls.recordCompositionHistory != nullptr) {
    TextEditState after{};
    after.text = n.label;
    after.length = length;
    after.anchor = next.anchor;
    after.focus = next.focus;
    after.affinity = static_cast<std::uint8_t>(next.backward & 1u);
    // The composition range is filled in only while one is present; otherwise the state goes out
    // with compositionActive at 0.
    if (n.composition.present != 0) {
      after.compositionActive = 1;
      after.compositionStart = n.composition.start;
      after.compositionEnd = n.composition.end;
    }
    if (PlatformError e = ls.recordCompositionHistory(ls.context, &state, vi, n.id, n.policyHook, kindOf(n), &after);
        failed(e))
      return e;
  }
  if (kindOf(n) != 39 && ls.revealTextCaret != nullptr) ls.revealTextCaret(ls.context, &state, vi, index);
  if (PlatformError e = rebuildSemanticTree(state, vi); failed(e)) return e;
  return markViewChanged(state, vi, uniteRects(before, normalisedFrame(view.retained.nodes[index])));
}

// From offset past spaces and tabs, then one CR and one LF: the start of the next line.
std::uint64_t skipLineEndBlanks(const char* t, std::uint64_t n, std::uint64_t i) noexcept {
  while (i < n && (t[i] == ' ' || t[i] == '\t')) ++i;
  // The end test must come before t[i] is read. From offset 2 in "ab  \ncd" the blanks lead to 4
  // and the LF to 5. Only one line break is taken, so an empty line that follows keeps its own
  // start.
  if (i == n) return n;
  if (t[i] == '\r') ++i;
  if (i < n && t[i] == '\n') ++i;
  return i;
}

// The caret offset of styled text under the point (relative to the widget's text), none when the
// runs' text lies outside it.
std::optional<std::uint64_t> spanCaretAt(const WidgetNode& node, float x, float y, std::optional<std::uint64_t> anchor,
                                         const PaintContext& context) noexcept {
  const paint::PaintItem item = paint::makePaintItem(node, {node.layoutFrame.x, node.layoutFrame.y,
                                                             node.layoutFrame.width, node.layoutFrame.height},
                                                     false, false, false, 0);
  const RenderRect content = paint::computeTextContentRect(item, context);
  layout::TextLayoutParams params;
  params.textFamily = context.textStyles[0];
  params.monoFamily = context.textStyles[1];
  params.measurer = context.textMeasurer;
  // The size is asked of textWidgetFontSize and not read from baseFontSize, because a control
  // query owner in the context can answer another one.
  params.fontSize = paint::textWidgetFontSize(node, context);
  params.maxWidth = content.width;
  params.wrap = (node.noWrap & 1u) != 0 ? 0 : 1;
  params.align = static_cast<std::uint8_t>(node.textAlignment & 3u);
  // With a hook the built-in layout below is skipped entirely, and an invalid answer gives no
  // offset instead of falling back to it. The point is handed over relative to the content
  // rectangle.
  if (context.spanQueryHook != nullptr) {
    // The span-query program names the offset under the point.
    const widgets::SpanPointerAnswer a = widgets::pointAtSpanTextThroughSpanQuery(
        context.spanQueryHook, node, params, x - content.x, y - content.y, content, anchor);
    if (!a.valid) return std::nullopt;
    return a.start;
  }
  // One buffer per thread, overwritten by each call, so no item may be kept after returning.
  thread_local layout::LineItem items[layout::kParagraphItemCapacity];
  layout::ParagraphLayout p = layout::measureParagraph(node.spans, node.spanCount, params, items);
  const char* text = node.label;
  const std::uint64_t n = node.labelLength;
  // Written as !(height > 0) so that NaN is refused along with zero; the height is a divisor just
  // below.
  if (p.lineCount == 0 || !(p.lineHeight > 0)) return std::nullopt;
  const float dx = x - content.x, dy = y - content.y;
  // Points outside the text stick to the nearest row. With height 20 and 2 lines, dy -5 gives row
  // 0 and dy 45 gives row 1.
  const std::uint64_t row = static_cast<std::uint64_t>(
      std::clamp(std::floor(dy / p.lineHeight), 0.0f, static_cast<float>(p.lineCount - 1)));
  // A row at or past the line window needs a second layout aimed at it, which reuses the item
  // buffer, before the scan below can look for its items.
  if (row >= layout::kParagraphLineWindow) p = layout::shapeTextLines(node.spans, node.spanCount, params, row, items);
  // Offsets are pointer differences, so the runs must point into the label's own bytes. The end
  // pointer is allowed.
  const auto offsetOf = [&](const char* at) -> std::optional<std::uint64_t> {
    if (at < text || at > text + n) return std::nullopt;
    return static_cast<std::uint64_t>(at - text);
  };
  const layout::LineItem* first = nullptr;
  const layout::LineItem* last = nullptr;
  for (std::uint64_t i = 0; i < p.itemCount; ++i) {
    const layout::LineItem& it = p.items[i];
    if (it.line != row) continue;
    if (first == nullptr) first = &it;
    last = &it;
    // Half open, so a point on the edge shared by two items belongs to the right one alone.
    if (!(dx >= it.x && dx < it.x + it.width)) continue;
    const std::optional<std::uint64_t> base = offsetOf(it.text);
    if (!base || *base + it.length > n) return std::nullopt;
    const TextRun& run = node.spans[it.run];
    float previous = 0;
    for (std::uint64_t k = 0; k < it.length;) {
      const std::uint64_t next = scalarEnd(it.text, it.length, k);
      // The same midpoint walk as in caretAt, but measured in the style of the item's run and
      // relative to the item; base turns k into an offset in the label.
      const float w = std::max(layout::measureSpanWidth(run, it.text, next, params), previous + 1);
      if (dx - it.x < (previous + w) * 0.5f) return *base + k;
      previous = w;
      k = next;
    }
    return *base + it.length;
  }
  // No item of the row holds dx. Right of the last one, the offset moves past the trailing blanks
  // and the line break; otherwise it is the start of the row's first item.
  if (last != nullptr) {
    const std::optional<std::uint64_t> a = offsetOf(first->text), b = offsetOf(last->text);
    if (!a || !b) return std::nullopt;
    if (dx >= last->x + last->width) return skipLineEndBlanks(text, n, *b + last->length);
    return *a;
  }
  // No run on the row: the start of the first later run, else the end of the last one.
  for (std::uint64_t i = 0; i < p.itemCount; ++i)
    if (p.items[i].line >= row) return offsetOf(p.items[i].text);
  if (p.itemCount != 0) {
    const layout::LineItem& it = p.items[p.itemCount - 1];
    const std::optional<std::uint64_t> b = offsetOf(it.text);
    if (!b) return std::nullopt;
    return *b + it.length;
  }
  // Only blanks and line breaks: the row's line start, or after its line feed.
  std::uint64_t start = 0;
  // Stops just after the row-th LF: row 1 in "\n \n" gives start 1.
  for (std::uint64_t r = 0; r < row && start < n; ++start)
    if (text[start] == '\n') ++r;
  std::uint64_t end = start;
  while (end < n && text[end] != '\n') ++end;
  const float lineWidth = layout::measureSpanWidth(node.spans[0], text + start, end - start, params);
  // A line without measured width is split at the middle of the content: at width 300, dx 100
  // gives the line's start and dx 200 the offset after its LF.
  const float half = lineWidth > 0 ? lineWidth * 0.5f : content.width * 0.5f;
  if (dx < half) return start;
  return end < n ? end + 1 : n;
}

}  // namespace

TextPointerRange textRangeFromPoint(const WidgetNode& node, float x, float y, std::optional<std::uint64_t> anchor,
                                    const PaintContext& context) noexcept {
  if (!selectableText(node)) return {};
  const std::uint64_t n = node.labelLength;
  std::uint64_t caret = 0;
  if (node.spans != nullptr && node.spanCount != 0) {
    const std::optional<std::uint64_t> at = spanCaretAt(node, x, y, anchor, context);
    if (!at) return {};
    caret = *at;
  } else {
    // textFieldTextOrigin fills in the text source and layout that caretAt walks.
    DrawTextCommand command{};
    paint::textFieldTextOrigin(command, node, context);
    caret = caretAt(command, x, y);
  }
  const std::uint64_t end = scalarStart(node.label, n, std::min(caret, n));
  // Without an anchor both ends are equal, a plain caret. With one, start may exceed end: anchor 9
  // and a point at 4 give 9 and 4, from which the caller reads the drag's direction.
  const std::uint64_t start = anchor ? scalarStart(node.label, n, std::min(*anchor, n)) : end;
  return {start, end, 1};
}

TextUnit selectionUnitRange(const WidgetNode& node, std::uint64_t offset, std::uint8_t count) noexcept {
  const char* t = node.label;
  const std::uint64_t n = t != nullptr ? node.labelLength : 0;
  if (n == 0) return {0, 0};
  if (count >= 3) {
    const std::uint8_t k = kindOf(node);
    // These single-line kinds give the whole text even when it holds a line feed.
    if (k >= 35 && k <= 38) return {0, n};
    offset = std::min(offset, n);
    std::uint64_t a = offset, b = offset;
    while (a > 0 && t[a - 1] != '\n') --a;
    while (b < n && t[b] != '\n') ++b;
    // The CR of a CRLF stays outside the line: offset 7 in "one\r\ntwo\r\nthree" finds 5 to 9 and
    // drops to 8. The branch below does the same for a CR that ends the text.
    if (b > a && t[b - 1] == '\r' && b < n) --b;
    else if (b == n && b > a && t[b - 1] == '\r') --b;
    return {a, b};
  }
  std::uint64_t at = scalarStart(t, n, std::min(offset, n));
  // At the very end there is no scalar to classify, so the last one stands in: offset 8 in "end
  // word" becomes 7 and selects the word.
  if (at >= n) at = scalarStart(t, n, n - 1);
  const int c = classOf(static_cast<unsigned char>(t[at]));
  std::uint64_t a = at, b = scalarEnd(t, n, at);
  while (a > 0) {
    // a - 1 may be a trailing byte, so the step back goes to the scalar's start, where the class
    // is read. In "h\xC3\xA9llo x" from offset 2 the unit starts as 1 to 3 and grows to 0 to 6.
    const std::uint64_t prev = scalarStart(t, n, a - 1);
    if (classOf(static_cast<unsigned char>(t[prev])) != c) break;
    a = prev;
  }
  while (b < n && classOf(static_cast<unsigned char>(t[b])) == c) b = scalarEnd(t, n, b);
  return {a, b};
}

PlatformError runTextSelectionByPointer(RuntimeState& state, InputStageContext& stage) noexcept {
  // Success here means there is nothing to do: no view, no route, or a button other than 0.
  if (stage.viewFound == 0 || stage.route == nullptr || stage.event->button != 0) return PlatformError::Success;
  const InputRoute& route = *stage.route;
  if ((route.phase != 1 && route.phase != 2) || route.hit.present == 0) return PlatformError::Success;
  const std::size_t vi = stage.viewIndex;
  ViewRecord& view = state.views[vi];
  const NodeSpan tree = viewTree(view);
  const std::uint64_t index = route.hit.nodeIndex;
  // The index comes from the hit test, so it is checked against the view's present tree before a
  // node is read.
  if (index >= tree.count) return PlatformError::Success;
  if (isEditableInput(tree.nodes[index])) return selectInInput(state, stage, index);
  if (!selectableText(tree.nodes[index])) return PlatformError::Success;
  WidgetNode& n = view.retained.nodes[index];
  const std::uint8_t clicks = stage.clickCount;
  TextSelection next = n.selection;
  if (route.phase == 1) {
    const TextPointerRange r = textRangeFromPoint(n, route.x, route.y, std::nullopt, view.paintSettings);
    if (r.present == 0) return PlatformError::Success;
    // A single press stores anchor and focus at the same offset: a caret that a drag can extend.
    std::uint64_t a = r.end, b = r.end;
    if (clicks >= 2) {
      const TextUnit u = selectionUnitRange(n, r.end, clicks);
      a = u.start, b = u.end;
    }
    next.present = 1;
    next.anchor = a;
    next.focus = b;
    next.backward = 0;
  } else {
    if (n.selection.present == 0) return PlatformError::Success;
    // The stored anchor goes in as the range's start, so it comes back clamped and on a scalar
    // start.
    const TextPointerRange r = textRangeFromPoint(n, route.x, route.y, n.selection.anchor, view.paintSettings);
    if (r.present == 0) return PlatformError::Success;
    std::uint64_t a = std::min(r.start, r.end), b = std::max(r.start, r.end);
    if (clicks >= 2) {
      a = selectionUnitRange(n, a, clicks).start;
      // Looks at b - 1 for the same reason as in selectInInput: the end is exclusive.
      b = b > a ? selectionUnitRange(n, b - 1, clicks).end : selectionUnitRange(n, b, clicks).end;
    }
    next.anchor = r.start <= r.end ? a : b;
    next.focus = r.start <= r.end ? b : a;
    next.backward = r.end < r.start ? 1 : 0;
  }
  if (n.policyHook != nullptr) askPointerProgram(n, route.phase, clicks, next);
  if (next.present == n.selection.present && next.anchor == n.selection.anchor && next.focus == n.selection.focus)
    return PlatformError::Success;
  n.selection = next;
  if (PlatformError e = rebuildSemanticTree(state, vi); failed(e)) return e;
  return markViewChanged(state, vi, normalisedFrame(n));
}

}  // namespace ui::input
