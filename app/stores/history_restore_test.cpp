#include "app/stores/history_restore.h"

#include <cctype>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/history_image.h"
#include "app/stores/history_sample_test.h"
#include "app/stores/history_vocabulary.h"

namespace app {
namespace {

// The sample's runs in their stored form, with copies a case may change.
class RunRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample_ = testing_sample::makeSampleWorkbench(systemStateAllocator());
    auto image = buildTaskHistoryImage(*sample_->wb);
    ASSERT_TRUE(image.has_value());
    image_ = *image;
    for (const TaskImage& t : image_.tasks)
      if (t.id == 7) runs_.assign(t.runs.begin(), t.runs.end());
    ASSERT_EQ(runs_.size(), 3u);
    wb_->limits.budgetLimit = UINT64_MAX / 2;
    wb_->allocator = &counting_.allocator();
  }
  void TearDown() override {
    EXPECT_EQ(wb_->budgetUsed, 0u);
    EXPECT_EQ(counting_.liveBlocks(), 0u);
    freeWorkbenchImage(image_);
  }

  std::expected<void, Error> restore(const RunRecord& run, RunSlot& slot) {
    RestoreContext context{*wb_, buildHistoryLimits(*wb_)};
    return restoreRunFromImage(context, run, slot);
  }
  void release(RunSlot& slot) {
    RestoreContext context{*wb_, buildHistoryLimits(*wb_)};
    releaseRunSlotContents(context, slot);
  }

 public:
  ByteText text(std::string s) {
    texts_.push_back(std::move(s));
    return byteText(texts_.back());
  }

 protected:

  TestStateAllocator counting_;
  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
  std::unique_ptr<Workbench> wb_ = std::make_unique<Workbench>();
  WorkbenchImage image_;
  std::vector<RunRecord> runs_;
  std::deque<std::string> texts_;
};

TEST_F(RunRestoreTest, FinishedRunsKeepWhatTheyStored) {
  const RunRecord& stored = runs_[0];  // 11, completed
  RunSlot slot;
  ASSERT_TRUE(restore(stored, slot).has_value());
  EXPECT_EQ(slot.id, 11u);
  EXPECT_EQ(slot.completion.phase, *parseRunPhase("completed"));
  EXPECT_EQ(slot.completion.outcome, *parseRunOutcome("completed"));
  EXPECT_EQ(slot.completionLatch.load(), 2);
  EXPECT_EQ(slot.completionAbsorbed, 1);
  EXPECT_EQ(slot.completionFolded, 1);
  EXPECT_EQ(slot.completionSeen, 0);
  EXPECT_EQ(std::string_view(slot.assistant.data, slot.assistant.length), stored.assistant.view());
  EXPECT_EQ(slot.executionModel.view(), stored.executionModel.view());
  ASSERT_EQ(slot.tools.count, stored.tools.count);
  for (std::uint64_t i = 0; i < slot.tools.count; ++i) {
    EXPECT_EQ(slot.tools[i].order, stored.tools[i].order);
    EXPECT_EQ(slot.tools[i].content.view(), stored.tools[i].content.view());
  }
  ASSERT_EQ(slot.fileChanges.count, stored.fileChanges.count);
  for (std::uint64_t i = 0; i < slot.fileChanges.count; ++i) {
    if (stored.fileChanges[i].hasArtifact == 0) continue;
    char hex[64];
    hexEncodeDigest(hex, slot.fileChanges[i].artifact.digest);
    EXPECT_EQ(std::string_view(hex, 64), stored.fileChanges[i].artifact.digest.view());
  }
  EXPECT_GT(wb_->budgetUsed, 0u);
  release(slot);
}

TEST_F(RunRestoreTest, UnfinishedWorkIsSettled) {
  RunRecord running = runs_[2];  // 13, running, multimodal
  running.coverage = text("pending");
  RunSlot slot;
  ASSERT_TRUE(restore(running, slot).has_value());
  EXPECT_EQ(slot.completion.phase, 7);    // interrupted
  EXPECT_EQ(slot.completion.outcome, 3);  // interrupted
  EXPECT_EQ(slot.completion.causePresent, 0);
  EXPECT_EQ(slot.coverage, 2);  // excluded
  EXPECT_EQ(slot.completionLatch.load(), 2);
  release(slot);

  // Waiting for the user with an observation still collecting: incomplete.
  RunRecord waiting = runs_[0];
  waiting.phase = text("waiting_ui");
  waiting.outcome = ByteText{};
  waiting.fileChangeObservation = text("collecting");
  RunSlot w;
  ASSERT_TRUE(restore(waiting, w).has_value());
  EXPECT_EQ(w.fileChangeObservation, 2);
  EXPECT_EQ(w.hasFileChangeObservation, 1);
  EXPECT_EQ(w.completion.phase, 7);
  release(w);

  // A running tool row is dropped; the others keep their orders.
  RunRecord withTool = runs_[0];
  std::vector<ToolRowRecord> tools(withTool.tools.begin(), withTool.tools.end());
  ASSERT_GE(tools.size(), 2u);
  tools[0].state = text("running");
  withTool.tools = {tools.data(), tools.size()};
  RunSlot t;
  ASSERT_TRUE(restore(withTool, t).has_value());
  ASSERT_EQ(t.tools.count, tools.size() - 1);
  EXPECT_EQ(t.tools[0].order, tools[1].order);
  release(t);
}

TEST_F(RunRestoreTest, RecordsThatCannotBeRestored) {
  std::vector<FileChangeRecord> changes(runs_[0].fileChanges.begin(), runs_[0].fileChanges.end());
  std::string upper;
  for (FileChangeRecord& c : changes)
    if (c.hasArtifact != 0) {
      upper.assign(c.artifact.digest.view());
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      c.artifact.digest = byteText(upper);
    }
  std::vector<RunAttachmentRecord> noFormat(runs_[2].input.attachments.begin(), runs_[2].input.attachments.end());
  for (RunAttachmentRecord& a : noFormat)
    if (a.kind.view() == "image") a.format = ByteText{};

  struct Case {
    const char* name;
    std::size_t base;
    void (*change)(RunRecord&, RunRestoreTest&, std::vector<FileChangeRecord>&, std::vector<RunAttachmentRecord>&);
  };
  const Case kCases[] = {
      {"terminal without an outcome", 0, [](RunRecord& r, RunRestoreTest&, auto&, auto&) { r.outcome = ByteText{}; }},
      {"unknown cause", 1, [](RunRecord& r, RunRestoreTest& t, auto&, auto&) { r.cause = t.text("bad_cause"); }},
      {"unknown coverage", 0, [](RunRecord& r, RunRestoreTest& t, auto&, auto&) { r.coverage = t.text("all"); }},
      {"uppercase artifact digest", 0,
       [](RunRecord& r, RunRestoreTest&, std::vector<FileChangeRecord>& c, auto&) { r.fileChanges = {c.data(), c.size()}; }},
      {"multimodal without attachments", 2, [](RunRecord& r, RunRestoreTest&, auto&, auto&) { r.input.attachments = {}; }},
      {"image without a format", 2,
       [](RunRecord& r, RunRestoreTest&, auto&, std::vector<RunAttachmentRecord>& a) {
         r.input.attachments = {a.data(), a.size()};
       }},
      {"unknown protocol", 0, [](RunRecord& r, RunRestoreTest& t, auto&, auto&) { r.executionProtocol = t.text("x"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunRecord r = runs_[c.base];
    c.change(r, *this, changes, noFormat);
    RunSlot slot;
    auto got = restore(r, slot);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), Error::TaskStoreCorrupt);
    EXPECT_EQ(wb_->budgetUsed, 0u);
    EXPECT_EQ(counting_.liveBlocks(), 0u);
    EXPECT_EQ(slot.tools.data, nullptr);
    EXPECT_EQ(slot.assistant.data, nullptr);
  }
}

TEST_F(RunRestoreTest, BudgetAndMemoryRefusalsLeaveNothing) {
  wb_->limits.budgetLimit = 100;
  RunSlot slot;
  auto got = restore(runs_[0], slot);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::ProjectionCapacity);
  EXPECT_EQ(wb_->budgetUsed, 0u);
  wb_->limits.budgetLimit = UINT64_MAX / 2;

  for (const RunRecord& run : runs_) {
    counting_.resetCounts();
    RunSlot full;
    ASSERT_TRUE(restore(run, full).has_value());
    const std::uint64_t requests = counting_.requests();
    release(full);
    for (std::uint64_t n = 1; n <= requests; ++n) {
      SCOPED_TRACE(n);
      counting_.resetCounts();
      counting_.refuseRequest(n);
      RunSlot s;
      auto r = restore(run, s);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::OutOfMemory);
      EXPECT_EQ(counting_.liveBlocks(), 0u);
      EXPECT_EQ(wb_->budgetUsed, 0u);
    }
    counting_.refuseRequest(0);
  }
}

}  // namespace
}  // namespace app
