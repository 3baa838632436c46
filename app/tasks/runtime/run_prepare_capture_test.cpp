// The Run's own copy of its input, made when the Run is prepared: within the input ceiling,
// the task's credential masked and the masking noted.
#include <string>

#include <gtest/gtest.h>

#include "app/tasks/runtime/road_fixture_test.h"

namespace app::road_test {
namespace {

using RunCaptureTest = RoadFixture;

// Prepares and withdraws text Runs one after another on one task, then tries the same ceiling on a
// multimodal instruction. Each accepted request is abandoned before the next, so no prepared Run
// is left in the way of the following one.
TEST_F(RunCaptureTest, ATextIsCapturedWithinTheCeilingWithItsCredentialMasked) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const std::string secretText = "use " + std::string(kKey) + " now";
  // The ceiling is set to the exact length of the text with the key, 4 bytes before it and 4
  // after, so the second case sits on the limit and must still be accepted.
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
    // This refers to the Run's row in the task, not to a copy, so it is read before the request is
    // abandoned.
    const RunInput& in = task->runs[r.runIndex].input;
    EXPECT_EQ(in.kind, 0);
    EXPECT_EQ(in.redacted, c.masked ? 1 : 0);
    EXPECT_EQ(in.text.view().find(kKey), std::string_view::npos);
    // Only the plain text is compared whole; for the masked one the test asks that the key is gone
    // and leaves the mask's form open.
    if (!c.masked) {
      EXPECT_EQ(in.text.view(), c.text);
    }
    abandonPreparedRun(r);
  }

  // One byte past the ceiling is refused outright, not cut to fit as an attachment's name is.
  const std::string over = secretText + "!";
  RunRequest refused = prepareText(*task, over);
  EXPECT_EQ(refused.error, errorNumber(Error::ProjectionCapacity));
  EXPECT_FALSE(refused.valid);
  // A refusal must leave neither lease counts on the task nor captured input bytes in use.
  EXPECT_EQ(task->leaseCounter, 0u);
  EXPECT_EQ(host_->runInputInUse.load(), 0u);

  // A multimodal instruction has the same ceiling.
  const LoadedRunItem image{"shot.png", "PNG", {}, false, 0, true};
  LoadedRunInput input;
  input.kind = 2;
  // The span only points at the local image, which has to outlive both prepare calls.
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

// A skill invocation is kept with the entry's id and names, the bound catalog's revision and
// every value, each copied with the task's credential masked; an attachment's name is kept
// within the name ceiling.
TEST_F(RunCaptureTest, ASkillInvocationsValuesAndAnAttachmentsNameAreCapturedWithinTheirLimits) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  OneSkillSelection skill(*task);

  const std::string secretValue = "use " + std::string(kKey) + " now";
  const std::string_view values[] = {"plain", secretValue};
  LoadedRunInput input = OneSkillSelection::invocation(values);
  RunRequest r = prepare(*task, input);
  ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
  {
    const RunInput& in = task->runs[r.runIndex].input;
    EXPECT_EQ(in.kind, 1);
    EXPECT_EQ(in.skillId.view(), "lint-id");
    EXPECT_EQ(in.catalogRevision.view(), "rev");
    EXPECT_EQ(in.invocationName.view(), "lint");
    EXPECT_EQ(in.displayName.view(), "Lint");
    ASSERT_EQ(in.argumentValues.count, 2u);
    EXPECT_EQ(in.argumentValues[0].view(), "plain");
    EXPECT_EQ(in.argumentValues[1].view().find(kKey), std::string_view::npos);
    // The flag covers the whole input: one masked value of the two sets it.
    EXPECT_EQ(in.redacted, 1);
  }
  abandonPreparedRun(r);
  skill.reset();

  // Ten bytes over the default ceiling: of 4,106 bytes the first 4,096 are kept, and the Run is
  // still accepted.
  const std::string longName(RunLimits{}.maxAttachmentNameBytes + 10, 'n');
  const LoadedRunItem image{longName, "PNG", {}, false, 0, true};
  LoadedRunInput multimodal;
  multimodal.kind = 2;
  multimodal.instruction = "look";
  multimodal.items = std::span<const LoadedRunItem>(&image, 1);
  RunRequest m = prepare(*task, multimodal);
  ASSERT_EQ(m.error, 0) << errorName(static_cast<Error>(m.error));
  const RunInput& in = task->runs[m.runIndex].input;
  ASSERT_EQ(in.attachments.count, 1u);
  EXPECT_EQ(in.attachments[0].displayName.view(), std::string_view(longName).substr(0, RunLimits{}.maxAttachmentNameBytes));
  EXPECT_EQ(in.attachments[0].kind, 0);
  EXPECT_EQ(in.attachments[0].hasFormat, 1);
  abandonPreparedRun(m);
  // Checked once at the end, this covers what both the skill Run and the multimodal Run captured.
  EXPECT_EQ(host_->runInputInUse.load(), 0u);
}

}  // namespace
}  // namespace app::road_test
