// The Run's own copy of its input, made when the Run is prepared: within the input ceiling,
// the task's credential masked and the masking noted.
#include <string>

#include <gtest/gtest.h>

#include "app/tasks/runtime/road_fixture_test.h"

namespace app::road_test {
namespace {

using RunCaptureTest = RoadFixture;

TEST_F(RunCaptureTest, ATextIsCapturedWithinTheCeilingWithItsCredentialMasked) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const std::string secretText = "use " + std::string(kKey) + " now";
  wb_->limits.inputTextBytes = secretText.size();
  struct Case {
    const char* name;
    std::string text;
    bool masked;
  };
  const Case cases[] = {{"a plain text", "hello", false}, {"a text at the ceiling holding the key", secretText, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest r = prepareText(*task, c.text);
    ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
    const RunInput& in = task->runs[r.runIndex].input;
    EXPECT_EQ(in.kind, 0);
    EXPECT_EQ(in.redacted, c.masked ? 1 : 0);
    EXPECT_EQ(in.text.view().find(kKey), std::string_view::npos);
    if (!c.masked) {
      EXPECT_EQ(in.text.view(), c.text);
    }
    abandonPreparedRun(r);
  }

  const std::string over = secretText + "!";
  RunRequest refused = prepareText(*task, over);
  EXPECT_EQ(refused.error, errorNumber(Error::ProjectionCapacity));
  EXPECT_FALSE(refused.valid);
  EXPECT_EQ(task->leaseCounter, 0u);
  EXPECT_EQ(host_->runInputInUse.load(), 0u);

  // A multimodal instruction has the same ceiling.
  const LoadedRunItem image{"shot.png", "PNG", {}, false, 0, true};
  LoadedRunInput input;
  input.kind = 2;
  input.items = std::span<const LoadedRunItem>(&image, 1);
  input.instruction = over;
  EXPECT_EQ(prepare(*task, input).error, errorNumber(Error::ProjectionCapacity));
  input.instruction = secretText;
  RunRequest multimodal = prepare(*task, input);
  ASSERT_EQ(multimodal.error, 0) << errorName(static_cast<Error>(multimodal.error));
  EXPECT_EQ(task->runs[multimodal.runIndex].input.redacted, 1);
  abandonPreparedRun(multimodal);
  EXPECT_EQ(host_->runInputInUse.load(), 0u);
}

}  // namespace
}  // namespace app::road_test
