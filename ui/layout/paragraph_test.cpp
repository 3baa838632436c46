#include "ui/layout/paragraph.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ui/runtime/runtime_state.h"

namespace ui::layout {
namespace {

TextRun run(std::string_view text, bool mono = false) {
  TextRun r{};
  r.text = text.data();
  r.length = text.size();
  r.scale = 1.0f;
  r.monospace = mono ? 1 : 0;
  return r;
}

TextLayoutParams params(float maxWidth = 0, std::uint8_t wrap = 0, std::uint8_t align = 0) {
  TextLayoutParams p;
  p.fontSize = 10;
  p.maxWidth = maxWidth;
  p.wrap = wrap;
  p.align = align;
  return p;
}

struct Laid {
  ParagraphLayout layout;
  std::vector<LineItem> items;
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const LineItem& i : items) out.emplace_back(i.text, i.length);
    return out;
  }
  std::vector<std::uint64_t> lines() const {
    std::vector<std::uint64_t> out;
    for (const LineItem& i : items) out.push_back(i.line);
    return out;
  }
};

Laid shape(const std::vector<TextRun>& runs, const TextLayoutParams& p, std::uint64_t firstLine = 0) {
  LineItem buffer[kParagraphItemCapacity];
  Laid out;
  out.layout = shapeTextLines(runs.data(), runs.size(), p, firstLine, buffer);
  out.items.assign(buffer, buffer + out.layout.itemCount);
  return out;
}

using Texts = std::vector<std::string>;
using LineList = std::vector<std::uint64_t>;

// Widths at size 10 in the regular family: a 5.61, b 6.15, space 2.6.
TEST(Paragraph, NoRunsOrEmptyRunsAreOneEmptyLine) {
  for (const std::vector<TextRun>& runs : {std::vector<TextRun>{}, std::vector<TextRun>{run(""), run("")}}) {
    const Laid l = shape(runs, params());
    EXPECT_EQ(l.layout.lineCount, 1u);
    EXPECT_EQ(l.layout.itemCount, 0u);
    EXPECT_EQ(l.layout.lineHeight, 12.5f);
    EXPECT_EQ(l.layout.totalHeight, 12.5f);
  }
}

TEST(Paragraph, LineFeedsEndLinesAndAFinalOneAddsNone) {
  struct Case {
    std::string_view text;
    std::uint64_t lines;
    Texts items;
  };
  const Case cases[] = {
      {"ab\n", 1, {"ab"}},
      {"ab\n\nab", 3, {"ab", "ab"}},
      {"ab\nab", 2, {"ab", "ab"}},
      {"\n", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Laid l = shape({run(c.text)}, params());
    EXPECT_EQ(l.layout.lineCount, c.lines);
    EXPECT_EQ(l.texts(), c.items);
  }
  const Laid two = shape({run("ab\n\nab")}, params());
  EXPECT_EQ(two.items[1].line, 2u);
  EXPECT_EQ(two.items[1].baseline, 10.0f + 2 * 12.5f);
  EXPECT_EQ(two.layout.totalHeight, 37.5f);
}

TEST(Paragraph, BlanksAtALineStartGoInProportionalRunsAndStayInMonospace) {
  const Laid proportional = shape({run("  ab")}, params());
  EXPECT_EQ(proportional.texts(), (Texts{"ab"}));
  EXPECT_EQ(proportional.items[0].x, 0.0f);
  const Laid mono = shape({run("  ab", true)}, params());
  EXPECT_EQ(mono.texts(), (Texts{"  ab"}));  // blank and word are contiguous: one item
  EXPECT_EQ(mono.items[0].x, 0.0f);
  EXPECT_FLOAT_EQ(mono.items[0].width, 24.0f);  // 0.6 em each
  EXPECT_EQ(mono.items[0].family, 2u);
}

TEST(Paragraph, WordsWrapAtBlanksOrBreakByCharacters) {
  // "aaa bbb": aaa is 16.83, the blank 2.6, bbb 18.45.
  const Laid words = shape({run("aaa bbb")}, params(25, 1));
  EXPECT_EQ(words.texts(), (Texts{"aaa", "bbb"}));
  EXPECT_EQ(words.lines(), (LineList{0, 1}));
  EXPECT_EQ(words.layout.lineCount, 2u);
  EXPECT_EQ(words.items[1].x, 0.0f);
  // The blank before a word counts toward the fit: at 36 the two words (35.28) would fit
  // without it, but with it (37.88) the second word moves down whole instead of splitting.
  const Laid withBlank = shape({run("aaa bbb")}, params(36, 1));
  EXPECT_EQ(withBlank.texts(), (Texts{"aaa", "bbb"}));
  EXPECT_EQ(withBlank.lines(), (LineList{0, 1}));
  // Character wrap keeps the blank and breaks the second word where it stops fitting.
  const Laid chars = shape({run("aaa bbb")}, params(30, 2));
  EXPECT_EQ(chars.texts(), (Texts{"aaa b", "bb"}));  // "aaa bb" is 31.73
  EXPECT_EQ(chars.lines(), (LineList{0, 1}));
  // When not even the first character fits after the blank, the word moves down whole.
  const Laid moved = shape({run("aaa bbb")}, params(25, 2));
  EXPECT_EQ(moved.texts(), (Texts{"aaa ", "bbb"}));
  EXPECT_EQ(moved.lines(), (LineList{0, 1}));
  // A word longer than the line starts a new line, then breaks by characters.
  const Laid longWord = shape({run("a bbbbbbbb")}, params(20, 1));
  EXPECT_EQ(longWord.texts(), (Texts{"a", "bbb", "bbb", "bb"}));
  EXPECT_EQ(longWord.lines(), (LineList{0, 1, 2, 3}));
  // One character wider than the line stands alone on it.
  const Laid wide = shape({run("\xE4\xB8\x80\xE4\xB8\x80")}, params(5, 1));  // two ideographs of 10
  EXPECT_EQ(wide.texts(), (Texts{"\xE4\xB8\x80", "\xE4\xB8\x80"}));
  EXPECT_EQ(wide.layout.lineCount, 2u);
  // Within 1/64 over the limit still fits.
  const Laid close = shape({run("ab")}, params(11.76f - 0.01f, 1));
  EXPECT_EQ(close.layout.lineCount, 1u);
}

TEST(Paragraph, CharacterBreaksNeverSplitAUtf8Sequence) {
  const std::string_view text = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // four é
  const Laid l = shape({run(text)}, params(12, 2));
  for (const LineItem& i : l.items) {
    EXPECT_EQ(i.length % 2, 0u);
    EXPECT_EQ(static_cast<unsigned char>(i.text[0]), 0xC3);
  }
  std::uint64_t total = 0;
  for (const LineItem& i : l.items) total += i.length;
  EXPECT_EQ(total, text.size());
}

TEST(Paragraph, CarriageReturnsEndAWordAndAddNoWidth) {
  const TextLayoutParams p = params();
  const TextRun r = run("a\rb");
  EXPECT_NEAR(measureSpanWidth(r, r.text, r.length, p), 5.61f + 6.15f, 1e-4f);
  // A carriage return between two words lets the second wrap without a blank.
  const Laid l = shape({run("aa\rbb")}, params(15, 1));
  EXPECT_EQ(l.texts(), (Texts{"aa", "bb"}));
  EXPECT_EQ(l.lines(), (LineList{0, 1}));
}

TEST(Paragraph, AlignmentMovesEachLineByItsRoom) {
  const Laid centre = shape({run("aaa bbb")}, params(25, 1, 1));
  EXPECT_NEAR(centre.items[0].x, (25 - 16.83f) / 2, 1e-4f);
  EXPECT_NEAR(centre.items[1].x, (25 - 18.45f) / 2, 1e-4f);
  const Laid end = shape({run("aaa bbb")}, params(25, 1, 2));
  EXPECT_NEAR(end.items[0].x, 25 - 16.83f, 1e-4f);
  const Laid three = shape({run("aaa bbb")}, params(25, 1, 3));
  EXPECT_NEAR(three.items[0].x, (25 - 16.83f) / 2, 1e-4f);
  const Laid unlimited = shape({run("aaa bbb")}, params(0, 1, 2));
  EXPECT_EQ(unlimited.items[0].x, 0.0f);
}

TEST(Paragraph, WordsContinueAcrossRunsAndEachRunKeepsItsStyle) {
  TextRun bold = run("bb");
  bold.weight = 2;
  TextRun big = run("a");
  big.scale = 2.0f;
  const Laid l = shape({run("aa"), bold, run(" "), big}, params());
  EXPECT_EQ(l.texts(), (Texts{"aa", "bb", " ", "a"}));
  EXPECT_EQ(l.items[1].family, 4u);
  EXPECT_EQ(l.items[3].fontSize, 20.0f);
  EXPECT_EQ(l.items[0].baseline, 20.0f);  // the largest scale sets the first baseline
  EXPECT_EQ(l.layout.lineHeight, 25.0f);
  EXPECT_NEAR(l.items[1].x, 11.22f, 1e-4f);
  // A word split over two runs wraps as one.
  const Laid wrapped = shape({run("x aa"), run("aa")}, params(25, 1));
  EXPECT_EQ(wrapped.lines(), (LineList{0, 1, 1}));
}

TEST(Paragraph, WhatDoesNotFitSetsTruncatedAndStillCountsLines) {
  std::vector<TextRun> many;
  for (int i = 0; i < 33; ++i) many.push_back(run("a"));
  const Laid runs = shape(many, params());
  EXPECT_EQ(runs.layout.truncated, 1);
  EXPECT_EQ(runs.layout.itemCount, 32u);  // one word over 32 runs; items never merge across runs
  EXPECT_NEAR(runs.layout.widestLine, 32 * 5.61f, 1e-3f);

  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "a\n";
  const Laid tall = shape({run(lines)}, params());
  EXPECT_EQ(tall.layout.truncated, 1);
  EXPECT_EQ(tall.layout.itemCount, 128u);
  EXPECT_EQ(tall.layout.lineCount, 200u);
  const Laid second = shape({run(lines)}, params(), 128);
  EXPECT_EQ(second.layout.itemCount, 72u);
  EXPECT_EQ(second.items[0].line, 128u);
  EXPECT_EQ(second.layout.truncated, 0);

  // 200 words on one line: a dropped blank never happens mid-line, so one item per run.
  std::string words;
  for (int i = 0; i < 200; ++i) words += "ab ";
  const Laid one = shape({run(words)}, params());
  EXPECT_EQ(one.layout.itemCount, 1u);
  EXPECT_EQ(one.layout.lineCount, 1u);
}

TEST(Paragraph, RunsWidthIsTheWidestLineWithoutWrapping) {
  const TextLayoutParams p = params(5, 1);
  const std::vector<TextRun> runs = {run("ab\na"), run("a\rb"), run("\nb")};
  // Lines: "ab" 11.76; "a" + "a" + "b" 17.37; "b" 6.15.
  EXPECT_NEAR(measureRunsWidth(runs.data(), runs.size(), p), 17.37f, 1e-4f);
  EXPECT_EQ(measureRunsWidth(nullptr, 0, p), 0.0f);
}

TEST(Paragraph, PiecesUseTheMeasurersAdvancesOfTheWholeRun) {
  struct Calls {
    int advances = 0;
  } calls;
  const TextMeasurer m{&calls, [](void*, std::uint64_t, const char*, std::uint64_t n, float) { return 3.0f * float(n); },
                       [](void* c, std::uint64_t, const char*, std::uint64_t n, float* out, std::uint64_t, float) {
                         ++static_cast<Calls*>(c)->advances;
                         for (std::uint64_t i = 0; i < n; ++i) out[i] = float(i);
                         return true;
                       },
                       nullptr};
  TextLayoutParams p = params();
  p.measurer = &m;
  const TextRun r = run("abcd");
  EXPECT_EQ(measureRunPieceWidth(r, r.text + 1, 2, p), 3.0f);  // advances 1 + 2
  const std::string outside = "bc";
  EXPECT_EQ(measureRunPieceWidth(r, outside.data(), 2, p), 6.0f);  // not inside the run: widths
  const TextMeasurer widthsOnly{nullptr, m.measureWidth, nullptr, nullptr};
  p.measurer = &widthsOnly;
  EXPECT_EQ(measureRunPieceWidth(r, r.text + 1, 2, p), 6.0f);
}

void onFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

TEST(ParagraphStore, ARepeatHitsAndANewMaximumWidthMisses) {
  onFreshThread([] {
    int widthCalls = 0;
    const TextMeasurer m{&widthCalls,
                         [](void* c, std::uint64_t, const char*, std::uint64_t n, float) {
                           ++*static_cast<int*>(c);
                           return 5.0f * float(n);
                         },
                         nullptr, nullptr};
    TextLayoutParams p = params(60, 1);
    p.measurer = &m;
    const std::vector<TextRun> runs = {run("aaaa bbbb cccc dddd")};
    LineItem first[kParagraphItemCapacity];
    const ParagraphLayout a = measureParagraph(runs.data(), runs.size(), p, first);
    EXPECT_EQ(paragraphStoreCountsForTesting().misses, 1u);
    const int callsAfterFirst = widthCalls;
    LineItem again[kParagraphItemCapacity];
    const ParagraphLayout b = measureParagraph(runs.data(), runs.size(), p, again);
    EXPECT_EQ(paragraphStoreCountsForTesting().hits, 1u);
    EXPECT_EQ(widthCalls, callsAfterFirst);  // nothing measured
    ASSERT_EQ(b.itemCount, a.itemCount);
    EXPECT_EQ(b.lineCount, a.lineCount);
    EXPECT_EQ(b.widestLine, a.widestLine);
    for (std::uint64_t i = 0; i < a.itemCount; ++i) {
      EXPECT_EQ(again[i].text, first[i].text);
      EXPECT_EQ(again[i].length, first[i].length);
      EXPECT_EQ(again[i].x, first[i].x);
      EXPECT_EQ(again[i].line, first[i].line);
    }
    p.maxWidth = 61;
    (void)measureParagraph(runs.data(), runs.size(), p, again);
    EXPECT_EQ(paragraphStoreCountsForTesting().misses, 2u);
    // The same text elsewhere in memory still hits: the key holds the text's hash.
    p.maxWidth = 60;
    const std::string copy(runs[0].text, runs[0].length);
    const std::vector<TextRun> copied = {run(copy)};
    const ParagraphLayout c = measureParagraph(copied.data(), copied.size(), p, again);
    EXPECT_EQ(paragraphStoreCountsForTesting().hits, 2u);
    EXPECT_EQ(again[0].text, copy.data());
    EXPECT_EQ(c.lineCount, a.lineCount);
    // A changed appearance moves the generation on.
    advanceTextMeasurementGeneration();
    (void)measureParagraph(runs.data(), runs.size(), p, again);
    EXPECT_EQ(paragraphStoreCountsForTesting().misses, 3u);
  });
}

TEST(ParagraphStore, RunsPastTheLaidOutOnesDoNotMissTheStore) {
  onFreshThread([] {
    const TextMeasurer m{nullptr, [](void*, std::uint64_t, const char*, std::uint64_t n, float) { return 5.0f * float(n); },
                         nullptr, nullptr};
    TextLayoutParams p = params(60, 1);
    p.measurer = &m;
    std::vector<std::string> texts(33, "ab ");
    std::vector<TextRun> runs;
    for (const std::string& t : texts) runs.push_back(run(t));
    LineItem items[kParagraphItemCapacity];
    const ParagraphLayout first = measureParagraph(runs.data(), runs.size(), p, items);
    EXPECT_EQ(first.truncated, 1);
    // The 33rd run is not laid out: changing it gives the same layout, from the store.
    texts[32] = "a much longer run that no layout reads";
    runs[32] = run(texts[32]);
    const ParagraphLayout again = measureParagraph(runs.data(), runs.size(), p, items);
    EXPECT_EQ(paragraphStoreCountsForTesting().hits, 1u);
    EXPECT_EQ(again.lineCount, first.lineCount);
    // A change in a run that is laid out misses.
    texts[0] = "abc ";
    runs[0] = run(texts[0]);
    (void)measureParagraph(runs.data(), runs.size(), p, items);
    EXPECT_EQ(paragraphStoreCountsForTesting().misses, 2u);
  });
}

TEST(ParagraphStore, WithoutAMeasurerEveryCallLaysOutAnew) {
  onFreshThread([] {
    const std::vector<TextRun> runs = {run("aaaa bbbb")};
    LineItem items[kParagraphItemCapacity];
    (void)measureParagraph(runs.data(), runs.size(), params(), items);
    (void)measureParagraph(runs.data(), runs.size(), params(), items);
    EXPECT_EQ(paragraphStoreCountsForTesting().hits, 0u);
    EXPECT_EQ(paragraphStoreCountsForTesting().misses, 0u);
  });
}

// With no address space left for this thread's store, a paragraph is laid out directly and the
// caller gets the same lines as with the store; the process goes on.
void measureWithoutAddressSpace() {
  const TextMeasurer m{nullptr, [](void*, std::uint64_t, const char*, std::uint64_t n, float) { return 5.0f * float(n); },
                       nullptr, nullptr};
  TextLayoutParams p = params(60, 1);
  p.measurer = &m;
  const std::vector<TextRun> runs = {run("aaaa bbbb cccc dddd")};
  LineItem items[kParagraphItemCapacity];
  // The thread's store pointer itself lives in dynamic thread storage, which the sanitizer
  // allocates on first touch: touch it while pages can still be had.
  if (paragraphStoreCountsForTesting().misses != 0) std::_Exit(2);
  rlimit none{0, 0};
  if (getrlimit(RLIMIT_AS, &none) != 0) std::_Exit(2);
  none.rlim_cur = 0;
  if (setrlimit(RLIMIT_AS, &none) != 0) std::_Exit(2);
  const ParagraphLayout laid = measureParagraph(runs.data(), runs.size(), p, items);
  // 20 wide per word and 5 per blank against 60: two words a line.
  const bool twoLines = laid.lineCount == 2 && laid.itemCount == 2 && items[0].length == 9 && items[1].line == 1;
  const bool notStored = paragraphStoreCountsForTesting().misses == 0;
  std::_Exit(twoLines && notStored ? 0 : 1);
}

TEST(ParagraphStore, AStoreThatCannotBeAllocatedLaysOutDirectly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(measureWithoutAddressSpace(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ui::layout
