#include "ui/text_editing/caret_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/text/text_measure.h"
#include "ui/layout/text_field.h"
#include "ui/text_editing/committed_text.h"
#include "ui/text_editing/text_reducer.h"
#include "ui/text_editing/text_scratch.h"

namespace ui::widgets {
namespace {

using u64 = std::uint64_t;

std::uint8_t kindOf(const WidgetNode& n) noexcept { return n.kind & 0x3F; }
bool textInput(const WidgetNode& n) noexcept { return kindOf(n) >= 35 && kindOf(n) <= 39; }
bool enabledInput(const WidgetNode& n) noexcept { return textInput(n) && (n.disabled & 1u) == 0; }
bool codeMode(const WidgetNode& n) noexcept { return (n.monospace & 1u) != 0; }
float finiteOr0(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

// The node with its laid-out frame as the frame the field geometry measures.
WidgetNode placed(const WidgetNode& n) noexcept {
  WidgetNode copy = n;
  copy.frame = n.layoutFrame;
  return copy;
}

struct FieldText {
  const char* text;
  u64 length;
};

// Single-line inputs measure line breaks as spaces; a text past the copy region stays as it is.
FieldText measuredText(const WidgetNode& n) noexcept {
  const FieldText t{n.label != nullptr ? n.label : "", n.label != nullptr ? n.labelLength : 0};
  if (kindOf(n) == 39 || t.length == 0 || t.length > kTextCopyScratchBytes) return t;
  if (std::memchr(t.text, '\n', t.length) == nullptr && std::memchr(t.text, '\r', t.length) == nullptr) return t;
  char* copy = textCopyScratch();
  for (u64 i = 0; i < t.length; ++i) copy[i] = t.text[i] == '\n' || t.text[i] == '\r' ? ' ' : t.text[i];
  return {copy, t.length};
}

frame::TextLine* lineArray() noexcept {
  return static_cast<frame::TextLine*>(fieldLineScratch(kMaxFieldLines * sizeof(frame::TextLine)));
}

u64 lineEnd(const FieldTextLayout& l, const frame::TextLine& line) noexcept {
  u64 end = line.byteStart + line.byteLength;
  // A hard break stays on its line: the caret goes before it.
  while (end > line.byteStart && (l.source.text[end - 1] == '\n' || l.source.text[end - 1] == '\r')) --end;
  return end;
}

float widthOf(const FieldTextLayout& l, u64 from, u64 to) noexcept {
  if (to <= from) return 0.0f;
  return frame::measureTextWidth(l.options.measurer, nullptr, l.source.face, l.source.text + from, to - from,
                                 l.fontSize);
}

CaretGeometry caretIn(const FieldTextLayout& l, u64 offset, bool affinity) noexcept {
  if (!l.present || l.lineCount == 0) return {};
  // Lines run in text order and none ends after the next one starts: the lines before the last
  // one starting at or before the offset, and ending before it, can hold no caret there.
  const frame::TextLine* past = std::upper_bound(
      l.lines, l.lines + l.lineCount, offset, [](u64 at, const frame::TextLine& line) { return at < line.byteStart; });
  u64 first = past == l.lines ? 0 : static_cast<u64>(past - l.lines) - 1;
  while (first > 0 && l.lines[first - 1].byteStart + l.lines[first - 1].byteLength >= offset) --first;
  std::uint64_t chosen = l.lineCount;
  for (u64 i = first; i < l.lineCount; ++i) {
    const frame::TextLine& line = l.lines[i];
    if (offset < line.byteStart) break;
    if (offset <= line.byteStart + line.byteLength) {
      chosen = i;
      // At a soft wrap the offset ends this line and starts the next: the affinity chooses.
      if (!affinity || offset != line.byteStart + line.byteLength) break;
    }
  }
  if (chosen == l.lineCount) chosen = l.lineCount - 1;
  const frame::TextLine& line = l.lines[chosen];
  const u64 at = std::clamp<u64>(offset, line.byteStart, lineEnd(l, line));
  return CaretGeometry{line.x + widthOf(l, line.byteStart, at), line.top, 1.0f, line.height, 1};
}

// The thread's last plain line layout: its inputs, its text and its lines. A typed key changes
// the text from some offset on; every line of an earlier paragraph was broken and measured from
// bytes before that offset alone (a line's scan never passes a line feed, and the built-in
// estimate measures a line from its own bytes), so the next layout keeps them and steps the
// lines again from the start of the changed paragraph. The lines are kept moved into place by
// the last layout's vertical shift, with each line's own top and baseline beside them: a layout
// whose shift is the same moves only the lines it stepped again. Host measurers measure from the
// whole text's advances: their fields are laid out in full.
struct LineCache {
  bool valid;
  std::uint64_t face;
  float size;
  float originX;
  TextLayoutOptions options;
  const TextMeasurer* measurer;
  u64 textLength;
  u64 lineCount;
  float shift;  // what the kept lines are moved by
  // The note whose text the cached text is a copy of, when laid out inside that note's commit.
  std::uint64_t copyOf;
};

constexpr u64 kLineCacheTextBytes = kTextBudget;

// A line's top and baseline as stepped, before the shift.
struct LineRise {
  float top, baseline;
};

struct LineCacheRegion {
  LineCache* cache;
  char* text;
  frame::TextLine* lines;
  LineRise* rises;
};

LineCacheRegion lineCacheRegion() noexcept {
  constexpr u64 kHead = 256;
  static_assert(sizeof(LineCache) <= kHead);
  constexpr u64 kLines = kMaxFieldLines * sizeof(frame::TextLine);
  char* base = static_cast<char*>(
      fieldLineCacheScratch(kHead + kLineCacheTextBytes + kLines + kMaxFieldLines * sizeof(LineRise)));
  return {reinterpret_cast<LineCache*>(base), base + kHead,
          reinterpret_cast<frame::TextLine*>(base + kHead + kLineCacheTextBytes),
          reinterpret_cast<LineRise*>(base + kHead + kLineCacheTextBytes + kLines)};
}

bool estimated(const TextMeasurer* m) noexcept { return m == nullptr || m->measureWidth == nullptr; }

bool sameInputs(const LineCache& c, const TextSource& s, const TextLayoutOptions& o) noexcept {
  return c.valid && c.face == s.face && c.size == s.size && c.originX == s.originX && c.measurer == s.measurer &&
         c.options.measurer == o.measurer && c.options.maxWidth == o.maxWidth &&
         c.options.lineHeight == o.lineHeight && c.options.wrap == o.wrap && c.options.align == o.align &&
         c.options.overflow == o.overflow;
}

// The length of the bytes two texts share from their start.
u64 sharedPrefix(const char* a, u64 aLength, const char* b, u64 bLength) noexcept {
  const u64 n = std::min(aLength, bLength);
  constexpr u64 kChunk = 4096;
  u64 at = 0;
  while (at + kChunk <= n && std::memcmp(a + at, b + at, kChunk) == 0) at += kChunk;
  while (at < n && a[at] == b[at]) ++at;
  return at;
}

// The first line to lay out again and the byte it starts at: the start of the paragraph holding
// the first changed byte, when the cached layout has a line starting there.
struct Resume {
  u64 line;
  u64 byte;
};

Resume resumePoint(const LineCacheRegion& r, const TextSource& s) noexcept {
  const LineCache& c = *r.cache;
  if (c.textLength == 0 || s.textLength == 0) return {};
  // Inside the commit of an edit of the copied text, the bytes the edit kept need no comparing.
  const CommitTrace t = lastCommitTrace();
  const u64 known = c.copyOf != 0 && t.previous == c.copyOf && t.text == s.text && t.length == s.textLength
                        ? std::min({t.shared, c.textLength, s.textLength})
                        : 0;
  const u64 changed = known + sharedPrefix(r.text + known, c.textLength - known, s.text + known, s.textLength - known);
  // The paragraph starts after the last line feed before the first changed byte.
  const void* feed = changed != 0 ? memrchr(s.text, '\n', changed) : nullptr;
  const u64 paragraph = feed != nullptr ? static_cast<u64>(static_cast<const char*>(feed) - s.text) + 1 : 0;
  if (paragraph == 0) return {};
  const frame::TextLine* first = r.lines;
  const frame::TextLine* end = r.lines + c.lineCount;
  const frame::TextLine* at = std::lower_bound(
      first, end, paragraph, [](const frame::TextLine& line, u64 byte) { return line.byteStart < byte; });
  if (at == end || at->byteStart != paragraph) return {};
  return {static_cast<u64>(at - first), paragraph};
}

// Laid-out lines before the shift: lines [moved, count) still need it (all of them when rises
// is null, their own tops being their unshifted ones); with rises the earlier ones were moved by
// movedBy already, and rises holds every line's unshifted top and baseline.
struct SteppedLines {
  frame::TextLine* lines;
  LineRise* rises;
  u64 count;
  u64 moved;
  float movedBy;
  LineCache* cache;
};

// Lays out a plain text (no hook, no glyphs) into lines, keeping the unchanged paragraphs of the
// thread's last layout where it can; false when the text needs more than kMaxFieldLines lines.
bool layoutPlainLines(const TextSource& s, const TextLayoutOptions& o, frame::TextLine* lines,
                      SteppedLines& out) noexcept {
  const LineCacheRegion r = lineCacheRegion();
  LineCache& c = *r.cache;
  const bool cacheable = estimated(s.measurer) && estimated(o.measurer) && s.textLength <= kLineCacheTextBytes;
  const Resume from = cacheable && sameInputs(c, s, o) ? resumePoint(r, s) : Resume{};
  const float movedBy = c.shift;
  c.valid = false;
  frame::TextLine* into = cacheable ? r.lines : lines;
  frame::TextLineIterator it = frame::startTextLines(s, o);
  it.next = from.byte;
  it.lines = from.line;
  u64 count = from.line;
  // The lines stepped as the line layout steps them: the caret and the scroll need neither the
  // layout's cache key (a hash of the whole text) nor its bounds.
  for (;;) {
    const frame::TextLineResult line = frame::computeTextMetrics(it);
    if (!line.valid) break;
    if (count >= kMaxFieldLines) return false;
    into[count] = line.line;
    if (cacheable) r.rises[count] = LineRise{line.line.top, line.line.baseline};
    ++count;
  }
  out = SteppedLines{into, cacheable ? r.rises : nullptr, count, from.line, movedBy, cacheable ? &c : nullptr};
  if (!cacheable) return true;
  std::memcpy(r.text + from.byte, s.text + from.byte, s.textLength - from.byte);
  const CommitTrace t = lastCommitTrace();
  const std::uint64_t copyOf = t.serial != 0 && t.text == s.text && t.length == s.textLength ? t.serial : 0;
  c = LineCache{true, s.face, s.size, s.originX, o, s.measurer, s.textLength, count, movedBy, copyOf};
  return true;
}

// Moves stepped lines into place by shift.
void shiftLines(SteppedLines& l, float shift) noexcept {
  if (l.rises == nullptr) {
    for (u64 i = 0; i < l.count; ++i) {
      l.lines[i].top += shift;
      l.lines[i].baseline += shift;
    }
    return;
  }
  // Kept lines moved by another shift are moved again from their own tops.
  const u64 from = l.movedBy == shift ? l.moved : 0;
  for (u64 i = from; i < l.count; ++i) {
    l.lines[i].top = l.rises[i].top + shift;
    l.lines[i].baseline = l.rises[i].baseline + shift;
  }
  l.cache->shift = shift;
}

}  // namespace

FieldTextLayout layoutFieldText(const WidgetNode& original, const LayoutContext& context) noexcept {
  FieldTextLayout out{};
  if (!enabledInput(original)) return out;
  const WidgetNode n = placed(original);
  const float size = layout::textFieldFontSize(n, context);
  const float leading = layout::textFieldLeadingInset(n, context);
  const layout::TextFieldLayout field = layout::textFieldLayout(n, context, size, leading);
  out.content = layout::computeWidgetContentSize(n, context, field, size, leading);
  out.fontSize = size;
  out.lineHeight = field.lineHeight > 0.0f ? field.lineHeight : 1.25f * size;
  const FieldText t = measuredText(n);
  TextLayoutOptions& o = out.options;
  o.measurer = field.measurer;
  o.maxWidth = field.wrapMode == 1 ? field.wrapWidth : 0.0f;
  o.lineHeight = out.lineHeight;
  o.wrap = field.wrapMode;
  o.overflow = 1;
  const float scrollX = kindOf(n) == 39 && !codeMode(n) ? 0.0f : finiteOr0(n.textScrollX);
  const float scrollY = kindOf(n) == 39 ? finiteOr0(n.textScrollY) : 0.0f;
  TextSource& s = out.source;
  s.face = layout::textFieldFamily(n, context);
  s.text = t.text;
  s.textLength = t.length;
  s.measurer = field.measurer;
  s.size = size;
  s.originX = out.content.x - scrollX;
  s.originY = 0.0f;
  frame::TextLine* lines = lineArray();
  SteppedLines stepped{lines, nullptr, 0, 0, 0.0f, nullptr};
  if (frame::effectiveTextOptions(s, o).hook != nullptr) {
    const frame::TextLayoutSummary summary = frame::layoutTextLines(s, o, lines, kMaxFieldLines);
    if (summary.status != PlatformError::Success) return FieldTextLayout{};
    stepped.count = summary.lineCount;
  } else if (!layoutPlainLines(s, o, lines, stepped)) {
    return FieldTextLayout{};
  }
  if (stepped.count == 0) {
    // An empty text still has its one line for the caret.
    lines[0] = frame::TextLine{};
    lines[0].x = s.originX;
    lines[0].height = out.lineHeight;
    stepped = SteppedLines{lines, nullptr, 1, 0, 0.0f, nullptr};
  }
  // Lines start at the content's top, moved up by the vertical scroll; a single line is centred
  // in its box as the content rectangle already is.
  const float firstTop = stepped.rises != nullptr ? stepped.rises[0].top : stepped.lines[0].top;
  shiftLines(stepped, out.content.y - scrollY - firstTop);
  s.originY = stepped.lines[0].baseline;
  out.lines = stepped.lines;
  out.lineCount = stepped.count;
  out.present = true;
  return out;
}

CaretGeometry textFieldLineMetrics(const WidgetNode& original, const LayoutContext& context) noexcept {
  if (!enabledInput(original)) return {};
  const WidgetNode n = placed(original);
  const float size = layout::textFieldFontSize(n, context);
  const float leading = layout::textFieldLeadingInset(n, context);
  const layout::TextFieldLayout field = layout::textFieldLayout(n, context, size, leading);
  const WidgetRect r = layout::computeWidgetContentSize(n, context, field, size, leading);
  return CaretGeometry{r.x, r.y, r.width, r.height, 1};
}

float measureTextFieldContentHeight(const WidgetNode& original, const LayoutContext& context) noexcept {
  if (!textInput(original)) return 0.0f;
  const WidgetNode n = placed(original);
  const float size = layout::textFieldFontSize(n, context);
  const float leading = layout::textFieldLeadingInset(n, context);
  const layout::TextFieldLayout field = layout::textFieldLayout(n, context, size, leading);
  const float lineHeight = field.lineHeight > 0.0f ? field.lineHeight : 1.25f * size;
  return lineHeight * static_cast<float>(layout::wrapWidgetText(n, layout::textFieldFamily(n, context), field, size));
}

float maxTextScrollOffset(const WidgetNode& original, const LayoutContext& context) noexcept {
  if (!textInput(original)) return 0.0f;
  const CaretGeometry content = textFieldLineMetrics(original, context);
  const float contentHeight = content.present != 0 ? content.height : 0.0f;
  return std::max(measureTextFieldContentHeight(original, context) - contentHeight, 0.0f);
}

float caretRevealScrollX(const WidgetNode& original, const LayoutContext& context, float scrollX) noexcept {
  const WidgetNode n = placed(original);
  const float size = layout::textFieldFontSize(n, context);
  const float leading = layout::textFieldLeadingInset(n, context);
  const layout::TextFieldLayout field = layout::textFieldLayout(n, context, size, leading);
  const WidgetRect content = layout::computeWidgetContentSize(n, context, field, size, leading);
  const std::uint64_t family = layout::textFieldFamily(n, context);
  const FieldText t = measuredText(n);
  float widest = 0.0f;
  if (codeMode(n)) widest = layout::measureDocumentWidth(field.measurer, nullptr, family, t.text, t.length, size);
  else widest = frame::measureTextWidth(field.measurer, nullptr, family, t.text, t.length, size);
  const float maxScroll = std::max(widest + 1.0f - content.width, 0.0f);
  float x = std::clamp(finiteOr0(scrollX), 0.0f, maxScroll);
  if (n.selection.present == 0 || !(content.width > 0.0f)) return x;
  const u64 caret = normaliseTextPosition(t.text, t.length, n.selection.focus);
  u64 from = 0;
  if (codeMode(n))
    for (u64 i = caret; i > 0; --i)
      if (t.text[i - 1] == '\n') {
        from = i;
        break;
      }
  const float p = frame::measureTextWidth(field.measurer, nullptr, family, t.text + from, caret - from, size);
  const float w = content.width;
  const float m = std::min(0.25f * w, 8.0f);
  const float trailing = p + 1.0f + m - w;
  x = std::max(x, trailing);
  x = std::min(x, p - m);
  // The caret's margin at the right edge may scroll past the text's own overflow: a caret at the
  // end of a wide text keeps it too.
  return std::clamp(x, 0.0f, std::max(maxScroll, trailing));
}

CaretGeometry caretGeometryAt(const WidgetNode& node, const LayoutContext& context, std::uint64_t offset,
                              std::uint8_t affinity) noexcept {
  const FieldTextLayout l = layoutFieldText(node, context);
  if (!l.present) return {};
  const u64 at = normaliseTextPosition(l.source.text, l.source.textLength, offset);
  return caretIn(l, at, (affinity & 1u) != 0);
}

namespace {

// The caret at the node's focus in the node's laid-out text.
CaretGeometry focusCaretIn(const WidgetNode& node, const FieldTextLayout& l) noexcept {
  if (!l.present) return {};
  const u64 length = node.label != nullptr ? node.labelLength : 0;
  const bool set = node.selection.present != 0;
  const u64 focus = set ? node.selection.focus : length;
  const std::uint8_t affinity = set ? static_cast<std::uint8_t>(node.selection.backward & 1u) : 0;
  // Moved back to the start of its character only: the affinity keeps its say at a wrap.
  u64 at = std::min(focus, length);
  while (at > 0 && at < length && (static_cast<unsigned char>(node.label[at]) & 0xC0) == 0x80) --at;
  return caretIn(l, at, affinity != 0);
}

// The largest vertical scroll of a multi-line field whose text is already laid out. Without
// wrapping, or with word wrapping, the laid-out lines break exactly where the content height
// counts them (the same segments, the same blanks skipped after a soft break), so their count
// gives the same limit without measuring the text again; other wrap modes measure it as
// maxTextScrollOffset does.
float scrollLimitOf(const WidgetNode& n, const LayoutContext& context, const FieldTextLayout& l) noexcept {
  if (l.options.wrap > 1 || l.options.hook != nullptr || l.source.hook != nullptr) return maxTextScrollOffset(n, context);
  return std::max(l.lineHeight * static_cast<float>(l.lineCount) - l.content.height, 0.0f);
}

}  // namespace

CaretGeometry textFieldCaretGeometry(const WidgetNode& node, const LayoutContext& context) noexcept {
  return focusCaretIn(node, layoutFieldText(node, context));
}

CaretPosition queryTextLayout(const TextSource& source, const TextLayoutOptions& options,
                              const frame::TextLine* lines, std::uint64_t lineCount, float x, float y) noexcept {
  if (lineCount == 0 || lines == nullptr) return {};
  FieldTextLayout l{};
  l.source = source;
  l.options = options;
  l.fontSize = source.size;
  l.present = true;
  u64 k = lineCount - 1;
  for (u64 i = 0; i < lineCount; ++i)
    if (lines[i].top + lines[i].height > y) {
      k = i;
      break;
    }
  const frame::TextLine& line = lines[k];
  const u64 end = lineEnd(l, line);
  u64 answer = line.byteStart;
  if (x >= line.x + line.width) {
    answer = end;
  } else if (x > line.x) {
    float left = line.x;
    u64 at = line.byteStart;
    answer = end;
    while (at < end) {
      const u64 next = std::min(nextScalarBoundary(source.text, source.textLength, at), end);
      const float w = std::max(widthOf(l, at, next), 1.0f);
      if (left + w / 2.0f > x) {
        answer = at;
        break;
      }
      left += w;
      at = next;
    }
  }
  std::uint8_t affinity = 0;
  if (k > 0 && answer == line.byteStart && answer == lines[k - 1].byteStart + lines[k - 1].byteLength) affinity = 1;
  return CaretPosition{answer, affinity, 1};
}

CaretPosition locateCaretFromPoint(const WidgetNode& node, float x, float y, const LayoutContext& context) noexcept {
  const FieldTextLayout l = layoutFieldText(node, context);
  if (!l.present) return {};
  CaretPosition p = queryTextLayout(l.source, l.options, l.lines, l.lineCount, x, y);
  if (p.present == 0) return p;
  const char* text = node.label != nullptr ? node.label : "";
  const u64 length = node.label != nullptr ? node.labelLength : 0;
  u64 at = std::min(p.offset, length);
  while (at > 0 && at < length && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  if (at > 0 && at < length && text[at] == '\n' && text[at - 1] == '\r') {
    --at;
    p.affinity = 0;
  }
  p.offset = at;
  return p;
}

std::uint8_t resolveCaretAffinity(const WidgetNode& node, const LayoutContext& context, std::uint64_t offset) noexcept {
  const FieldTextLayout l = layoutFieldText(node, context);
  if (!l.present) return 0;
  const u64 at = normaliseTextPosition(l.source.text, l.source.textLength, offset);
  const CaretGeometry clear = caretIn(l, at, false);
  const CaretGeometry set = caretIn(l, at, true);
  return clear.present != 0 && set.present != 0 && set.y > clear.y ? 1 : 0;
}

namespace {

void revealCaret(const ViewRecord& view, WidgetNode& n) noexcept {
  const LayoutContext& context = view.layoutContext;
  if (kindOf(n) != 39) {
    const float x = caretRevealScrollX(n, context, n.textScrollX);
    if (x != n.textScrollX) n.textScrollX = x;
    return;
  }
  if (codeMode(n) && (n.noWrap & 1u) != 0) {
    const float x = caretRevealScrollX(n, context, n.textScrollX);
    if (x != n.textScrollX) n.textScrollX = x;
  }
  // One layout of the text gives both the caret and the scroll limit.
  const FieldTextLayout laid = layoutFieldText(n, context);
  const CaretGeometry caret = focusCaretIn(n, laid);
  if (caret.present == 0) return;
  const WidgetRect content = laid.content;
  const float limit = scrollLimitOf(n, context, laid);
  float s = std::clamp(finiteOr0(n.textScrollY), 0.0f, limit);
  // The caret was laid out at the stored offset; seen from the clamped one it sits lower by the
  // difference.
  const float top = caret.y + (finiteOr0(n.textScrollY) - s);
  if (top < content.y) s -= (content.y - top) + 2.0f;
  else if (top + caret.height > content.y + content.height)
    s += (top + caret.height - (content.y + content.height)) + 2.0f;
  s = std::clamp(s, 0.0f, limit);
  if (s != n.textScrollY) n.textScrollY = s;
}

// Painting reads a text input's scroll from its value (and a code view's horizontal scroll from
// scrollX), while the layout pass carries textScrollX and textScrollY over: both follow.
void mirrorTextScroll(WidgetNode& n) noexcept {
  if (kindOf(n) != 39) {
    n.value = n.textScrollX;
    return;
  }
  n.value = n.textScrollY;
  if (codeMode(n)) n.scrollX = n.textScrollX;
}

}  // namespace


void revealTextCaret(ViewRecord& view, std::uint64_t nodeIndex) noexcept {
  if (view.retained.nodes == nullptr || nodeIndex >= view.retained.count) return;
  WidgetNode& n = view.retained.nodes[nodeIndex];
  if (!textInput(n)) return;
  revealCaret(view, n);
  mirrorTextScroll(n);
}

}  // namespace ui::widgets
