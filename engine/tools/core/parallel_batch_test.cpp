/*
 * Runs groups of fake tool calls through the batch code and checks results, order, threads and the
 * point where a group stops. CountingHost plays the tools: it records the inputs it ran, the
 * threads used and the peak overlap. The tests read these records once the batch has returned,
 * when no worker is left to change them.
 */
#include "engine/tools/core/parallel_batch.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/core/tool_context.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

// A host whose read-only tool "Look" takes a moment, so that calls of a chunk overlap; it
// counts how many run at once. "Boom" ends in a fatal host failure.
class CountingHost : public ToolSource {
 public:
  // Several workers are in here at once, hence the atomic counters and the mutex around the
  // containers.
  std::expected<ToolOutcome, Error> invokeTool(ToolContext&, std::string_view name,
                                               std::string_view input) override {
    const int now = ++active;
    int seen = maxActive.load();
    // Raises the maximum to now unless another thread has already stored as much; a failed
    // exchange reloads seen, so the comparison is made afresh.
    while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
    }
    // Keeps the call active long enough for other workers to enter; without it a call could end
    // before the next thread starts, and the overlap might stay at 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      ran.emplace_back(input);
    }
    --active;
    ToolOutcome outcome;
    if (name == "Boom") {
      outcome.hostOutcome = HostOutcome::HostFatal;
    } else {
      outcome.outputText = "result of " + std::string(input);
    }
    return outcome;
  }
  ToolDescription describeTool(std::string_view) override {
    ToolDescription d;
    d.found = true;
    d.provenance = 1;
    return d;
  }
  std::optional<std::string> toolNameAt(std::size_t) override { return std::nullopt; }

  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::string> ran;
};

// Distinct inputs tie each result to its call: call 3 has the input {"n":3}, so its output must be
// result of {"n":3}.
std::vector<QueuedToolCall> looks(std::size_t n) {
  std::vector<QueuedToolCall> calls(n);
  for (std::size_t i = 0; i < n; ++i) {
    calls[i].toolName = "Look";
    calls[i].input = fmt::format("{{\"n\":{}}}", i);
    calls[i].toolUseId = fmt::format("toolu_{}", i);
  }
  return calls;
}

struct ParallelTest : ::testing::Test {
  // The context borrows the fixture's own host, so the two live equally long.
  ParallelTest() { context.toolSource = &host; }
  CountingHost host;
  ToolContext context;
};

TEST_F(ParallelTest, TwentyCallsRunInChunksOfAtMostEightAndKeepTheirOrder) {
  std::vector<QueuedToolCall> calls = looks(20);
  ASSERT_THAT(runToolBatchParallel(calls, context, "req000000001"), IsOk());
  EXPECT_LE(host.maxActive.load(), 8);
  // A lower bound of 2 proves overlap without demanding that eight threads meet in time.
  EXPECT_GE(host.maxActive.load(), 2);
  EXPECT_EQ(host.ran.size(), 20u);
  // No call fell back to the caller's thread.
  EXPECT_FALSE(host.threads.contains(std::this_thread::get_id()));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].outputText, "result of " + calls[i].input);
    EXPECT_FALSE(calls[i].isError);
  }
}

TEST_F(ParallelTest, AWorkerThatCannotStartRunsOnTheCallersThread) {
  std::vector<QueuedToolCall> calls = looks(2);
  ParallelGroupOptions options;
  // Slot 1 is refused, so call 0 gets a worker and call 1 runs inline, which makes two distinct
  // threads below.
  options.refuseWorkerStartForTesting = [](std::size_t slot) { return slot == 1; };
  ASSERT_THAT(runParallelGroup(calls, context, "req000000001", options), IsOk());
  EXPECT_EQ(calls[0].outputText, "result of {\"n\":0}");
  EXPECT_EQ(calls[1].outputText, "result of {\"n\":1}");
  EXPECT_TRUE(host.threads.contains(std::this_thread::get_id()));
  EXPECT_EQ(host.threads.size(), 2u);
}

TEST_F(ParallelTest, AWithdrawnCallEndsTheGroupAfterItsChunk) {
  std::vector<QueuedToolCall> calls = looks(12);
  calls[3].toolName = "Boom";
  // Calls 0 to 7 form the first chunk. The failure at 3 lets its seven neighbours finish, and
  // calls 8 to 11 are never started, so the host sees eight runs.
  EXPECT_THAT(runParallelGroup(calls, context, "req000000001"), ErrorIs(Error::HostToolFatal));
  for (std::size_t i = 0; i < 8; ++i) {
    if (i != 3) {
      EXPECT_EQ(calls[i].outputText, "result of " + calls[i].input) << i;
    }
  }
  EXPECT_TRUE(calls[3].outputText.empty());
  for (std::size_t i = 8; i < 12; ++i) EXPECT_TRUE(calls[i].outputText.empty()) << i;
  EXPECT_EQ(host.ran.size(), 8u);
}

TEST_F(ParallelTest, AWithdrawnInlineRunStartsNoFurtherWorkerOfItsChunk) {
  std::vector<QueuedToolCall> calls = looks(8);
  calls[2].toolName = "Boom";
  ParallelGroupOptions options;
  // Calls 0 and 1 are already on workers when call 2 fails inline, so they still finish. The start
  // loop breaks there, which leaves three runs.
  options.refuseWorkerStartForTesting = [](std::size_t slot) { return slot == 2; };
  EXPECT_THAT(runParallelGroup(calls, context, "req000000001", options),
              ErrorIs(Error::HostToolFatal));
  EXPECT_EQ(calls[0].outputText, "result of {\"n\":0}");
  EXPECT_EQ(calls[1].outputText, "result of {\"n\":1}");
  for (std::size_t i = 3; i < 8; ++i) EXPECT_TRUE(calls[i].outputText.empty()) << i;
  EXPECT_EQ(host.ran.size(), 3u);
}

}  // namespace
}  // namespace engine::tools
