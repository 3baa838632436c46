// The span-query program answering the offset under a pointer in styled text.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/input/policy_test_support.h"
#include "ui/input/text_selection.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/runtime/packet_fields.h"
#include "ui/widgets/span_query_hook.h"

namespace ui::input {
namespace {

namespace w = widgets::span_query_wire;

// A pointer owner answering by the built-in rule through services 1, 3 and 4 (test code). Each
// call replays the rule from the start over what the steps served so far and asks for the next
// measurement it lacks.
struct Served {
  // The whole run table as served for step 1, copied byte for byte; it stays empty for a measured
  // width.
  std::vector<std::uint8_t> runs;
  std::uint32_t runCount = 0, rowCount = 0;
  // rowHeight comes with a run table, width with the other steps; the one not served stays 0.
  float rowHeight = 0, width = 0;
};
// The measurements of the current question, in the order they were asked. A replay consumes them
// by index, so the order must match the path the rule takes.
std::vector<Served> gServed;
// The step last asked, which tells builtinPointer how to read the next packet; 0 after a final
// answer.
std::uint32_t gLastStep = 0;
// A copy of the packet that opened the latest question, kept for tests to inspect once the query
// is over.
std::vector<std::uint8_t> gFirstPacket;
// Changes the finished answer just before it is returned. It runs after gLastStep is set, so an
// edited step number reaches the caller while the program still remembers the one it meant.
std::function<void(std::uint8_t*)> gEdit;

std::size_t ask(std::uint8_t* a, std::uint32_t step, std::uint32_t code, std::uint32_t p, std::uint32_t q,
                std::uint32_t r) {
  a[w::kStatusAt] = w::kAsks;
  put32(a + w::kStepAt, step);
  put32(a + w::kServiceAt, code);
  put32(a + w::kPAt, p);
  put32(a + w::kQAt, q);
  put32(a + w::kRAt, r);
  gLastStep = step;
  if (gEdit) gEdit(a);
  return w::kAnswerSize;
}

// No offset is written as start 0 with the valid flag 0, so only the flag tells it from a real
// offset 0.
std::size_t answerOffset(std::uint8_t* a, std::optional<std::uint64_t> offset) {
  a[w::kStatusAt] = w::kFinal;
  put32(a + w::kStartAt, static_cast<std::uint32_t>(offset.value_or(0)));
  put32(a + w::kValidAt, offset ? 1 : 0);
  gLastStep = 0;
  if (gEdit) gEdit(a);
  return w::kAnswerSize;
}

// UTF-8 bytes of the form 10xxxxxx continue a scalar; an offset must not fall in front of one.
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// Runs the rule from its beginning on each call, with k counting the served measurements used so
// far. Where k reaches the end of gServed the next one is missing, so the function asks for it and
// returns; the following call takes the same path one measurement further.
std::size_t replayPointer(const std::uint8_t* p, std::uint8_t* a) {
  const char* text = reinterpret_cast<const char*>(p + get32(p + w::kTextOffsetAt));
  const std::uint64_t n = get32(p + w::kTextLengthAt);
  const float dx = getF(p + w::kPairsAt), dy = getF(p + w::kPairsAt + 4), contentWidth = getF(p + w::kPairsAt + 8);
  std::size_t k = 0;
  if (k == gServed.size()) return ask(a, 1, 21, 0, 0, 0);
  // A copy, because a row past the first window replaces it with another table below.
  Served layout = gServed[k++];
  // Written as a negation so that a NaN height is refused too; the division below needs a positive
  // height.
  if (layout.rowCount == 0 || !(layout.rowHeight > 0)) return answerOffset(a, std::nullopt);
  // Points above or below the text take the first or last row. With rows 17.5 high, dy 2275 gives
  // row 130, and dy -40 gives -3, clamped to 0.
  const auto row = static_cast<std::uint32_t>(
      std::clamp(std::floor(dy / layout.rowHeight), 0.0f, static_cast<float>(layout.rowCount - 1)));
  // The first table serves rows 0 to 127 only. For a later row the table is asked for again with
  // that row, and everything below reads the replacement.
  if (row >= 128) {
    if (k == gServed.size()) return ask(a, 1, 22, row, 0, 0);
    layout = gServed[k++];
  }
  // Fields of a run record as used here: source index at 0, packet offset of its bytes at 4,
  // length at 8, row at 12, x at 16, width at 20, offset within its source at 24, and at 28 a flag
  // that is 0 when it has no place in the text.
  const auto record = [&](std::uint32_t i) { return layout.runs.data() + w::kRunRecord * i; };
  // The run's offset in the query text, none when its bytes lie outside it.
  const auto offsetOf = [&](std::uint32_t i) -> std::optional<std::uint64_t> {
    const std::uint8_t* rec = record(i);
    if (get32(rec + 28) == 0) return std::nullopt;
    // The source's offset in the text plus the run's offset in the source: a run 3 bytes into a
    // source that starts at 6 begins at 9.
    return get32(p + w::kHeader + w::kSourceEntry * get32(rec) + 8) + get32(rec + 24);
  };
  std::optional<std::uint32_t> first, last;
  for (std::uint32_t i = 0; i < layout.runCount; ++i) {
    const std::uint8_t* rec = record(i);
    if (get32(rec + 12) != row) continue;
    if (!first) first = i;
    last = i;
    const float x = getF(rec + 16), width = getF(rec + 20);
    // The right edge is excluded, so a point on the edge two runs share belongs to the right-hand
    // one.
    if (!(dx >= x && dx < x + width)) continue;
    const std::optional<std::uint64_t> base = offsetOf(i);
    if (!base) return answerOffset(a, std::nullopt);
    const std::uint32_t length = get32(rec + 8);
    const char* bytes = reinterpret_cast<const char*>(p + get32(rec + 4));
    float previous = 0;
    for (std::uint32_t at = 0; at < length;) {
      // Steps over a whole scalar: in "h\xC3\xA9llo" the one at 1 ends at 3, so offset 2 is not a
      // candidate.
      std::uint32_t next = at + 1;
      while (next < length && continuationByte(bytes[next])) ++next;
      // Asks for the width of the run's first next bytes, not of the single scalar. Each scalar
      // passed costs one more step and one more replay.
      if (k == gServed.size()) return ask(a, 3, 25, i, 0, next);
      // Each prefix counts as at least one unit wider than the one before, so the midpoints keep
      // rising even over scalars that add no width.
      const float wide = std::max(gServed[k++].width, previous + 1);
      // The caret goes before the scalar when the point is left of its middle. With prefix widths
      // 10 and 18 the middle is 14: 13 answers the offset before the scalar, 14 moves on to the
      // next.
      if (dx - x < (previous + wide) * 0.5f) return answerOffset(a, *base + at);
      previous = wide;
      at = next;
    }
    // Right of the last scalar's middle but still inside the run: the offset after its last byte.
    return answerOffset(a, *base + length);
  }
  // The row has runs but none holds the point, which is left of them, between two of them or right
  // of them.
  if (last) {
    const std::optional<std::uint64_t> start = offsetOf(*first), end = offsetOf(*last);
    if (!start || !end) return answerOffset(a, std::nullopt);
    const std::uint8_t* rec = record(*last);
    // Left of the last run's right edge, so before the first run or in a gap; both give the start
    // of the row.
    if (dx < getF(rec + 16) + getF(rec + 20)) return answerOffset(a, start);
    // Right of the row's text the offset moves past trailing blanks and one line break, CR LF
    // counting as one. In "ab  \ncd" it goes from 2 over the blanks to 4 and over the newline to
    // 5, the start of "cd".
    std::uint64_t i = *end + get32(rec + 8);
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < n && text[i] == '\r') ++i;
    if (i < n && text[i] == '\n') ++i;
    return answerOffset(a, i);
  }
  // A row without runs takes the start of the first run on a later row; this relies on the runs
  // being in row order.
  for (std::uint32_t i = 0; i < layout.runCount; ++i)
    if (get32(record(i) + 12) >= row) return answerOffset(a, offsetOf(i));
  // No run follows either, so the answer is the end of the last one.
  if (layout.runCount != 0) {
    const std::optional<std::uint64_t> b = offsetOf(layout.runCount - 1);
    return answerOffset(a, b ? std::optional<std::uint64_t>(*b + get32(record(layout.runCount - 1) + 8)) : b);
  }
  // Only blanks and line breaks: the row's line, measured in the first source.
  std::uint64_t start = 0;
  // Stops just after the newline that ends the previous row: in "   \n \n\t" row 1 starts at 4 and
  // row 2 at 6.
  for (std::uint32_t r = 0; r < row && start < n; ++start)
    if (text[start] == '\n') ++r;
  std::uint64_t end = start;
  while (end < n && text[end] != '\n') ++end;
  // Service 28 takes offsets within the source, so the source's own offset in the text is
  // subtracted from both ends.
  const std::uint32_t inSource = get32(p + w::kHeader + 8);
  if (k == gServed.size())
    return ask(a, 4, 28, 0, static_cast<std::uint32_t>(start - inSource), static_cast<std::uint32_t>(end - inSource));
  const float lineWidth = gServed[k++].width;
  // An empty line has no width to halve, so the middle of the content decides instead.
  const float half = lineWidth > 0 ? lineWidth * 0.5f : contentWidth * 0.5f;
  // The left half gives the line's start, the right half the offset after its newline, or the
  // text's end on the last line. Row 0 of "   \n \n\t" gives 0 or 4.
  return answerOffset(a, dx < half ? start : (end < n ? end + 1 : n));
}

// The hook itself. A served count of 0 opens a new question and drops what the previous one
// collected; any other count means the packet carries the result of the step last asked, which is
// stored before the rule is replayed.
std::size_t builtinPointer(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* p = static_cast<const std::uint8_t*>(question);
  if (get32(p + w::kServedAt) == 0) {
    gServed.clear();
    gFirstPacket.assign(p, p + length);
  } else {
    Served s{};
    if (gLastStep == 1) {
      const std::uint8_t* runs = p + get32(p + w::kRunTableAt);
      // Takes the table at its full capacity, whatever the run count; the replay reads only the
      // first runCount records.
      s.runs.assign(runs, runs + w::kRunRecord * w::kRunRecords);
      s.runCount = get32(p + w::kRunCountAt);
      s.rowCount = get32(p + w::kRowCountAt);
      s.rowHeight = getF(p + w::kRowHeightAt);
    } else {
      s.width = getF(p + w::kMeasuredWidthAt);
    }
    gServed.push_back(std::move(s));
  }
  auto* a = static_cast<std::uint8_t*>(answer);
  // Clearing comes before the echo, which it would otherwise erase. Fields the answer does not set
  // then read 0.
  std::memset(a, 0, w::kAnswerSize);
  std::memcpy(a, p, w::kEchoedEnd);
  return replayPointer(p, a);
}

// The node points into this object's own text and spans, so a copied or moved Styled would leave
// its node pointing at the source object. Construct it in place, as the fixtures do.
struct Styled {
  std::string text;
  std::vector<TextRun> spans;
  WidgetNode node{};
  // Spans cut at the given offsets; the second and later spans larger.
  Styled(std::string t, std::vector<std::size_t> cuts, bool wrap) : text(std::move(t)) {
    // The text's end closes the last span: one cut at 11 in 45 bytes gives the spans 0 to 11 and
    // 11 to 45, and no cuts give one span over the whole text.
    cuts.push_back(text.size());
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      TextRun r{};
      r.text = text.data() + from;
      r.length = cut - from;
      if (!spans.empty()) r.scale = 1.3f;
      spans.push_back(r);
      from = cut;
    }
    node.id = 4;
    node.kind = 26;
    node.label = text.data();
    node.labelLength = text.size();
    node.spans = spans.data();
    node.spanCount = spans.size();
    node.noWrap = wrap ? 0 : 1;
    node.frame = node.layoutFrame = {10, 30, 180, 4000};
  }
};

// Two absent ranges are equal whatever their start and end hold.
bool sameRange(const TextPointerRange& a, const TextPointerRange& b) {
  return a.present == b.present && (a.present == 0 || (a.start == b.start && a.end == b.end));
}

TEST(SpanPointerQuery, ABuiltInRuleProgramFindsTheOffsetsOfTheBuiltInRule) {
  gEdit = nullptr;
  PaintContext hooked = kDefaultPaintContext;
  hooked.spanQueryHook = paint::paintHookSlot(builtinPointer);
  std::string many;
  // 200 rows, enough to pass the 128 the first run table covers.
  for (int i = 0; i < 200; ++i) many += "row " + std::to_string(i) + "\n";
  struct Fixture {
    const char* name;
    Styled styled;
  };
  Fixture fixtures[] = {
      {"two lines with blanks", Styled("ab  \ncd", {}, true)},
      {"wrapped words in two spans", Styled("alpha beta gamma delta epsilon zeta eta theta", {11}, true)},
      {"multi-byte scalars", Styled("h\xC3\xA9llo \xE2\x82\xAC\xE2\x82\xAC w\xC3\xB6rld", {6}, false)},
      {"rows past the first window", Styled(many, {}, false)},
      {"only blanks and line breaks", Styled("   \n \n\t", {}, true)},
  };
  // The content spans x 10 to 190, so the first and last values lie outside it on either side.
  const float xs[] = {-15, 10.5f, 13, 17.2f, 24, 31, 47.5f, 80, 150, 185, 400};
  // With rows 17.5 high the later values reach row 130, row 199 and a point below all the text,
  // which clamps to the last row.
  const float ys[] = {-10, 31, 36, 45, 52, 70, 95, 30 + 17.5f * 130, 30 + 17.5f * 199.5f, 9000};
  for (Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    int present = 0;
    for (float y : ys)
      for (float x : xs)
        for (const std::optional<std::uint64_t> anchor : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{3}}) {
          const TextPointerRange plain = textRangeFromPoint(f.styled.node, x, y, anchor, kDefaultPaintContext);
          const TextPointerRange through = textRangeFromPoint(f.styled.node, x, y, anchor, hooked);
          EXPECT_TRUE(sameRange(plain, through)) << x << ", " << y << ": " << plain.end << " vs " << through.end;
          present += plain.present;
        }
    // Without this the comparison would also pass if both ways found nothing at all.
    EXPECT_GT(present, 0);
  }
  // Runs whose bytes lie outside the widget's text give no range either way.
  Styled outside("zz top", {}, true);
  // The span's bytes sit in a separate string while the label stays "zz top", so the run has no
  // offset in the widget's text.
  static const std::string kOther = "other";
  outside.spans[0].text = kOther.data();
  outside.spans[0].length = kOther.size();
  EXPECT_EQ(textRangeFromPoint(outside.node, 12, 33, std::nullopt, kDefaultPaintContext).present, 0);
  EXPECT_EQ(textRangeFromPoint(outside.node, 12, 33, std::nullopt, hooked).present, 0);
}

TEST(SpanPointerQuery, ThePointerPacketCarriesThePointTheAnchorAndTheFontSize) {
  gEdit = nullptr;
  PaintContext hooked = kDefaultPaintContext;
  hooked.spanQueryHook = paint::paintHookSlot(builtinPointer);
  Styled s("alpha beta\ngamma", {6}, true);
  const TextPointerRange r = textRangeFromPoint(s.node, 40, 50, 7, hooked);
  ASSERT_EQ(r.present, 1);
  const std::uint8_t* p = gFirstPacket.data();
  const std::uint64_t n = s.text.size();
  // Header 512, two source entries of 16, the run table of 5120, then the text and the source
  // bytes, 16 each here: 5696 in all.
  ASSERT_EQ(gFirstPacket.size(), 512 + 16 * 2 + 5120 + n + n);
  EXPECT_EQ(p[0] | (p[1] << 8), 0x0138);
  EXPECT_EQ(p[w::kModeAt], 1);
  EXPECT_EQ(get32(p + w::kCapacityAt), 1u);
  EXPECT_EQ(get32(p + w::kPacketSizeAt), gFirstPacket.size());
  EXPECT_EQ(get32(p + w::kTextOffsetAt), 512u + 32 + 5120);
  EXPECT_EQ(get32(p + w::kTextLengthAt), n);
  EXPECT_EQ(get32(p + w::kSourceCountAt), 2u);
  EXPECT_EQ(get32(p + w::kRunTableAt), 512u + 32);
  EXPECT_EQ(get32(p + w::kAdvanceCountAt), 0u);
  // Request A holds the anchor and request B whether there is one.
  EXPECT_EQ(get32(p + w::kRequestAAt), 7u) << "the anchor";
  EXPECT_EQ(get32(p + w::kRequestBAt), 1u);
  EXPECT_FLOAT_EQ(getF(p + w::kPairsAt), 40 - 10) << "the point relative to the content";
  EXPECT_FLOAT_EQ(getF(p + w::kPairsAt + 4), 50 - 30);
  EXPECT_FLOAT_EQ(getF(p + w::kPairsAt + 8), 180);
  EXPECT_FLOAT_EQ(getF(p + w::kScalarAt), kDefaultPaintContext.baseFontSize);
  EXPECT_FLOAT_EQ(getF(p + w::kWrapWidthAt), 180);
  const std::uint8_t* second = p + 512 + 16;
  // The text starts at 5664 and the source bytes at 5680, so the second source, after the first
  // one's 6 bytes, starts at 5686.
  EXPECT_EQ(get32(second), 512u + 32 + 5120 + n + 6) << "its bytes after the first source's";
  EXPECT_EQ(get32(second + 4), n - 6);
  EXPECT_EQ(get32(second + 8), 6u) << "its offset in the text";
  EXPECT_EQ(get32(second + 12), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + get32(p + w::kTextOffsetAt)), n), s.text);
  (void)textRangeFromPoint(s.node, 40, 50, std::nullopt, hooked);
  // The second query refills gFirstPacket, which may move its bytes, so the packet is reached
  // through the vector again and not through p.
  EXPECT_EQ(get32(gFirstPacket.data() + w::kRequestBAt), 0u) << "no anchor";
}

TEST(SpanPointerQueryDeathTest, BrokenPointerStepsEndTheProcess) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so gEdit has to be set in the test body before it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    float x, y;
    std::function<void(std::uint8_t*)> edit;
  };
  // Applies the edit only to the ask with the given step as the program wrote it; the edit may
  // then change that step number. Both values are captured by copy because the returned function
  // outlives this call.
  const auto onStep = [](std::uint32_t step, std::function<void(std::uint8_t*)> f) {
    return [step, f](std::uint8_t* a) {
      if (a[w::kStatusAt] == w::kAsks && get32(a + w::kStepAt) == step) f(a);
    };
  };
  const Case cases[] = {
      // Services of other modes: the advances of mode 0, the rows and the rectangle of mode 2.
      {"^invalid span query continuation\n", 20, 35,
       onStep(1, [](std::uint8_t* a) { put32(a + w::kStepAt, 2), put32(a + w::kServiceAt, 1); })},
      {"^invalid span query continuation\n", 20, 35, onStep(1, [](std::uint8_t* a) { put32(a + w::kServiceAt, 31); })},
      {"^invalid span query continuation\n", 20, 35,
       onStep(3, [](std::uint8_t* a) { put32(a + w::kStepAt, 5), put32(a + w::kServiceAt, 43); })},
      {"^invalid span query continuation\n", 20, 35, onStep(1, [](std::uint8_t* a) { put32(a + w::kPAt, 9); })},
      {"^invalid span query continuation\n", 20, 35, onStep(3, [](std::uint8_t* a) { put32(a + w::kRAt, 999); })},
      {"^span query unwritten run capability\n", 20, 35, onStep(3, [](std::uint8_t* a) { put32(a + w::kPAt, 150); })},
      // Source bytes: past the source, and backwards.
      {"^invalid span query continuation\n", 20, 35,
       onStep(3, [](std::uint8_t* a) { put32(a + w::kStepAt, 4), put32(a + w::kServiceAt, 28), put32(a + w::kRAt, 99); })},
      {"^invalid span query continuation\n", 20, 35,
       onStep(3, [](std::uint8_t* a) {
         // The range 2 to 1 runs backwards, though both ends lie inside the source.
         put32(a + w::kStepAt, 4), put32(a + w::kServiceAt, 28), put32(a + w::kQAt, 2), put32(a + w::kRAt, 1);
       })},
      {"^invalid span query continuation\n", 20, 35,
       onStep(3, [](std::uint8_t* a) { put32(a + w::kStepAt, 4), put32(a + w::kServiceAt, 28), put32(a + w::kPAt, 1); })},
      {"^invalid span query continuation\n", 20, 35,
       [](std::uint8_t* a) {
         // 99 is past the end of the 10-byte text.
         if (a[w::kStatusAt] == w::kFinal) put32(a + w::kStartAt, 99);
       }},
      {"^invalid span query continuation\n", 20, 35,
       [](std::uint8_t* a) {
         if (a[w::kStatusAt] == w::kFinal) put32(a + w::kOutputCountAt, 2);  // past the capacity of 1
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gEdit = c.edit;
    EXPECT_DEATH(
        {
          PaintContext hooked = kDefaultPaintContext;
          hooked.spanQueryHook = paint::paintHookSlot(builtinPointer);
          Styled s("alpha beta", {}, true);
          (void)textRangeFromPoint(s.node, c.x, c.y, std::nullopt, hooked);
        },
        c.text);
  }
  // The edit is global and would otherwise reach the answers of later tests.
  gEdit = nullptr;
}

class SpanPointerQueryTest : public PolicyFixture {};

// A press, a drag and a double click on styled text select the same ranges with the view's
// span-query program as without.
TEST_F(SpanPointerQueryTest, PressesAndDragsOnStyledTextSelectAsWithoutTheProgram) {
  gEdit = nullptr;
  static const std::string kText = "alpha beta gamma\ndelta epsilon";
  TextRun spans[2]{};
  spans[0].text = kText.data();
  spans[0].length = 11;
  spans[1].text = kText.data() + 11;
  spans[1].length = kText.size() - 11;
  // Builds the widget afresh for each run, so the second does not start from the selection the
  // first left behind.
  const auto run = [&](bool withProgram) {
    nodes_.clear();
    node(-1, 0, 1);
    const std::size_t t = node(0, 26, 2, {0, 0, 300, 60});
    at(t).label = kText.data();
    at(t).labelLength = kText.size();
    at(t).spans = spans;
    at(t).spanCount = 2;
    // Assigned before the hook is set, since it overwrites the whole context and so also removes a
    // hook left there.
    state_->views[0].paintSettings = kDefaultPaintContext;
    if (withProgram) state_->views[0].paintSettings.spanQueryHook = paint::paintHookSlot(builtinPointer);
    std::vector<std::uint64_t> seen;
    // Each call adds three values, so the press fills indices 0 to 2, the drag 3 to 5 and the
    // double click 6 to 8.
    const auto keep = [&] {
      seen.push_back(at(t).selection.present);
      seen.push_back(at(t).selection.anchor);
      seen.push_back(at(t).selection.focus);
    };
    EXPECT_EQ(press(40, 8, 1'000), PlatformError::Success);
    keep();
    EXPECT_EQ(send(4, 20, 25, 2'000), PlatformError::Success);  // a drag
    keep();
    EXPECT_EQ(release(20, 25, 3'000), PlatformError::Success);
    // The large jump in time separates this click from the first press; the next press, 20 units
    // later at the same point, makes it a double click.
    EXPECT_EQ(press(60, 8, 900'000'000), PlatformError::Success);
    EXPECT_EQ(release(60, 8, 900'000'010), PlatformError::Success);
    EXPECT_EQ(press(60, 8, 900'000'020), PlatformError::Success);
    keep();
    return seen;
  };
  const std::vector<std::uint64_t> plain = run(false);
  gServed.clear();
  // Emptied so that the last check shows the program was asked in this run, not in an earlier
  // test.
  gFirstPacket.clear();
  const std::vector<std::uint64_t> through = run(true);
  EXPECT_EQ(plain, through);
  EXPECT_EQ(plain.front(), 1u) << "the press placed a caret";
  // Indices 4 and 5 are the anchor and focus kept after the drag.
  EXPECT_NE(plain[4], plain[5]) << "the drag selected a range";
  EXPECT_FALSE(gFirstPacket.empty()) << "the program was asked";
}

}  // namespace
}  // namespace ui::input
