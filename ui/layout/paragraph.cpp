/*
 * Breaks styled runs into positioned lines and keeps finished layouts in a per-thread store.
 * Shaper walks the runs from front to back, measures each blank span and word before placing it,
 * and carries its position in pen_ and line_. measureParagraph searches the store first; on a miss
 * it runs the breaker and copies the result into a slot as offsets, not pointers, so that a later
 * call can apply it to its own text. With a measured-text hook set, shapeTextLines and
 * measureRunsWidth hand the work to runCompiledParagraph instead, which measures through the same
 * measureSpanWidth.
 */
#include "ui/layout/paragraph.h"

#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <limits>

#include "platform/hash/wyhash.h"
#include "ui/text/text_hooks.h"
#include "ui/text/text_measure.h"
#include "ui/layout/paragraph_hooks.h"
#include "ui/layout/layout_records.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/panic.h"
#include "ui/runtime/runtime_state.h"

namespace ui::layout {
namespace {

// Slack added to the limit in each fit test, so that small rounding errors in summed widths do not
// push text to the next line. With a limit of 100, text ending at 100.01 still fits and text
// ending at 100.02 does not.
constexpr float kBreakTolerance = 1.0f / 64.0f;
// A word takes one segment from each run it crosses, and run() cuts the run count to 32, so a word
// cannot need more than this.
constexpr std::uint64_t kWordSegmentLimit = 32;

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }
bool endsSegment(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the code point that starts at `at`: at least one byte on, never past `end`.
std::uint64_t codePointEnd(const char* text, std::uint64_t at, std::uint64_t end) noexcept {
  // The length is read from the lead byte's high bits: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4.
  // ASCII and stray continuation bytes match no pattern and count as one byte, so a caller moves
  // forward on malformed text too.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::uint64_t n = 1;
  if ((lead & 0xE0u) == 0xC0u) n = 2;
  else if ((lead & 0xF0u) == 0xE0u) n = 3;
  else if ((lead & 0xF8u) == 0xF0u) n = 4;
  return at + n < end ? at + n : end;
}

float runFontSize(const TextRun& run, const TextLayoutParams& p) noexcept { return runScale(run) * p.fontSize; }

// The line breaker's running state over one layout.
class Shaper {
 public:
  // The runs, the params and the item buffer are borrowed, not copied, and must outlive run(). An
  // object serves one layout, because run() does not reset the running state.
  Shaper(const TextRun* runs, std::uint64_t runCount, const TextLayoutParams& params, std::uint64_t firstLine,
         LineItem* items) noexcept
      : runs_(runs), count_(runCount), p_(params), firstLine_(firstLine), items_(items) {}

  ParagraphLayout run() noexcept {
    ParagraphLayout out{};
    out.items = items_;
    if (count_ > kParagraphRunLimit) {
      // The cut comes before the loops below, so runs past the limit affect neither the line
      // height nor the text; the flag is the caller's only sign of it.
      truncated_ = true;
      count_ = kParagraphRunLimit;
    }
    // The search starts at 1, so runs scaled below 1 do not shrink the line. At font size 14 with
    // no larger run, the default line height is 14 x 1.25 = 17.5 and the first baseline is 14.
    float maxScale = 1.0f;
    for (std::uint64_t r = 0; r < count_; ++r) maxScale = runScale(runs_[r]) > maxScale ? runScale(runs_[r]) : maxScale;
    lineHeight_ = p_.lineHeight > 0.0f ? p_.lineHeight : p_.fontSize * maxScale * 1.25f;
    firstBaseline_ = p_.fontSize * maxScale;
    const bool limited = std::isfinite(p_.maxWidth) && p_.maxWidth > 0.0f && (p_.wrap & 3u) != 0;
    // An infinite limit makes each fit test pass and also turns alignment off, since there is no
    // edge to align to.
    limit_ = limited ? p_.maxWidth : std::numeric_limits<float>::infinity();
    walk();
    // Blanks still pending at the end of the text are dropped: they yield no item and do not count
    // in the widest line. The last line has had no newLine() call, so it is aligned here.
    pendingPresent_ = false;
    alignLine();
    const bool lastLineHasItems = itemCount_ > 0 && items_[itemCount_ - 1].line == line_;
    // The open last line counts only if something was placed on it, except that a text without any
    // line feed or wrap has one line. So empty text gives 1, "a" followed by a line feed gives 1,
    // and "a", line feed, "b" gives 2.
    const std::uint64_t lines = linesEnded_ + (linesEnded_ == 0 || lastLineHasItems || lineHasContent_ ? 1 : 0);
    out.itemCount = itemCount_;
    out.lineCount = lines;
    out.lineHeight = lineHeight_;
    out.widestLine = widest_;
    out.totalHeight = lineHeight_ * static_cast<float>(lines);
    out.truncated = truncated_ ? 1 : 0;
    out.status = PlatformError::Success;
    return out;
  }

 private:
  struct Segment {
    std::uint64_t run;
    std::uint64_t start;
    std::uint64_t end;
    float width;
  };

  // (r, i) is the read position: run index and byte offset in that run. Each branch moves it
  // forward, and an empty or finished run is stepped over at the top of the loop.
  void walk() noexcept {
    std::uint64_t r = 0;
    std::uint64_t i = 0;
    while (r < count_) {
      const TextRun& run = runs_[r];
      if (i >= run.length) {
        ++r;
        i = 0;
        continue;
      }
      const char c = run.text[i];
      if (isBlank(c)) {
        std::uint64_t j = i;
        while (j < run.length && isBlank(run.text[j])) ++j;
        // Blanks at the start of a line are skipped unless the run is monospace, where they act as
        // indentation. Kept blanks only become pending: whether they are drawn depends on what
        // follows.
        if (lineHasContent_ || (run.monospace & 1u) != 0) {
          // A blank is already pending here when blanks continue into the next run or past a
          // carriage return. It is emitted first, because pending_ holds one span only.
          if (pendingPresent_) emitPending();
          pending_ = Segment{r, i, j, measureSpanWidth(run, run.text + i, j - i, p_)};
          pendingPresent_ = true;
        }
        i = j;
      } else if (c == '\n') {
        // Blanks before a line feed are dropped, as they are before a word wrap. alignLine() must
        // run before newLine(), which clears the pen and moves the line number that it reads.
        pendingPresent_ = false;
        alignLine();
        newLine();
        ++i;
      } else if (c == '\r') {
        ++i;
      } else {
        placeWord(r, i);
      }
    }
  }

  // Collects the word that starts at (r, i), places it, and leaves (r, i) just past it.
  void placeWord(std::uint64_t& r, std::uint64_t& i) noexcept {
    // The whole word is measured before anything is placed, since it may span runs: "foo" in one
    // style directly followed by "bar" in another wraps as a single word.
    Segment segments[kWordSegmentLimit];
    std::uint64_t n = 0;
    float wordWidth = 0.0f;
    for (;;) {
      const TextRun& run = runs_[r];
      std::uint64_t j = i;
      while (j < run.length && !endsSegment(run.text[j])) ++j;
      const float w = measureSpanWidth(run, run.text + i, j - i, p_);
      segments[n++] = Segment{r, i, j, w};
      wordWidth += w;
      i = j;
      // The word ends when a separator was found inside this run, or at the last run. Otherwise it
      // goes on into the next run, unless that run begins with a blank or a line feed; an empty
      // run in between adds a segment of width 0.
      if (j < run.length || n == kWordSegmentLimit || r + 1 >= count_) break;
      const TextRun& next = runs_[r + 1];
      if (next.length > 0 && (isBlank(next.text[0]) || next.text[0] == '\n')) break;
      ++r;
      i = 0;
    }
    // The blank before the word counts in the test: with a limit of 100, a pen at 60, a blank of 4
    // and a word of 40, the end would be 104, so the word wraps and the blank is dropped. Without
    // content on the line there is no wrap, as a new line would give no more room.
    if ((p_.wrap & 3u) == 1 && lineHasContent_ &&
        wordWidth + pen_ + (pendingPresent_ ? pending_.width : 0.0f) > limit_ + kBreakTolerance) {
      pendingPresent_ = false;
      alignLine();
      newLine();
    } else if (pendingPresent_) {
      emitPending();
    }
    // Each segment is tested again on its own against the current pen. A segment that still does
    // not fit is too wide for its place, or wrapping is by characters, and it is split; the
    // segments after it continue from wherever the split left the pen.
    for (std::uint64_t s = 0; s < n; ++s) {
      const Segment& seg = segments[s];
      if (seg.width + pen_ > limit_ + kBreakTolerance) breakByCharacters(seg);
      else emit(seg.run, seg.start, seg.end - seg.start, seg.width);
    }
  }

  // Fills the current line with as many whole code points as fit, starts a new line and repeats.
  // The returns inside leave the last line open, so that following text can continue on it.
  void breakByCharacters(const Segment& seg) noexcept {
    const TextRun& run = runs_[seg.run];
    std::uint64_t pos = seg.start;
    while (pos < seg.end) {
      std::uint64_t fitEnd = pos;
      float fitWidth = 0.0f;
      std::uint64_t q = pos;
      float qWidth = 0.0f;
      for (;;) {
        q = codePointEnd(run.text, q, seg.end);
        // The prefix is measured from pos each time instead of adding up single code points, so
        // the width tested is the width that is emitted.
        qWidth = measureSpanWidth(run, run.text + pos, q - pos, p_);
        if (qWidth + pen_ > limit_ + kBreakTolerance) break;
        fitEnd = q;
        fitWidth = qWidth;
        if (q == seg.end) {
          emit(seg.run, pos, q - pos, qWidth);
          return;
        }
      }
      if (fitEnd > pos) {
        emit(seg.run, pos, fitEnd - pos, fitWidth);
        // If nothing fitted and the line already has content, neither branch runs: pos stays put
        // and the new line below gives the same code point another try at pen 0.
        pos = fitEnd;
      } else if (!lineHasContent_) {
        // A code point wider than an empty line stands alone on it.
        const std::uint64_t one = codePointEnd(run.text, pos, seg.end);
        // Placing it although it is too wide is what guarantees progress: otherwise a limit
        // narrower than one code point would open new lines without end.
        emit(seg.run, pos, one - pos, measureSpanWidth(run, run.text + pos, one - pos, p_));
        pos = one;
        if (pos == seg.end) return;
      }
      alignLine();
      newLine();
    }
  }

  void emitPending() noexcept {
    // The flag is cleared with the emit, so the same blank cannot be placed twice.
    pendingPresent_ = false;
    emit(pending_.run, pending_.start, pending_.end - pending_.start, pending_.width);
  }

  void emit(std::uint64_t r, std::uint64_t offset, std::uint64_t length, float width) noexcept {
    if (length == 0) return;
    const TextRun& run = runs_[r];
    const char* text = run.text + offset;
    // Lines before firstLine_ yield no items, but the code below still moves the pen and the
    // widest line, so the breaks and totals do not depend on the window.
    if (line_ >= firstLine_) {
      LineItem* last = itemCount_ > 0 ? &items_[itemCount_ - 1] : nullptr;
      // A piece that directly follows the last item in the same run and line is merged into it.
      // "ab cd" in one run therefore becomes one item of length 5, not three, and merging works
      // even when the item buffer is full.
      if (last != nullptr && last->line == line_ && last->run == r && last->text + last->length == text) {
        last->length += length;
        last->width += width;
      } else if (line_ < firstLine_ + kParagraphLineWindow && itemCount_ < kParagraphItemCapacity) {
        items_[itemCount_++] = LineItem{r,     text, length, line_, paragraphRunFamily(run, p_), pen_, width,
                                        firstBaseline_ + static_cast<float>(line_) * lineHeight_, runFontSize(run, p_)};
      } else {
        truncated_ = true;
      }
    }
    pen_ += width;
    if (pen_ > widest_) widest_ = pen_;
    lineHasContent_ = true;
  }

  void alignLine() noexcept {
    const unsigned align = p_.align & 3u;
    if (align == 0 || std::isinf(limit_)) return;
    const float room = limit_ - pen_;
    // Written as a negated test so that a NaN also returns. A line filled to the limit, or
    // overflowing it, stays where it is.
    if (!(room > 0.0f)) return;
    // With a limit of 200 and a pen at 120 the room is 80: end alignment shifts the line's items
    // by 80, both centre values by 40.
    const float shift = align == 2 ? room : room * 0.5f;
    for (std::uint64_t k = lineFirstItem_; k < itemCount_; ++k) {
      if (items_[k].line == line_) items_[k].x += shift;
    }
  }

  void newLine() noexcept {
    ++line_;
    ++linesEnded_;
    pen_ = 0.0f;
    lineHasContent_ = false;
    // Items from here on belong to the new line, which spares alignLine() a search through earlier
    // lines.
    lineFirstItem_ = itemCount_;
  }

  const TextRun* runs_;
  std::uint64_t count_;
  const TextLayoutParams& p_;
  std::uint64_t firstLine_;
  LineItem* items_;
  std::uint64_t itemCount_ = 0;
  std::uint64_t line_ = 0;
  std::uint64_t linesEnded_ = 0;
  std::uint64_t lineFirstItem_ = 0;
  float pen_ = 0.0f;
  float widest_ = 0.0f;
  float lineHeight_ = 0.0f;
  float firstBaseline_ = 0.0f;
  float limit_ = 0.0f;
  bool lineHasContent_ = false;
  bool truncated_ = false;
  bool pendingPresent_ = false;
  Segment pending_{};
};

// The store of laid-out paragraphs, one per thread.
constexpr std::size_t kStoreSlots = 256;

using StoreKey = ParagraphStoreKey;
using StoredItem = ParagraphStoredItem;
using StoreSlot = ParagraphStoreSlot;

// slots[s] describes a layout and items[s] holds its pieces, so both must be written for the same
// index. clock rises with use and stamps the slots, which lets the replacement find the slot
// unused for longest.
struct ParagraphStore {
  StoreSlot slots[kStoreSlots];
  std::uint64_t clock;
  std::uint64_t hits;
  std::uint64_t misses;
  StoredItem items[kStoreSlots][kParagraphItemCapacity];
};

// Owns the mapping and releases it at thread exit. Copying is deleted because two owners would
// unmap the same pages twice.
struct StoreRegion {
  ParagraphStore* store = nullptr;
  StoreRegion() = default;
  StoreRegion(const StoreRegion&) = delete;
  StoreRegion& operator=(const StoreRegion&) = delete;
  ~StoreRegion() {
    if (store != nullptr) munmap(store, sizeof(ParagraphStore));
  }
};

thread_local StoreRegion tStore;

// This thread's store, or null when its pages cannot be had: the store only saves work, so a
// paragraph is then laid out directly, and the next call tries again.
ParagraphStore* threadStore() noexcept {
  if (tStore.store == nullptr) {
    // Anonymous pages read as zero, so each slot starts invalid and the clock and counters start
    // at 0 without any set-up code.
    void* block = mmap(nullptr, sizeof(ParagraphStore), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    tStore.store = static_cast<ParagraphStore*>(block);
  }
  return tStore.store;
}

// The hash covers every byte and style field of the runs a layout reads (the first 32; the key
// keeps the whole count); the key compares settings, not texts, so the hash stands for the texts.
std::uint64_t hashRuns(const TextRun* runs, std::uint64_t count) noexcept {
  platform::hash::WyhashState h;
  const std::uint64_t laid = count < kParagraphRunLimit ? count : kParagraphRunLimit;
  for (std::uint64_t r = 0; r < laid; ++r) {
    const TextRun& run = runs[r];
    const std::uint64_t length = run.length;
    const std::uint32_t scaleBits = std::bit_cast<std::uint32_t>(run.scale);
    const unsigned char style[3] = {run.weight, run.italic, run.monospace};
    // The length goes in before the text so that run boundaries count: "ab" then "c" feeds the
    // hash differently from "a" then "bc", although the joined text is the same.
    platform::hash::wyhashUpdate(h, std::string_view(reinterpret_cast<const char*>(&length), sizeof length));
    platform::hash::wyhashUpdate(h, std::string_view(reinterpret_cast<const char*>(&scaleBits), sizeof scaleBits));
    platform::hash::wyhashUpdate(h, std::string_view(reinterpret_cast<const char*>(style), sizeof style));
    platform::hash::wyhashUpdate(h, std::string_view(run.text, run.length));
  }
  return platform::hash::wyhashFinal(h);
}

// Needs a non-null measurer, which measureParagraph establishes first. Floats are compared by
// their bits, so a NaN setting can match itself, while 0.0 and -0.0 are different keys.
StoreKey storeKey(const TextRun* runs, std::uint64_t count, const TextLayoutParams& p) noexcept {
  return StoreKey{hashRuns(runs, count),
                  count,
                  p.textFamily,
                  p.monoFamily,
                  reinterpret_cast<std::uintptr_t>(p.measurer->context),
                  reinterpret_cast<std::uintptr_t>(p.measurer->measureWidth),
                  reinterpret_cast<std::uintptr_t>(p.measuredTextHook),
                  textMeasurementGeneration(),
                  std::bit_cast<std::uint32_t>(p.fontSize),
                  std::bit_cast<std::uint32_t>(p.lineHeight),
                  std::bit_cast<std::uint32_t>(p.maxWidth),
                  p.wrap,
                  p.align};
}

// The key match rests on a hash of the text, so the stored offsets are checked against the
// caller's runs before they become pointers. The sum is taken in 64 bits, where two 32-bit values
// cannot wrap.
bool storedItemsFit(const StoredItem* stored, std::uint64_t n, const TextRun* runs, std::uint64_t count) noexcept {
  for (std::uint64_t k = 0; k < n; ++k) {
    if (stored[k].run >= count) return false;
    if (std::uint64_t{stored[k].offset} + stored[k].length > runs[stored[k].run].length) return false;
  }
  return true;
}

// Checks that each item lies inside its run and that its offset, length and line survive the
// narrowing to 32 bits in a stored item.
bool itemsFitWire(const LineItem* items, std::uint64_t n, const TextRun* runs, std::uint64_t count) noexcept {
  for (std::uint64_t k = 0; k < n; ++k) {
    if (items[k].run >= count || items[k].text < runs[items[k].run].text) return false;
    const TextRun& run = runs[items[k].run];
    const auto offset = static_cast<std::uint64_t>(items[k].text - run.text);
    if (offset + items[k].length > run.length || offset > UINT32_MAX || items[k].length > UINT32_MAX ||
        items[k].line > UINT32_MAX) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::uint64_t paragraphRunFamily(const TextRun& run, const TextLayoutParams& params) noexcept {
  return runFamily(run, params.textFamily, params.monoFamily);
}

float measureRunPieceWidth(const TextRun& run, const char* text, std::uint64_t length,
                           const TextLayoutParams& p) noexcept {
  if (length == 0) return 0.0f;
  const std::uint64_t family = paragraphRunFamily(run, p);
  const float size = runFontSize(run, p);
  const TextMeasurer* m = p.measurer != nullptr && p.measurer->measureWidth != nullptr ? p.measurer : nullptr;
  // The advances are indexed by position in the run, so they serve only a piece that lies inside
  // the run's text; other text is measured directly.
  const bool inside = text >= run.text && text + length <= run.text + run.length;
  if (m != nullptr && m->measureAdvances != nullptr && inside) {
    // The whole run is measured, not the piece, so different pieces of a run draw on the same
    // advances. A piece at offset 4 with length 3 adds up advances[4] to advances[6].
    const frame::GlyphAdvances a =
        p.measuredTextHook != nullptr
            ? frame::measureTextBlock(m, frame::textHookFunction(p.measuredTextHook), family, run.text, run.length,
                                      true, size)
            : frame::measureGlyphAdvancesCached(m, family, run.text, run.length, size);
    if (a.advances != nullptr) {
      const auto from = static_cast<std::uint64_t>(text - run.text);
      float sum = 0.0f;
      for (std::uint64_t k = from; k < from + length; ++k) sum += a.advances[k];
      return sum;
    }
  }
  // Reached when there are no usable advances. The scalar hook takes precedence over the
  // measured-text hook here.
  return frame::measureTextWidth(m, p.scalarTextHook != nullptr ? p.scalarTextHook : p.measuredTextHook, family, text,
                                 length, size);
}

float measureSpanWidth(const TextRun& run, const char* text, std::uint64_t length, const TextLayoutParams& p) noexcept {
  float width = 0.0f;
  std::uint64_t start = 0;
  // The extra pass at k == length measures the last piece, and the test order keeps text[length]
  // from being read. "ab", carriage return, "cd" is measured as [0, 2) and [3, 5).
  for (std::uint64_t k = 0; k <= length; ++k) {
    if (k == length || text[k] == '\r') {
      width += measureRunPieceWidth(run, text + start, k - start, p);
      start = k + 1;
    }
  }
  return width;
}

float measureRunsWidth(const TextRun* runs, std::uint64_t runCount, const TextLayoutParams& p) noexcept {
  if (p.measuredTextHook != nullptr) {
    // Asking for the width only allows no items, so the null buffer is not written.
    return runCompiledParagraph(frame::textHookFunction(p.measuredTextHook), runs, runCount, p, 0, nullptr, true)
        .widestLine;
  }
  const std::uint64_t n = runCount < kParagraphRunLimit ? runCount : kParagraphRunLimit;
  // running carries over from run to run, because only a line feed ends a line here. Blanks count
  // in full, unlike in the breaker, which drops them at line ends.
  float running = 0.0f;
  float widest = 0.0f;
  for (std::uint64_t r = 0; r < n; ++r) {
    const TextRun& run = runs[r];
    std::uint64_t start = 0;
    for (std::uint64_t k = 0; k < run.length; ++k) {
      if (run.text[k] == '\n') {
        const float line = running + measureRunPieceWidth(run, run.text + start, k - start, p);
        widest = line > widest ? line : widest;
        running = 0.0f;
        start = k + 1;
      } else if (run.text[k] == '\r') {
        running += measureRunPieceWidth(run, run.text + start, k - start, p);
        start = k + 1;
      }
    }
    running += measureRunPieceWidth(run, run.text + start, run.length - start, p);
  }
  return running > widest ? running : widest;
}

ParagraphLayout shapeTextLines(const TextRun* runs, std::uint64_t runCount, const TextLayoutParams& params,
                               std::uint64_t firstLine, LineItem* items) noexcept {
  if (params.measuredTextHook != nullptr) {
    return runCompiledParagraph(frame::textHookFunction(params.measuredTextHook), runs, runCount, params, firstLine,
                                items, false);
  }
  return Shaper(runs, runCount, params, firstLine, items).run();
}

ParagraphLayout measureParagraph(const TextRun* runs, std::uint64_t runCount, const TextLayoutParams& params,
                                 LineItem* items) noexcept {
  const bool hasMeasurer = params.measurer != nullptr && params.measurer->measureWidth != nullptr;
  const ExtensionHook hook =
      params.measuredTextHook != nullptr ? frame::textHookFunction(params.measuredTextHook) : nullptr;
  // A hook decides for itself whether the store is used; without one, a measurer is enough. Past
  // this point a measurer is present, which storeKey() relies on.
  if (hook != nullptr ? !admitMeasuredParagraph(hook, runCount, hasMeasurer) : !hasMeasurer) {
    return shapeTextLines(runs, runCount, params, 0, items);
  }
  ParagraphStore* stored = threadStore();
  if (stored == nullptr) return shapeTextLines(runs, runCount, params, 0, items);
  ParagraphStore& store = *stored;
  const StoreKey key = storeKey(runs, runCount, params);
  for (std::size_t s = 0; s < kStoreSlots; ++s) {
    StoreSlot& slot = store.slots[s];
    if (slot.valid == 0 || !(slot.key == key)) continue;
    // The slot becomes the most recently used before the hook is asked, so the packet the hook
    // gets carries the new stamp and clock.
    slot.stamp = store.clock + 1;
    ++store.clock;
    ++store.hits;
    if (slot.itemCount > kParagraphItemCapacity) frameworkPanic("measured paragraph run storage overflow");
    if (hook != nullptr &&
        !approveStoredParagraph(hook, slot, static_cast<std::uint32_t>(s), store.items[s], runs, runCount, store.clock)) {
      // A refusal by the hook or a failed range check ends the search, and the paragraph is laid
      // out afresh below.
      break;
    }
    if (!storedItemsFit(store.items[s], slot.itemCount, runs, runCount)) break;
    for (std::uint64_t k = 0; k < slot.itemCount; ++k) {
      const StoredItem& it = store.items[s][k];
      // Text pointers, family and size are rebuilt from the caller's runs, since the text the
      // layout was first made from may be gone by now.
      const TextRun& run = runs[it.run];
      items[k] = LineItem{it.run,   run.text + it.offset, it.length, it.line, paragraphRunFamily(run, params),
                          it.x,     it.width,             it.baseline, runFontSize(run, params)};
    }
    return ParagraphLayout{items, slot.itemCount, slot.lineCount, slot.lineHeight, slot.widestLine,
                           slot.totalHeight, slot.truncated, PlatformError::Success};
  }
  ++store.misses;
  const ParagraphLayout laid = shapeTextLines(runs, runCount, params, 0, items);
  const bool storable = laid.itemCount <= kParagraphItemCapacity && itemsFitWire(items, laid.itemCount, runs, runCount);
  // Without a hook, a layout that cannot be stored is still a valid result and is simply returned;
  // with a hook, being storable is required.
  if (hook == nullptr && !storable) return laid;
  const StoreSlot fresh{key,          1,         laid.itemCount,   laid.lineCount, 0,
                        laid.lineHeight, laid.widestLine, laid.totalHeight, laid.truncated};
  std::size_t victim = 0;
  if (hook != nullptr) {
    requireCompiled(storable, "invalid measured paragraph store admission");
    const ParagraphStoreChoice choice = admitStoredParagraph(hook, fresh, store.slots, store.clock);
    victim = choice.slot;
    if (choice.advanceClock) ++store.clock;
  } else {
    std::uint64_t oldest = UINT64_MAX;
    for (std::size_t s = 0; s < kStoreSlots; ++s) {
      // An unused slot counts as stamp 0, and the strict comparison picks the first of equals, so
      // free slots fill in index order before a used one is replaced. Among used stamps 7, 3 and
      // 9, the slot with 3 goes.
      const std::uint64_t stamp = store.slots[s].valid != 0 ? store.slots[s].stamp : 0;
      if (stamp < oldest) {
        oldest = stamp;
        victim = s;
      }
    }
    ++store.clock;
  }
  store.slots[victim] = fresh;
  // Set after the whole slot is overwritten, since fresh does not carry the final stamp.
  store.slots[victim].stamp = store.clock;
  for (std::uint64_t k = 0; k < laid.itemCount; ++k) {
    const LineItem& it = items[k];
    // The casts lose nothing because itemsFitWire() has checked these values.
    store.items[victim][k] = StoredItem{static_cast<std::uint32_t>(it.run),
                                        static_cast<std::uint32_t>(it.text - runs[it.run].text),
                                        static_cast<std::uint32_t>(it.length),
                                        static_cast<std::uint32_t>(it.line),
                                        it.x,
                                        it.width,
                                        it.baseline};
  }
  return laid;
}

ParagraphStoreCounts paragraphStoreCountsForTesting() noexcept {
  // Reads the pointer directly, so asking for the counts does not map a store.
  if (tStore.store == nullptr) return {};
  return {tStore.store->hits, tStore.store->misses};
}

}  // namespace ui::layout
