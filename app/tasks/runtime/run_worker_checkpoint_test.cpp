// Whether a Run's worker takes the session's checkpoint: after a Run that left its session
// usable it does, after one that retired or poisoned the session it never does.
#include <atomic>

#include <gtest/gtest.h>

#include "app/tasks/runtime/checkpoint_fixture_test.h"

namespace app::road_test {
namespace {

std::atomic<int> gExports{0};
const DuvadAvazAbi* gRealAbi = nullptr;

AbiStatus countedExport(Session* session, const CheckpointExportConfigV1* config, CheckpointExportResultV1* result,
                        AbiBuffer* error) {
  ++gExports;
  return gRealAbi->settings->exportCheckpoint(session, config, result, error);
}

class WorkerCheckpointRoad : public CheckpointFixture {
 protected:
  void SetUp() override {
    openStores(&scripted_);
    gRealAbi = scripted_.real();
    gExports = 0;
    scripted_.settings.exportCheckpoint = &countedExport;
  }

  testing_support::ScriptedAbi scripted_;
};

TEST_F(WorkerCheckpointRoad, OnlyARunThatLeavesItsSessionUsableTakesACheckpoint) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"First answer."})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot* usable = runToFold(*task, "first question");
  ASSERT_NE(usable, nullptr);
  EXPECT_EQ(usable->completion.sessionClass, 0);
  EXPECT_EQ(usable->followUp.state.load(), 4u);  // its checkpoint taken
  EXPECT_EQ(gExports.load(), 1);

  // The engine answers 7: the Run fails and the session is retired (class 1).
  scripted_.startRun = [](Session*, std::uint64_t, const RunInputV1*, const RunOptionsV1*, RunResultV1* result,
                          AbiBuffer*) -> AbiStatus {
    *result = RunResultV1{};
    return 7;
  };
  RunSlot* retired = runToFold(*task, "second question");
  ASSERT_NE(retired, nullptr);
  EXPECT_EQ(retired->completion.phase, 8);
  EXPECT_EQ(retired->completion.sessionClass, 1);
  EXPECT_EQ(retired->followUp.state.load(), 0u);  // no checkpoint was ever due
  EXPECT_EQ(gExports.load(), 1);
}

// An image input the engine refuses for its model (28) leaves the session usable, but it never
// became a Run of the engine's session: no checkpoint is due for it, and the task's next Run
// still completes and takes its checkpoint.
TEST_F(WorkerCheckpointRoad, AnImageTheEngineRefusesTakesNoCheckpoint) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"In words, then."})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  scripted_.startRun = [](Session*, std::uint64_t, const RunInputV1*, const RunOptionsV1*, RunResultV1* result,
                          AbiBuffer*) -> AbiStatus {
    *result = RunResultV1{};
    return 28;
  };
  const std::string image(300, '\x89');
  const LoadedRunItem png{"shot.png", image, {}, false, 0, true};
  LoadedRunInput input;
  input.kind = 2;
  input.items = std::span<const LoadedRunItem>(&png, 1);
  RunRequest request = prepare(*task, input);
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& refused = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, refused));
  EXPECT_EQ(refused.completion.phase, 8);
  EXPECT_EQ(refused.completion.cause, 11);  // image_input_unsupported
  EXPECT_EQ(refused.completion.sessionClass, 0);
  EXPECT_EQ(refused.followUp.state.load(), 0u);
  EXPECT_EQ(gExports.load(), 0);
  ASSERT_TRUE(stepUntil([&] { return refused.completionFolded != 0 && task->leaseCounter == 0; }, "the refused Run folded"));

  scripted_.startRun = nullptr;  // the real engine again
  RunSlot* next = runToFold(*task, "describe it in words");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->completion.phase, 4);
  EXPECT_EQ(next->followUp.state.load(), 4u);
  EXPECT_EQ(gExports.load(), 1);
}

}  // namespace
}  // namespace app::road_test
