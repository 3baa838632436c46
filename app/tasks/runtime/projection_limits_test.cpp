// The projection of a Run's answer against the captured secrets and the Run's text limit, over
// the real run-event intake: an answer longer than the limit keeps what fits and the cut mark,
// and a captured secret split across chunks is masked.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/known_secrets.h"
#include "app/stores/budget.h"
#include "app/tasks/runtime/run_projection.h"

namespace app {
namespace {

constexpr std::uint64_t kKey = 51;

class AnswerProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto intake = createRunEventIntake(SessionHostLimits{}, io_, systemStateAllocator(), 8);
    ASSERT_TRUE(intake.has_value());
    host_.io = io_;
    host_.intake = *intake;
    wb_ = std::make_unique<Workbench>();
    wb_->sessionHost = &host_;
    TaskSlot& t = wb_->tasks[0];
    t.present = 1;
    t.id = 9;
    t.recentOrder = 1;
    t.bindingState = 2;
    t.boundSessionKey = kKey;
    t.workspaceRoot = byteText(root_);
    runs_ = std::make_unique<RunSlot[]>(4);
    t.runs = List<RunSlot>{runs_.get(), 4};
    run_ = &runs_[0];
    run_->present = 1;
    run_->id = 1;
    run_->generation = 1;
  }
  void TearDown() override {
    for (RunSlot& r : wb_->tasks[0].runs) releaseProjectedRun(*wb_, r);
    releaseRunEventIntake(host_.intake);
    EXPECT_EQ(wb_->budgetUsed, 0u);
  }
  void push(std::string_view doc) {
    RunEventQueueItem it;
    it.slotSerial = kKey;
    it.runId = 1;
    it.event = parseRunEvent(systemStateAllocator(), doc);
    ASSERT_EQ(it.event.error, 0) << doc;
    it.document = static_cast<char*>(systemStateAllocator().allocate(doc.size()));
    std::memcpy(it.document, doc.data(), doc.size());
    it.documentLength = doc.size();
    it.size = doc.size();
    it.allocator = &systemStateAllocator();
    FutexGuard guard(host_.intake->io, host_.intake->lock);
    const std::uint16_t e = appendRunEvent(*host_.intake, it);
    guard.unlock();
    ASSERT_EQ(e, 0) << doc;
  }
  std::uint16_t project() {
    std::uint16_t first = 0;
    projectRunEvents(*wb_, first);
    return first;
  }
  static std::string begin(int index) {
    return R"({"output_segment_begin":{"index":)" + std::to_string(index) + R"(,"turn":1,"group":1}})";
  }
  static std::string end(int index, std::string_view disposition, std::size_t bytes) {
    return R"({"output_segment_end":{"index":)" + std::to_string(index) + R"(,"turn":1,"group":1,"disposition":")" +
           std::string(disposition) + R"(","bytes":)" + std::to_string(bytes) + "}}";
  }
  static std::string text(std::string_view t) { return R"({"text_chunk":")" + std::string(t) + R"("})"; }
  std::string assistant() const {
    return std::string(run_->assistant.data == nullptr ? "" : run_->assistant.data, run_->assistant.length);
  }

  IoInterface io_ = posixStoreIo();
  SessionHost host_;
  std::unique_ptr<Workbench> wb_;
  std::unique_ptr<RunSlot[]> runs_;
  std::string root_ = "/w/ws";
  RunSlot* run_ = nullptr;
};

TEST_F(AnswerProjectionTest, AnAnswerPastTheLimitKeepsWhatFitsWithTheCutMark) {
  wb_->limits.assistantBytes = 200;
  const std::string mark = "\n\n[The answer was cut here: a Run keeps at most 200 bytes of its text.]";
  const std::string piece(60, 'a');
  push(begin(0));
  for (int i = 0; i < 5; ++i) push(text(piece));
  push(end(0, "final", 300));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->forcedCompletion.present, 0) << "the Run goes on";
  EXPECT_EQ(assistant(), std::string(200 - mark.size(), 'a') + mark);
}

// With the state's byte budget nearly full, an answer is cut to what the budget holds (a reserve
// stays free for the rest of the Run) with the mark that says the task history is full, the Run
// goes on, and the budget is never overdrawn.
TEST_F(AnswerProjectionTest, WithTheBudgetNearlyFullAnAnswerIsCutToWhatFits) {
  EXPECT_FALSE(taskHistoryFull(*wb_));
  wb_->limits.budgetLimit = 16'384 + 3'000;
  const std::string mark =
      "\n\n[The answer was cut here: the task history is full. Delete tasks you no longer need to free room.]";
  push(begin(0));
  push(text(std::string(500, 'c')));
  push(end(0, "commentary", 500));
  push(begin(1));
  for (int i = 0; i < 10; ++i) push(text(std::string(1'000, 'f')));
  push(end(1, "final", 10'000));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->forcedCompletion.present, 0) << "the Run goes on";
  const std::string a = assistant();
  ASSERT_GT(a.size(), 500 + mark.size());
  EXPECT_EQ(a.substr(0, 500), std::string(500, 'c'));
  EXPECT_TRUE(a.ends_with(mark)) << a.substr(a.size() > 200 ? a.size() - 200 : 0);
  EXPECT_EQ(a.find_first_not_of('f', 500), a.size() - mark.size());
  EXPECT_LE(wb_->budgetUsed, wb_->limits.budgetLimit);
  EXPECT_TRUE(taskHistoryFull(*wb_));
}

// An answer that took most of the budget while it streamed still reaches the Run's text when its
// segment ends: the segment's buffer gives its bytes up for the move, so the text is never
// charged twice and the Run goes on.
TEST_F(AnswerProjectionTest, AnAnswerHoldingMostOfTheBudgetMovesIntoTheRunsText) {
  wb_->limits.budgetLimit = 40'000;
  push(begin(0));
  for (int i = 0; i < 20; ++i) push(text(std::string(1'000, 'f')));
  EXPECT_EQ(project(), 0);
  ASSERT_EQ(run_->projection.segmentText.buffer.length, 20'000u);
  ASSERT_LT(wb_->limits.budgetLimit - wb_->budgetUsed, 20'000u) << "the move needs the segment's bytes";
  push(end(0, "final", 20'000));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->forcedCompletion.present, 0) << "the Run goes on";
  EXPECT_EQ(assistant(), std::string(20'000, 'f'));
  EXPECT_EQ(run_->projection.segmentText.buffer.data, nullptr);
  EXPECT_LE(wb_->budgetUsed, wb_->limits.budgetLimit);
}

// The cut belongs to the text that was cut: a segment cut at the limit and then discarded (a
// streamed answer the engine retries) leaves nothing of it behind, and the segment after it is
// kept, cut again only when it too is past the limit.
TEST_F(AnswerProjectionTest, ACutSegmentThatIsDiscardedLeavesTheNextItsRoom) {
  wb_->limits.assistantBytes = 200;
  const std::string mark = "\n\n[The answer was cut here: a Run keeps at most 200 bytes of its text.]";
  const std::string piece(60, 'a');
  push(begin(0));
  for (int i = 0; i < 5; ++i) push(text(piece));
  push(end(0, "discarded", 300));
  push(begin(1));
  push(text("The answer."));
  push(end(1, "commentary", 11));
  push(begin(2));
  for (int i = 0; i < 5; ++i) push(text(std::string(60, 'b')));
  push(end(2, "final", 300));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->forcedCompletion.present, 0);
  EXPECT_EQ(assistant(), "The answer." + std::string(200 - 11 - mark.size(), 'b') + mark);
}

// A cut kept in the Run's text (a commentary piece) or in a continued segment's carried text
// stays in force when a later segment is discarded: nothing the next segment says follows the
// mark. The cut backs off to a character boundary, so the kept text leaves a byte of room that a
// cleared cut would hand to the next segment.
TEST_F(AnswerProjectionTest, ACutKeptBeforeADiscardedSegmentStillEndsTheText) {
  const std::string mark = "\n\n[The answer was cut here: a Run keeps at most 200 bytes of its text.]";
  std::string piece;
  for (int i = 0; i < 25; ++i) piece += "\xC3\xA9";
  std::string kept;
  for (std::size_t i = 0; i < (200 - mark.size()) / 2; ++i) kept += "\xC3\xA9";
  ASSERT_EQ(kept.size() + mark.size(), 199u) << "the cut leaves one byte of the limit unused";
  for (const std::string_view cutEnd : {"commentary", "continued"}) {
    SCOPED_TRACE(cutEnd);
    TearDown();
    SetUp();
    wb_->limits.assistantBytes = 200;
    push(begin(0));
    for (int i = 0; i < 5; ++i) push(text(piece));
    push(end(0, cutEnd, 250));
    push(begin(1));
    push(text("retried"));
    push(end(1, "discarded", 7));
    push(begin(2));
    push(text("x"));
    push(end(2, "final", 1));
    EXPECT_EQ(project(), 0);
    EXPECT_EQ(run_->forcedCompletion.present, 0);
    EXPECT_EQ(assistant(), kept + mark);
  }
}

TEST_F(AnswerProjectionTest, TheCutNeverSplitsACharacter) {
  wb_->limits.assistantBytes = 100;
  const std::string mark = "\n\n[The answer was cut here: a Run keeps at most 100 bytes of its text.]";
  const std::size_t keep = 100 - mark.size();
  std::string chunk(keep - 1, 'b');
  for (int i = 0; i < 30; ++i) chunk += "\xE2\x82\xAC";  // euro signs across the cut
  push(begin(0));
  push(text(chunk));
  push(end(0, "final", chunk.size()));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(assistant(), std::string(keep - 1, 'b') + mark);
}

TEST_F(AnswerProjectionTest, ACapturedSecretSplitAcrossChunksIsMasked) {
  ASSERT_TRUE(rememberKnownSecret("mcp/projection-test", "mcp-token-abc123"));
  push(begin(0));
  push(text("key mcp-tok"));
  push(text("en-abc123 end"));
  push(end(0, "final", 24));
  EXPECT_EQ(project(), 0);
  forgetKnownSecret("mcp/projection-test");
  EXPECT_EQ(assistant(), "key *** end");
  EXPECT_EQ(run_->assistantRedacted, 1);
}

// With a captured secret known, the scan of the flushed commentary still reaches its end, so
// the final answer starts after it.
TEST_F(AnswerProjectionTest, WithACapturedSecretTheFinalAnswerStartsAfterTheCommentary) {
  ASSERT_TRUE(rememberKnownSecret("mcp/projection-test", "mcp-token-abc123"));
  push(begin(0));
  push(text("Checking."));
  push(end(0, "commentary", 9));
  push(begin(1));
  push(text("All done."));
  push(end(1, "final", 9));
  EXPECT_EQ(project(), 0);
  forgetKnownSecret("mcp/projection-test");
  EXPECT_EQ(assistant(), "Checking.All done.");
  ASSERT_EQ(run_->assistantOutputStart.present, 1);
  EXPECT_EQ(run_->assistantOutputStart.value, 9u);
  // A tail that may still grow into the secret is held back, and only that.
  EXPECT_EQ(run_->projection.assistantScanned, run_->assistant.length);
}

}  // namespace
}  // namespace app
