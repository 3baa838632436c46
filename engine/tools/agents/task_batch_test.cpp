/*
 * Runs taskBatchHandler against the fixture's scripted provider and checks both the returned JSON
 * and the requests that arrived. Replies are queued before each call. Since the items of a wave
 * race for them, the tests either give every item the same reply or compare outcomes without
 * regard to order. Concurrency is judged from arrival times, with slowed replies making overlaps
 * visible. Timeouts and aborts use a reply that never starts, so that the item can end only by
 * being stopped.
 */
#include "engine/tools/agents/task_batch.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/agents/agent_tools_fixture_test.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::tools::agents {
namespace {

using ::testing::HasSubstr;
using testing_agents::AgentToolsTest;
using testing_agents::Reply;
using testing_support::ScriptedResponse;

class TaskBatchTest : public AgentToolsTest {
 protected:
  // Builds a JSON array of count objects; itemsOf(3) gives [{"n":0},{"n":1},{"n":2}].
  static std::string itemsOf(std::size_t count) {
    std::string items = "[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) items += ',';
      items += fmt::format(R"({{"n":{}}})", i);
    }
    return items + "]";
  }
};

TEST_F(TaskBatchTest, TenItemsRunAtMostEightAtATimeAndAnswerInItemOrder) {
  // Long enough that requests of one wave clearly overlap: at 6 delays or more, each reply takes
  // at least 900 ms.
  constexpr auto kDelay = std::chrono::milliseconds(150);
  for (int i = 0; i < 10; ++i) enqueue(slowed(Reply().text("answer").usage(1, 1), kDelay));
  // The doubled braces are for fmt; the handler receives the template "item {n}".
  auto answer = taskBatchHandler(
      context_, fmt::format(R"({{"prompt_template":"item {{n}}","items":{}}})", itemsOf(10)));
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  std::string want = R"({"results":[)";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) want += ',';
    want += fmt::format(R"({{"index":{},"final_text":"answer","turns":1,"tool_calls":0,"stop_reason":"end_turn"}})", i);
  }
  want += R"(],"total":10,"completed":10,"failed":0})";
  // Compares the whole document, so the order of items and of keys and the absence of extra fields
  // are all checked.
  EXPECT_EQ(*answer, want);

  // A streamed reply takes at least 6 event delays, so a request that arrived less than that
  // after another one overlapped with it: no arrival may see more than 8 such requests.
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 10u);
  for (const auto& r : requests) {
    // The count includes the request itself, so a full wave gives exactly 8.
    const auto open = std::count_if(requests.begin(), requests.end(), [&](const auto& other) {
      return other.arrival <= r.arrival && r.arrival - other.arrival < 6 * kDelay;
    });
    EXPECT_LE(open, 8);
  }
  std::vector<std::string> prompts;
  for (const auto& r : requests) {
    for (int i = 0; i < 10; ++i) {
      // The quotes make this match a complete JSON string, so the prompt must have been rendered
      // with nothing around it.
      if (r.body.find(fmt::format("\"item {}\"", i)) != std::string::npos) prompts.push_back(std::to_string(i));
    }
  }
  EXPECT_EQ(prompts.size(), 10u);
  // Items never get TaskBatch.
  for (const auto& r : requests) EXPECT_EQ(r.body.find(R"("name":"TaskBatch")"), std::string::npos);
}

// Each malformed input must be refused with its own error, before any child run starts.
TEST_F(TaskBatchTest, InputErrors) {
  struct Case {
    std::string_view name;
    std::string input;
    Error want;
  };
  const Case cases[] = {
      {"not JSON", "{", Error::InvalidBatchArgs},
      {"not an object", "[1]", Error::InvalidBatchArgs},
      {"no template", R"({"items":[1]})", Error::MissingPromptTemplate},
      {"a template that is no string", R"({"prompt_template":1,"items":[1]})", Error::MissingPromptTemplate},
      {"no items", R"({"prompt_template":"x"})", Error::MissingItems},
      {"items not an array", R"({"prompt_template":"x","items":{}})", Error::MissingItems},
      {"empty items", R"({"prompt_template":"x","items":[]})", Error::EmptyItems},
      {"33 items", fmt::format(R"({{"prompt_template":"x","items":{}}})", itemsOf(33)), Error::TooManyItems},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(taskBatchHandler(context_, c.input), ErrorIs(c.want));
  }
  // Of these cases only the one with too many items sets a detail, so the text is still there
  // after the loop.
  EXPECT_EQ(detail_, "TaskBatch: 33 items exceeds max 32. Split into smaller batches.");
  context_.agentDepth = 3;
  // The input is malformed as well, which shows that the depth is checked before anything is
  // parsed.
  EXPECT_THAT(taskBatchHandler(context_, "{"), ErrorIs(Error::AgentDepthExceeded));
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(TaskBatchTest, TemplatesRenderTheirEdgeCasesAndLongAnswersAreCut) {
  const std::string longText(5000, 'z');
  enqueue(Reply().text(longText));
  // No fmt here, so the braces reach the handler as written: a doubled pair becomes a literal
  // brace, {x} becomes 1, and both the unknown {y} and the lone brace stay as they are.
  auto answer = taskBatchHandler(context_, R"({"prompt_template":"{{x}} {x} {y} {","items":[{"x":1}]})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  ASSERT_EQ(provider_.requests().size(), 1u);
  EXPECT_THAT(provider_.requests()[0].body, HasSubstr(R"("{x} 1 {y} {")"));
  auto parsed = platform::json::parse(*answer);
  ASSERT_TRUE(parsed.has_value());
  const auto& result = (*parsed->find("results")->asArray())[0];
  // Each character is one byte, so the cut falls exactly on the limit of 4,096.
  EXPECT_EQ(result.find("final_text")->asString()->size(), 4096u);
  EXPECT_EQ(*result.find("truncated")->asBool(), true);
  EXPECT_EQ(*result.find("full_len")->asUint64(), 5000u);
}

TEST_F(TaskBatchTest, AStalledItemTimesOutAndAnAbortedParentAbortsTheItems) {
  // The limit leaves the answered item ample time; only the stalled one can reach it.
  services_.setWaitsForTesting(30000, 2000);
  ScriptedResponse stalled;
  // The reply never begins, so this item cannot finish by itself.
  stalled.fault = ScriptedResponse::Fault::HangBeforeHead;
  enqueue(Reply().text("fine"));
  enqueue(stalled);
  auto answer = taskBatchHandler(context_, R"({"prompt_template":"p","items":[1,2]})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  auto parsed = platform::json::parse(*answer);
  const auto& results = *parsed->find("results")->asArray();
  // Which item got the stalled reply depends on arrival order; one completed, one timed out.
  std::vector<std::string> outcomes;
  for (const auto& r : results) {
    // Reduces each entry to its error or to "completed", so the check does not depend on the
    // wording of the answer.
    outcomes.push_back(r.find("error") != nullptr ? std::string(*r.find("error")->asString()) : "completed");
  }
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"completed", "timeout"}));
  EXPECT_THAT(*answer, HasSubstr(R"("total":2,"completed":1,"failed":1)"));

  abort_.store(1);
  // The long limit rules out a timeout as the reason this item ends.
  services_.setWaitsForTesting(30000, 300000);
  enqueue(stalled);
  // The call itself still succeeds; the abort appears only as the item's error.
  answer = taskBatchHandler(context_, R"({"prompt_template":"p","items":[1]})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  EXPECT_EQ(*answer, R"({"results":[{"index":0,"error":"aborted"}],"total":1,"completed":0,"failed":1})");
}

TEST_F(TaskBatchTest, AnItemOfAnAbortedParentTakesTheParentsAbortCause) {
  // The parent's cause, recorded before its flag; a parent without a cause reads as aborted.
  struct Case {
    std::string_view name;
    std::uint8_t cause;
    // False raises the abort before the call, where runWaves records the cause itself. True raises
    // it in mid-request, where it has to pass through relayAborts and the watchdog.
    bool duringTheRun;
    std::string_view want;
  };
  // Cause 2 must read as a timeout and 5 as an abort. Cause 0 means none was recorded, which
  // parentAbortCause turns into a user interrupt.
  const Case cases[] = {
      {"timed out before the batch", 2, false, "timeout"},
      {"timed out while the item waits", 2, true, "timeout"},
      {"interrupted while the item waits", 5, true, "aborted"},
      {"no cause recorded", 0, false, "aborted"},
  };
  std::atomic<std::uint8_t> cause{0};
  context_.abortCause = &cause;
  services_.setWaitsForTesting(30000, 300000);
  ScriptedResponse stalled;
  stalled.fault = ScriptedResponse::Fault::HangBeforeHead;
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are cleared, or the previous case's abort would end the next item at its start.
    abort_.store(0);
    cause.store(0);
    enqueue(stalled);
    std::thread aborter;
    if (c.duringTheRun) {
      aborter = std::thread([&, expected = sent + 1] {
        // Waiting for this case's request to arrive ensures that the abort meets an item already
        // under way.
        if (provider_.waitForRequests(expected, std::chrono::seconds(30))) {
          // The cause is stored before the flag, because the handler reads the cause once it sees
          // the flag raised.
          cause.store(c.cause);
          abort_.store(1, std::memory_order_release);
        }
      });
    } else {
      cause.store(c.cause);
      abort_.store(1);
    }
    auto answer = taskBatchHandler(context_, R"({"prompt_template":"p","items":[1]})");
    // Joined before the assertion: a failing ASSERT returns from the test, and destroying a
    // joinable std::thread terminates the process.
    if (aborter.joinable()) aborter.join();
    ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
    EXPECT_EQ(*answer, fmt::format(R"({{"results":[{{"index":0,"error":"{}"}}],"total":1,"completed":0,"failed":1}})",
                                   c.want));
    // Read back instead of counted up, since an item aborted before its start need not have sent a
    // request.
    sent = provider_.requests().size();
  }
}

TEST_F(TaskBatchTest, WithoutARegistryItemsRunOneAfterAnother) {
  // Without a registry the handler takes the serial path on context_.runProvider.
  services_.registry = nullptr;
  constexpr auto kDelay = std::chrono::milliseconds(50);
  for (int i = 0; i < 3; ++i) enqueue(slowed(Reply().text(fmt::format("r{}", i)), kDelay));
  // The max_turns of 101 is out of range and must be ignored without failing the call.
  auto answer = taskBatchHandler(context_, R"({"prompt_template":"p","items":[1,2,3],"max_turns":101})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  EXPECT_THAT(*answer, HasSubstr(R"({"index":0,"final_text":"r0")"));
  EXPECT_THAT(*answer, HasSubstr(R"({"index":2,"final_text":"r2")"));
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Each request waited for the whole streamed reply before it (at least 6 event delays).
  for (std::size_t i = 1; i < requests.size(); ++i) {
    // At least 300 ms apart; items run in parallel would arrive almost together.
    EXPECT_GE(requests[i].arrival - requests[i - 1].arrival, 6 * kDelay);
  }
  // With neither a registry nor a parent provider there is nothing to run the items on, so the
  // call as a whole fails.
  context_.runProvider = nullptr;
  EXPECT_THAT(taskBatchHandler(context_, R"({"prompt_template":"p","items":[1]})"),
              ErrorIs(Error::AgentUnavailable));
}

}  // namespace
}  // namespace engine::tools::agents
