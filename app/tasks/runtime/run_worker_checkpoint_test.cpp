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

}  // namespace
}  // namespace app::road_test
