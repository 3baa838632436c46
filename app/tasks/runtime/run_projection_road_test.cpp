// The projection over real Runs: the engine's events for a Run the fake provider streams are
// projected by the Workbench step, and an event that breaks the output-segment contract while
// the Run is held open in the engine ends it with exactly one abort.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/stores/run_completion.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/run_projection.h"

namespace app::road_test {
namespace {

class ProjectionRoad : public RoadFixture {
 protected:
  void SetUp() override {
    open(&scripted_);
    wb_->sessionHost = host_;
  }

  void holdNextStream(const std::vector<std::string>& texts) {
    testing_support::ScriptedResponse held = testing_support::sseResponse(reply(texts));
    testing_support::setBodyFault(held, testing_support::ScriptedResponse::Fault::HangInBody, 3);
    provider_.enqueue("/v1/messages", held);
  }

  // Runs Workbench steps until the Run shows streamed text in its open segment.
  ::testing::AssertionResult stepUntilStreaming(RunSlot& run) {
    for (int i = 0; i < 30000; ++i) {
      runWorkbenchStep(*wb_);
      if (run.projection.segmentOpen != 0 && run.projection.segmentText.buffer.length != 0)
        return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionFailure() << "no streamed text was projected";
  }

  void inject(const TaskSlot& task, const RunSlot& run, const std::string& doc) {
    RunEventQueueItem it;
    it.slotSerial = task.boundSessionKey;
    it.runId = run.id;
    it.event = parseRunEvent(host_->allocator, doc);
    ASSERT_EQ(it.event.error, 0) << doc;
    it.document = static_cast<char*>(host_->allocator.allocate(doc.size()));
    std::memcpy(it.document, doc.data(), doc.size());
    it.documentLength = doc.size();
    it.size = doc.size();
    it.allocator = &host_->allocator;
    ASSERT_EQ(enqueueRunEvent(*host_->intake, it, 1'000'000'000), 0);
  }

  testing_support::ScriptedAbi scripted_;
};

TEST_F(ProjectionRoad, AStreamedRunIsProjectedAndAbsorbed) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"All done here."})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  wb_->nextTaskRecentOrder = 10;
  RunRequest request = prepareText(*task, "say it");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  runWorkbenchStep(*wb_);
  EXPECT_EQ(run.completionAbsorbed, 1);
  EXPECT_EQ(std::string(run.assistant.data, run.assistant.length), "All done here.");
  EXPECT_EQ(run.hasAssistantOutputKind, 1);
  EXPECT_EQ(run.assistantOutputKind, 0);
  EXPECT_EQ(run.forcedCompletion.present, 0);
  EXPECT_EQ(run.usage.inputTokens, 12u);
  EXPECT_EQ(run.usage.outputTokens, 5u);
  EXPECT_EQ(task->recentOrder, 11u);  // the preparation took 10, the absorption the next
  const RunStatusView view = readRunCompletion(run);
  EXPECT_EQ(view.completionPhase, 4);
  EXPECT_EQ(wb_->lateRunEvents, 0u);
  EXPECT_EQ(scripted_.abortRunCalls.load(), 0);
}

TEST_F(ProjectionRoad, AContractBreakDuringAHeldRunAbortsItOnce) {
  struct Case {
    const char* name;
    std::string (*event)(const RunSlot& run);
  };
  const Case cases[] = {
      {"an end whose byte count differs",
       [](const RunSlot& run) {
         const RunProjectionState& p = run.projection;
         return R"({"output_segment_end":{"index":)" + std::to_string(p.segmentIndex) + R"(,"turn":)" +
                std::to_string(p.segmentTurn) + R"(,"group":)" + std::to_string(p.segmentGroup) +
                R"(,"disposition":"final","bytes":)" + std::to_string(p.segmentBytes + 1) + "}}";
       }},
      {"a begin whose index skips one",
       [](const RunSlot& run) {
         return R"({"output_segment_begin":{"index":)" + std::to_string(run.projection.nextSegmentIndex + 1) +
                R"(,"turn":1,"group":1}})";
       }},
  };
  int aborts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holdNextStream({"partial"});
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    RunRequest request = prepareText(*task, "stream slowly");
    ASSERT_EQ(request.error, 0);
    ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
    RunSlot& run = task->runs[request.runIndex];
    ASSERT_TRUE(stepUntilStreaming(run));
    inject(*task, run, c.event(run));
    runWorkbenchStep(*wb_);
    EXPECT_EQ(run.forcedCompletion.present, 1);
    EXPECT_EQ(run.forcedCompletion.value, 1);
    ASSERT_TRUE(waitSettled(*task, run));
    EXPECT_EQ(scripted_.abortRunCalls.load(), ++aborts);
    runWorkbenchStep(*wb_);
    EXPECT_EQ(run.completionAbsorbed, 1);
    const RunStatusView view = readRunCompletion(run);
    EXPECT_EQ(view.completionPhase, 8);
    EXPECT_EQ(view.outcome, 5);
    EXPECT_EQ(view.cause, 18);
    // The session's end cause is the projection's.
    TaskSessionSlot& slot = *task->session.slot;
    lockTaskSessionSlot(slot);
    EXPECT_TRUE(slot.endCauseSet);
    EXPECT_EQ(slot.endCause.kind, 3);
    EXPECT_EQ(slot.endCause.reason, 4);
    unlockTaskSessionSlot(slot);
    destroyTaskSlot(runtime_, *task);
  }
}

}  // namespace
}  // namespace app::road_test
