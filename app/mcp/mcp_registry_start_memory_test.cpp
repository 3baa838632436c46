// The registry's own memory: the allocator the MCP record is started with is the registry's,
// the files the start reads are its blocks, and a commit's transaction writes the registry's
// text into a block of it, so a refusal there is OutOfMemory with the files as they were.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/registry_store_test.h"

namespace app::mcp {
namespace {

using testing::McpRegistryStore;

class McpRegistryMemory : public McpRegistryStore {
 protected:
  std::unique_ptr<McpManagementState> startFrom(TestStateAllocator& memory, std::expected<void, Error>* opened) {
    auto state = std::make_unique<McpManagementState>();
    *opened = openMcpManagementAtStartup(*state, faulting_.io(), root_, store_, memory.allocator());
    return state;
  }
  std::string fileText(std::string_view name) const {
    std::ifstream in(mcpFile(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// A transaction record left without a registry: reading it is the start's first request of the
// allocator, so refusing that request fails the start with OutOfMemory and leaves nothing; with
// registry.json there too, every request refused in turn does the same.
TEST_F(McpRegistryMemory, TheStartReadsItsFilesIntoTheRegistrysAllocator) {
  for (const bool withRegistry : {false, true}) {
    SCOPED_TRACE(withRegistry ? "registry.json and transaction.json" : "transaction.json alone");
    ::mkdir((tmp_.path() + "/mcp").c_str(), 0700);
    ::unlink(mcpFile("registry.json").c_str());
    if (withRegistry) seed(baseDocument());
    // Longer than a string keeps in itself, so reading it takes a block.
    tmp_.write("mcp/transaction.json", R"({"schema_version":1,"not":"a transaction record of this store"})");
    TestStateAllocator memory;
    std::expected<void, Error> opened;
    {
      auto state = startFrom(memory, &opened);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(state->registry.allocator.context, memory.allocator().context) << "the registry keeps the allocator";
      EXPECT_EQ(state->registry.recovery, 1);  // the damaged record is left for the user
    }
    const std::uint64_t requests = memory.requests();
    ASSERT_GE(requests, withRegistry ? 3u : 1u);
    for (std::uint64_t n = 1; n <= requests; ++n) {
      TestStateAllocator refusing;
      refusing.refuseRequest(n);
      {
        auto state = startFrom(refusing, &opened);
        ASSERT_FALSE(opened.has_value()) << "request " << n;
        EXPECT_EQ(opened.error(), Error::OutOfMemory) << "request " << n;
      }
      EXPECT_EQ(refusing.liveBlocks(), 0u) << "request " << n;
    }
  }
}

// The registry's text a commit writes is a block of the registry's allocator: refused, the
// commit is OutOfMemory before anything is written, and the next commit goes through.
TEST_F(McpRegistryMemory, ACommitsRegistryTextIsABlockOfTheRegistrysAllocator) {
  seed(baseDocument());
  TestStateAllocator memory;
  std::expected<void, Error> opened;
  auto s = startFrom(memory, &opened);
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(s->registry.loaded);
  const std::string before = fileText("registry.json");
  McpSettingsDocument candidate = baseDocument();
  candidate.generation = 2;
  candidate.servers[0].display_name = "Edited";
  {
    McpRegistryCommit commit = commitOf(*s, candidate, {});
    memory.refuseAllFrom(memory.requests() + 1);
    const auto refused = executeMcpRegistryCommit(s->registry, commit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error::OutOfMemory);
    memory.refuseRequest(0);
  }
  EXPECT_EQ(fileText("registry.json"), before);
  EXPECT_FALSE(exists("transaction.json"));
  EXPECT_EQ(s->registry.document.generation, 1u);
  McpRegistryCommit commit = commitOf(*s, candidate, {});
  EXPECT_EQ(executeMcpRegistryCommit(s->registry, commit).value_or(0), 1);
  EXPECT_EQ(s->registry.document.generation, 2u);
  EXPECT_NE(fileText("registry.json"), before);
}

}  // namespace
}  // namespace app::mcp
