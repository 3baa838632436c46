/*
 * Runs tool call jobs through real and scripted tools and checks where each one ran and what its
 * slot holds afterwards. The fixture registers three dynamic tools and offers start, which makes a
 * slot and a job and hands them to startToolCallJob with a replaceable thread starter. Swapping
 * the starter forces the threaded, the inline or a delayed path. Slots of threaded jobs are read
 * after a join, except where the worker is known to be held back.
 */
#include "engine/context/tool_call_jobs.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/tools/file_tools/install.h"
#include "tests/support/temp_dir.h"

namespace engine::context {
namespace {

using tools::DynamicToolEntry;
using tools::ToolContext;

std::expected<std::string, Error> outOfMemoryTool(ToolContext&, std::string_view, void*) {
  return std::unexpected(Error::OutOfMemory);
}

// Fills in the pending request before returning UiPending, which gives the job a call that ended
// without a completed outcome.
std::expected<std::string, Error> askTool(ToolContext& context, std::string_view, void*) {
  context.pendingRequest->kind = "question";
  context.pendingRequest->payload = "{}";
  context.pendingRequest->present = true;
  return std::unexpected(Error::UiPending);
}

// Records the thread each call ran on.
std::expected<std::string, Error> whereTool(ToolContext&, std::string_view input, void* ctx) {
  // The vector has no lock, so this tool suits only calls that do not overlap: inline jobs or a
  // single worker, read after its join.
  auto* ids = static_cast<std::vector<std::pair<std::string, std::thread::id>>*>(ctx);
  ids->emplace_back(std::string(input), std::this_thread::get_id());
  return std::string("ran");
}

DynamicToolEntry dynamicTool(std::string name, tools::DynamicTextHandler handler, void* ctx = nullptr) {
  DynamicToolEntry e;
  e.name = std::move(name);
  e.text = handler;
  e.handlerContext = ctx;
  return e;
}

class ToolCallJobsTest : public ::testing::Test {
 protected:
  // The test that calls "Read" needs the file tool handlers; installing them once serves the whole
  // suite.
  static void SetUpTestSuite() { tools::installFileToolHandlers(); }

  void SetUp() override {
    context_.workingDirectory = dir_.path();
    dynamic_.push_back(dynamicTool("oom_tool", outOfMemoryTool));
    dynamic_.push_back(dynamicTool("ask_user", askTool));
    dynamic_.push_back(dynamicTool("where", whereTool, &where_));
    context_.dynamicTools = &dynamic_;
  }

  ToolCallStart start(std::string id, std::string name, std::string input,
                      const ToolCallThreadStarter& starter = startToolCallThread) {
    // The list owns each slot through a unique_ptr, so this reference stays valid when later slots
    // make the vector grow.
    ToolCallSlot& slot = newToolCallSlot(list_, std::move(id), std::move(name));
    // decodedInput stays null, so these jobs take the branch that passes the raw input text to
    // executeTool.
    ToolCallJob job;
    job.slot = &slot;
    job.context = &context_;
    job.input = std::move(input);
    job.requestId = "req000000001";
    return startToolCallJob(list_, workers_, std::move(job), starter);
  }

  testing_support::TempDir dir_;
  ToolContext context_;
  std::vector<DynamicToolEntry> dynamic_;
  std::vector<std::pair<std::string, std::thread::id>> where_;
  ToolCallJobList list_;
  run::RunWorkerSet workers_;
};

TEST_F(ToolCallJobsTest, JobsRunRealToolsOnWorkerThreads) {
  for (int i = 0; i < 4; ++i) dir_.write(fmt::format("f{}.txt", i), fmt::format("line {}\n", i));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(start(fmt::format("toolu_{}", i), "Read", fmt::format(R"({{"file_path":"f{}.txt"}})", i)),
              ToolCallStart::Thread);
  }
  EXPECT_EQ(workers_.workers.size(), 4u);
  // The join has to come before any slot is read, since the workers write outcome and done without
  // a lock.
  run::joinRunWorkers(workers_);
  ASSERT_EQ(list_.slots.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const ToolCallSlot& slot = *list_.slots[static_cast<std::size_t>(i)];
    SCOPED_TRACE(slot.callId);
    EXPECT_TRUE(slot.done);
    ASSERT_TRUE(slot.outcome.has_value());
    EXPECT_FALSE(slot.outcome->isError) << slot.outcome->outputText;
    EXPECT_EQ(slot.outcome->outputText, fmt::format("     1\tline {}\n", i));
  }
  releaseToolCallJobs(list_, workers_);
  EXPECT_TRUE(list_.slots.empty());
  EXPECT_TRUE(list_.jobs.empty());
}

TEST_F(ToolCallJobsTest, FailedThreadStartRunsEveryJobInlineInOrder) {
  int attempts = 0;
  // Drops the body without running it. The job still runs because startToolCallJob keeps its own
  // copy in the list and runs that one inline.
  const ToolCallThreadStarter failing = [&attempts](std::function<void()>) -> std::optional<std::thread> {
    ++attempts;
    return std::nullopt;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(start(fmt::format("toolu_{}", i), "where", fmt::format("{{\"n\":{}}}", i), failing),
              ToolCallStart::Inline);
    // Inline: the slot is done before the start returns.
    EXPECT_TRUE(list_.slots.back()->done);
  }
  EXPECT_EQ(attempts, 3);
  // The worker record is added before the starter is called, so this shows it is removed again
  // after each failed start.
  EXPECT_TRUE(workers_.workers.empty());
  ASSERT_EQ(where_.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(where_[i].first, fmt::format("{{\"n\":{}}}", i));
    EXPECT_EQ(where_[i].second, std::this_thread::get_id());
    ASSERT_TRUE(list_.slots[i]->outcome.has_value());
    EXPECT_EQ(list_.slots[i]->outcome->outputText, "ran");
  }
  releaseToolCallJobs(list_, workers_);
}

TEST_F(ToolCallJobsTest, ThrowingStarterAlsoFallsBackInline) {
  // startToolCallThread turns this exception into nullopt itself; a starter that lets it escape
  // exercises the catch in startToolCallJob.
  const ToolCallThreadStarter throwing = [](std::function<void()>) -> std::optional<std::thread> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_EQ(start("toolu_1", "where", "{}", throwing), ToolCallStart::Inline);
  EXPECT_TRUE(list_.slots.back()->done);
  // One entry shows that the job ran once, and was not repeated after the failed start.
  EXPECT_EQ(where_.size(), 1u);
  releaseToolCallJobs(list_, workers_);
}

TEST_F(ToolCallJobsTest, CallsWithoutACompleteOutcomeLeaveTheirSlotDoneAndEmpty) {
  // An executor error (OutOfMemory), then a pending call.
  for (std::string_view tool : {"oom_tool", "ask_user"}) {
    SCOPED_TRACE(tool);
    // Each tool runs once on a thread and once inline, because both ways have to leave the same
    // empty slot.
    for (const bool threaded : {true, false}) {
      const ToolCallThreadStarter none = [](std::function<void()>) -> std::optional<std::thread> {
        return std::nullopt;
      };
      (void)start("toolu_x", std::string(tool), "{}",
                  threaded ? ToolCallThreadStarter(startToolCallThread) : none);
      run::joinRunWorkers(workers_);
      EXPECT_TRUE(list_.slots.back()->done);
      EXPECT_FALSE(list_.slots.back()->outcome.has_value());
    }
  }
  releaseToolCallJobs(list_, workers_);
}

TEST_F(ToolCallJobsTest, ReleaseJoinsWorkersItWasNotToldAbout) {
  std::atomic<bool> release{false};
  // The thread starts at once but holds the body back until release is set, so the test decides
  // when the job runs.
  const ToolCallThreadStarter slowStarter = [&release](std::function<void()> body) {
    return startToolCallThread([&release, body = std::move(body)] {
      while (!release.load()) std::this_thread::yield();
      body();
    });
  };
  EXPECT_EQ(start("toolu_1", "where", "{}", slowStarter), ToolCallStart::Thread);
  // Reading the flag before the join is sound here, because the worker cannot write it until
  // release is stored below.
  EXPECT_FALSE(list_.slots.back()->done);
  // This has to precede the release call, whose join would otherwise wait forever for the spinning
  // worker.
  release.store(true);
  releaseToolCallJobs(list_, workers_);
  // The recorded call shows that the job finished before its slot and job were freed.
  EXPECT_EQ(where_.size(), 1u);
  EXPECT_TRUE(list_.slots.empty());
}

}  // namespace
}  // namespace engine::context
