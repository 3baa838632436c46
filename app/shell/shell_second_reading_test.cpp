// The start over a stored registry whose MCP record's memory refuses each block from the schema
// prescan's parse up to the first connection summary: every one of them fails the start with
// OutOfMemory at that block, and nothing of the record is left.
#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/registry_samples_test.h"
#include "app/shell/app_composition.h"
#include "app/shell/driven_primary_test.h"

namespace app::shell {
namespace {

using testing::Driven;
using testing::runDriven;
using testing::TestHome;

TEST(ComposeOnStartMemory, EachBlockFromThePrescanToTheFirstSummaryRefusedFailsTheStart) {
  // The record (1), the registry's text (2), its document's list memory, arena and parse (3 to
  // 5), the prescan's parse (6 to 13), the registry's encoding (14), the first connection summary
  // (15).
  for (std::uint64_t refuse = 6; refuse <= 15; ++refuse) {
    SCOPED_TRACE(refuse);
    TestHome home;
    ASSERT_TRUE(createDirectories(home.stateRoot() + "/mcp"));
    home.dir.write("data/Orvane/mcp/registry.json", mcp::testing::textOf(mcp::testing::documentOf(1, {})));
    TestStateAllocator memory;
    memory.refuseRequest(refuse);
    const std::string result = runDriven(
        home,
        [&](Driven& d) {
          EXPECT_EQ(d.start(), platformErrorOf(Error::OutOfMemory));
          EXPECT_EQ(memory.requests(), refuse);
          EXPECT_EQ(d.app().mcp, nullptr);
          EXPECT_FALSE(d.app().mcpAuthorization.composed);
          EXPECT_EQ(memory.liveBlocks(), 0u);
        },
        {}, [&](StartupContext& context) { context.mcpAllocator = &memory.allocator(); });
    EXPECT_EQ(result, "");
    EXPECT_EQ(memory.liveBlocks(), 0u);
  }
}

}  // namespace
}  // namespace app::shell
