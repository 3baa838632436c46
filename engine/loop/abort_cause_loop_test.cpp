// A run's tool calls see why the run was aborted next to its abort flag, so a tool that starts
// children of its own (a batch of subagents) can hand the cause on to them.
#include <atomic>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/loop/loop_fixture_test.h"
#include "engine/run/run_outcome.h"

namespace engine::loop {
namespace {

using testing_loop::Reply;

struct AbortSighting {
  run::AbortSignal* signal = nullptr;
  const std::atomic<std::uint8_t>* cause = nullptr;
  std::uint8_t causeSeen = 0;
  bool flagSeen = false;
};

// A host tool that times the run out, then reads the flag and the cause through its context.
std::expected<std::string, Error> timeRunOut(tools::ToolContext& context, std::string_view, void* handlerContext) {
  auto& seen = *static_cast<AbortSighting*>(handlerContext);
  seen.signal->raise(run::AbortReason::Timeout);
  seen.flagSeen = support::abortRequested(context.abortFlag);
  seen.cause = context.abortCause;
  if (context.abortCause != nullptr) seen.causeSeen = context.abortCause->load(std::memory_order_acquire);
  return std::string("timed out");
}

class AbortCauseRun : public testing_loop::ToolLoopRun {
 protected:
  std::atomic<std::uint8_t> bypass_{static_cast<std::uint8_t>(tools::PermissionMode::BypassPermissions)};
};

TEST_F(AbortCauseRun, AToolCallReadsTheRunsAbortCause) {
  run::AbortSignal signal;
  AbortSighting seen{.signal = &signal};
  std::vector<tools::DynamicToolEntry> dynamic(1);
  dynamic[0].name = "TimeRunOut";
  dynamic[0].text = timeRunOut;
  dynamic[0].handlerContext = &seen;
  options_.toolContext.dynamicTools = &dynamic;
  options_.abortSignal = &signal;
  permissions_.mode = &bypass_;

  enqueue(Reply().tool("toolu_1", "TimeRunOut", "{}"));
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::Aborted);
  EXPECT_TRUE(seen.flagSeen);
  EXPECT_EQ(seen.cause, &signal.reason);
  EXPECT_EQ(seen.causeSeen, static_cast<std::uint8_t>(run::AbortReason::Timeout));
}

}  // namespace
}  // namespace engine::loop
