#include "engine/core/run_start.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"

namespace engine::core {
namespace {

using testing_run::Reply;
using testing_run::RunAnswer;
using testing_run::RunFixture;

class StartRunTest : public RunFixture {};

TEST_F(StartRunTest, ATextPromptRunsThroughTheTurnLoopAndFillsTheResult) {
  openSession();
  enqueue(Reply().text("All done."));
  RunAnswer a = startText(1, "say hello");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.result.struct_size, 72u);
  EXPECT_EQ(a.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_END_TURN));
  EXPECT_EQ(a.result.turns, 1u);
  EXPECT_EQ(a.result.tool_calls, 0u);
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_THAT(bodies()[0], testing::HasSubstr("say hello"));
  EXPECT_THAT(bodies()[0], testing::HasSubstr("You are Quarnik, a local CLI agent for software engineering."));
  EXPECT_THAT(bodies()[0], testing::HasSubstr(" - Platform: linux"));

  // The transcript keeps the conversation: the next Run continues it.
  enqueue(Reply().text("Again."));
  RunAnswer b = startText(2, "once more");
  ASSERT_EQ(b.status, 0u) << b.error;
  ASSERT_EQ(bodies().size(), 2u);
  EXPECT_THAT(bodies()[1], testing::HasSubstr("All done."));
  EXPECT_THAT(bodies()[1], testing::HasSubstr("once more"));
}

TEST_F(StartRunTest, ARunIdNotAboveTheLastIsStale) {
  openSession();
  enqueue(Reply().text("ok"));
  ASSERT_EQ(startText(5, "first").status, 0u);
  RunAnswer again = startText(5, "second");
  EXPECT_EQ(again.status, 4u);
  EXPECT_EQ(again.error, "stale run: StaleRun");
  EXPECT_EQ(again.result.struct_size, 0u);
  EXPECT_EQ(bodies().size(), 1u);
}

}  // namespace
}  // namespace engine::core
