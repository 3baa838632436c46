#include "engine/core/run_start.h"

#include <chrono>
#include <shared_mutex>
#include <string>
#include <thread>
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

TEST_F(StartRunTest, TheRunIsShownAsRunStateEventsAroundTheStreamAndAnUnchangedPromptIsNotSentAgain) {
  openSession();
  enqueue(Reply().text("Hello there."));
  ASSERT_EQ(startText(1, "hi").status, 0u);
  const std::vector<std::string> events = log.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(),
            R"({"run_state":{"run_id":1,"transition_seq":1,"phase":"starting","turn":0,"tool_calls":0,"in_flight_tools":[]}})");
  EXPECT_THAT(events.back(), testing::HasSubstr(R"("phase":"completed")"));
  EXPECT_THAT(events.back(), testing::HasSubstr(R"("in_flight_tools":[]}})"));
  ASSERT_EQ(log.ofKind("prompt_manifest").size(), 1u);
  EXPECT_EQ(log.ofKind("text_chunk"), std::vector<std::string>{R"({"text_chunk":"Hello there."})"});
  // The manifest comes before the first streamed text.
  std::size_t manifestAt = 0, textAt = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].starts_with(R"({"prompt_manifest")")) manifestAt = i;
    if (events[i].starts_with(R"({"text_chunk")")) textAt = i;
  }
  EXPECT_LT(manifestAt, textAt);

  log.clear();
  enqueue(Reply().text("Again."));
  ASSERT_EQ(startText(2, "hi again").status, 0u);
  EXPECT_TRUE(log.ofKind("prompt_manifest").empty());
  EXPECT_EQ(log.ofKind("run_state").front(),
            R"({"run_state":{"run_id":2,"transition_seq":1,"phase":"starting","turn":0,"tool_calls":0,"in_flight_tools":[]}})");
}

TEST_F(StartRunTest, AHostRefusingTheFirstRunStateFailsTheRunBeforeAnyRequestAndPoisonsTheSession) {
  openSession();
  log.refuseAt(1);
  enqueue(Reply().text("never asked"));
  RunAnswer a = startText(1, "hi");
  EXPECT_EQ(a.status, 8u);
  EXPECT_EQ(a.error, "callback failed: CallbackFailed");
  EXPECT_EQ(a.result.struct_size, 0u);
  EXPECT_TRUE(provider.requests().empty());
  {
    std::shared_lock guard(session->core->transcript.lock);
    EXPECT_TRUE(session->core->transcript.messages.empty());
  }
  RunAnswer next = startText(2, "hi");
  EXPECT_EQ(next.status, 6u);
  EXPECT_EQ(next.error, "Session is poisoned by a previous admitted Run failure");
  EXPECT_TRUE(provider.requests().empty());
}

TEST_F(StartRunTest, RepliesCutAtTheOutputLimitEndWithApiErrorAndLeaveTheSessionUsable) {
  openSession();
  for (int i = 0; i < 4; ++i) enqueue(Reply().stop("max_tokens"));
  RunAnswer a = startText(1, "write a lot");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.result.struct_size, 72u);
  EXPECT_EQ(a.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_API_ERROR));
  EXPECT_THAT(log.ofKind("run_state").back(), testing::HasSubstr(R"("phase":"failed")"));

  enqueue(Reply().text("short"));
  RunAnswer next = startText(2, "write less");
  ASSERT_EQ(next.status, 0u) << next.error;
  EXPECT_EQ(next.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_END_TURN));
}

TEST_F(StartRunTest, AnAbortFromAnotherThreadDuringASlowStreamEndsTheRunAborted) {
  openSession();
  Reply slow = Reply().text("first part").text("second part");
  testing_support::ScriptedResponse response = slow.response();
  response.pieces = testing_support::sseFrames(slow.sse(), std::chrono::milliseconds(100));
  provider.enqueue("/v1/messages", response);

  std::thread aborter([&] {
    // Abort as soon as the stream has shown its first text.
    for (int i = 0; i < 2000 && log.ofKind("text_chunk").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    AbiBuffer error{};
    EXPECT_EQ(abi->session->abortRun(session, 1, 1, &error), 0u) << takeText(error);
  });
  RunAnswer a = startText(1, "stream slowly");
  aborter.join();
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_ABORTED));
  EXPECT_THAT(log.ofKind("run_state").back(), testing::HasSubstr(R"("phase":"aborted")"));

  // The abort stopped that Run only.
  enqueue(Reply().text("fine"));
  RunAnswer next = startText(2, "again");
  ASSERT_EQ(next.status, 0u) << next.error;
  EXPECT_EQ(next.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_END_TURN));
}

TEST_F(StartRunTest, TheJournalKeepsTheManifestAtRunStartedAndTheStopReasonAtRunFinished) {
  openSession();
  enqueue(Reply().text("noted"));
  ASSERT_EQ(startText(1, "hi").status, 0u);
  const std::string path = session->core->runJournalDirectory + "/tool-observations.jsonl";
  auto text = testing_support::readTextFile(path);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_THAT(*text, testing::HasSubstr(R"("run_started")"));
  EXPECT_THAT(*text, testing::HasSubstr(R"("quarniks:identity")"));
  EXPECT_THAT(*text, testing::HasSubstr(R"("run_finished")"));
  EXPECT_THAT(*text, testing::HasSubstr(R"("end_turn")"));
}

}  // namespace
}  // namespace engine::core
