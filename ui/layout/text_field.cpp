/*
 * Works out the insets, line layout, content rectangle and intrinsic size of text field widgets,
 * kinds 35 to 39. The steps build on each other: the font size gives the leading inset, both give
 * the trailing inset, and these give the layout used for the content rectangle, the line count and
 * the overflow. When the context has a widget metric owner, it answers for the trailing inset, the
 * line layout and the content rectangle in place of the built-in arithmetic. Document widths can
 * likewise come from a scalar text hook or from a value cached on the widget.
 */
#include "ui/layout/text_field.h"

#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "ui/text/text_lines.h"
#include "ui/text/text_measure.h"
#include "ui/layout/control_content_hook.h"
#include "ui/layout/document_width_hook.h"
#include "ui/layout/layout_records.h"
#include "ui/layout/widget_metric_hook.h"
#include "ui/layout/widget_metrics.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"
#include "ui/runtime/runtime_state.h"

namespace ui::layout {
namespace {

// Serves both as the longest label that is rewritten and as the size of the mapping, so mmap and
// munmap must both use it.
constexpr std::uint64_t kSingleLineScratch = 524288;
// The most text whose glyph advances are asked for at once while a document is measured.
constexpr std::uint64_t kDocumentWindow = 65536;

std::uint8_t kindOf(const WidgetNode& w) noexcept { return static_cast<std::uint8_t>(w.kind & 0x3Fu); }
bool mono(const WidgetNode& w) noexcept { return (w.monospace & 1u) != 0; }
float maxf(float a, float b) noexcept { return a > b ? a : b; }
float minf(float a, float b) noexcept { return a < b ? a : b; }

// Owns the mapping, which is why copying is deleted: two owners would unmap the same pages.
struct Scratch {
  char* bytes = nullptr;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (bytes != nullptr) munmap(bytes, kSingleLineScratch);
  }
};

// One buffer per thread, mapped on first need and kept until the thread ends.
thread_local Scratch tScratch;

// A borrowed view without a terminator. It may point into the thread's scratch, so it holds only
// until the next singleLineText call on that thread that rewrites a label.
struct FieldText {
  const char* text;
  std::uint64_t length;
};

// The label as one logical line: kinds 35 to 38 see line feeds and carriage returns as spaces.
// A label past the scratch keeps its line breaks, and so does every label while the thread
// cannot get the scratch's pages: a measurement with line breaks in it beats ending the process.
FieldText singleLineText(const WidgetNode& w) noexcept {
  const FieldText label{w.label, w.labelLength};
  const std::uint8_t kind = kindOf(w);
  if (kind < 35 || kind > 38 || w.labelLength > kSingleLineScratch || w.labelLength == 0) return label;
  // Labels without line breaks are returned as they are, so the usual case neither copies nor maps
  // pages.
  if (std::memchr(w.label, '\n', w.labelLength) == nullptr && std::memchr(w.label, '\r', w.labelLength) == nullptr) {
    return label;
  }
  if (tScratch.bytes == nullptr) {
    void* block = mmap(nullptr, kSingleLineScratch, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return label;
    tScratch.bytes = static_cast<char*>(block);
  }
  // One byte replaces one byte, so length and offsets stay the same; a carriage return with a line
  // feed becomes two spaces.
  for (std::uint64_t i = 0; i < w.labelLength; ++i) {
    const char c = w.label[i];
    tScratch.bytes[i] = c == '\n' || c == '\r' ? ' ' : c;
  }
  return {tScratch.bytes, w.labelLength};
}

// spaceSm as the vertical padding of wrapping fields and the second inset of icon fields.
float verticalPadding(const WidgetNode& w, const LayoutContext& c) noexcept { return paddingBySizeAndDensity(c.spaceSm, w, c); }

}  // namespace

bool isTextFieldKind(std::uint8_t kind) noexcept {
  const unsigned k = kind & 0x3Fu;
  return k >= 35 && k <= 39;
}

float textFieldFontSize(const WidgetNode& widget, const LayoutContext& context) noexcept {
  return widgetFontSize(widget, context);
}

std::uint64_t textFieldFamily(const WidgetNode& widget, const LayoutContext& context) noexcept {
  return mono(widget) ? context.monoFamily : context.textFamily;
}

// Monospace fields start after the number column, kinds 37 and 38 after padding, icon and gap, the
// rest after the padding alone.
float textFieldLeadingInset(const WidgetNode& w, const LayoutContext& c) noexcept {
  if (mono(w)) return measureNumberColumnWidth(w, c);
  const std::uint8_t kind = kindOf(w);
  const float padding = paddingBySizeAndDensity(c.spaceMd, w, c);
  if (kind != 37 && kind != 38) return padding;
  // The leading icon slot: the icon's size (at least the scaled base of 8) and a gap after it.
  const float iconExtent = textFieldFontSize(w, c) - 2.0f;
  const float base = c.widgetMetricOwner != nullptr ? measureWidget(kMetricScaled, w, c, 8.0f)
                                                     : 8.0f * densityScale(c.density) * sizeClassScale(w.sizeClass);
  // Size classes up to 2 take the gap from the size-dependent padding, larger ones from spaceSm
  // scaled by density only.
  const float gap = (w.sizeClass & 7u) <= 2 ? verticalPadding(w, c) : c.spaceSm * densityScale(c.density);
  return padding + maxf(base, iconExtent) + gap;
}

// The context stores the owner as a const pointer, so it has to be cast back to the hook type.
// Null selects the built-in arithmetic in the callers.
static ExtensionHook owner(const LayoutContext& c) noexcept {
  return c.widgetMetricOwner != nullptr ? reinterpret_cast<ExtensionHook>(const_cast<void*>(c.widgetMetricOwner))
                                        : nullptr;
}

float textFieldTrailingInset(const WidgetNode& w, const LayoutContext& c, float fontSize, float leadingInset) noexcept {
  if (owner(c) != nullptr) {
    alignas(8) std::uint8_t q[control_content::kRequest];
    fillTextFieldQuery(q, control_content::kTrailingInset, w, c, fontSize, leadingInset);
    putF(q + control_content::kLineHeightAt, lineHeightFor(fontSize, c));
    // The answer carries the float as its raw bits, so it is reinterpreted and not converted.
    return std::bit_cast<float>(resolveControlContent(q, owner(c)).first);
  }
  if (mono(w)) return 0.0f;
  const std::uint8_t kind = kindOf(w);
  // Kind 38 always keeps room at the end; kind 37 does so only while it has text and is not
  // disabled.
  const bool trailingSlot = kind == 38 || (kind == 37 && w.labelLength > 0 && (w.disabled & 1u) == 0);
  // A leading inset of 30 gives 40 at font size 14 and 38 at font size 10, where the minimum of 8
  // applies.
  if (trailingSlot) return leadingInset + maxf(fontSize - 4.0f, 8.0f);
  return leadingInset;
}

TextFieldLayout textFieldLayout(const WidgetNode& w, const LayoutContext& c, float fontSize, float leadingInset) noexcept {
  TextFieldLayout l{};
  l.measurer = c.hostTextMeasurer;
  l.scalarTextHook = c.scalarTextHook;
  l.flag0 = 0;
  l.flag1 = 1;
  if (owner(c) != nullptr) {
    alignas(8) std::uint8_t q[control_content::kRequest];
    fillTextFieldQuery(q, control_content::kLineLayout, w, c, fontSize, leadingInset);
    // The line layout query needs the trailing inset as input, so that is resolved first, by a
    // separate exchange with the same owner.
    putF(q + control_content::kTrailingAt, textFieldTrailingInset(w, c, fontSize, leadingInset));
    putF(q + control_content::kLineHeightAt, lineHeightFor(fontSize, c));
    const ControlContentAnswer a = resolveControlContent(q, owner(c));
    l.wrapWidth = std::bit_cast<float>(a.first);
    l.lineHeight = std::bit_cast<float>(a.second);
    l.wrapMode = static_cast<std::uint8_t>(a.wrap);
    return l;
  }
  l.lineHeight = lineHeightFor(fontSize);
  const float trailing = textFieldTrailingInset(w, c, fontSize, leadingInset);
  // Kept at 1 or more: a field 60 wide with insets of 40 and 30 would otherwise get a negative
  // wrap width.
  l.wrapWidth = maxf(w.frame.width - leadingInset - trailing, 1.0f);
  const std::uint8_t kind = kindOf(w);
  // Kinds not named here keep the mode 0 they got from the zeroed layout.
  if (mono(w)) l.wrapMode = (w.noWrap & 1u) != 0 ? 0 : 1;
  else if (kind == 39) l.wrapMode = 1;
  else if (kind == 36) l.wrapMode = w.frame.height >= 2.25f * l.lineHeight ? 1 : 0;
  l.flag0 = 0;
  l.flag1 = 1;
  return l;
}

WidgetRect computeWidgetContentSize(const WidgetNode& w, const LayoutContext& c, const TextFieldLayout& layout,
                                    float fontSize, float leadingInset) noexcept {
  float v = 0.0f;
  if (mono(w)) v = 0.0f;
  else if (layout.wrapMode == 1) v = verticalPadding(w, c);
  else v = maxf((w.frame.height - lineHeightFor(fontSize, c)) / 2.0f, 0.0f);
  const float trailing = textFieldTrailingInset(w, c, fontSize, leadingInset);
  if (owner(c) != nullptr) {
    alignas(8) std::uint8_t q[control_content::kRequest];
    fillTextFieldQuery(q, control_content::kContentRect, w, c, fontSize, leadingInset);
    putF(q + control_content::kTrailingAt, trailing);
    // The inset found above goes into the query, so the owner starts from the same vertical value
    // as the built-in path.
    putF(q + control_content::kVerticalAt, v);
    putF(q + control_content::kLineHeightAt, lineHeightFor(fontSize, c));
    const ControlContentAnswer a = resolveControlContent(q, owner(c));
    return WidgetRect{a.groups[0][0], a.groups[0][1], a.groups[0][2], a.groups[0][3]};
  }
  const float width = w.frame.width;
  const float height = w.frame.height;
  const float absW = std::fabs(width);
  const float absH = std::fabs(height);
  WidgetRect r{};
  // A negative width extends to the left: x 100 with width -80 starts at 20. The inset is limited
  // to the field's extent, so the origin never passes the far edge.
  r.x = w.frame.x + (width < 0.0f ? width : 0.0f) + minf(leadingInset, absW);
  r.y = w.frame.y + (height < 0.0f ? height : 0.0f) + minf(v, absH);
  // Width 200 with insets of 12 on both sides leaves 176; insets larger than the field leave 0.
  r.width = maxf(absW - leadingInset - trailing, 0.0f);
  r.height = maxf(absH - 2.0f * v, 0.0f);
  return r;
}

// Counts lines by asking for one segment after another and moving pos past what ended each.
std::uint64_t wrapWidgetText(const WidgetNode& w, std::uint64_t family, const TextFieldLayout& layout,
                             float fontSize) noexcept {
  const FieldText t = singleLineText(w);
  // Empty text still takes one line, so an empty field keeps the height of a line.
  if (t.length == 0) return 1;
  TextLayoutOptions options{};
  options.measurer = layout.measurer;
  options.hook = nullptr;
  options.maxWidth = layout.wrapWidth;
  options.wrap = layout.wrapMode;
  std::uint64_t lines = 0;
  std::uint64_t pos = 0;
  if (layout.wrapMode == 1) {
    for (;;) {
      const std::uint64_t end = frame::measureTextSegment(t.text, t.length, pos, family, options, fontSize);
      ++lines;
      if (end >= t.length) break;
      // A line feed is stepped over alone, so blank lines and leading spaces after it survive. At
      // a soft break the spaces and tabs are swallowed: "ab  cd" broken at 2 goes on at 4.
      if (t.text[end] == '\n') {
        pos = end + 1;
      } else {
        pos = end;
        while (pos < t.length && (t.text[pos] == ' ' || t.text[pos] == '\t')) ++pos;
      }
    }
    return lines;
  }
  // Without wrapping, a segment that ends early is taken to have stopped at a line break, and that
  // one byte is skipped.
  lines = 1;
  for (;;) {
    const std::uint64_t end = frame::measureTextSegment(t.text, t.length, pos, family, options, fontSize);
    if (end >= t.length) break;
    pos = end + 1;
    ++lines;
  }
  return lines;
}

float controlIntrinsicHeight(const WidgetNode& w, const LayoutContext& c) noexcept {
  if (!isTextFieldKind(w.kind)) return 0.0f;
  const float size = textFieldFontSize(w, c);
  const TextFieldLayout layout = textFieldLayout(w, c, size, textFieldLeadingInset(w, c));
  // Line height times line count, without vertical padding; three lines at 20 give 60.
  return lineHeightFor(size, c) * static_cast<float>(wrapWidgetText(w, textFieldFamily(w, c), layout, size));
}

float controlIntrinsicWidth(const WidgetNode& w, const LayoutContext& c) noexcept {
  if (!isTextFieldKind(w.kind)) return 0.0f;
  const float size = textFieldFontSize(w, c);
  const float leading = textFieldLeadingInset(w, c);
  const TextFieldLayout layout = textFieldLayout(w, c, size, leading);
  const WidgetRect content = computeWidgetContentSize(w, c, layout, size, leading);
  // Equals the content width while the text fits, else the text width plus 1: content 100 and text
  // 130 give 100 + 31 = 131.
  return content.width + measureTextOverflow(w, c, layout, size, leading);
}

float measureTextOverflow(const WidgetNode& w, const LayoutContext& c, const TextFieldLayout& layout, float fontSize,
                          float leadingInset) noexcept {
  // Wrapped text is broken to fit and an empty label has no width, so neither is measured.
  if (layout.wrapMode == 1 || w.labelLength == 0) return 0.0f;
  const WidgetRect content = computeWidgetContentSize(w, c, layout, fontSize, leadingInset);
  if (!(content.width > 0.0f)) return 0.0f;
  const std::uint64_t family = textFieldFamily(w, c);
  float textWidth = 0.0f;
  if (mono(w)) {
    // The stored width may be read only after documentWidthCached has accepted it for this family
    // and font size.
    textWidth = documentWidthCached(w, family, c.scalarTextHook, fontSize)
                    ? w.cachedDocumentWidth
                    : measureDocumentWidth(c.hostTextMeasurer, c.scalarTextHook, family, w.label, w.labelLength, fontSize);
  } else {
    const FieldText t = singleLineText(w);
    textWidth = frame::measureTextWidth(c.hostTextMeasurer, c.scalarTextHook, family, t.text, t.length, fontSize);
  }
  // The extra unit counts before the comparison, so text 99.5 wide in a content width of 100
  // already overflows by 0.5.
  return maxf(textWidth + 1.0f - content.width, 0.0f);
}

// Returns the width of the widest line. It first tries summing glyph advances window by window,
// and falls back to measuring line by line when these are not offered or fail.
float measureDocumentWidth(const TextMeasurer* m, LayoutHook scalarTextHook, std::uint64_t family, const char* text,
                           std::uint64_t n, float size) noexcept {
  if (scalarTextHook != nullptr) {
    return exchangeDocumentWidth(reinterpret_cast<ExtensionHook>(const_cast<void*>(scalarTextHook)), m, family, text,
                                 n, size);
  }
  if (n == 0) return 0.0f;
  float widest = 0.0f;
  const bool advancesOffered = m != nullptr && m->measureWidth != nullptr && m->measureAdvances != nullptr;
  if (advancesOffered) {
    std::uint64_t pos = 0;
    bool complete = true;
    while (pos < n) {
      // Comparing n - pos with the window, and not pos plus the window with n, keeps the sum from
      // overflowing.
      std::uint64_t end = n - pos > kDocumentWindow ? pos + kDocumentWindow : n;
      if (end < n) {
        // The window is cut back to just after its last line feed, so no line is split between two
        // windows and its sum stays whole.
        std::uint64_t cut = end;
        while (cut > pos && text[cut - 1] != '\n') --cut;
        if (cut == pos) {
          // One line longer than a window: measured whole.
          const void* lf = std::memchr(text + pos, '\n', n - pos);
          const std::uint64_t lineEnd = lf != nullptr ? static_cast<std::uint64_t>(static_cast<const char*>(lf) - text) : n;
          widest = maxf(widest, frame::hostMeasureTextWidth(m, family, text + pos, lineEnd - pos, size));
          // Goes on after the line feed, or stops at n when the long line was the last one.
          pos = lineEnd < n ? lineEnd + 1 : n;
          continue;
        }
        end = cut;
      }
      const frame::GlyphAdvances a = frame::measureGlyphAdvancesCached(m, family, text + pos, end - pos, size);
      // One failed window gives up the whole attempt, and the sums gathered so far are dropped
      // below.
      if (a.advances == nullptr) {
        complete = false;
        break;
      }
      float line = 0.0f;
      for (std::uint64_t i = 0; i < end - pos; ++i) {
        if (text[pos + i] == '\n') {
          widest = maxf(widest, line);
          line = 0.0f;
        } else {
          line += a.advances[i];
        }
      }
      // Counts a last line that has no line feed; after a cut window the sum is already 0 here.
      widest = maxf(widest, line);
      pos = end;
    }
    if (complete) return widest;
    // Reset so that the fallback's result does not mix widths from two ways of measuring.
    widest = 0.0f;
  }
  std::uint64_t start = 0;
  // Runs to n inclusive to close the last line, and tests i == n first so text[n] is not read.
  // "ab\ncde" is measured as bytes 0 to 2 and 3 to 6.
  for (std::uint64_t i = 0; i <= n; ++i) {
    if (i == n || text[i] == '\n') {
      widest = maxf(widest, frame::hostMeasureTextWidth(m, family, text + start, i - start, size));
      start = i + 1;
    }
  }
  return widest;
}

// A stored width counts only if the measurement generation, the family and the font size all
// match. With a scalar text hook the exchange decides instead.
bool documentWidthCached(const WidgetNode& w, std::uint64_t family, LayoutHook scalarTextHook, float fontSize) noexcept {
  if (scalarTextHook != nullptr) {
    return exchangeDocumentWidthCache(reinterpret_cast<ExtensionHook>(const_cast<void*>(scalarTextHook)), w, family,
                                      fontSize);
  }
  if ((w.numberColumn & 0x80u) != 0) return false;
  if (w.cachedWidthGeneration != textMeasurementGeneration()) return false;
  if (w.documentWidthFamily != family) return false;
  // The size is compared bit by bit, so even the smallest difference in font size rejects the
  // stored width.
  if (w.cachedWidthFontSize != std::bit_cast<std::uint32_t>(fontSize)) return false;
  // A negative, infinite or NaN width is never accepted as a cached one.
  return w.cachedDocumentWidth >= 0.0f && std::isfinite(w.cachedDocumentWidth);
}

}  // namespace ui::layout
