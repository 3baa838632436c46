// Background shell jobs of a facade Run: when a job's end starts another turn, the host learns
// why from a tool_progress event on the call that started the job, between the turn it ended
// and the turn its notice starts.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing_run::Reply;
using testing_run::RunAnswer;
using testing_run::RunFixture;

class ShellJobsRun : public RunFixture {
 protected:
  ShellJobsRun() {
    builtin = {"Read", "Write", "Bash"};
    toolNames = builtin;
  }

  // The index of the first event that starts with `prefix` and holds `part`, at or after
  // `from`; the event count when there is none.
  std::size_t indexOf(std::string_view prefix, std::string_view part, std::size_t from = 0) const {
    const std::vector<std::string> events = log.events();
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].starts_with(prefix) && events[i].find(part) != std::string::npos) return i;
    }
    return events.size();
  }
};

TEST_F(ShellJobsRun, TheTurnAJobsEndStartsIsAnnouncedOnTheCallThatStartedTheJob) {
  openSession();
  enqueue(Reply().tool("toolu_bg", "Bash", R"({"command":"sleep 0.3; echo bg","run_in_background":true})"));
  enqueue(Reply().text("Started it."));
  enqueue(Reply().text("The job printed bg."));
  const RunAnswer a = startText(1, "run it in the background");
  ASSERT_EQ(a.status, 0u) << a.error;
  ASSERT_EQ(bodies().size(), 3u);
  EXPECT_THAT(bodies()[2], HasSubstr("<task-notification>"));

  const std::vector<std::string> progress = log.ofKind("tool_progress");
  ASSERT_EQ(progress.size(), 1u) << testing::PrintToString(log.events());
  EXPECT_THAT(progress[0], HasSubstr(R"({"tool_progress":{"id":"toolu_bg","text":")"));
  EXPECT_THAT(progress[0], HasSubstr("<task-notification>"));
  EXPECT_THAT(progress[0], HasSubstr("exited"));

  // After the turn whose text was not the answer, before the turn the notice starts.
  const std::size_t commentary = indexOf("{\"output_segment_end\"", "\"commentary\",\"bytes\":11");
  const std::size_t announced = indexOf("{\"tool_progress\"", "toolu_bg");
  const std::size_t third = indexOf("{\"progress\"", "\"turn\":3");
  EXPECT_LT(commentary, announced);
  EXPECT_LT(announced, third);
  EXPECT_LT(third, log.events().size());
}

}  // namespace
}  // namespace engine::core
