// A registry document's memory on the roads that copy it inside the registry: the start that
// ends an OAuth operation a previous process left behind copies the document in the registry's
// memory, so each block refused there is an answer (OutOfMemory, or the registry left for
// recovery), never an escape, with registry.json and the credential store as they were.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_commit_plan.h"
#include "app/mcp/mcp_registry_transaction.h"
#include "app/mcp/registry_samples_test.h"
#include "app/mcp/registry_store_test.h"
#include "tests/support/temp_dir.h"

namespace app::mcp {
namespace {

using testing::documentOf;
using testing::McpRegistryStore;
using testing_support::TempDir;

class McpDocumentMemoryReading : public McpRegistryStore {
 protected:
  // registry.json with a refresh left running on an OAuth server, and its secrets stored.
  void seedInterruptedOperation() {
    McpSettingsDocument d = documentOf(3, {samples_.oauth("tracker", "tracker"), samples_.stdio("files", "files")});
    d.oauth_operation = samples_.refreshOf(d.servers[0]);
    seed(d);
    put("tracker/client", "c");
    put("tracker/access", "a");
    put("tracker/refresh", "r");
  }
  std::expected<void, Error> startWith(TestStateAllocator& memory, std::unique_ptr<McpManagementState>& state) {
    state = std::make_unique<McpManagementState>();
    return openMcpManagementAtStartup(*state, faulting_.io(), root_, store_, memory.allocator());
  }
};

// Ending the left-over operation copies the document, plans and commits in the registry's
// memory. Each request refused in turn: the start answers (OutOfMemory, or a registry left for
// recovery), nothing escapes, and what it answered without committing leaves registry.json and
// the tokens as they were; nothing of the allocator is left once the record goes.
TEST_F(McpDocumentMemoryReading, EndingALeftOverOperationAnswersEveryRefusedBlock) {
  seedInterruptedOperation();
  const std::string before = TempDir::read(mcpFile("registry.json"));
  std::uint64_t requests = 0;
  {
    TestStateAllocator memory;
    std::unique_ptr<McpManagementState> s;
    ASSERT_TRUE(startWith(memory, s).has_value());
    ASSERT_TRUE(s->registry.loaded);
    EXPECT_EQ(s->registry.recovery, 0);
    EXPECT_FALSE(s->registry.document.oauth_operation) << "the operation ended";
    EXPECT_EQ(s->registry.document.generation, 4u);
    requests = memory.requests();
  }
  ASSERT_GT(requests, 4u);
  for (std::uint64_t n = 1; n <= requests; ++n) {
    SCOPED_TRACE("request " + std::to_string(n));
    seedInterruptedOperation();
    TestStateAllocator refusing;
    refusing.refuseRequest(n);
    {
      std::unique_ptr<McpManagementState> s;
      std::expected<void, Error> opened;
      ASSERT_NO_THROW(opened = startWith(refusing, s));
      if (!opened) {
        EXPECT_EQ(opened.error(), Error::OutOfMemory);
      } else if (s->registry.recovery != 0 || s->registry.document.oauth_operation) {
        // Not ended: left for recovery, with the file and the tokens as they were.
        EXPECT_NE(s->registry.recovery, 0);
      }
      const std::string now = TempDir::read(mcpFile("registry.json"));
      if (now == before) {
        EXPECT_TRUE(stored("tracker/access"));
        EXPECT_TRUE(stored("tracker/refresh"));
      }
      EXPECT_TRUE(stored("tracker/client"));
      EXPECT_FALSE(exists("transaction.json") && now != before) << "a commit that ended left its record";
    }
    EXPECT_EQ(refusing.liveBlocks(), 0u);
    ::unlink(mcpFile("transaction.json").c_str());
  }
}


// The plan that marks the operation's server for sign-in again compares it with a copy of the
// current server, made in the current document's memory: each block of the plan refused in
// turn is an OutOfMemory plan, never an escape, and leaves nothing.
TEST(McpDocumentMemoryPlan, EachBlockOfAReauthorizationPlanRefusedInTurnIsOutOfMemory) {
  testing::Samples samples;
  McpSettingsDocument seeded = documentOf(3, {samples.oauth("tracker", "tracker"), samples.stdio("files", "files")});
  seeded.oauth_operation = samples.refreshOf(seeded.servers[0]);
  const std::string text = testing::textOf(seeded);
  std::uint64_t planRequests = 0;
  {
    TestStateAllocator memory;
    const auto current = readMcpSettingsDocument(text, kMcpRegistryLimits, memory.allocator());
    ASSERT_TRUE(current.has_value());
    McpSettingsDocument candidate = *current;
    candidate.generation = 4;
    candidate.oauth_operation.reset();
    candidate.servers[0].auth.oauth->status = kOAuthReauthRequired;
    candidate.servers[0].auth.oauth->grant.reset();
    const std::uint64_t before = memory.requests();
    const McpCommitPlan plan = planMcpRegistryCommit(memory.allocator(), &*current, candidate, 3, {},
                                                     kMcpRegistryLimits, McpCommitMode::ReauthRequired);
    ASSERT_FALSE(plan.error) << errorName(*plan.error);
    ASSERT_TRUE(plan.changed);
    planRequests = memory.requests() - before;
  }
  ASSERT_GT(planRequests, 2u);
  for (std::uint64_t n = 1; n <= planRequests; ++n) {
    SCOPED_TRACE("request " + std::to_string(n) + " of the plan");
    TestStateAllocator memory;
    {
      const auto current = readMcpSettingsDocument(text, kMcpRegistryLimits, memory.allocator());
      ASSERT_TRUE(current.has_value());
      McpSettingsDocument candidate = *current;
      candidate.generation = 4;
      candidate.oauth_operation.reset();
      candidate.servers[0].auth.oauth->status = kOAuthReauthRequired;
      candidate.servers[0].auth.oauth->grant.reset();
      memory.refuseRequest(memory.requests() + n);
      std::optional<McpCommitPlan> plan;
      ASSERT_NO_THROW(plan.emplace(planMcpRegistryCommit(memory.allocator(), &*current, candidate, 3, {},
                                                         kMcpRegistryLimits, McpCommitMode::ReauthRequired)));
      ASSERT_TRUE(plan->error.has_value());
      EXPECT_EQ(*plan->error, Error::OutOfMemory);
      EXPECT_FALSE(plan->changed);
    }
    EXPECT_EQ(memory.liveBlocks(), 0u);
  }
}

}  // namespace
}  // namespace app::mcp
