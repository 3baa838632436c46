/*
 * Drives the text hook runtime with small fake programs that act as an application's hook, and
 * checks the answers, cache effects and process exits that follow. A program receives a request
 * packet, copies its header into the answer, and either asks the runtime for a service or marks
 * itself done. What it needs on the next turn mostly travels back in the packet, while globals
 * select its plan and record what it saw. Width, ink and measured-text programs are exercised
 * alone first; textProgram then combines them with runs and queries, so serving one of its
 * requests can lead to nested calls into it.
 */
#include "ui/text/text_hooks.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "ui/text/command_extent.h"
#include "ui/text/embedded_fonts.h"
#include "ui/text/text_lines.h"
#include "ui/text/text_measure.h"
#include "ui/text/text_run_hooks.h"

namespace ui::frame {
namespace {

using namespace std::string_view_literals;

// A font engine for the tests: every byte is 7 units wide at size 10, advances likewise, ink a
// fixed box.
int gWidthCalls = 0;
// Cache tests read this to tell a hit from a new measurement: a hit leaves the count where it was.
int gAdvanceCalls = 0;
// At size 10, "hello" gives 0.7 * 10 * 5 = 35, the width many expectations below rest on.
float testWidth(void*, std::uint64_t, const char*, std::uint64_t length, float size) {
  ++gWidthCalls;
  return 0.7f * size * static_cast<float>(length);
}
// Advances are written already scaled to the size, so each is 7 at size 10. The pairs in a
// run-advances request differ: they hold em values that still need multiplying by the size.
bool testAdvances(void*, std::uint64_t, const char*, std::uint64_t length, float* out, std::uint64_t, float size) {
  ++gAdvanceCalls;
  for (std::uint64_t i = 0; i < length; ++i) out[i] = 0.7f * size;
  return true;
}
bool testInk(void*, std::uint64_t, const char*, std::uint64_t, float* ink, float) {
  ink[0] = 1.0f;
  ink[1] = -8.0f;
  ink[2] = 20.0f;
  ink[3] = 2.0f;
  return true;
}
const TextMeasurer kMeasurer{nullptr, testWidth, testAdvances, testInk};

// Offsets are in bytes, not elements. Copying through memcpy keeps the read valid whatever the
// alignment of the packet, which a cast to uint32_t* would not.
std::uint32_t u32At(const void* p, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(p) + at, 4);
  return v;
}
void put32(void* p, std::size_t at, std::uint32_t v) { std::memcpy(static_cast<std::uint8_t*>(p) + at, &v, 4); }
void putF(void* p, std::size_t at, float v) { std::memcpy(static_cast<std::uint8_t*>(p) + at, &v, 4); }
float fAt(const void* p, std::size_t at) {
  float v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(p) + at, 4);
  return v;
}

// What the width programs below do; each is a test stand-in for an application's compiled hook.
enum class WidthPlan { AskMeasurer, AnswerAtOnce, AskTwice, ShortAnswer, AskForAdvances };
// SetUp puts this back to AskMeasurer, and textProgram also forces that value when it forwards a
// scalar request.
WidthPlan gWidthPlan = WidthPlan::AskMeasurer;
std::vector<float> gWidthsSeen;  // the +32 of every request the program received

// Echoes the request's header and answers by plan.
std::size_t widthProgram(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  // The answer must repeat the request's header, so the program starts from a copy and then
  // overwrites only what it decides. This needs capacity to be at least length.
  std::memcpy(a, q, length);
  gWidthsSeen.push_back(fAt(q, scalar_text::kWidthAt));
  // Clears bytes 32 to 63 of the answer, which hold the width, count and need fields, so that
  // nothing from the request passes for an answer. The request itself is untouched and can still
  // be read below.
  std::memset(a + 32, 0, 32);
  // State 0 marks the opening turn. The program keeps no turn counter of its own, so this byte is
  // how it tells a fresh request from one that brings back a served question.
  const bool first = q[scalar_text::kStateAt] == 0;
  const std::uint8_t kind = q[scalar_text::kKindAt];
  // This kind is handled before the plan is looked at, so every plan sums advances the same way
  // once the runtime sends such a request.
  if (kind == scalar_text::kRunAdvances) {
    // Ask for every character's advance, then answer their sum.
    const std::uint32_t n = u32At(q, scalar_text::kLengthAt);
    if (first) {
      a[3] = scalar_text::kAsks;
      put32(a, scalar_text::kCountAt, n);
      put32(a, scalar_text::kNeedAt, 3);
      // The packet holds a 64-byte header, n pairs of 8 bytes, then the n text bytes. For "Wiki"
      // the pairs fill 64 to 95 and the text starts at 96. Each text byte goes into the first half
      // of its pair, and the second half is where the advance is found on the next turn.
      for (std::uint32_t i = 0; i < n; ++i) put32(a, 64 + 8 * i, q[64 + 8 * n + i]);
      return capacity;
    }
    float sum = 0;
    // Pair advances are in em, so each is scaled by the request's size: 0.5 em at size 16 adds 8.
    for (std::uint32_t i = 0; i < n; ++i) sum += fAt(q, 64 + 8 * i + 4) * fAt(q, scalar_text::kSizeAt);
    a[3] = scalar_text::kDone;
    put32(a, scalar_text::kCountAt, n);
    putF(a, scalar_text::kWidthAt, sum);
    return capacity;
  }
  switch (gWidthPlan) {
    case WidthPlan::AnswerAtOnce:
      a[3] = scalar_text::kDone;
      putF(a, scalar_text::kWidthAt, 42.0f);
      return capacity;
    case WidthPlan::ShortAnswer:
      a[3] = scalar_text::kDone;
      // One byte less than the capacity is enough to make the answer invalid; the fields are
      // otherwise those of a finished answer with width 0.
      return capacity - 1;
    case WidthPlan::AskForAdvances:
      a[3] = scalar_text::kDone;
      // Done with need 1 carries no width. The test expects the summed advances as the result, so
      // this answer leads to the run-advances exchange handled above instead of being taken as a
      // width of 0.
      put32(a, scalar_text::kNeedAt, 1);
      return capacity;
    case WidthPlan::AskTwice:
    case WidthPlan::AskMeasurer:
      // AskMeasurer asks on the opening turn and finishes on the next. AskTwice asks on every turn
      // and so never finishes, which the runtime has to cut short.
      if (first || gWidthPlan == WidthPlan::AskTwice) {
        a[3] = scalar_text::kAsks;
        put32(a, scalar_text::kNeedAt, 2);
      } else {
        a[3] = scalar_text::kDone;
        // The served width is read from the request, because the same field in the answer was
        // zeroed above.
        putF(a, scalar_text::kWidthAt, fAt(q, scalar_text::kWidthAt));
      }
      return capacity;
  }
  return capacity;
}

// measureTextWidth takes the hook in this slot form, while encodeScalarText, exchangeTextInk and
// measureTextBlock are handed the program itself.
const TextHook kWidthHook = textHookSlot(widthProgram);

// Holds the first 64 bytes of the latest request only. A plan that takes two turns would overwrite
// the opening request, so the layout test uses AnswerAtOnce.
std::uint8_t gCaptured[64];
std::size_t capturingWidthProgram(const void* q, std::size_t n, void* a, std::size_t cap) {
  std::memcpy(gCaptured, q, n < 64 ? n : 64);
  return widthProgram(q, n, a, cap);
}

// Resets the width plan, the recorded widths and both call counters. gMeasured and gRunPlan are
// not reset here, so a test that depends on them sets them itself.
class TextHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child process runs the test again from its start up to the death
    // statement. Plans set earlier in the body are therefore rebuilt there, and the child's thread
    // caches begin empty.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gWidthPlan = WidthPlan::AskMeasurer;
    gWidthsSeen.clear();
    gWidthCalls = 0;
    gAdvanceCalls = 0;
  }
};

// The offsets are a contract between the runtime and separately built hooks, so a moved field has
// to fail at compile time. The second half checks that a real request agrees with those offsets.
TEST_F(TextHooksTest, TheScalarAndMeasuredLayoutsArePinned) {
  using namespace scalar_text;
  static_assert(kOperation == 316 && kHeader == 64);
  static_assert(kKindAt == 2 && kStateAt == 3 && kMeasurerAt == 4 && kLengthAt == 8 && kLengthAgainAt == 12);
  static_assert(kFaceAt == 16 && kSizeAt == 24 && kFallbackEmAt == 28 && kWidthAt == 32 && kCountAt == 36);
  static_assert(kNeedAt == 56 && kReservedAt == 60 && kPairsAt == 64);
  static_assert(measured_text::kOperation == 314 && measured_text::kShortHeader == 32);
  static_assert(measured_text::kFlagsAt == 3 && measured_text::kShortLengthAt == 4);
  static_assert(measured_text::kEntryCountAt == 4 && measured_text::kStorageLengthAt == 8);
  static_assert(measured_text::kKeyAt == 16 && measured_text::kKeyValidAt == 72);
  static_assert(measured_text::kKeyHashAt == 0 && measured_text::kKeyLengthAt == 8 &&
                measured_text::kKeyFaceAt == 16 && measured_text::kKeySizeAt == 24 &&
                measured_text::kKeyContextAt == 32 && measured_text::kKeyAdvancesAt == 40 &&
                measured_text::kKeyGenerationAt == 48 && measured_text::kEntryValidAt == 56 &&
                measured_text::kEntryStampAt == 64 && measured_text::kEntryRecord == 104);
  // With 104-byte entries, 26,752 is 128 + 256 * 104 and 26,856 is 128 + 257 * 104. The large
  // request thus carries exactly one entry more, which is what measuredProgram detects by an entry
  // count of 257.
  static_assert(measured_text::kSmallStorageRequest == 26'752 && measured_text::kLargeStorageRequest == 26'856);
  static_assert(kHookRequestRegionBytes == 1'572'928 && kMeasuredAdvanceRegionBytes == 262'176);
  // The width request a hook receives, byte for byte.
  gWidthPlan = WidthPlan::AnswerAtOnce;
  (void)measureTextWidth(&kMeasurer, textHookSlot(capturingWidthProgram), 0x0102030405060708u, "abc", 3, 12.5f);
  const std::uint8_t* seen = gCaptured;
  std::uint8_t expected[64] = {};
  // 316 is 0x013C, so the low byte 0x3C comes first and 0x01 second.
  expected[0] = 316 & 0xFF;
  expected[1] = 316 >> 8;
  put32(expected, 4, 1);
  put32(expected, 8, 3);
  const std::uint64_t face = 0x0102030405060708u;
  std::memcpy(expected + 16, &face, 8);
  putF(expected, 24, 12.5f);
  putF(expected, 28, 0.6f);
  // Comparing all 64 bytes also requires the fields not set above, such as the kind, the state,
  // the second length and the reserved word, to be zero.
  EXPECT_EQ(std::memcmp(seen, expected, 64), 0);
}

TEST_F(TextHooksTest, AWidthHookAskingTheMeasurerGetsItsWidthAndItsOwnAnswerStands) {
  EXPECT_FLOAT_EQ(measureTextWidth(&kMeasurer, kWidthHook, 0, "hello", 5, 10.0f), 35.0f);
  EXPECT_EQ(gWidthCalls, 1);
  // The first request opens the exchange and the second returns the measurer's width.
  ASSERT_EQ(gWidthsSeen.size(), 2u);
  EXPECT_FLOAT_EQ(gWidthsSeen[1], 35.0f);  // the measurer's width, handed back to the hook
  gWidthPlan = WidthPlan::AnswerAtOnce;
  EXPECT_FLOAT_EQ(measureTextWidth(&kMeasurer, kWidthHook, 0, "hello", 5, 10.0f), 42.0f);
  // Still 1: a program that answers at once must not cause the measurer to be called.
  EXPECT_EQ(gWidthCalls, 1);
  // Without a hook the measurer answers directly.
  EXPECT_FLOAT_EQ(measureTextWidth(&kMeasurer, nullptr, 0, "hello", 5, 10.0f), 35.0f);
}

// There is no measurer here, so the advances can only come from the runtime's own table.
TEST_F(TextHooksTest, AWidthHookAskingForAdvancesGetsTheEmbeddedFontsAndSumsThem) {
  gWidthPlan = WidthPlan::AskForAdvances;
  // The advances the runtime fills are the built-in estimate's per-character table (in em),
  // so the hook's sum equals the estimate of the run.
  const float viaHook = measureTextWidth(nullptr, kWidthHook, 0, "Wiki", 4, 16.0f);
  EXPECT_FLOAT_EQ(viaHook, estimateTextRun(0, "Wiki", 4, 16.0f));
  EXPECT_GT(viaHook, 0.0f);
  // A long text takes the allocated buffer.
  const std::string longText(1000, 'm');
  // At 1000 bytes the packet needs 64 + 8 * 1000 + 1000 = 9064 bytes.
  EXPECT_FLOAT_EQ(encodeScalarText(widthProgram, 0, longText.data(), longText.size(), false, 10.0f),
                  estimateTextRun(0, longText.data(), longText.size(), 10.0f));
}

TEST_F(TextHooksTest, BrokenWidthAnswersEndTheProcess) {
  struct Case {
    WidthPlan plan;
    const TextMeasurer* measurer;
    const char* text;
  };
  const Case cases[] = {
      {WidthPlan::ShortAnswer, &kMeasurer, "^invalid scalar text decision\n"},
      {WidthPlan::AskMeasurer, nullptr, "^invalid scalar text decision\n"},  // asking without a measurer
      {WidthPlan::AskTwice, &kMeasurer, "^scalar width did not finish\n"},
  };
  // The leading ^ in each pattern means the message must be the first thing the child writes to
  // its error stream.
  for (const Case& c : cases) {
    gWidthPlan = c.plan;
    EXPECT_DEATH((void)measureTextWidth(c.measurer, kWidthHook, 0, "hello", 5, 10.0f), c.text);
  }
}

// Ink: the program asks once and then answers the measurer's ink as present.
std::size_t inkProgram(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memcpy(a, q, length);
  // Clears only the need and reserved words. Bytes 32 to 55 are left as copied, because on the
  // second turn they hold the ink that becomes the answer.
  std::memset(a + 56, 0, 8);
  if (q[3] == 0) {
    // On the asking turn there is no ink yet, so the result area is zeroed before the question
    // goes out.
    std::memset(a + 32, 0, 24);
    a[3] = scalar_text::kAsks;
    put32(a, scalar_text::kNeedAt, 2);
  } else {
    a[3] = scalar_text::kDone;
    // In a finished ink answer the need word says whether ink is present, so 1 here is what makes
    // ink.present true in the test.
    put32(a, scalar_text::kNeedAt, 1);
  }
  return capacity;
}

TEST_F(TextHooksTest, AnInkExchangeHandsTheMeasurersInkBack) {
  const TextInk ink = exchangeTextInk(&kMeasurer, inkProgram, 0, "ab", 2, 10.0f);
  ASSERT_TRUE(ink.present);
  EXPECT_FLOAT_EQ(ink.minY, -8.0f);
  EXPECT_FLOAT_EQ(ink.maxX, 20.0f);
}

// Measured text: a program answering the built-in cache rule through the exchange.
struct MeasuredPlan {
  // The tests use 6 to admit, 1 for an empty result with a non-null pointer, 0 for null advances,
  // and 7 as a decision the runtime refuses.
  std::uint32_t admission = 6;  // the admission decision
  int requests = 0;
  std::vector<std::uint8_t> kinds;
};
MeasuredPlan gMeasured;

std::uint64_t u64At(const std::uint8_t* p, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, p + at, 8);
  return v;
}

// Answers with four 32-bit words, the verdict first and the chosen entry's index second. A text
// that has to be measured goes through admission, then storage, then approval; a hit stops after
// storage.
std::size_t measuredProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  using namespace measured_text;
  const auto* q = static_cast<const std::uint8_t*>(request);
  ++gMeasured.requests;
  gMeasured.kinds.push_back(q[kKindAt]);
  // The default is verdict 0 with no entry, which is what a peek that finds nothing returns.
  std::uint32_t out[4] = {0, kNoEntry, 0, 0};
  switch (q[kKindAt]) {
    case kAdmission:
      // Peek mode before the thread has its cache: nothing to look at.
      out[0] = (q[kFlagsAt] & 6u) == 0 && gMeasured.admission == 6 ? 0 : gMeasured.admission;
      break;
    case kMeasureStorage:
    case kPeekStorage: {
      const std::uint32_t entries = u32At(q, kEntryCountAt);
      const std::uint8_t* key = q + kKeyAt;
      const bool large = entries == 257;
      // The built-in rule: a matching valid entry is a hit; else the least recently stamped.
      std::uint32_t victim = 0;
      std::uint64_t oldest = UINT64_MAX;
      // A large request is searched at index 256 only, and a small one from 0 to 255, so a large
      // text never evicts a small one or the reverse.
      for (std::uint32_t i = large ? 256 : 0; i < entries; ++i) {
        const std::uint8_t* r = q + kStorageHeader + i * kEntryRecord;
        // 56 bytes cover the key from its hash through its generation and stop just before the
        // valid byte at 56. Validity is checked separately, so a stale entry with an equal key is
        // not a hit.
        if (r[kEntryValidAt] != 0 && std::memcmp(r, key, 56) == 0) {
          out[0] = 2;
          out[1] = i;
          out[2] = large ? 2 : 3;
          if (q[kKindAt] == kMeasureStorage) out[2] = 3;
          std::memcpy(answer, out, 16);
          return capacity;
        }
        // An invalid entry counts as stamp 0 and is therefore taken before entries in use. The
        // strict comparison keeps the lowest index on a tie: for stamps 5, invalid, invalid the
        // victim is 1.
        const std::uint64_t stamp = r[kEntryValidAt] != 0 ? u64At(r, kEntryStampAt) : 0;
        if (stamp < oldest) {
          oldest = stamp;
          victim = i;
        }
      }
      // Only a measuring request may claim a victim. A peek that misses keeps the default answer
      // and so changes no entry.
      if (q[kKindAt] == kMeasureStorage) {
        out[0] = 3;
        out[1] = victim;
        out[2] = 5;
      }
      break;
    }
    case kApproval:
      out[0] = 5;
      break;
    default:
      out[0] = 7;
  }
  std::memcpy(answer, out, 16);
  return capacity;
}

TEST_F(TextHooksTest, TheBuiltInCacheRuleThroughTheExchangeMeasuresOnceAndThenHits) {
  gMeasured = {};
  // A new thread starts without a cache or mapped regions, so the cold-start checks hold whatever
  // earlier tests did on the main thread.
  std::thread worker([] {
    EXPECT_FALSE(threadHookRegionsMappedForTesting());
    const char* text = "measured once";
    const GlyphAdvances peekMiss = measureTextBlock(&kMeasurer, measuredProgram, 0, text, 13, false, 10.0f);
    EXPECT_EQ(peekMiss.advances, nullptr);  // no cache yet: peek mode refuses
    EXPECT_EQ(gMeasured.kinds.size(), 1u);
    const GlyphAdvances first = measureTextBlock(&kMeasurer, measuredProgram, 0, text, 13, true, 10.0f);
    // A failed ASSERT here returns from the lambda only; the thread is still joined and the
    // sequence of kinds still checked.
    ASSERT_NE(first.advances, nullptr);
    EXPECT_EQ(first.count, 13u);
    EXPECT_FLOAT_EQ(first.advances[12], 7.0f);
    EXPECT_TRUE(threadHookRegionsMappedForTesting());
    const GlyphAdvances second = measureTextBlock(&kMeasurer, measuredProgram, 0, text, 13, true, 10.0f);
    // Equal pointers show that the stored block itself was returned, not a second measurement with
    // the same values.
    EXPECT_EQ(second.advances, first.advances);
    const GlyphAdvances peeked = measureTextBlock(&kMeasurer, measuredProgram, 0, text, 13, false, 10.0f);
    EXPECT_EQ(peeked.advances, first.advances);
    EXPECT_EQ(gAdvanceCalls, 1);
    // The hook's verdicts moved the same counters as the built-in path: one miss, two hits, and
    // the built-in lookup sees the entry the hook stored.
    EXPECT_EQ(glyphAdvanceCacheCountsForTesting().misses, 1u);
    // The refused first peek appears in neither count; the two hits are the repeated measuring
    // call and the later peek.
    EXPECT_EQ(glyphAdvanceCacheCountsForTesting().hits, 2u);
    EXPECT_EQ(measureGlyphAdvancesCached(&kMeasurer, 0, text, 13, 10.0f).advances, first.advances);
    EXPECT_EQ(gAdvanceCalls, 1);
    // A large text goes to the one large entry.
    const std::string big(3000, 'x');
    const GlyphAdvances large = measureTextBlock(&kMeasurer, measuredProgram, 0, big.data(), big.size(), true, 10.0f);
    ASSERT_NE(large.advances, nullptr);
    EXPECT_EQ(measureGlyphAdvancesCached(&kMeasurer, 0, big.data(), big.size(), 10.0f).advances, large.advances);
  });
  // Joining first makes the worker's writes to gMeasured visible to the check below.
  worker.join();
  // Call by call: the refused peek sends 0; the first measurement 0, 1, 6; the repeat 0, 1, as a
  // hit needs no approval; the later peek 0, 2; the large text 0, 1, 6. Lookups through the
  // built-in path add nothing.
  const std::vector<std::uint8_t> expectedKinds = {0, 0, 1, 6, 0, 1, 0, 2, 0, 1, 6};
  EXPECT_EQ(gMeasured.kinds, expectedKinds);
}

// Which of the thread's pages a measured text finds missing when the address space runs out.
enum class Missing { Cache, RequestRegion, ApprovalRegion };

// Maps what comes before the missing pages, cuts the address space to nothing, and measures a
// text the cache does not hold: no advances (the caller falls back to widths), and once pages can
// be had again the same call measures and keeps them. Run in a child.
void measureBlockWithout(Missing missing) {
  gMeasured = {};
  // measuredProgram appends to this vector while no memory can be mapped, so its space is reserved
  // beforehand. The reservation must follow the reset above, which replaces the vector.
  gMeasured.kinds.reserve(64);
  // The regions' thread storage is allocated on first touch: touch it while pages can be had.
  if (threadHookRegionsMappedForTesting() || glyphAdvanceCacheCountsForTesting().misses != 0) std::_Exit(2);
  // Creates the thread's cache using a different text, so that "abc" is still absent from it when
  // the limit is cut.
  if (missing != Missing::Cache) (void)measureGlyphAdvancesCached(&kMeasurer, 0, "other", 5, 10.0f);
  if (missing == Missing::ApprovalRegion) {
    // Holding a slice maps the request region, and giving it back leaves the region mapped. The
    // approval region is then the only one still missing. The release passes the same size as the
    // hold.
    std::uint8_t* slice = holdThreadRequestSlice(64);
    if (slice == nullptr) std::_Exit(2);
    releaseThreadRequestSlice(slice, 64);
  }
  // Taken after the setup, which may already have measured "other".
  const int advancesBefore = gAdvanceCalls;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const rlimit open = limit;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again afterwards. Existing mappings remain usable, while requests for new address space fail.
  limit.rlim_cur = 0;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const GlyphAdvances without = measureTextBlock(&kMeasurer, measuredProgram, 0, "abc", 3, true, 10.0f);
  if (without.advances != nullptr) std::_Exit(3);
  if (setrlimit(RLIMIT_AS, &open) != 0) std::_Exit(2);
  const GlyphAdvances with = measureTextBlock(&kMeasurer, measuredProgram, 0, "abc", 3, true, 10.0f);
  if (with.advances == nullptr || with.count != 3 || with.advances[2] != 7.0f) std::_Exit(4);
  // The built-in lookup must return the same pointer, which shows that the retry stored its result
  // in the cache.
  const bool kept = measureGlyphAdvancesCached(&kMeasurer, 0, "abc", 3, 10.0f).advances == with.advances;
  // Exit codes tell the failures apart: 2 for setup, 3 for advances returned without pages, 4 for
  // a wrong retry, 5 for a result not kept or not measured.
  std::_Exit(kept && gAdvanceCalls > advancesBefore ? 0 : 5);
}

TEST_F(TextHooksTest, AMeasuredTextWhoseThreadCannotGetItsPagesGivesNoAdvancesAndTheNextCallTriesAgain) {
  for (Missing missing : {Missing::Cache, Missing::RequestRegion, Missing::ApprovalRegion}) {
    SCOPED_TRACE(static_cast<int>(missing));
    // Each case runs in its own child, which keeps the address-space limit away from the test
    // process and gives every case a thread with nothing mapped yet.
    EXPECT_EXIT(measureBlockWithout(missing), testing::ExitedWithCode(0), "");
  }
}

TEST_F(TextHooksTest, AdmissionDecisionsGiveEmptyOrNullAndAnUnknownOneEndsTheProcess) {
  gMeasured = {};
  gMeasured.admission = 1;
  const GlyphAdvances empty = measureTextBlock(&kMeasurer, measuredProgram, 0, "abc", 3, true, 10.0f);
  // An empty result and a refusal both hold no advances; only the pointer tells them apart,
  // non-null here and null for decision 0 below.
  EXPECT_NE(empty.advances, nullptr);
  EXPECT_EQ(empty.count, 0u);
  gMeasured.admission = 0;
  EXPECT_EQ(measureTextBlock(&kMeasurer, measuredProgram, 0, "abc", 3, true, 10.0f).advances, nullptr);
  EXPECT_EQ(gAdvanceCalls, 0);
  gMeasured.admission = 7;
  EXPECT_DEATH((void)measureTextBlock(&kMeasurer, measuredProgram, 0, "abc", 3, true, 10.0f),
               "^invalid measured text decision\n");
  // Admitted without measured advances to give.
  gMeasured.admission = 6;
  // The third member, the advances function, is null, so an admitting hook promises something this
  // measurer cannot deliver.
  const TextMeasurer widthOnly{nullptr, testWidth, nullptr, nullptr};
  EXPECT_DEATH((void)measureTextBlock(&widthOnly, measuredProgram, 0, "abc", 3, true, 10.0f),
               "^invalid measured text admission\n");
}


// A text program: the scalar- and measured-text requests it receives while being served follow
// the built-in rule (ask the measurer; the built-in cache choice); its text runs and queries
// follow the plan below.
enum class RunPlan { MeasureThenLine, ChangeEcho, AskForever, TwoLines, LinePastCapacity, Bounds, SlotPastBounds, RangeBox };
RunPlan gRunPlan = RunPlan::MeasureThenLine;
// Starts at -1, which testWidth never returns, so a run whose width was never served cannot match
// the expected 35.
float gRunWidth = -1.0f;
std::vector<float> gRunAdvances;

std::size_t textProgram(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::uint16_t op;
  // The operation number in the first two bytes selects the handler: 316 scalar, 314 measured, 311
  // query, and anything else is treated as a run.
  std::memcpy(&op, q, 2);
  if (op == scalar_text::kOperation) {
    // Requests nested inside a run or query always ask the measurer, whatever plan was set before.
    gWidthPlan = WidthPlan::AskMeasurer;
    return widthProgram(request, length, answer, capacity);
  }
  if (op == measured_text::kOperation) return measuredProgram(request, length, answer, capacity);
  namespace tr = text_run;
  namespace tq = text_query;
  if (op == tq::kOperation) {
    std::memcpy(a, q, 1024);
    a[tq::kStateAt] = 1;
    put32(a, tq::kServedAt, 0);
    // Progress is read from the packet: the line count left by the previous turn tells which line
    // comes next.
    const std::uint32_t done = u32At(q, tq::kLineCountAt);
    const std::uint32_t capacityLines = u32At(q, tq::kCapacityAt);
    if (gRunPlan == RunPlan::Bounds || gRunPlan == RunPlan::SlotPastBounds) {
      // A bounds query: one line into the query's own slot, then the box.
      if (done == 0) {
        // Index 0 is the query's own slot; 64 is out of range for it and must be rejected.
        const std::uint32_t index = gRunPlan == RunPlan::SlotPastBounds ? 64 : 0;
        put32(a, tq::kServiceAt, 3);
        put32(a, tq::kIndexAt, index);
        put32(a, tq::kLineCountAt, index + 1);
        std::memset(a + tq::kLineAt, 0, 56);
        put32(a, tq::kLineAt + tr::kLByteLength, 2);
        return capacity;
      }
      // State 2 finishes the query, where 1 asks for another turn. The service and index are
      // zeroed too, since a finished answer asks for nothing.
      a[tq::kStateAt] = 2;
      put32(a, tq::kServiceAt, 0);
      put32(a, tq::kIndexAt, 0);
      const float box[4] = {1.5f, -8.0f, 30.0f, 12.5f};
      std::memcpy(a + tq::kBoundsAt, box, 16);
      a[tq::kBoundsPresentAt] = 1;
      return capacity;
    }
    if (gRunPlan == RunPlan::LinePastCapacity || done < 2) {
      const std::uint32_t index = gRunPlan == RunPlan::LinePastCapacity ? capacityLines : done;
      put32(a, tq::kServiceAt, 2);
      put32(a, tq::kIndexAt, index);
      put32(a, tq::kLineCountAt, index + 1);
      std::memset(a + tq::kLineAt, 0, 56);
      // For "ab\nc" the lines are bytes 0 to 1 and byte 3; the newline at byte 2 belongs to
      // neither.
      put32(a, tq::kLineAt + tr::kLByteStart, done == 0 ? 0 : 3);
      put32(a, tq::kLineAt + tr::kLByteLength, done == 0 ? 2 : 1);
      putF(a, tq::kLineAt + tr::kLWidth, done == 0 ? 14.0f : 7.0f);
      // Baselines come out as 10 and 22.5, one line height of 12.5 apart.
      putF(a, tq::kLineAt + tr::kLBaseline, 10.0f + 12.5f * static_cast<float>(done));
      putF(a, tq::kLineAt + tr::kLHeight, 12.5f);
      putF(a, tq::kLineAt + tr::kLTop, 12.5f * static_cast<float>(done));
      return capacity;
    }
    a[tq::kStateAt] = 2;
    put32(a, tq::kServiceAt, 0);
    put32(a, tq::kIndexAt, 0);
    return capacity;
  }
  // A text run: the packet header comes back with the plan's step or answer.
  std::memcpy(a, q, tr::kHeader);
  const std::uint32_t n = u32At(q, tr::kTextLengthAt);
  // The step code written on the previous turn comes back in the request, which is how the program
  // knows which of its questions was answered.
  const std::uint32_t step = u32At(q, tr::kStepAt);
  const bool answered = u32At(q, tr::kAnsweredAt) == 1;
  put32(a, tr::kAnsweredAt, 0);
  a[tr::kStateAt] = 1;
  const auto ask = [&](std::uint32_t code, std::uint32_t service) {
    put32(a, tr::kStepAt, code);
    put32(a, tr::kServiceAt, service);
    put32(a, tr::kRangeStartAt, 0);
    put32(a, tr::kRangeEndAt, n);
  };
  // Flips a layout field that the program must return unchanged, so the continuation no longer
  // matches the request.
  if (gRunPlan == RunPlan::ChangeEcho) a[tr::kWrapAt] ^= 1;
  if (gRunPlan == RunPlan::RangeBox) {
    EXPECT_EQ(q[tr::kKindAt], tr::kRangeBox);
    if (!answered) {
      // The width of the request line's bytes, then the box at the origin with that width.
      put32(a, tr::kStepAt, 32);
      put32(a, tr::kServiceAt, 1);
      put32(a, tr::kRangeStartAt, u32At(q, tr::kLineAt + tr::kLByteStart));
      // The range end is exclusive. For start 1 and length 3 it is 4, covering "ell", which
      // measures 21.
      put32(a, tr::kRangeEndAt, u32At(q, tr::kLineAt + tr::kLByteStart) + u32At(q, tr::kLineAt + tr::kLByteLength));
      return capacity;
    }
    // Zeroes bytes 96 to 139, from the step code through the ink, so that a finished answer
    // carries no leftover question. The served width is still read from the request below.
    std::memset(a + 96, 0, 44);
    a[tr::kStateAt] = 2;
    putF(a, tr::kLineAt + tr::kLX, fAt(q, tr::kOriginXAt));
    // The top is the baseline less the font size: 20 - 10 = 10 in the range test.
    putF(a, tr::kLineAt + tr::kLTop, fAt(q, tr::kLineAt + tr::kLBaseline) - fAt(q, tr::kSizeAt));
    putF(a, tr::kLineAt + tr::kLWidth, fAt(q, tr::kWidthAnswerAt));
    putF(a, tr::kLineAt + tr::kLHeight, fAt(q, tr::kLineAt + tr::kLHeight));
    return capacity;
  }
  // A normal run takes three turns: ask for the width, store it and ask for the advances, then
  // give the line. AskForever repeats the first question even when it has been answered.
  if (gRunPlan == RunPlan::AskForever || !answered) {
    ask(3, 1);  // the width of the whole text
    return capacity;
  }
  if (step == 3) {
    gRunWidth = fAt(q, tr::kWidthAnswerAt);
    ask(1, 3);  // the advances of the whole text
    return capacity;
  }
  // The advances follow the header and the 32-byte glyph entries. With 5 glyphs they start at 512
  // + 5 * 32 = 672, one float per text byte.
  const std::uint32_t glyphs = u32At(q, tr::kGlyphCountAt);
  gRunAdvances.clear();
  if (u32At(q, tr::kPresentAt) == 1)
    for (std::uint32_t i = 0; i < n; ++i) gRunAdvances.push_back(fAt(q, tr::kHeader + 32 * glyphs + 4 * i));
  std::memset(a + 96, 0, 44);
  a[tr::kStateAt] = 2;
  // The single line consumes the whole text, so the next position is its length and the iterator
  // ends as done.
  put32(a, tr::kNextAt, n);
  put32(a, tr::kLinesAt, u32At(q, tr::kArgBAt) + 1);
  put32(a, tr::kDoneAt, 1);
  put32(a, tr::kLinePresentAt, 1);
  put32(a, tr::kLineAt + tr::kLByteLength, n);
  put32(a, tr::kLineAt + tr::kLGlyphCount, n);
  putF(a, tr::kLineAt + tr::kLWidth, gRunWidth);
  return capacity;
}

// The source stores the pointer it is given, so the text must outlive it; the callers pass string
// literals.
TextSource hookedSource(const char* text) {
  TextSource s{};
  s.text = text;
  s.textLength = std::strlen(text);
  s.measurer = &kMeasurer;
  s.hook = textHookSlot(textProgram);
  s.size = 10.0f;
  s.originY = 10.0f;
  return s;
}

TEST_F(TextHooksTest, TheRunAndQueryLayoutsArePinned) {
  namespace tr = text_run;
  namespace tq = text_query;
  static_assert(tr::kOperation == 310 && tr::kHeader == 512 && tr::kGlyphEntry == 32);
  static_assert(tr::kWrapAt == 4 && tr::kAlignAt == 5 && tr::kOverflowAt == 6 && tr::kMeasurersAt == 7);
  static_assert(tr::kTextOffsetAt == 8 && tr::kPacketSizeAt == 12 && tr::kSizeAt == 16 && tr::kOriginXAt == 20 &&
                tr::kOriginYAt == 24 && tr::kMaxWidthAt == 28 && tr::kLineHeightAt == 32);
  static_assert(tr::kTextLengthAt == 36 && tr::kGlyphCountAt == 40 && tr::kArgAAt == 44 && tr::kArgBAt == 48 &&
                tr::kFlagAt == 52 && tr::kArgCAt == 56 && tr::kArgFAt == 60 && tr::kFaceAt == 64);
  static_assert(tr::kStepAt == 96 && tr::kServiceAt == 100 && tr::kRangeStartAt == 104 && tr::kRangeEndAt == 108 &&
                tr::kAnsweredAt == 112 && tr::kWidthAnswerAt == 116 && tr::kPresentAt == 120 && tr::kInkAt == 124);
  static_assert(tr::kNextAt == 288 && tr::kLinesAt == 292 && tr::kDoneAt == 296 && tr::kLinePresentAt == 300 &&
                tr::kExtraAt == 304 && tr::kEndAt == 308 && tr::kLineAt == 320 && tr::kLineBytes == 56);
  static_assert(tr::kLX == 16 && tr::kLBaseline == 32 && tr::kLBytesTruncated == 36 && tr::kLGlyphsTruncated == 44 &&
                tr::kLEllipsisWidth == 52);
  static_assert(tq::kOperation == 311 && tq::kResult == 1024 && tq::kSlot == 64 && tq::kCapacityAt == 8 &&
                tq::kPacketSizeAt == 12 && tq::kPositionAt == 16 && tq::kThirdAt == 20 && tq::kFlagAt == 24 &&
                tq::kPointAt == 28 && tq::kSlotsAt == 40 && tq::kSlotCapacityAt == 44);
  static_assert(tq::kServiceAt == 80 && tq::kIndexAt == 84 && tq::kServedAt == 92 && tq::kLineCountAt == 124 &&
                tq::kLineAt == 128 && tq::kBoundsAt == 256 && tq::kBoundsPresentAt == 272 &&
                tq::kAnswerIndexAt == 304 && tq::kAnswerFlagAt == 308 && tq::kLinesExceededAt == 312 &&
                tq::kOffsetEntryAt == 320 && tq::kRunAt == 512);
  // A line survives the wire form.
  TextLine line{1, 2, 3, 4, 5, 1, 0, 0, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f};
  std::uint8_t wire[56];
  encodeWireLine(wire, line);
  const TextLine back = decodeWireLine(wire);
  // The fields checked hold different values or types, so a swap between the first and fifth
  // fields would show.
  EXPECT_EQ(back.byteStart, 1u);
  EXPECT_EQ(back.visibleBytes, 5u);
  EXPECT_EQ(back.bytesTruncated, 1);
  EXPECT_FLOAT_EQ(back.ellipsisWidth, 6.5f);
}

TEST_F(TextHooksTest, ARunMeasuringARangeThenAdvancesGetsTheMeasurersAnswersAndItsLineIsTaken) {
  gMeasured = {};
  gRunPlan = RunPlan::MeasureThenLine;
  const TextSource s = hookedSource("hello");
  TextLineIterator it = startTextLines(s, TextLayoutOptions{});
  const TextLineResult r = computeTextMetrics(it);
  EXPECT_FLOAT_EQ(gRunWidth, 35.0f);  // the measurer's width through the scalar exchange
  ASSERT_EQ(gRunAdvances.size(), 5u);
  for (float adv : gRunAdvances) EXPECT_FLOAT_EQ(adv, 7.0f);  // its advances through the measured exchange
  ASSERT_TRUE(r.valid);
  EXPECT_FLOAT_EQ(r.line.width, 35.0f);
  EXPECT_EQ(r.line.byteLength, 5u);
  EXPECT_TRUE(it.done);
  EXPECT_EQ(it.next, 5u);
  EXPECT_EQ(it.lines, 1u);
  // Once done, the iterator gives an invalid result instead of repeating its last line.
  EXPECT_FALSE(computeTextMetrics(it).valid);
}

// A measurer whose ink is a valid box in its own order {minX, maxX, minY, maxY}.
bool orderedInk(void*, std::uint64_t, const char*, std::uint64_t, float* ink, float) {
  ink[0] = -1.0f;
  ink[1] = 30.0f;
  ink[2] = -3.0f;
  ink[3] = 9.0f;
  return true;
}

// The packet orders the box minX, minY, maxX, maxY, so the middle two values trade places: 30
// moves from the second slot to the third and -3 from the third to the second. Four distinct
// values make a wrong order visible.
TEST_F(TextHooksTest, AnInkStepServedWithoutAHookLaysTheMeasurersBoxOutInPacketOrder) {
  const TextMeasurer inked{nullptr, testWidth, testAdvances, orderedInk};
  TextSource s{};
  s.text = "ink";
  s.textLength = 3;
  s.size = 10.0f;
  s.measurer = &inked;
  // Service 6 (ink of the range) and service 7 (ink of the ellipsis) of a range box run.
  for (const auto& [step, service, end] : {std::tuple{31u, 6u, 3u}, std::tuple{61u, 7u, 0u}}) {
    SCOPED_TRACE(service);
    // 512 + 5 * 3 = 527 bytes: the header, then one byte and one float for each text byte, with no
    // glyph entries.
    std::vector<std::uint8_t> packet(text_run::kHeader + 5 * s.textLength, 0);
    put32(packet.data(), text_run::kStepAt, step);
    put32(packet.data(), text_run::kServiceAt, service);
    put32(packet.data(), text_run::kRangeEndAt, end);
    serveTextMeasureStep(packet.data(), 0, s, TextLayoutOptions{}, nullptr);
    EXPECT_EQ(u32At(packet.data(), text_run::kAnsweredAt), 1u);
    ASSERT_EQ(u32At(packet.data(), text_run::kPresentAt), 1u);
    EXPECT_FLOAT_EQ(fAt(packet.data(), text_run::kInkAt), -1.0f);       // minX
    EXPECT_FLOAT_EQ(fAt(packet.data(), text_run::kInkAt + 4), -3.0f);   // minY
    EXPECT_FLOAT_EQ(fAt(packet.data(), text_run::kInkAt + 8), 30.0f);   // maxX
    EXPECT_FLOAT_EQ(fAt(packet.data(), text_run::kInkAt + 12), 9.0f);   // maxY
  }
}

TEST_F(TextHooksTest, LayoutThroughAHookStoresTheLinesItAnswers) {
  gRunPlan = RunPlan::TwoLines;
  const TextSource s = hookedSource("ab\nc");
  TextLine lines[4] = {};
  const TextLayoutSummary summary = layoutTextLines(s, TextLayoutOptions{}, lines, 4);
  ASSERT_EQ(summary.status, PlatformError::Success);
  ASSERT_EQ(summary.lineCount, 2u);
  EXPECT_EQ(summary.lines, lines);
  EXPECT_EQ(lines[0].byteLength, 2u);
  EXPECT_EQ(lines[1].byteStart, 3u);
  EXPECT_FLOAT_EQ(lines[1].baseline, 22.5f);
  // The bounds take the wider line, 14 against 7, and the two line heights together, 25.
  EXPECT_FLOAT_EQ(summary.bounds.width, 14.0f);
  EXPECT_FLOAT_EQ(summary.bounds.height, 25.0f);
}

TEST_F(TextHooksTest, TextBoundsThroughAHookAreTheQuerysAnswer) {
  gRunPlan = RunPlan::Bounds;
  const CommandExtent e = measureTextBounds(hookedSource("ab"));
  EXPECT_EQ(e.present, 1);
  EXPECT_FLOAT_EQ(e.x, 1.5f);
  EXPECT_FLOAT_EQ(e.y, -8.0f);
  EXPECT_FLOAT_EQ(e.width, 30.0f);
  EXPECT_FLOAT_EQ(e.height, 12.5f);
  // The layout's hook is the one asked when the source has a layout.
  TextSource s = hookedSource("ab");
  s.hook = nullptr;
  s.hasLayout = 1;
  s.layout.hook = textHookSlot(textProgram);
  EXPECT_FLOAT_EQ(measureTextBounds(s).width, 30.0f);
  gRunPlan = RunPlan::SlotPastBounds;
  EXPECT_DEATH((void)measureTextBounds(hookedSource("ab")), "^invalid text query continuation\n");
}

TEST_F(TextHooksTest, RangeBoxesThroughAHookAreTheRunsAnswer) {
  gRunPlan = RunPlan::RangeBox;
  TextSource s = hookedSource("hello");
  s.originX = 4.0f;
  const TextBox box = measureTextRange(s, 1, 3, 0, 0, 20.0f, 12.5f);
  EXPECT_FLOAT_EQ(box.x, 4.0f);
  EXPECT_FLOAT_EQ(box.y, 10.0f);
  EXPECT_FLOAT_EQ(box.width, 21.0f) << "the measurer's width of \"ell\", served to the hook";
  EXPECT_FLOAT_EQ(box.height, 12.5f);
  // Without the hook the same range is measured by the built-in rule.
  s.hook = nullptr;
  // Three bytes at 7 units each give 21, so the hooked and built-in paths agree on this range.
  EXPECT_FLOAT_EQ(measureTextRange(s, 1, 3, 0, 0, 20.0f, 12.5f).width, 21.0f);
}

TEST_F(TextHooksTest, BrokenRunsAndQueriesEndTheProcess) {
  struct Case {
    RunPlan plan;
    bool query;
    const char* text;
  };
  const Case cases[] = {
      {RunPlan::ChangeEcho, false, "^invalid text run continuation\n"},
      {RunPlan::AskForever, false, "^text run continuation did not finish\n"},
      {RunPlan::LinePastCapacity, true, "^invalid text query continuation\n"},
  };
  for (const Case& c : cases) {
    gRunPlan = c.plan;
    const TextSource s = hookedSource("ab");
    // The text is laid out inside the death statement, so the hook's broken answer ends only the
    // child process.
    EXPECT_DEATH(
        {
          if (c.query) {
            TextLine lines[2];
            (void)layoutTextLines(s, TextLayoutOptions{}, lines, 2);
          } else {
            TextLineIterator it = startTextLines(s, TextLayoutOptions{});
            (void)computeTextMetrics(it);
          }
        },
        c.text);
  }
}

}  // namespace
}  // namespace ui::frame
