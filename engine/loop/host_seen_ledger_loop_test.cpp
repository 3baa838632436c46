// Every run of the turn loop has its own zero-filled host seen ledger, handed to each of its
// tool calls, and the enumeration gate reads it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/loop/loop_fixture_test.h"
#include "engine/run/host_seen_ledger.h"

namespace engine::loop {
namespace {

using testing_loop::Reply;

struct LedgerSightings {
  std::vector<run::HostSeenLedger*> ledgers;
  // The ledger's governed-call count as each call found it.
  std::vector<std::uint64_t> governedBefore;
};

// A host tool that notes the ledger of its call and counts one governed call in it.
std::expected<std::string, Error> noteLedger(tools::ToolContext& context, std::string_view,
                                             void* handlerContext) {
  auto& seen = *static_cast<LedgerSightings*>(handlerContext);
  seen.ledgers.push_back(context.hostSeenLedger);
  if (context.hostSeenLedger == nullptr) return std::string("no ledger");
  std::lock_guard guard(context.hostSeenLedger->lock);
  seen.governedBefore.push_back(context.hostSeenLedger->governedCalls);
  ++context.hostSeenLedger->governedCalls;
  return std::string("noted");
}

class HostSeenLedgerRun : public testing_loop::ToolLoopRun {
 protected:
  std::atomic<std::uint8_t> bypass_{static_cast<std::uint8_t>(tools::PermissionMode::BypassPermissions)};
};

TEST_F(HostSeenLedgerRun, EachRunHasItsOwnZeroFilledLedgerSharedByItsCalls) {
  LedgerSightings seen;
  std::vector<tools::DynamicToolEntry> dynamic(1);
  dynamic[0].name = "NoteLedger";
  dynamic[0].text = noteLedger;
  dynamic[0].handlerContext = &seen;
  options_.toolContext.dynamicTools = &dynamic;
  permissions_.mode = &bypass_;

  enqueue(Reply().tool("toolu_1", "NoteLedger", "{}"));
  enqueue(Reply().tool("toolu_2", "NoteLedger", "{}"));
  enqueue(Reply().text("done"));
  ASSERT_TRUE(run().has_value());
  ASSERT_EQ(seen.ledgers.size(), 2u);
  ASSERT_NE(seen.ledgers[0], nullptr);
  EXPECT_EQ(seen.ledgers[0], seen.ledgers[1]);
  EXPECT_THAT(seen.governedBefore, testing::ElementsAre(0u, 1u));

  // The next run starts from zero again: nothing of the first run's ledger is carried over.
  enqueue(Reply().tool("toolu_3", "NoteLedger", "{}"));
  enqueue(Reply().text("done again"));
  ASSERT_TRUE(run().has_value());
  ASSERT_EQ(seen.ledgers.size(), 3u);
  ASSERT_NE(seen.ledgers[2], nullptr);
  EXPECT_EQ(seen.governedBefore[2], 0u);
}

}  // namespace
}  // namespace engine::loop
