#include "ui/runtime/compiled_hook.h"

#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace ui {
namespace {

// A test extension: it records what it was handed and answers a configured number of bytes,
// writing a version word 1 and a configured second word over the buffer's first eight bytes.
struct Seen {
  std::size_t length = 0;
  std::size_t capacity = 0;
  std::array<std::uint8_t, 64> before{};  // the answer buffer as the hook found it
  std::uint32_t firstRequestWord = 0;
};
Seen gSeen;
std::size_t gReport = 16;
std::uint32_t gSecondWord = 0;

std::size_t answeringHook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  gSeen.length = length;
  gSeen.capacity = capacity;
  std::memcpy(gSeen.before.data(), answer, std::min(capacity, gSeen.before.size()));
  if (length >= 4) std::memcpy(&gSeen.firstRequestWord, request, 4);
  const std::uint32_t words[2] = {1, gSecondWord};
  std::memcpy(answer, words, std::min(capacity, sizeof words));
  return gReport;
}

std::string_view versionAndZeroTail(CompiledAnswerView a) {
  if (a.u32(0) != 1) return "invalid compiled test header";
  return a.zero(4, a.size) ? "" : "invalid compiled test tail";
}

// Asks the test hook, which reports `report` bytes, with a 16-byte buffer for exact answers and a
// 64-byte one otherwise.
void askWithReport(std::size_t report, CompiledAnswerSize size) {
  gReport = report;
  const std::uint32_t request[2] = {345, 7};
  std::array<std::uint8_t, 64> big{};
  std::array<std::uint8_t, 16> small{};
  const bool exact = size.least == SIZE_MAX;
  callCompiledHook(answeringHook, request, sizeof request,
                   exact ? std::span<std::uint8_t>(small) : std::span<std::uint8_t>(big), size);
}

class CompiledHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen = {};
    gReport = 16;
    gSecondWord = 0;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  const std::uint32_t request_[2] = {345, 7};
};

TEST_F(CompiledHookTest, TheAnswerIsFilledWithA5AndTheHookGetsTheQuestionAndCapacity) {
  std::array<std::uint8_t, 16> answer{};
  const std::size_t written = callCompiledHook(answeringHook, request_, sizeof request_, answer,
                                               exactAnswer("invalid compiled test size"),
                                               [](CompiledAnswerView a) -> std::string_view {
                                                 return a.u32(0) == 1 ? "" : "invalid compiled test header";
                                               });
  EXPECT_EQ(written, 16u);
  EXPECT_EQ(gSeen.length, sizeof request_);
  EXPECT_EQ(gSeen.capacity, 16u);
  EXPECT_EQ(gSeen.firstRequestWord, 345u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(gSeen.before[i], 0xA5) << "byte " << i;
  // The hook wrote only eight bytes: the rest still shows the fill, which a tail check sees.
  const CompiledAnswerView view{answer.data(), written};
  EXPECT_EQ(view.u32(0), 1u);
  EXPECT_EQ(view.u32(8), 0xA5A5A5A5u);
  EXPECT_FALSE(view.zero(4, 16));
  EXPECT_TRUE(view.zero(4, 8));
}

TEST_F(CompiledHookTest, ReadsPastTheWrittenBytesAnswerZero) {
  const std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  const CompiledAnswerView view{bytes, sizeof bytes};
  EXPECT_EQ(view.u32(0), 0x04030201u);
  EXPECT_EQ(view.u16(4), 0x0605u);
  EXPECT_EQ(view.u32(4), 0u);  // would cross the end
  EXPECT_EQ(view.u64(0), 0u);
  EXPECT_EQ(view.u8(6), 0u);
  EXPECT_EQ(view.u32(SIZE_MAX - 1), 0u);
}

TEST_F(CompiledHookTest, SizesInsideTheBoundsPass) {
  std::array<std::uint8_t, 64> answer{};
  for (std::size_t size : {16u, 40u, 64u}) {
    gReport = size;
    EXPECT_EQ(callCompiledHook(answeringHook, request_, sizeof request_, answer, {16, 64, "invalid compiled test size"}),
              size);
  }
}

TEST_F(CompiledHookTest, AnAnswerOfAnotherSizeEndsTheProcessWithTheQuestionsText) {
  // Exact answers: one byte short or long; bounded answers: below the least, above the most, and
  // a report beyond the buffer even when the bounds would allow it.
  struct Case { std::size_t report; CompiledAnswerSize size; };
  const Case cases[] = {{15, exactAnswer("invalid compiled test size")},
                        {17, exactAnswer("invalid compiled test size")},
                        {0, exactAnswer("invalid compiled test size")},
                        {23, {24, 64, "invalid compiled test size"}},
                        {33, {16, 32, "invalid compiled test size"}},
                        {65, {16, SIZE_MAX - 1, "invalid compiled test size"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_DEATH(askWithReport(c.report, c.size),
        "^invalid compiled test size\n");
  }
}

TEST_F(CompiledHookTest, AFailedCheckEndsTheProcessWithItsText) {
  std::array<std::uint8_t, 8> answer{};
  gReport = 8;
  gSecondWord = 2;
  EXPECT_DEATH(callCompiledHook(answeringHook, request_, sizeof request_, answer, exactAnswer("size"),
                                versionAndZeroTail),
               "^invalid compiled test tail\n");
  gSecondWord = 0;
  EXPECT_EQ(callCompiledHook(answeringHook, request_, sizeof request_, answer, exactAnswer("size"), versionAndZeroTail),
            8u);
}

TEST_F(CompiledHookTest, RequireCompiledStopsOnlyOnAFailedRule) {
  requireCompiled(true, "never");
  EXPECT_DEATH(requireCompiled(false, "invalid compiled test rule"), "^invalid compiled test rule\n");
}

}  // namespace
}  // namespace ui
