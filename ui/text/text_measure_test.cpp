#include "ui/text/text_measure.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ui/runtime/runtime_state.h"

namespace ui::frame {
namespace {

float estimate(std::uint64_t face, std::string_view text, float size) {
  return hostMeasureTextWidth(nullptr, face, text.data(), text.size(), size);
}

// A measurer that answers a fixed width and counts its calls; advances are one value per
// character's first byte.
struct Counting {
  float width = 0.0f;
  float advance = 1.0f;
  bool advancesOk = true;
  int widthCalls = 0;
  int advanceCalls = 0;
};

float countingWidth(void* c, std::uint64_t, const char*, std::uint64_t, float) {
  auto* self = static_cast<Counting*>(c);
  ++self->widthCalls;
  return self->width;
}

bool countingAdvances(void* c, std::uint64_t, const char*, std::uint64_t n, float* out, std::uint64_t, float) {
  auto* self = static_cast<Counting*>(c);
  ++self->advanceCalls;
  for (std::uint64_t i = 0; i < n; ++i) out[i] = self->advance;
  return self->advancesOk;
}

TextMeasurer measurerOf(Counting& c, bool withAdvances = true) {
  return TextMeasurer{&c, countingWidth, withAdvances ? countingAdvances : nullptr, nullptr};
}

// The cache is per thread: each cache test starts on a thread of its own.
void onFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

// The proportional figures are those of the packaged Noto Sans (512,672 bytes, 1,000 units per
// em), which the estimate reads because it is the face the canvas draws with: "a" 561 units,
// "b" 615, "W" 930, the ellipsis 791. A face of other metrics gives other figures here. The rules
// that need no font hold whatever the face: the fixed pitch of 0.6 em, the wide range at 1 em,
// arrows and symbols at 0.8 em, the face factors (1.02, 1.04) and one 0.6 em fallback advance for
// each byte that does not begin a valid sequence.
TEST(TextEstimate, ReadsTheEmbeddedFontsAdvances) {
  struct Case {
    std::uint64_t face;
    std::string_view text;
    float size;
    float want;
  };
  const Case cases[] = {
      {0, "ab", 10, 11.76f},               // 5.61 + 6.15
      {0, "a", 10, 5.61f},
      {5, "ab", 10, 11.76f},               // every other code scales by 1
      {3, "W", 10, 9.486f},                // 1.02 x 9.3
      {4, "W", 10, 9.672f},                // 1.04 x 9.3
      {6, "W", 10, 9.672f},
      {2, "W", 10, 6.0f},                  // fixed pitch
      {2, "\xE4\xB8\x80", 10, 6.0f},       // a CJK ideograph
      {2, "\xF0\x9F\x98\x80", 10, 6.0f},   // an emoji
      {0, "\xEA\xB0\x80", 20, 20.0f},      // U+AC00: no glyph, wide range
      {0, "\xE2\x88\x80", 20, 16.0f},      // U+2200: no glyph, arrows and symbols
      {0, "\xE2\x80\xA6", 20, 15.82f},     // the ellipsis, 791 units
      {3, "\xE2\x80\xA6", 20, 16.1364f},   // with the face factor
      {0, "\x80", 20, 12.0f},              // a lone continuation byte
      {0, "\xC0\x80", 20, 12.0f},          // an overlong form
      {0, "\xED\xA0\x80", 20, 12.0f},      // a surrogate
      {0, "\xF4\x90\x80\x80", 20, 12.0f},  // past U+10FFFF
      {0, "\x07", 20, 12.0f},              // a control byte
      {3, "\x07", 10, 6.12f},
      {0, "\xF0\x9F\x98\x80", 20, 20.0f},  // U+1F600: past the character map, wide range
      {0, "", 20, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "face " << c.face << " bytes " << c.text.size());
    EXPECT_NEAR(estimate(c.face, c.text, c.size), c.want, 1e-4f);
  }
}

TEST(TextEstimate, ABadSequenceCostsOneFallbackAdvance) {
  // A lead byte takes as many bytes as it announces, so the "a" belongs to the bad sequence.
  EXPECT_NEAR(estimate(0, "\xE2\x80" "a", 10), 6.0f, 1e-4f);
  EXPECT_NEAR(estimate(0, "\xE2\x80" "ab", 10), 6.0f + 6.15f, 1e-4f);
  EXPECT_NEAR(estimate(0, "a\xE2\x80", 10), 5.61f + 6.0f, 1e-4f);
  EXPECT_FLOAT_EQ(estimateTextAdvance(0, "ab", 2, 10), 6.0f);  // two bytes that are not one sequence
}

TEST(TextWidth, ARefusedMeasurerAnswerFallsBackToTheEstimate) {
  const float bad[] = {-1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (float answer : bad) {
    SCOPED_TRACE(answer);
    Counting c{answer};
    const TextMeasurer m = measurerOf(c);
    EXPECT_NEAR(hostMeasureTextWidth(&m, 0, "ab", 2, 10), 11.76f, 1e-4f);
    EXPECT_NEAR(measureTextWidth(&m, nullptr, 0, "ab", 2, 10), 11.76f, 1e-4f);
    EXPECT_EQ(c.widthCalls, 2);
  }
  Counting good{42.0f};
  const TextMeasurer m = measurerOf(good);
  EXPECT_FLOAT_EQ(hostMeasureTextWidth(&m, 0, "ab", 2, 10), 42.0f);
  Counting zero{0.0f};
  const TextMeasurer z = measurerOf(zero);
  EXPECT_FLOAT_EQ(hostMeasureTextWidth(&z, 0, "ab", 2, 10), 0.0f);  // 0 is an answer, not a refusal
}

TEST(TextWidth, AnEmptyTextIsZeroWithoutAskingTheMeasurer) {
  Counting c{5.0f};
  const TextMeasurer m = measurerOf(c);
  EXPECT_EQ(hostMeasureTextWidth(&m, 0, "", 0, 10), 0.0f);
  EXPECT_EQ(c.widthCalls, 0);
}

float prefixWidth(void*, std::uint64_t, const char*, std::uint64_t n, float) {
  // Prefixes of 2 bytes answer NaN, to show each prefix falls back on its own.
  if (n == 2) return std::numeric_limits<float>::quiet_NaN();
  return 10.0f * static_cast<float>(n);
}

TEST(TextSlice, IsTheDifferenceOfTwoPrefixWidthsNeverBelowZero) {
  EXPECT_NEAR(measureTextSlice(nullptr, 0, "xab", 0, 1, 2, 10), 5.61f, 1e-4f);
  const TextMeasurer m{nullptr, prefixWidth, nullptr, nullptr};
  EXPECT_FLOAT_EQ(measureTextSlice(&m, 0, "abcd", 0, 1, 3, 10), 20.0f);                  // 30 - 10
  EXPECT_NEAR(measureTextSlice(&m, 0, "abcd", 0, 2, 3, 10), 30.0f - 11.76f, 1e-4f);      // "ab" estimated
  EXPECT_NEAR(measureTextSlice(&m, 0, "abcd", 0, 0, 2, 10), 11.76f, 1e-4f);              // empty prefix is 0
  EXPECT_FLOAT_EQ(measureTextSlice(&m, 0, "abcd", 1, 1, 2, 10), 10.0f);                  // from the run start
  // A measurer whose longer prefix is narrower answers 0, not a negative advance.
  const TextMeasurer shrinking{nullptr, [](void*, std::uint64_t, const char*, std::uint64_t n, float) {
                                 return 100.0f - static_cast<float>(n);
                               }, nullptr, nullptr};
  EXPECT_EQ(measureTextSlice(&shrinking, 0, "abcd", 0, 1, 3, 10), 0.0f);
}

TEST(GlyphAdvanceCache, RepeatsHitAndEverythingInTheKeyMisses) {
  onFreshThread([] {
    Counting c;
    const TextMeasurer m = measurerOf(c);
    EXPECT_EQ(peekGlyphAdvances(&m, 0, "abc", 3, 10).advances, nullptr);  // no region yet
    EXPECT_EQ(glyphAdvanceCacheCountsForTesting().misses, 0u);
    GlyphAdvances a = measureGlyphAdvancesCached(&m, 0, "abc", 3, 10);
    ASSERT_NE(a.advances, nullptr);
    EXPECT_EQ(a.count, 3u);
    EXPECT_EQ(c.advanceCalls, 1);
    EXPECT_NE(measureGlyphAdvancesCached(&m, 0, "abc", 3, 10).advances, nullptr);
    EXPECT_EQ(c.advanceCalls, 1);
    EXPECT_NE(peekGlyphAdvances(&m, 0, "abc", 3, 10).advances, nullptr);
    EXPECT_EQ(glyphAdvanceCacheCountsForTesting().hits, 2u);
    EXPECT_EQ(glyphAdvanceCacheCountsForTesting().misses, 1u);

    // Face, size, text, measurer context and generation each make a new entry.
    (void)measureGlyphAdvancesCached(&m, 3, "abc", 3, 10);
    (void)measureGlyphAdvancesCached(&m, 0, "abc", 3, 11);
    (void)measureGlyphAdvancesCached(&m, 0, "abd", 3, 10);
    Counting other;
    const TextMeasurer m2 = measurerOf(other);
    (void)measureGlyphAdvancesCached(&m2, 0, "abc", 3, 10);
    EXPECT_EQ(c.advanceCalls, 4);
    EXPECT_EQ(other.advanceCalls, 1);
    // An appearance change moves the generation on: the same text misses.
    advanceTextMeasurementGeneration();
    EXPECT_EQ(peekGlyphAdvances(&m, 0, "abc", 3, 10).advances, nullptr);
    (void)measureGlyphAdvancesCached(&m, 0, "abc", 3, 10);
    EXPECT_EQ(c.advanceCalls, 5);
  });
}

TEST(GlyphAdvanceCache, WithoutAdvancesOrForAnEmptyTextNothingIsMeasured) {
  onFreshThread([] {
    Counting c;
    const TextMeasurer widthsOnly = measurerOf(c, false);
    EXPECT_EQ(measureGlyphAdvancesCached(&widthsOnly, 0, "abc", 3, 10).advances, nullptr);
    EXPECT_EQ(measureGlyphAdvancesCached(nullptr, 0, "abc", 3, 10).advances, nullptr);
    const TextMeasurer m = measurerOf(c);
    const GlyphAdvances empty = measureGlyphAdvancesCached(&m, 0, "", 0, 10);
    EXPECT_NE(empty.advances, nullptr);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(c.advanceCalls, 0);
  });
}

TEST(GlyphAdvanceCache, RefusedAdvancesAreNotKept) {
  onFreshThread([] {
    const float bad[] = {-0.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    for (float value : bad) {
      SCOPED_TRACE(value);
      Counting c;
      c.advance = value;
      const TextMeasurer m = measurerOf(c);
      EXPECT_EQ(measureGlyphAdvancesCached(&m, 0, "xyz", 3, 10).advances, nullptr);
      EXPECT_EQ(measureGlyphAdvancesCached(&m, 0, "xyz", 3, 10).advances, nullptr);
      EXPECT_EQ(c.advanceCalls, 2);  // the entry stayed invalid
    }
    Counting failing;
    failing.advancesOk = false;
    const TextMeasurer f = measurerOf(failing);
    EXPECT_EQ(measureGlyphAdvancesCached(&f, 0, "xyz", 3, 10).advances, nullptr);
    EXPECT_EQ(peekGlyphAdvances(&f, 0, "xyz", 3, 10).advances, nullptr);
  });
}

TEST(GlyphAdvanceCache, The257thShortTextReplacesTheLeastRecentlyUsed) {
  onFreshThread([] {
    Counting c;
    const TextMeasurer m = measurerOf(c);
    std::vector<std::string> texts;
    for (int i = 0; i < 257; ++i) texts.push_back("text " + std::to_string(i));
    auto ask = [&](int i) { (void)measureGlyphAdvancesCached(&m, 0, texts[i].data(), texts[i].size(), 10); };
    for (int i = 0; i < 256; ++i) ask(i);
    ASSERT_EQ(c.advanceCalls, 256);
    ask(0);  // a hit makes text 0 recent; text 1 is now the oldest
    EXPECT_EQ(c.advanceCalls, 256);
    ask(256);
    EXPECT_EQ(c.advanceCalls, 257);
    for (int i = 2; i <= 256; ++i) ask(i);
    ask(0);
    EXPECT_EQ(c.advanceCalls, 257);  // all still cached
    ask(1);
    EXPECT_EQ(c.advanceCalls, 258);  // text 1 was the one replaced
  });
}

TEST(GlyphAdvanceCache, LongTextsShareOneLargeEntryAndTheLongestAreNeverCached) {
  onFreshThread([] {
    Counting c;
    const TextMeasurer m = measurerOf(c);
    const std::string first(2049, 'a');
    const std::string second(65536, 'b');
    const std::string tooLong(65537, 'c');
    ASSERT_NE(measureGlyphAdvancesCached(&m, 0, first.data(), first.size(), 10).advances, nullptr);
    ASSERT_NE(measureGlyphAdvancesCached(&m, 0, first.data(), first.size(), 10).advances, nullptr);
    EXPECT_EQ(c.advanceCalls, 1);
    EXPECT_NE(peekGlyphAdvances(&m, 0, first.data(), first.size(), 10).advances, nullptr);
    const GlyphAdvances big = measureGlyphAdvancesCached(&m, 0, second.data(), second.size(), 10);
    ASSERT_NE(big.advances, nullptr);
    EXPECT_EQ(big.count, 65536u);
    EXPECT_EQ(peekGlyphAdvances(&m, 0, first.data(), first.size(), 10).advances, nullptr);  // displaced
    EXPECT_EQ(c.advanceCalls, 2);
    EXPECT_EQ(measureGlyphAdvancesCached(&m, 0, tooLong.data(), tooLong.size(), 10).advances, nullptr);
    EXPECT_EQ(c.advanceCalls, 2);
    // A short text next to the large one leaves it alone.
    (void)measureGlyphAdvancesCached(&m, 0, "short", 5, 10);
    EXPECT_NE(peekGlyphAdvances(&m, 0, second.data(), second.size(), 10).advances, nullptr);
  });
}

TEST(GlyphAdvanceCache, EachThreadHasItsOwn) {
  onFreshThread([] {
    Counting c;
    const TextMeasurer m = measurerOf(c);
    (void)measureGlyphAdvancesCached(&m, 0, "mine", 4, 10);
    onFreshThread([&] {
      EXPECT_EQ(peekGlyphAdvances(&m, 0, "mine", 4, 10).advances, nullptr);
      EXPECT_EQ(glyphAdvanceCacheCountsForTesting().misses, 0u);
    });
    EXPECT_NE(peekGlyphAdvances(&m, 0, "mine", 4, 10).advances, nullptr);
  });
}

// With no address space left for the thread's cache, the cached lookup answers no advances (the
// caller falls back to widths) without measuring; once pages can be had again the next call maps
// the cache and measures. Run in a child: its address space is cut to nothing.
void measureWithoutAddressSpace() {
  Counting c;
  const TextMeasurer m = measurerOf(c);
  // The cache's thread storage is allocated on first touch: touch it while pages can be had.
  if (glyphAdvanceCacheCountsForTesting().misses != 0) std::_Exit(2);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const rlimit open = limit;
  limit.rlim_cur = 0;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const GlyphAdvances without = measureGlyphAdvancesCached(&m, 0, "abc", 3, 10);
  if (without.advances != nullptr || c.advanceCalls != 0) std::_Exit(3);
  if (setrlimit(RLIMIT_AS, &open) != 0) std::_Exit(2);
  const GlyphAdvances with = measureGlyphAdvancesCached(&m, 0, "abc", 3, 10);
  std::_Exit(with.advances != nullptr && with.count == 3 && c.advanceCalls == 1 ? 0 : 4);
}

TEST(GlyphAdvanceCache, ACacheThatCannotBeMappedGivesNoAdvancesAndTheNextCallTriesAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(measureWithoutAddressSpace(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ui::frame
