/*
 * Tests the span query from both sides: two hooks that follow the built-in rules must lead to the
 * same results as drawing without a hook, and altered answers must end the process with the
 * expected text. The hooks are plain functions without a context argument, so the tests steer them
 * through globals that are set before the query runs. builtinClipper needs two calls, one to ask
 * for advances and one to answer. builtinSelector records what each step served and replays its
 * rule from the start on every call, asking for the first result it lacks.
 */
#include "ui/widgets/span_query_hook.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/display_list_diff.h"
#include "ui/runtime/packet_fields.h"
#include "tests/support/ui_widgets/test_lists.h"
#include "ui/widgets/text_recipes.h"

namespace ui::widgets {
namespace {

namespace w = span_query_wire;
using testing::itemFor;
using testing::TestList;

// The packet as the hook saw it on the first call of a query, before any answer was copied into
// it.
std::vector<std::uint8_t> gFirstPacket;
// Changes a finished answer just before it is returned, so one correct hook can produce every
// broken one.
std::function<void(std::uint8_t*)> gEdit;
bool gNeverFinish = false;

// A span query owner clipping by the built-in rule (test code): it asks for the run's advances
// (service 2), then answers the range the rule keeps over them.
std::size_t builtinClipper(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* p = static_cast<const std::uint8_t*>(question);
  // The served flag is 0 just in a new packet, so continuation calls leave the stored copy alone.
  if (get32(p + w::kServedAt) == 0) gFirstPacket.assign(p, p + length);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, w::kAnswerSize);
  // The copy brings the packet's status byte along, so the status has to be set after it.
  std::memcpy(a, p, w::kEchoedEnd);
  const std::uint32_t count = get32(p + w::kAdvanceCountAt);
  // The first call finds no advances and asks for them; the second finds the flag set and answers.
  // With gNeverFinish it repeats the same valid question for ever.
  if (get32(p + w::kAdvancesWrittenAt) == 0 || gNeverFinish) {
    a[w::kStatusAt] = w::kAsks;
    put32(a + w::kStepAt, 2);
    put32(a + w::kServiceAt, 1);
    put32(a + w::kRAt, count);
  } else {
    const char* text = reinterpret_cast<const char*>(p + get32(p + w::kTextOffsetAt));
    std::vector<float> advances(count);
    // Copied out because the table follows a section of arbitrary length: for an 11-byte run it
    // starts at 5659, which is not aligned for float.
    std::memcpy(advances.data(), p + get32(p + w::kAdvanceTableAt), 4 * std::size_t(count));
    const ClippedRun kept = clipRunByAdvances(text, get32(p + w::kTextLengthAt), getF(p + w::kPairsAt + 8),
                                              advances.data(), getF(p + w::kPairsAt), getF(p + w::kPairsAt + 4));
    a[w::kStatusAt] = w::kFinal;
    // The rule returns a pointer into the packet's text, and the answer needs it as an offset.
    const auto start = static_cast<std::uint32_t>(kept.text - text);
    put32(a + w::kStartAt, start);
    put32(a + w::kEndAt, start + static_cast<std::uint32_t>(kept.length));
    put32(a + w::kRangeFlagAt, 1);
    putF(a + w::kXOffsetAt, kept.xOffset);
    put32(a + w::kValidAt, kept.valid ? 1 : 0);
  }
  if (gEdit) gEdit(a);
  return w::kAnswerSize;
}

// A run that starts one byte into its span, so its offset in the source is 1 and not 0. The
// members point into text, so a copy of this object would still refer to the first one's string.
struct SampleRun {
  // The literal is split because a hex escape takes in all hex digits that follow, and the c and d
  // would become part of it. The text is 12 bytes with one two-byte character.
  std::string text = "ab \xC3\xA9" "cd efgh";
  TextRun span{};
  layout::LineItem item{};
  layout::TextLayoutParams style{};
  SampleRun() {
    span.text = text.data();
    span.length = text.size();
    item.text = text.data() + 1;
    item.length = text.size() - 1;
    item.fontSize = 14;
    // Measured last, since it needs the span and the item's text and length to be set.
    item.width = layout::measureSpanWidth(span, item.text, item.length, style);
  }
};

// Compares the text by address, so the hooked result has to point into the original run and not at
// equal bytes in the packet. The offsets must match exactly, without a tolerance.
bool sameClip(const ClippedRun& a, const ClippedRun& b) {
  return a.text == b.text && a.length == b.length && a.xOffset == b.xOffset && a.valid == b.valid;
}

TEST(SpanQueryHook, AClipperThroughServiceTwoKeepsTheBuiltInRange) {
  gEdit = nullptr;
  gNeverFinish = false;
  SampleRun r;
  const void* hook = paint::paintHookSlot(builtinClipper);
  // Hides the namespace alias w for the rest of this test.
  const float w = r.item.width;
  // The ranges cover the whole run, more than the run, its middle, its end, a sliver at the start,
  // a place past the end and an empty range.
  for (const auto& [from, to] : std::vector<std::pair<float, float>>{
           {0, w}, {-5, w + 5}, {w * 0.3f, w * 0.6f}, {w * 0.9f, w * 2}, {-10, 1}, {w + 1, w + 9}, {0, 0}}) {
    SCOPED_TRACE(::testing::Message() << from << " " << to);
    const ClippedRun plain = clipRunToRange(r.style, r.item, r.span, from, to);
    const ClippedRun hooked = clipRunToRange(r.style, r.item, r.span, from, to, hook);
    EXPECT_TRUE(sameClip(plain, hooked)) << plain.length << " vs " << hooked.length;
  }
}

// Spells the offsets out as numbers, so changing a layout constant fails here instead of moving
// both sides together. With n = 11 and s = 12 the packet is 5726 bytes.
TEST(SpanQueryHook, ThePacketKeepsEveryFieldAtItsOffset) {
  gEdit = nullptr;
  gNeverFinish = false;
  SampleRun r;
  (void)clipRunToRange(r.style, r.item, r.span, 3, 20, paint::paintHookSlot(builtinClipper));
  const std::uint8_t* p = gFirstPacket.data();
  const std::uint64_t n = r.item.length, s = r.span.length;
  // An assertion rather than an expectation, because the checks below would read outside a packet
  // of another size.
  ASSERT_EQ(gFirstPacket.size(), 512 + 16 + 5120 + n + 4 * n + n + s);
  EXPECT_EQ(p[0] | (p[1] << 8), 0x0138);
  EXPECT_EQ(p[2], 0);
  EXPECT_EQ(get32(p + w::kPacketSizeAt), gFirstPacket.size());
  EXPECT_EQ(get32(p + w::kTextLengthAt), n);
  EXPECT_EQ(get32(p + w::kAnswerSizeAt), 512u);
  EXPECT_EQ(get32(p + w::kSourceCountAt), 1u);
  EXPECT_EQ(get32(p + w::kRunTableAt), 512u + 16);
  EXPECT_EQ(get32(p + w::kAdvanceTableAt), 512u + 16 + 5120 + n);
  EXPECT_EQ(get32(p + w::kAdvanceCountAt), n);
  EXPECT_FLOAT_EQ(getF(p + w::kPairsAt), 3);
  EXPECT_FLOAT_EQ(getF(p + w::kPairsAt + 4), 20);
  EXPECT_FLOAT_EQ(getF(p + w::kPairsAt + 8), r.item.width);
  const std::uint32_t text = get32(p + w::kTextOffsetAt);
  // The 5 * n is one slot byte and four advance bytes for each byte of the run.
  EXPECT_EQ(text, 512u + 16 + 5120 + 5 * n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + text), n), r.text.substr(1));
  const std::uint8_t* source = p + 512;
  EXPECT_EQ(get32(source), text + n);
  EXPECT_EQ(get32(source + 4), s);
  EXPECT_EQ(get32(source + 12), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + text + n), s), r.text);
  const std::uint8_t* record = p + 512 + 16;
  // The source bytes follow the query text, and the run starts one byte into them.
  EXPECT_EQ(get32(record + 4), text + n + 1) << "the run's bytes inside its source";
  EXPECT_EQ(get32(record + 8), n);
  EXPECT_EQ(get32(record + 24), 1u);
  EXPECT_EQ(get32(record + 28), 1u);
}

// Runs the clipper through the real drawing code and compares the command lists one by one.
TEST(SpanQueryHook, ACodeBlockClippedThroughTheHookDrawsAsWithout) {
  gEdit = nullptr;
  gNeverFinish = false;
  const std::string text = "the first line of a long text\nand a second one, longer than the clip is wide\n";
  TextRun span{};
  span.text = text.data();
  span.length = text.size();
  span.monospace = 1;
  WidgetNode n{};
  n.id = 8;
  n.kind = 26;
  n.label = text.data();
  n.labelLength = text.size();
  n.spans = &span;
  n.spanCount = 1;
  n.monospace = 1;
  n.noWrap = 1;
  // The frame is 600 wide while the clip below spans 40 to 100, so the lines have to be cut on the
  // left.
  n.frame = n.layoutFrame = {0, 0, 600, 100};
  PaintContext c = kDefaultPaintContext;
  TestList plain, hooked;
  ASSERT_EQ(drawRichTextBlock(plain.buffer, itemFor(n), c, {40, 0, 60, 100}, {}), PlatformError::Success);
  c.spanQueryHook = paint::paintHookSlot(builtinClipper);
  ASSERT_EQ(drawRichTextBlock(hooked.buffer, itemFor(n), c, {40, 0, 60, 100}, {}), PlatformError::Success);
  // Without this, two empty lists would pass as equal.
  ASSERT_GT(plain.count(), 0u);
  ASSERT_EQ(plain.count(), hooked.count());
  for (std::uint64_t i = 0; i < plain.count(); ++i) EXPECT_TRUE(paint::commandsEqual(plain[i], hooked[i])) << i;
}

// Breaks one field at a time in an otherwise correct answer and expects the fixed text on the
// error stream.
TEST(SpanQueryHookDeathTest, BrokenContinuationsEndTheProcess) {
  // In this style the child process runs the test again from its beginning up to the death
  // statement, so the globals assigned in the loop are set there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    bool endless;
    std::function<void(std::uint8_t*)> edit;
  };
  const Case cases[] = {
      // A service of another mode: 21 lays out rows (mode 1).
      {"^invalid span query continuation\n", false,
       [](std::uint8_t* a) {
         if (a[w::kStatusAt] == w::kAsks) put32(a + w::kServiceAt, 21);
       }},
      {"^invalid span query continuation\n", false,
       [](std::uint8_t* a) {
         // The step stays 2, which demands the full run length of 11, so asking for 1 byte is
         // refused.
         if (a[w::kStatusAt] == w::kAsks) put32(a + w::kRAt, 1);
       }},
      {"^invalid span query continuation\n", false, [](std::uint8_t* a) { a[w::kPacketSizeAt] ^= 1; }},
      {"^invalid span query continuation\n", false, [](std::uint8_t* a) { a[w::kAnswerSize - 1] = 1; }},
      {"^invalid span query continuation\n", false,
       [](std::uint8_t* a) {
         // The end has to lie within the 11 bytes of the query text.
         if (a[w::kStatusAt] == w::kFinal) put32(a + w::kEndAt, 999);
       }},
      {"^span query did not finish\n", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gEdit = c.edit;
    gNeverFinish = c.endless;
    // The endless case is stopped after 64 * 5726 = 366464 calls, the bound for this packet's
    // size.
    EXPECT_DEATH(
        {
          SampleRun r;
          (void)clipRunToRange(r.style, r.item, r.span, 3, 20, paint::paintHookSlot(builtinClipper));
        },
        c.text);
  }
  gEdit = nullptr;
  gNeverFinish = false;
}

// --- Mode 2: selection rectangles ---------------------------------------------------------------

// A selection owner answering by the built-in rule through the services (test code): it lays
// the rows out chunk by chunk, measures the selected part of every run and writes one rectangle
// per row. Each call replays the rule from the start over what the steps served so far.
struct Served {
  // What one served step delivered. A layout fills the run table, counts and row height, a
  // measurement fills width, and a rectangle step fills nothing. The table is copied because the
  // next layout writes over it in the packet.
  std::vector<std::uint8_t> runs;
  std::uint32_t runCount, rowCount;
  float rowHeight, width;
};
// One entry for each step served in the current query, in the order asked.
std::vector<Served> gServed;
// The service asked last, which tells the next call which result fields to read.
std::uint32_t gLastStep = 0;
std::function<void(std::uint8_t*)> gSelectEdit;

// Fills in a question and leaves Q at 0, as services 1, 3 and 5 require. The edit runs last so
// that it can override any field, while gLastStep keeps the step that was meant.
std::size_t selectionAsk(std::uint8_t* a, std::uint32_t step, std::uint32_t code, std::uint32_t p, std::uint32_t r,
                         const RenderRect* rect = nullptr, std::uint32_t count = 0) {
  a[w::kStatusAt] = w::kAsks;
  put32(a + w::kStepAt, step);
  put32(a + w::kServiceAt, code);
  put32(a + w::kPAt, p);
  put32(a + w::kRAt, r);
  put32(a + w::kOutputCountAt, count);
  if (rect != nullptr)
    putF(a + w::kRectangleAt, rect->x), putF(a + w::kRectangleAt + 4, rect->y),
        putF(a + w::kRectangleAt + 8, rect->width), putF(a + w::kRectangleAt + 12, rect->height);
  gLastStep = step;
  if (gSelectEdit) gSelectEdit(a);
  return w::kAnswerSize;
}

// Walks the rule with k as the position in gServed. Where a result is recorded it is used and k
// moves on; where the list ends, that step is asked and the walk stops. The order of steps must
// therefore depend on nothing but the packet and the earlier results.
std::size_t replaySelection(const std::uint8_t* p, std::uint8_t* a) {
  const std::uint64_t lo = get32(p + w::kRequestAAt), hi = get32(p + w::kRequestBAt);
  std::size_t k = 0;
  // The first layout supplies the row count and row height; its runs are not used, and the loop
  // below lays out row 0 again.
  if (k == gServed.size()) return selectionAsk(a, 1, 31, 0, 0);
  const Served whole = gServed[k++];
  std::uint32_t written = 0;
  bool open = false;
  std::uint64_t openRow = 0;
  float l0 = 0, r0 = 0;
  const float rowHeight = whole.rowHeight;
  const std::uint32_t capacity = get32(p + w::kCapacityAt);
  RenderRect pending{}, last{};
  std::uint32_t at = 0;
  // Emits the open rectangle (service 5) as output `at`; past the capacity it widens the last
  // one. False when the step must be asked first.
  auto emit = [&]() {
    // A selected part without width or height still gets a rectangle of at least 1 by 1.
    pending = {l0, rowHeight * static_cast<float>(openRow), std::max(r0 - l0, 1.0f), std::max(rowHeight, 1.0f)};
    at = written;
    // Once the output is full, the last slot takes the union of its rectangle and the new one.
    // With a capacity of 4, a fifth rectangle goes to output 3 and the count stays 4.
    if (written == capacity) {
      at = capacity - 1;
      if (last.width > 0 && last.height > 0) {
        const float x0 = std::min(last.x, pending.x), y0 = std::min(last.y, pending.y);
        const float x1 = std::max(last.x + last.width, pending.x + pending.width),
                    y1 = std::max(last.y + last.height, pending.y + pending.height);
        pending = {x0, y0, x1 - x0, y1 - y0};
      }
    }
    if (k == gServed.size()) return false;
    // A rectangle step brings back no data but has its entry in gServed, so it is consumed like
    // the others.
    ++k;
    last = pending;
    written = std::max(written, at + 1);
    return true;
  };
  if (rowHeight > 0 && whole.rowCount != 0) {
    // Rounds up to chunks of 128 rows: 200 rows make two, starting at rows 0 and 128.
    const std::uint64_t chunks = (whole.rowCount + 127) / 128;
    for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
      if (k == gServed.size()) return selectionAsk(a, 1, 33, static_cast<std::uint32_t>(chunk * 128), 0);
      const Served l = gServed[k++];
      std::uint64_t largestEnd = 0;
      for (std::uint32_t i = 0; i < l.runCount; ++i) {
        const std::uint8_t* rec = l.runs.data() + w::kRunRecord * i;
        const std::uint64_t length = get32(rec + 8);
        if (length == 0 || get32(rec + 28) == 0) continue;
        const std::uint8_t* source = p + w::kHeader + w::kSourceEntry * get32(rec);
        // Turns the run's place in its source into a place in the query text, since lo and hi
        // count bytes of that text.
        const std::uint64_t start = get32(source + 8) + get32(rec + 24), end = start + length;
        // Taken before the selection test, so that runs outside the selection also count towards
        // ending the loop.
        largestEnd = std::max(largestEnd, end);
        if (end <= lo || start >= hi) continue;
        // Byte counts from the start of the run to the two ends of its selected part. A run at
        // bytes 6 to 9 with a selection of 1 to 10 gives 0 and 3.
        const std::uint64_t x0at = std::max(lo, start) - start, x1at = std::min(hi, end) - start;
        if (k == gServed.size()) return selectionAsk(a, 3, 41, i, static_cast<std::uint32_t>(x0at));
        const float x0 = getF(rec + 16) + gServed[k++].width;
        if (k == gServed.size()) return selectionAsk(a, 3, 42, i, static_cast<std::uint32_t>(x1at));
        const float x1 = getF(rec + 16) + gServed[k++].width;
        const std::uint64_t row = get32(rec + 12);
        // Runs on one row share a rectangle, so a row that is split between two spans is not drawn
        // as two.
        if (open && row == openRow) {
          l0 = std::min(l0, x0);
          r0 = std::max(r0, x1);
          continue;
        }
        // A run on a new row completes the rectangle of the row before. When the step still has to
        // be asked, the count already includes this output, as the check demands.
        if (open && !emit()) return selectionAsk(a, 5, 43, at, 0, &pending, std::max(written, at + 1));
        open = true;
        openRow = row;
        l0 = x0;
        r0 = x1;
      }
      // Once a run has reached the end of the selection, no further chunk is laid out.
      if (largestEnd >= hi) break;
    }
    // The last row has no following row to complete its rectangle.
    if (open && !emit()) return selectionAsk(a, 5, 45, at, 0, &pending, std::max(written, at + 1));
  }
  a[w::kStatusAt] = w::kFinal;
  put32(a + w::kOutputCountAt, written);
  gLastStep = 0;
  if (gSelectEdit) gSelectEdit(a);
  return w::kAnswerSize;
}

std::size_t builtinSelector(const void* question, std::size_t, void* answer, std::size_t) {
  const auto* p = static_cast<const std::uint8_t*>(question);
  // An unserved packet starts a new query, so results of an earlier one must not be replayed.
  if (get32(p + w::kServedAt) == 0) {
    gServed.clear();
  } else {
    Served s{};
    if (gLastStep == 1) {
      const std::uint8_t* runs = p + get32(p + w::kRunTableAt);
      s.runs.assign(runs, runs + w::kRunRecord * w::kRunRecords);
      s.runCount = get32(p + w::kRunCountAt);
      s.rowCount = get32(p + w::kRowCountAt);
      s.rowHeight = getF(p + w::kRowHeightAt);
    }
    if (gLastStep == 3) s.width = getF(p + w::kMeasuredWidthAt);
    // Added for rectangle steps too, which keeps the list in step with the replay's position.
    gServed.push_back(std::move(s));
  }
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, w::kAnswerSize);
  std::memcpy(a, p, w::kEchoedEnd);
  return replaySelection(p, a);
}

// Rows of 6 bytes split into two spans at 3 * rows. With 3 rows the split is at byte 9, in the
// middle of the second row; with 4 it is at byte 12, between rows. The spans and the node point
// into text, so the object must not be copied.
struct SpanText {
  std::string text;
  TextRun spans[2]{};
  WidgetNode node{};
  explicit SpanText(int rows) {
    for (int i = 0; i < rows; ++i) text += "ab cd\n";
    const std::size_t half = text.size() / 2;
    spans[0].text = text.data();
    spans[0].length = half;
    spans[1].text = text.data() + half;
    spans[1].length = text.size() - half;
    // Gives the two spans different styles.
    spans[1].style.underline = 1;
    node.id = 9;
    node.kind = 26;
    node.label = text.data();
    node.labelLength = text.size();
    node.spans = spans;
    node.spanCount = 2;
    node.frame = node.layoutFrame = {10, 20, 300, 3000};
  }
};

TEST(SpanQueryHook, ASelectorThroughServicesOneThreeAndFiveDrawsTheBuiltInRectangles) {
  gSelectEdit = nullptr;
  PaintContext hooked = kDefaultPaintContext;
  hooked.spanQueryHook = paint::paintHookSlot(builtinSelector);
  struct Case {
    int rows;
    std::uint64_t from, to;
  };
  // The cases are a selection across the span split, the whole text, a single byte, more rows than
  // the output has rectangles, and bytes 700 to 1100. The last runs from row 116 to row 183 and so
  // crosses the chunk border at 128.
  for (const Case c : {Case{3, 1, 10}, Case{3, 0, 18}, Case{4, 7, 8}, Case{70, 0, 420}, Case{200, 700, 1100}}) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.from << " to " << c.to);
    SpanText t(c.rows);
    t.node.selection = {1, c.from, c.to, 0, 0};
    TestList a, b;
    ASSERT_EQ(drawTextSelection(a.buffer, itemFor(t.node), kDefaultPaintContext, a.buffer.capacity),
              PlatformError::Success);
    ASSERT_EQ(drawTextSelection(b.buffer, itemFor(t.node), hooked, b.buffer.capacity), PlatformError::Success);
    ASSERT_GT(a.count(), 0u);
    ASSERT_EQ(a.count(), b.count());
    for (std::uint64_t i = 0; i < a.count(); ++i) EXPECT_TRUE(paint::commandsEqual(a[i], b[i])) << i;
  }
}

TEST(SpanQueryHook, StyledTextWithItsSelectionThroughTheHookDrawsAsWithout) {
  gSelectEdit = nullptr;
  SpanText t(5);
  // Bytes 4 to 21 cross the span split at 15 and touch four rows.
  t.node.selection = {1, 4, 21, 0, 0};
  PaintContext hooked = kDefaultPaintContext;
  hooked.spanQueryHook = paint::paintHookSlot(builtinSelector);
  TestList a, b;
  const RenderRect clip{0, 0, 400, 400};
  ASSERT_EQ(drawTextContent(a.buffer, itemFor(t.node), kDefaultPaintContext, clip), PlatformError::Success);
  ASSERT_EQ(drawTextContent(b.buffer, itemFor(t.node), hooked, clip), PlatformError::Success);
  // Makes sure that several rectangles were drawn, so the comparison below covers the selection as
  // well as the text.
  ASSERT_GT(a.countOf(RenderCommandKind::FillRoundedRect), 1u);
  ASSERT_EQ(a.count(), b.count());
  for (std::uint64_t i = 0; i < a.count(); ++i) EXPECT_TRUE(paint::commandsEqual(a[i], b[i])) << i;
}

// Draws one selection with the given edit in place. The edit stays set afterwards, so callers
// outside a death test have to reset it.
void selectThrough(std::function<void(std::uint8_t*)> edit) {
  gSelectEdit = std::move(edit);
  SpanText t(3);
  t.node.selection = {1, 1, 10, 0, 0};
  PaintContext hooked = kDefaultPaintContext;
  hooked.spanQueryHook = paint::paintHookSlot(builtinSelector);
  TestList l;
  (void)drawTextSelection(l.buffer, itemFor(t.node), hooked, l.buffer.capacity);
}

TEST(SpanQueryHookDeathTest, ABrokenSelectionStepEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    std::function<void(std::uint8_t*)> edit;
  };
  const Case cases[] = {
      // A service of mode 0 (code 1: the advances) asked in mode 2.
      {"^invalid span query continuation\n",
       [](std::uint8_t* a) {
         // Step and code agree with each other here, so it is the mode that makes the check refuse
         // them.
         if (get32(a + w::kStepAt) == 1) put32(a + w::kStepAt, 2), put32(a + w::kServiceAt, 1);
       }},
      {"^invalid span query continuation\n",
       [](std::uint8_t* a) {
         // On the first question no rows are known yet, so any P above 0 is refused.
         if (get32(a + w::kStepAt) == 1) put32(a + w::kPAt, 5000);  // past the rows known
       }},
      {"^invalid span query continuation\n",
       [](std::uint8_t* a) {
         // Output 0 is not below a count of 0.
         if (get32(a + w::kStepAt) == 5) put32(a + w::kOutputCountAt, 0);  // the output not counted
       }},
      {"^invalid span query continuation\n",
       [](std::uint8_t* a) {
         if (a[w::kStatusAt] == w::kFinal) put32(a + w::kOutputCountAt, 65);  // past the capacity
       }},
      {"^span query unwritten run capability\n",
       [](std::uint8_t* a) {
         // Run 150 is within the table of 160 but past the runs laid out, so the answer passes the
         // check and is stopped when the step is served, with a different text.
         if (get32(a + w::kStepAt) == 3) put32(a + w::kPAt, 150), put32(a + w::kRAt, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DEATH(selectThrough(c.edit), c.text);
  }
  gSelectEdit = nullptr;
}

}  // namespace
}  // namespace ui::widgets
