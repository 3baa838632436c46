#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/registry_samples_test.h"

namespace app::mcp {
namespace {

using testing::documentOf;
using testing::Samples;

// Staging an edit the registry's memory cannot plan carries OutOfMemory for the caller to fail
// with, rather than a refusal the user would read as a rejected change.
TEST(McpRegistryStaging, AnEditShortOfMemoryCarriesOutOfMemory) {
  Samples samples;
  TestStateAllocator memory;
  McpRegistryState registry;
  registry.allocator = memory.allocator();
  registry.document = documentOf(1, {samples.stdio("files", "files")});
  registry.loaded = true;
  McpSettingsDocument candidate = registry.document;
  candidate.generation = 2;
  candidate.servers[0].display_name = "Files";

  memory.refuseAllFrom(1);
  McpRegistryCommit refused = stageMcpServerEdit(registry, 1, candidate);
  EXPECT_EQ(refused.error, Error::OutOfMemory);
  EXPECT_NE(refused.kind, 2);
  releaseMcpCommitState(refused);

  memory.refuseAllFrom(0);
  McpRegistryCommit staged = stageMcpServerEdit(registry, 1, candidate);
  EXPECT_FALSE(staged.error);
  EXPECT_EQ(staged.kind, 2);
  releaseMcpCommitState(staged);
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

}  // namespace
}  // namespace app::mcp
