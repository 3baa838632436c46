/*
 * Turns one widget's text into DrawText commands, appended in paint order: decorations first, then
 * any selection, then the text. The entry point at the end works out the text origin, wrap width
 * and row height, then picks one of three loops according to the monospace and no-wrap flags. Each
 * loop lays out a chunk of text and hands it to BlockWriter::runs, which drops runs outside the
 * clip, trims the rest, cuts them to the byte budget and appends them. One TextDrawBudget is
 * passed by reference through all of this, so bytes spent on gutter text reduce what is left for
 * the text. The code loops carry highlighter state from line to line and so must visit lines in
 * order.
 */
#include "ui/widgets/rich_text_block.h"

#include "ui/widgets/span_query_hook.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/hash/wyhash.h"
#include "ui/text/text_measure.h"
#include "ui/paint/chart_model.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/text_field_text.h"
#include "ui/paint/text_rects.h"
#include "ui/widgets/code_highlighter.h"
#include "ui/widgets/identity_seeds.h"
#include "ui/widgets/text_recipes.h"

// Divisions: budget and helpers; run clipping; the run writer shared by the modes; line mode,
// wrapped line mode and span mode; code decorations; the entry point.

namespace ui::widgets {
namespace {

using paint::DisplayListBuffer;

RenderColor toRender(PaintColor c) noexcept { return {c.r, c.g, c.b, c.a}; }
std::uint64_t notNone(std::uint64_t h) noexcept { return h <= 1 ? 1 : h; }

// UTF-8 length taken from the lead byte: 0xE2 gives 3. A continuation or invalid byte counts as 1,
// so a walk over malformed text still moves forward.
std::uint64_t sequenceLength(unsigned char b) noexcept {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// Rows of the clip over a text whose rows start at top: floor((clip.y - top) / lh) and the row
// of the clip's bottom.
struct RowWindow {
  std::uint64_t first, last;
};
RowWindow rowWindow(RenderRect clip, float top, float lh) noexcept {
  RowWindow w{0, 0};
  const float a = (clip.y - top) / lh, b = (clip.y + clip.height - top) / lh;
  if (clip.y > top && std::isfinite(a)) w.first = static_cast<std::uint64_t>(std::floor(a));
  w.last = clip.y + clip.height > top && std::isfinite(b) ? static_cast<std::uint64_t>(std::floor(b)) : w.first;
  return w;
}

}  // namespace

// A capacity of 16 reserves 2 and leaves 14; a capacity of 4096 would reserve 512, is held to 256
// and leaves 3840. Capacities 0 and 1 both give a limit of 0, so nothing is drawn.
TextDrawBudget textDrawBudget(const DisplayListBuffer& list) noexcept {
  TextDrawBudget b{};
  std::uint64_t reserve = list.capacity > 15 ? list.capacity / 8 : 1;
  reserve = std::min<std::uint64_t>(reserve, 256);
  b.commandLimit = reserve > list.capacity ? 0 : list.capacity - reserve;
  // Counts the text that earlier widgets have already put in the list, which is what makes the
  // byte budget common to the whole list. The low four bits of kind are compared, so the higher
  // bits do not affect the match.
  for (std::uint64_t i = 0; i < list.count; ++i)
    if ((list.commands[i].kind & 15u) == static_cast<std::uint8_t>(RenderCommandKind::DrawText))
      b.bytesUsed += list.commands[i].text.source.textLength;
  return b;
}

std::uint64_t textRunIdentity(const WidgetNode& node, std::uint64_t id, std::uint64_t value, const char* text,
                              std::uint64_t length) noexcept {
  // Every number is fed in as eight bytes, lowest first, so the hash input does not depend on the
  // machine's byte order.
  platform::hash::WyhashState h(identitySeed(IdentityFamily::RichTextLineRun));
  auto word = [&h](std::uint64_t w) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(w >> (8 * i));
    platform::hash::wyhashUpdate(h, std::string_view(b, 8));
  };
  word(id);
  word(value);
  // Text inside the label is identified by its offset, not its bytes: editing characters in place
  // or cutting the run's right end keeps the identity, while cutting its left end changes it. The
  // comparison includes the label's end, so an empty run there still has an offset.
  if (node.label != nullptr && text >= node.label && static_cast<std::uint64_t>(text - node.label) <= node.labelLength)
    word(static_cast<std::uint64_t>(text - node.label));
  else if (length != 0) platform::hash::wyhashUpdate(h, std::string_view(text, static_cast<std::size_t>(length)));
  return notNone(platform::hash::wyhashFinal(h));
}

// ---- run clipping ----

namespace {

// The clipping rule over the run's characters, widthOf(i, n) giving the width of the n bytes of
// the character at byte i.
template <typename WidthOf>
ClippedRun clipByWidths(const char* text, std::uint64_t length, float runWidth, float from, float to,
                        WidthOf&& widthOf) noexcept {
  // An empty run is reported as not valid, and callers then draw nothing for it.
  if (length == 0) return {text, 0, 0, false};
  // A range that covers the whole run, or one that is not finite, returns the run uncut without
  // measuring a single character.
  if (!std::isfinite(from) || !std::isfinite(to) || (from <= 0 && to >= runWidth)) return {text, length, 0, true};
  // Characters from the run's start with their edges; zero-width characters never start or end
  // the kept part, so one visible character of margin stays on each side.
  const float lower = std::max(from, 0.0f);
  // Example: eight one-byte characters, each 10 wide, clipped from 25 to 42. Character 2 is the
  // first whose right edge passes 25, so the kept part starts at character 1 with startX 10.
  // Characters 5 and 6 begin at 50 and 60, both past 42, so the part ends before 6 and holds bytes
  // 1 to 5.
  std::uint64_t start = 0, startPrevious = 0, end = length;
  float startX = 0, previousX = 0, left = 0;
  bool haveStart = false, havePrevious = false, anyWidth = false;
  std::uint64_t visibleAtOrAfterTo = 0;
  for (std::uint64_t i = 0; i < length;) {
    // Limited to the bytes left, so a sequence cut off at the end of the run is not read past its
    // end.
    const std::uint64_t n = std::min(sequenceLength(static_cast<unsigned char>(text[i])), length - i);
    // Negative widths become 0. A NaN passes through max unchanged and is caught by the isfinite
    // tests, so it neither counts as visible nor spoils the running sum in left.
    const float w = std::max(widthOf(i, n), 0.0f);
    const bool visible = std::isfinite(w) && w > 0;
    if (visible) {
      anyWidth = true;
      // The first visible character at or past to is the right margin; the second one ends the
      // part. Zero-width characters between the two, such as combining marks, stay with the margin
      // character.
      if (haveStart && left >= to && ++visibleAtOrAfterTo == 2) {
        end = i;
        break;
      }
      if (!haveStart && left + w > lower) {
        haveStart = true;
        // Steps back to the last visible character before the range as the left margin, or starts
        // here when there is none.
        start = havePrevious ? startPrevious : i;
        startX = havePrevious ? previousX : left;
      }
      if (!haveStart) {
        havePrevious = true;
        startPrevious = i;
        previousX = left;
      }
    }
    left += std::isfinite(w) ? w : 0;
    i += n;
  }
  // No character reached past the range's left edge. If nothing in the run had a width, there is
  // nothing to judge by and the run is kept whole; otherwise it lies entirely left of the range
  // and is dropped.
  if (!haveStart) {
    if (!anyWidth) return {text, length, 0, true};
    return {text, 0, 0, false};
  }
  if (end <= start) return {text, 0, 0, false};
  return {text + start, end - start, startX, true};
}

}  // namespace

ClippedRun clipRunByAdvances(const char* text, std::uint64_t length, float runWidth, const float* advances, float from,
                             float to) noexcept {
  return clipByWidths(text, length, runWidth, from, to, [advances](std::uint64_t i, std::uint64_t n) noexcept {
    float w = 0;
    for (std::uint64_t k = 0; k < n; ++k) w += advances[i + k];
    return w;
  });
}

// Measures the whole span and returns a pointer to the run's place in that result, so runs of one
// span can share one cached measurement. The caller does not own the array. Null comes back
// without a measurer, for a run whose text is not inside the span, or when the measurer does not
// give one advance per byte; clipRunToRange then falls back to estimated widths.
const float* spanRunAdvances(const layout::TextLayoutParams& style, const layout::LineItem& run,
                             const TextRun& span) noexcept {
  const bool insideSpan =
      span.text != nullptr && run.text >= span.text && run.text + run.length <= span.text + span.length;
  if (style.measurer == nullptr || !insideSpan) return nullptr;
  const frame::GlyphAdvances a =
      frame::measureGlyphAdvancesCached(style.measurer, run.family, span.text, span.length, run.fontSize);
  if (a.advances == nullptr || a.count != span.length) return nullptr;
  return a.advances + (run.text - span.text);
}

// The difference between two prefix widths, so anything measureSpanWidth adds between neighbouring
// characters is counted with the later one.
float runCharacterWidth(const layout::TextLayoutParams& style, const layout::LineItem& run, const TextRun& span,
                        std::uint64_t at, std::uint64_t n) noexcept {
  return layout::measureSpanWidth(span, run.text, at + n, style) - layout::measureSpanWidth(span, run.text, at, style);
}

// Tries the sources of widths in order: the hook, which takes over the whole decision, then the
// measured advances, then prefix estimates for each character.
ClippedRun clipRunToRange(const layout::TextLayoutParams& style, const layout::LineItem& run, const TextRun& span,
                          float from, float to, const void* spanQueryHook) noexcept {
  if (spanQueryHook != nullptr) return clipRunThroughSpanQuery(spanQueryHook, style, run, span, from, to);
  if (const float* advances = spanRunAdvances(style, run, span))
    return clipRunByAdvances(run.text, run.length, run.width, advances, from, to);
  return clipByWidths(run.text, run.length, run.width, from, to, [&](std::uint64_t i, std::uint64_t n) noexcept {
    return runCharacterWidth(style, run, span, i, n);
  });
}

namespace {

// ---- the run writer ----

class BlockWriter {
 public:
  // Keeps references to the caller's list, item, context, override, budget and style, so these
  // must outlive the writer. item.widget is dereferenced here and must not be null;
  // drawRichTextBlock returns before this point when it is.
  BlockWriter(DisplayListBuffer& list, const paint::PaintItem& item, const PaintContext& c, RenderRect clip,
              const TextDrawOverride& o, TextDrawBudget& budget, const layout::TextLayoutParams& style,
              bool lineModes) noexcept
      : list_(list),
        item_(item),
        n_(*item.widget),
        c_(c),
        clip_(clip),
        o_(o),
        budget_(budget),
        style_(style),
        lineModes_(lineModes) {}

  // Go means carry on, Stop means a budget ran out, and Full means the list refused a command.
  // Only Full becomes an error, in stepError.
  enum class Step : std::uint8_t { Go, Stop, Full };

  // Draws the runs of one shaped chunk whose rows start at lineTop; value is the source line
  // (line modes).
  Step runs(const layout::ParagraphLayout& l, const TextRun* spans, std::uint64_t spanCount, float originX,
            float lineTop, float lineHeight, std::uint64_t value) noexcept {
    for (std::uint64_t i = 0; i < l.itemCount; ++i) {
      const layout::LineItem& run = l.items[i];
      // The span index is checked before it is used on spans, so a run that names no passed span
      // is skipped.
      if (run.length == 0 || run.run >= spanCount) continue;
      const TextRun& span = spans[run.run];
      const float x0 = originX + run.x, x1 = x0 + run.width;
      // The chunk loops pass the same lineTop for each chunk of a paragraph, so run.line has to
      // count from the paragraph's first row, not from the chunk's.
      const float y0 = lineTop + l.lineHeight * static_cast<float>(run.line), y1 = y0 + l.lineHeight;
      // Written as negated "less than" tests so that a NaN position also skips the run. Runs that
      // only touch the clip's edge, or have no width, are skipped too.
      if (!(std::max(x0, clip_.x) < std::min(x1, clip_.x + clip_.width)) ||
          !(std::max(y0, clip_.y) < std::min(y1, clip_.y + clip_.height)))
        continue;
      // The clip's edges are made relative to the run: a run at x 100 under a clip from 130 to 200
      // is cut to the range 30 to 100.
      const ClippedRun kept =
          clipRunToRange(style_, run, span, clip_.x - x0, clip_.x + clip_.width - x0, c_.spanQueryHook);
      if (!kept.valid) continue;
      if (list_.count >= budget_.commandLimit) return Step::Stop;
      // Held at 0, since text already in the list may have used more than the whole budget and the
      // unsigned subtraction would wrap.
      const std::uint64_t remaining =
          budget_.bytesUsed < budget_.byteBudget ? budget_.byteBudget - budget_.bytesUsed : 0;
      std::uint64_t length = kept.length;
      // Shortens the run without splitting a UTF-8 character. With 4 bytes left for "ab€" (5
      // bytes), bytes 4 and 3 are continuation bytes, so the length falls to 2 and "ab" is drawn.
      // Reading text[length] stays in bounds because length is below kept.length here. If not even
      // one character fits, drawing stops.
      if (length > remaining) {
        length = remaining;
        while (length > 0 && (static_cast<unsigned char>(kept.text[length]) & 0xC0) == 0x80) --length;
        if (length == 0) return Step::Stop;
      }
      // Taken after trimming, from the text that is really drawn.
      const std::uint64_t id = identity(run, kept.text, length, value);
      RenderColor color{};
      if (o_.useColor != 0) color = o_.color;
      // The span's colour slot; a span without a colour takes slot 6 in the line modes only.
      else if (span.style.hasColor == 0 && lineModes_) color = toRender(paint::resolveThemeSlotColor(c_.palette, 6));
      else color = toRender(paint::resolveThemeSlotColor(c_.palette, span.style.colorSlot));
      // xOffset moves the origin to the first kept character; without it, a run trimmed on the
      // left would be drawn too far left. The y position is the baseline, not the row's top.
      const RenderPoint origin = paint::snapPointToDevicePixels({x0 + kept.xOffset, lineTop + run.baseline}, c_);
      RenderCommand cmd{};
      cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
      TextSource& s = cmd.text.source;
      s.id = id;
      s.face = run.family;
      s.text = kept.text;
      s.textLength = length;
      s.layout.measurer = c_.textMeasurer;
      s.layout.lineHeight = lineModes_ ? lineHeight : l.lineHeight;
      s.hasLayout = 1;
      s.size = run.fontSize;
      s.originX = origin.x;
      s.originY = origin.y;
      cmd.text.color = color;
      if (paint::appendCommand(list_, cmd) != PlatformError::Success) return Step::Full;
      // Counted only once the append has succeeded, so the total matches what is in the list.
      budget_.bytesUsed += length;
    }
    return Step::Go;
  }

 private:
  std::uint64_t identity(const layout::LineItem& run, const char* text, std::uint64_t length,
                         std::uint64_t value) const noexcept {
    const std::uint64_t I = item_.drawingId;
    std::uint64_t id = 0;
    // Line modes identify a run by source line and label offset. Span mode prefers the visual row
    // plus the offset in the label, then the row, span index and offset within the span's own
    // text. Using offsets keeps equal words at different places in the same text apart.
    if (lineModes_) {
      id = textRunIdentity(n_, I, value, text, length);
    } else if (n_.label != nullptr && text >= n_.label && text + length <= n_.label + n_.labelLength) {
      id = widgetCommandIdentity(IdentityFamily::RichTextSpanRun,
                                 {I, run.line, static_cast<std::uint64_t>(text - n_.label)});
    } else if (run.run < n_.spanCount && text >= n_.spans[run.run].text &&
               text + length <= n_.spans[run.run].text + n_.spans[run.run].length) {
      id = widgetCommandIdentity(IdentityFamily::RichTextForeignRun,
                                 {I, run.line, run.run, static_cast<std::uint64_t>(text - n_.spans[run.run].text)});
    } else {
      platform::hash::WyhashState h(identitySeed(IdentityFamily::RichTextForeignRun));
      char b[4];
      std::memcpy(b, &run.x, 4);
      platform::hash::wyhashUpdate(h, std::string_view(b, 4));
      char l[8];
      for (int i = 0; i < 8; ++i) l[i] = static_cast<char>(length >> (8 * i));
      platform::hash::wyhashUpdate(h, std::string_view(l, 8));
      platform::hash::wyhashUpdate(h, std::string_view(text, static_cast<std::size_t>(length)));
      id = notNone(platform::hash::wyhashFinal(h));
    }
    // Folds the normal identity and subIdentity into a new one, so a second drawing of the same
    // run does not share the first one's identity. The flag itself is only tested, not mixed in.
    if (o_.identityOverride != 0) id = widgetCommandIdentity(IdentityFamily::RichTextOverride, {id, o_.subIdentity});
    return id;
  }

  DisplayListBuffer& list_;
  const paint::PaintItem& item_;
  const WidgetNode& n_;
  const PaintContext& c_;
  RenderRect clip_;
  const TextDrawOverride& o_;
  TextDrawBudget& budget_;
  const layout::TextLayoutParams& style_;
  bool lineModes_;
};

PlatformError stepError(BlockWriter::Step s) noexcept {
  return s == BlockWriter::Step::Full ? PlatformError::DisplayListFull : PlatformError::Success;
}

// The end of the source line starting at pos (after its "\n").
std::uint64_t nextLine(const char* text, std::uint64_t length, std::uint64_t pos) noexcept {
  // In "ab\ncd", pos 0 gives 3 and pos 3 gives 5, the length, as no break follows. Callers pass a
  // pos below length.
  const void* nl = std::memchr(text + pos, '\n', length - pos);
  return nl == nullptr ? length : static_cast<std::uint64_t>(static_cast<const char*>(nl) - text) + 1;
}

// A highlighted source line laid out for measurement (the line break itself is not measured).
struct LineSpans {
  TextSpan spans[kMaxCodeSpans];
  std::uint64_t count = 0;
};
// The text includes the line's "\n", so the highlighter sees the break and state can carry over to
// the next line. Calls must therefore follow source order with the same state object. The spans
// overwrite those of the line before.
PlatformError highlightLine(const WidgetNode& n, const PaintContext& c, const char* text, std::uint64_t length,
                            CodeHighlightState& state, LineSpans& out) noexcept {
  out.count = 0;
  // An empty line still yields one empty monospace span, so the layout has something to measure.
  // The highlighter is not called and state stays as it was.
  if (length == 0) {
    out.spans[0] = TextSpan{};
    out.spans[0].text = text;
    out.spans[0].monospace = 1;
    out.count = 1;
    return PlatformError::Success;
  }
  const CodeSpans s = highlightCode(c.codePolicyHook, text, length, n.codeLanguage, out.spans, state);
  if (s.error != PlatformError::Success) return s.error;
  out.count = s.count;
  // Removes the line break from the end of the spans. For "x" followed by a span holding just
  // "\n", the second becomes empty and is dropped, and the next pass stops at "x". The last
  // remaining span is kept even when empty.
  while (out.count > 0) {
    TextSpan& last = out.spans[out.count - 1];
    if (last.length > 0 && last.text[last.length - 1] == '\n') --last.length;
    if (last.length > 0 || out.count == 1) break;
    --out.count;
  }
  return PlatformError::Success;
}

}  // namespace

// ---- code decorations ----

namespace {

struct DecorationWalk {
  DisplayListBuffer& list;
  const paint::PaintItem& item;
  const PaintContext& c;
  RenderRect clip;
  const layout::TextLayoutParams& style;
  float lh;
  TextDrawBudget& budget;
  std::uint8_t gutterPermission;
  bool marks, numbers;
  float gutterLeft, gap;
  RenderColor added, removed;
  float top;

  enum class Next : std::uint8_t { Go, Stop, Error };
  PlatformError error = PlatformError::Success;

  // Success passed in means a budget ran out: the walk ends but error stays Success, so the caller
  // can return error in either case.
  Next fail(PlatformError e) noexcept {
    error = e;
    return e == PlatformError::Success ? Next::Stop : Next::Error;
  }

  // Draws at the current top, with the baseline one font size below it, aligned within a cell gap
  // wide. line() sets top to the line's first row before calling this.
  PlatformError gutterText(std::uint64_t id, const char* t, std::uint64_t len, std::uint8_t align,
                           RenderColor color) noexcept {
    RenderCommand cmd{};
    cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
    TextSource& s = cmd.text.source;
    s.id = id;
    s.face = c.textStyles[1];
    s.text = t;
    s.textLength = len;
    s.layout.measurer = c.textMeasurer;
    s.layout.maxWidth = gap;
    s.layout.lineHeight = lh;
    s.layout.align = align;
    s.hasLayout = 1;
    s.size = style.fontSize;
    const RenderPoint o = paint::snapPointToDevicePixels(RenderPoint{gutterLeft, top + style.fontSize}, c);
    s.originX = o.x;
    s.originY = o.y;
    cmd.text.color = color;
    return paint::appendCommand(list, cmd);
  }

  // Line j (numbered from 1) holding text[0, length), its line break left out.
  Next line(std::uint64_t j, const char* text, std::uint64_t length) noexcept {
    const WidgetNode& n = *item.widget;
    const WidgetRect& f = n.layoutFrame;
    // The line is measured as a single plain monospace span just to count its wrapped rows, with a
    // minimum of one so that empty lines take up space. Lines above the clip are measured too,
    // because their rows push down those that follow.
    std::uint64_t rows = 1;
    if (length > 0) {
      TextRun run{};
      run.text = text;
      run.length = length;
      run.monospace = 1;
      run.style.colorSlot = 6;
      run.style.hasColor = 1;
      layout::LineItem items[layout::kParagraphItemCapacity];
      rows = std::max<std::uint64_t>(layout::measureParagraph(&run, 1, style, items).lineCount, 1);
    }
    const std::uint64_t bit = j - 1;
    const bool isAdded = j <= 128 && ((n.addedLines[bit / 64] >> (bit % 64)) & 1u) != 0;
    const bool isRemoved = !isAdded && j <= 128 && ((n.removedLines[bit / 64] >> (bit % 64)) & 1u) != 0;
    const bool diff = marks && (isAdded || isRemoved);
    const float lineTop = top;
    // Moved on before any return below, so the next line starts in the right place however this
    // one ends.
    top += lh * static_cast<float>(rows);
    if (diff) {
      // The band covers the full frame width, gutter included, and all of the line's wrapped rows,
      // cut to the clip. Three rows of 20 starting at y 100 under a clip from 110 to 150 give a
      // band from 110 to 150.
      const float x0 = std::max(f.x, clip.x), x1 = std::min(f.x + f.width, clip.x + clip.width);
      const float y0 = std::max(lineTop, clip.y),
                  y1 = std::min(lineTop + lh * static_cast<float>(rows), clip.y + clip.height);
      if (x1 > x0 && y1 > y0) {
        if (list.count >= budget.commandLimit) return fail(PlatformError::Success);
        if (PlatformError e = paint::appendFillRect(
                list, widgetCommandIdentity(IdentityFamily::CodeDiffBand, {item.drawingId, j}),
                paint::snapRectToDevicePixels({x0, y0, x1 - x0, y1 - y0}, c), isAdded ? added : removed);
            e != PlatformError::Success)
          return fail(e);
      }
    }
    if (gutterPermission == 0) return Next::Go;
    // Only the line's first row holds the marker and number, so a wrapped line whose first row is
    // above the clip shows neither. A gap of 0 also fails this test.
    const bool cellVisible = std::max(gutterLeft, clip.x) < std::min(gutterLeft + gap, clip.x + clip.width) &&
                             std::max(lineTop, clip.y) < std::min(lineTop + lh, clip.y + clip.height);
    if (!cellVisible) return Next::Go;
    // top already points at the next line, while gutterText reads it as the current row. It is set
    // back here and restored at the end; the steps between record a result instead of returning,
    // so the restore is not skipped.
    const float savedTop = top;
    top = lineTop;
    Next result = Next::Go;
    if (diff) {
      if (list.count >= budget.commandLimit || budget.bytesUsed >= budget.byteBudget) {
        result = fail(PlatformError::Success);
      } else if (PlatformError e = gutterText(
                     widgetCommandIdentity(IdentityFamily::CodeDiffMarker, {item.drawingId, j}), isAdded ? "+" : "-", 1,
                     0, toRender(paint::resolveThemeSlotColor(c.palette, isAdded ? 9 : 11)));
                 e != PlatformError::Success) {
        result = fail(e);
      } else {
        budget.bytesUsed += 1;
      }
    }
    if (result == Next::Go && numbers) {
      char digits[20];
      std::uint64_t d = 0;
      // Digits are written from the back: 105 fills places 19, 18 and 17, and the text starts at
      // digits + 17. Twenty places hold the largest 64-bit value, and j is at least 1, so there is
      // at least one digit.
      for (std::uint64_t v = j; v != 0; v /= 10) digits[19 - d++] = static_cast<char>('0' + v % 10);
      const std::uint64_t left = budget.byteBudget - std::min(budget.bytesUsed, budget.byteBudget);
      // When the list's text storage has no room for the digits, the command is still appended,
      // but with empty text.
      const bool fits = list.side->textByteCount + d <= kMaxRenderTextBytes;
      if (list.count >= budget.commandLimit || d > left) {
        result = fail(PlatformError::Success);
      } else if (PlatformError e =
                     gutterText(widgetCommandIdentity(IdentityFamily::CodeLineNumber, {item.drawingId, j}),
                                fits ? digits + 20 - d : "", fits ? d : 0, 2, toRender(c.palette.entries[5]));
                 e != PlatformError::Success) {
        result = fail(e);
      } else {
        budget.bytesUsed += d;
      }
    }
    top = savedTop;
    return result;
  }
};

}  // namespace

PlatformError drawCodeDecorations(DisplayListBuffer& list, const paint::PaintItem& item, const PaintContext& c,
                                  RenderRect clip, const layout::TextLayoutParams& style, float lineHeight,
                                  TextDrawBudget& budget, float textX, float textTop,
                                  std::uint8_t gutterPermission) noexcept {
  const WidgetNode& n = *item.widget;
  const std::uint8_t gutter = n.numberColumn;
  // The top bit of the column value turns on the diff marks, and any nonzero value in the low
  // seven bits turns on the numbers: 0x80 gives marks alone, 0x83 gives both.
  const bool marks = (gutter & 0x80u) != 0, numbers = (gutter & 0x7Fu) != 0;
  if (!marks && !(numbers && gutterPermission != 0)) return PlatformError::Success;
  if (!(lineHeight > 0) || !std::isfinite(lineHeight)) return PlatformError::Success;
  const WidgetRect& f = n.layoutFrame;
  const float gutterLeft = f.x + std::min(n.padding.left, f.width);
  const PaintColor& slot0 = c.palette.entries[0];
  // Weighs palette slot 0 into a brightness and uses the darker pair of band colours below one
  // half.
  const bool dark = 0.2126f * slot0.r + 0.7152f * slot0.g + 0.0722f * slot0.b < 0.5f;
  auto rgb = [](int r, int g, int b) {
    return RenderColor{static_cast<float>(r) / 255, static_cast<float>(g) / 255, static_cast<float>(b) / 255, 1};
  };
  // The values follow the order of DecorationWalk's members, so a member added there needs its
  // value at the same place here. The gutter cell ends 12 units before the text: textX 60 and
  // gutterLeft 8 give a gap of 40, and a text start too close gives 0, which hides markers and
  // numbers.
  DecorationWalk w{list,
                   item,
                   c,
                   clip,
                   style,
                   lineHeight,
                   budget,
                   gutterPermission,
                   marks,
                   numbers,
                   gutterLeft,
                   std::max(textX - 12 - gutterLeft, 0.0f),
                   dark ? rgb(18, 54, 27) : rgb(218, 246, 218),
                   dark ? rgb(86, 26, 30) : rgb(255, 230, 230),
                   textTop};
  const char* text = n.label;
  const std::uint64_t length = text != nullptr ? n.labelLength : 0;
  std::uint64_t pos = 0;
  for (std::uint64_t j = 1;; ++j) {
    const void* nl = pos < length ? std::memchr(text + pos, '\n', length - pos) : nullptr;
    const std::uint64_t end = nl == nullptr ? length : static_cast<std::uint64_t>(static_cast<const char*>(nl) - text);
    if (w.line(j, text + pos, end - pos) != DecorationWalk::Next::Go) return w.error;
    if (end == length) break;
    pos = end + 1;
    if (pos == length) {
      // A final line break: one more, empty line in code mode.
      if ((n.monospace & 1u) != 0 && w.line(j + 1, text + pos, 0) != DecorationWalk::Next::Go) return w.error;
      break;
    }
  }
  return PlatformError::Success;
}

// ---- the modes ----

namespace {

PlatformError lineMode(BlockWriter& w, const WidgetNode& n, const PaintContext& c, RenderRect clip,
                       layout::TextLayoutParams style, float originX, float top, float lh) noexcept {
  const char* text = n.label;
  const std::uint64_t length = text != nullptr ? n.labelLength : 0;
  const RowWindow rows = rowWindow(clip, top, lh);
  const std::uint64_t firstLine = rows.first > 0 ? rows.first - 1 : 0;
  std::uint64_t pos = 0;
  for (std::uint64_t line = 0; line < firstLine && pos < length; ++line) pos = nextLine(text, length, pos);
  CodeHighlightState state = initialCodeHighlightState();
  if (rows.first >= 2 && length != 0 && pos > 0) {
    TextSpan discard[kMaxCodeSpans];
    const CodeSpans s = highlightCode(c.codePolicyHook, text, pos, n.codeLanguage, discard, state);
    if (s.error != PlatformError::Success) return s.error;
  }
  style.maxWidth = 0;
  style.wrap = 0;
  layout::LineItem items[layout::kParagraphItemCapacity];
  LineSpans spans;
  for (std::uint64_t line = firstLine; line <= rows.last + 1; ++line) {
    if (pos >= length && !(length == 0 && line == 0)) break;
    const std::uint64_t end = pos < length ? nextLine(text, length, pos) : pos;
    if (PlatformError e = highlightLine(n, c, text + pos, end - pos, state, spans); e != PlatformError::Success)
      return e;
    const layout::ParagraphLayout l = layout::measureParagraph(spans.spans, spans.count, style, items);
    const BlockWriter::Step s =
        w.runs(l, spans.spans, spans.count, originX, top + lh * static_cast<float>(line), lh, line);
    if (s != BlockWriter::Step::Go) return stepError(s);
    pos = end;
    if (length == 0) break;
  }
  return PlatformError::Success;
}

PlatformError wrappedLineMode(BlockWriter& w, const WidgetNode& n, const PaintContext& c, RenderRect clip,
                              const layout::TextLayoutParams& style, float originX, float top, float lh) noexcept {
  const char* text = n.label;
  const std::uint64_t length = text != nullptr ? n.labelLength : 0;
  CodeHighlightState state = initialCodeHighlightState();
  layout::LineItem items[layout::kParagraphItemCapacity];
  LineSpans spans;
  std::uint64_t rowsBefore = 0, pos = 0;
  for (std::uint64_t line = 0; pos < length || (length == 0 && line == 0); ++line) {
    const std::uint64_t end = pos < length ? nextLine(text, length, pos) : pos;
    if (PlatformError e = highlightLine(n, c, text + pos, end - pos, state, spans); e != PlatformError::Success)
      return e;
    const layout::ParagraphLayout whole = layout::measureParagraph(spans.spans, spans.count, style, items);
    const std::uint64_t rows = std::max<std::uint64_t>(whole.lineCount, 1);
    const float lineTop = top + lh * static_cast<float>(rowsBefore);
    // Lines only move down from here, so nothing further can meet the clip.
    if (lineTop > clip.y + clip.height) break;
    if (lineTop + lh * static_cast<float>(rows) >= clip.y) {
      const RowWindow local = rowWindow(clip, lineTop, lh);
      // Starts one row above the clip and moves on a full chunk at a time, so a very long source
      // line is shaped only around the rows in view.
      for (std::uint64_t row = local.first > 0 ? local.first - 1 : 0; row <= local.last && row < rows;
           row += layout::kParagraphLineWindow) {
        // Reusing whole is sound only because row 0 can occur only on the first pass, before
        // shapeTextLines writes over the items buffer both share.
        const layout::ParagraphLayout l =
            row == 0 ? whole : layout::shapeTextLines(spans.spans, spans.count, style, row, items);
        const BlockWriter::Step s = w.runs(l, spans.spans, spans.count, originX, lineTop, lh, line);
        if (s != BlockWriter::Step::Go) return stepError(s);
      }
    }
    rowsBefore += rows;
    pos = end;
    if (length == 0) break;
  }
  return PlatformError::Success;
}

PlatformError spanMode(BlockWriter& w, const WidgetNode& n, RenderRect clip, const layout::TextLayoutParams& style,
                       float originX, float top, float lh) noexcept {
  // A widget without spans (a plain text area) is one span over its text.
  TextRun whole{};
  const TextRun* spans = n.spans;
  std::uint64_t spanCount = n.spanCount;
  if (spanCount == 0) {
    if (n.label == nullptr || n.labelLength == 0) return PlatformError::Success;
    whole.text = n.label;
    whole.length = n.labelLength;
    spans = &whole;
    spanCount = 1;
  }
  const RowWindow rows = rowWindow(clip, top, lh);
  layout::LineItem items[layout::kParagraphItemCapacity];
  // With rows 300 to 340 in view, shaping starts at 299 and one chunk of 128 rows covers them: the
  // next would start at 427, past 340, so the loop ends. It also ends when the next chunk would
  // start beyond the paragraph's last row.
  for (std::uint64_t row = rows.first > 0 ? rows.first - 1 : 0;; row += layout::kParagraphLineWindow) {
    const layout::ParagraphLayout l = row == 0 ? layout::measureParagraph(spans, spanCount, style, items)
                                               : layout::shapeTextLines(spans, spanCount, style, row, items);
    // The value 0 has no effect here, since span mode identities do not use it.
    const BlockWriter::Step s = w.runs(l, spans, spanCount, originX, top, lh, 0);
    if (s != BlockWriter::Step::Go) return stepError(s);
    const std::uint64_t next = row + layout::kParagraphLineWindow;
    if (next > rows.last || next >= l.lineCount) break;
  }
  return PlatformError::Success;
}

}  // namespace

PlatformError drawRichTextBlock(DisplayListBuffer& list, const paint::PaintItem& item, const PaintContext& c,
                                RenderRect clip, const TextDrawOverride& override) noexcept {
  if (item.widget == nullptr) return PlatformError::Success;
  const WidgetNode& n = *item.widget;
  // Code mode is the monospace flag, as layout, the editor and scrolling read it.
  const bool code = (n.monospace & 1u) != 0, noWrap = (n.noWrap & 1u) != 0;
  const bool lineModeOn = code && noWrap, wrappedOn = code && !noWrap;
  const RenderRect content = paint::computeTextContentRect(item, c);
  // Code views, text areas among them, scroll by their text scroll offsets on both axes, as the
  // editor places and hit-tests their caret. Other span text does not scroll here, except a text
  // area's, which moves up by its value as its caret and selection do. An offset that is not
  // finite counts as 0, as it does for the caret.
  const auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  const bool area = (n.kind & 63u) == 39;
  const float areaScroll = area && !code ? finite(n.value) : 0.0f;
  const float originX = code ? content.x - finite(n.textScrollX) : content.x;
  const float top = code ? content.y - finite(n.textScrollY) : content.y - areaScroll;
  float wrap = 0;
  if (wrappedOn) wrap = content.width;
  else if (!code) wrap = spanWrapWidth(n, c, content.width);
  const float size = paint::textWidgetFontSize(n, c);
  const layout::TextLayoutParams style = spanLayoutParams(n, c, size, wrap);
  // One height serves all rows, taken from the largest span scale: size 14 at scale 1 gives 17.5.
  // rowWindow divides by it to pick rows, so it has to agree with the row height the layout uses.
  const float lh = size * largestSpanScale(n.spans, n.spanCount) * 1.25f;
  if (!(lh > 0) || !std::isfinite(lh)) return PlatformError::Success;
  // Taken before this call adds anything, so text already in the list is counted here, and later
  // additions are counted as they are made.
  TextDrawBudget budget = textDrawBudget(list);
  if (list.count >= budget.commandLimit) return PlatformError::Success;
  // A redraw with other identities adds only the text, not a second set of bands, gutter text or
  // selection.
  if (override.identityOverride == 0) {
    // In line mode the permission is 0 and only bands are drawn, which do not depend on this x.
    // Otherwise the unscrolled content edge is used, so the gutter's width does not change with
    // horizontal scrolling.
    const float decorationX = lineModeOn ? originX : content.x;
    if (PlatformError e =
            drawCodeDecorations(list, item, c, clip, style, lh, budget, decorationX, top, lineModeOn ? 0 : 1);
        e != PlatformError::Success)
      return e;
    if (!code) {
      if (PlatformError e = drawTextSelection(list, item, c, budget.commandLimit); e != PlatformError::Success)
        return e;
      // The selection may have used up the remaining commands, so the limit is tested again before
      // any text is laid out.
      if (list.count >= budget.commandLimit) return PlatformError::Success;
    }
    if (!lineModeOn && budget.bytesUsed >= budget.byteBudget) return PlatformError::Success;
  }
  // Passing code sets the line-mode rules for identity, default colour and line height in both
  // code loops, wrapped or not.
  BlockWriter w(list, item, c, clip, override, budget, style, code);
  if (lineModeOn) return lineMode(w, n, c, clip, style, originX, top, lh);
  if (wrappedOn) return wrappedLineMode(w, n, c, clip, style, originX, top, lh);
  return spanMode(w, n, clip, style, originX, top, lh);
}

}  // namespace ui::widgets
