/*
 * Checks closing and capped appending with a real recorder and an observer that stores its events.
 * The fixture's close helper fills and opens the segment before each close, so a test can issue
 * closes in a row and follow how text left in current by one close enters the next. Failed growth
 * is provoked through the recorder's growth check, not by using up memory.
 */
#include "engine/run/output_segments.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::run {
namespace {

class OutputSegmentTest : public ::testing::Test {
 protected:
  OutputSegmentTest() {
    segment_.recorder = &recorder_;
    segment_.observer = [this](const SegmentEndEvent& e) { events_.push_back(e); };
    segment_.identity[0] = 0xAB;
    segment_.word = 77;
  }

  void close(SegmentClose kind, std::string_view text, std::uint64_t value = 1) {
    // Every working field gets a nonzero value, so a field the close forgot to reset would show.
    segment_.open = true;
    segment_.segmentValue = value;
    segment_.values = {1, 2, 3};
    segment_.code = 9;
    segment_.flag = 1;
    closeOutputSegment(segment_, kind, text);
  }

  AnswerRecorder recorder_;
  OutputSegment segment_;
  std::vector<SegmentEndEvent> events_;
};

TEST_F(OutputSegmentTest, ClosingTellsTheObserverAndRecordsTheSegment) {
  close(SegmentClose::Keep, "abc", 42);
  ASSERT_EQ(events_.size(), 1u);
  const SegmentEndEvent& e = events_[0];
  EXPECT_EQ(e.tag, kSegmentEndEventTag);
  EXPECT_EQ(e.identity[0], 0xAB);
  EXPECT_EQ(e.word, 77u);
  EXPECT_EQ(e.segmentValue, 42u);
  EXPECT_EQ(e.values[2], 3u);
  EXPECT_EQ(e.kind, SegmentClose::Keep);
  EXPECT_EQ(e.code, 9);
  ASSERT_EQ(recorder_.segments.size(), 1u);
  EXPECT_EQ(recorder_.segments[0].segmentValue, 42u);
  EXPECT_FALSE(segment_.open);
  EXPECT_EQ(segment_.segmentValue, 0u);
  EXPECT_EQ(segment_.values[0], 0u);
  EXPECT_EQ(recorder_.current, "abc");
}

TEST_F(OutputSegmentTest, ClosedSegmentChangesNothing) {
  segment_.open = false;
  recorder_.current = "x";
  // Commit would change the texts, the count and the list if it ran, which makes it a telling kind
  // for a segment that is not open.
  closeOutputSegment(segment_, SegmentClose::Commit, "y");
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(recorder_.segments.empty());
  EXPECT_EQ(recorder_.current, "x");
  EXPECT_EQ(segment_.countedClosings, 0u);
}

TEST_F(OutputSegmentTest, KeepAndNoneAreNotCounted) {
  // The wanted counts are running totals over one segment, so the order of the cases matters: 0,
  // 0, 1, 2, 3.
  const struct {
    SegmentClose kind;
    std::uint32_t want;
  } cases[] = {{SegmentClose::Keep, 0}, {SegmentClose::None, 0}, {SegmentClose::Drop, 1},
               {SegmentClose::Commit, 2}, {SegmentClose::Fallback, 3}};
  for (const auto& c : cases) {
    close(c.kind, "t");
    EXPECT_EQ(segment_.countedClosings, c.want);
  }
}

TEST_F(OutputSegmentTest, CommitAndFallbackTexts) {
  close(SegmentClose::Keep, "draft ");
  close(SegmentClose::Fallback, "one");
  // Keep left "draft " in current, and the fallback appended to it before the swap.
  EXPECT_EQ(recorder_.fallback, "draft one");
  EXPECT_TRUE(recorder_.fallbackSet);
  EXPECT_TRUE(recorder_.current.empty());

  // A commit after a fallback clears the fallback.
  close(SegmentClose::Commit, "final");
  // Only "final" is committed, since the fallback close emptied current.
  EXPECT_EQ(recorder_.committed, "final");
  EXPECT_TRUE(recorder_.committedSet);
  EXPECT_TRUE(recorder_.fallback.empty());
  EXPECT_FALSE(recorder_.fallbackSet);

  // A fallback after a commit keeps the committed text and drops the new one.
  close(SegmentClose::Fallback, "late");
  EXPECT_EQ(recorder_.committed, "final");
  EXPECT_TRUE(recorder_.fallback.empty());
  EXPECT_FALSE(recorder_.fallbackSet);
  EXPECT_TRUE(recorder_.current.empty());

  close(SegmentClose::Keep, "junk");
  close(SegmentClose::Drop, "more");
  EXPECT_TRUE(recorder_.current.empty());
  close(SegmentClose::None, "ignored");
  EXPECT_TRUE(recorder_.current.empty());
}

TEST_F(OutputSegmentTest, WithoutRecorderOnlyTheObserverHears) {
  segment_.recorder = nullptr;
  close(SegmentClose::Commit, "x");
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_TRUE(recorder_.segments.empty());
}

TEST_F(OutputSegmentTest, FiveMebibytesKeepTheFirstFourAndTruncate) {
  std::string big(5 * 1024 * 1024, 'a');
  // Marks the last byte that fits, index 4194303; finding it at the back proves that the cut falls
  // exactly at the cap and keeps the front.
  big[kAnswerTextCap - 1] = 'z';
  close(SegmentClose::Commit, big);
  EXPECT_EQ(recorder_.committed.size(), kAnswerTextCap);
  EXPECT_EQ(recorder_.committed.back(), 'z');
  EXPECT_TRUE(recorder_.truncated);
}

TEST(AppendCapped, AtTheCapAndFailedGrowth) {
  AnswerRecorder r;
  // Two bytes short of the cap, so "ab" fills it exactly without truncation and the next byte is
  // refused.
  std::string text(kAnswerTextCap - 2, 'x');
  appendCapped(r, text, "ab");
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(text.size(), kAnswerTextCap);
  appendCapped(r, text, "c");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(text.size(), kAnswerTextCap);

  AnswerRecorder failing;
  std::size_t asked = 0;
  failing.growthCheckForTesting = [&](std::size_t capacity) {
    asked = capacity;
    return false;
  };
  std::string small;
  appendCapped(failing, small, "01234567890123456789");  // past the inline capacity
  EXPECT_EQ(asked, 20u + 10u + 128u);
  EXPECT_TRUE(small.empty());
  EXPECT_TRUE(failing.truncated);
}

TEST(AppendCapped, FailedSegmentListGrowthTruncates) {
  AnswerRecorder r;
  // Refuses only a capacity of 6, the segment list's first request, so growing a text would still
  // be allowed.
  r.growthCheckForTesting = [](std::size_t capacity) { return capacity != 6; };
  OutputSegment s;
  s.recorder = &r;
  s.open = true;
  closeOutputSegment(s, SegmentClose::Keep, "still kept");
  EXPECT_TRUE(r.segments.empty());  // growth to 1 + 0 + 5 = 6 entries failed
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.current, "still kept");
}

TEST(SwapTexts, ExchangesCapacities) {
  std::string a = "first";
  std::string b;
  b.reserve(1000);
  const std::size_t capacityB = b.capacity();
  swapTexts(a, b);
  EXPECT_EQ(b, "first");
  EXPECT_TRUE(a.empty());
  // Equal capacities show that the buffers changed places; copying the characters would leave a
  // with its own.
  EXPECT_EQ(a.capacity(), capacityB);
}

}  // namespace
}  // namespace engine::run
