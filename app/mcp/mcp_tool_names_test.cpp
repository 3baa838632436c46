/*
 * Checks the naming rule against a fixed digest, then the lookup against a small state built in
 * memory. That state has one server whose tools come from the held catalog and one whose tool is
 * kept only in the registry. The lookup cases build most of their names with the function under
 * test, so the fixed digest alone pins the rule itself.
 */
#include "app/mcp/mcp_tool_names.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_registry_state.h"

namespace app::mcp {
namespace {

// The name the engine gives, worked out by hand from its rule: SHA-256 of the tag with its zero
// byte, 32 bytes of 0x11 and "echo"; its first 16 bytes in hex.
TEST(McpToolNames, TheModelFacingNameFollowsTheEnginesRule) {
  Digest identity{};
  identity.fill(0x11);
  // A literal, so that a change to the tag, the order of the hashed parts or the 16-byte cut fails
  // here.
  EXPECT_EQ(mcpModelFacingToolName("everything", identity, "echo"), "mcp__everything__ed0220f2fea72d917ac16a1e81238964");
  EXPECT_NE(mcpModelFacingToolName("everything", identity, "echo2"), mcpModelFacingToolName("everything", identity, "echo"));
}

TEST(McpToolNames, ANameReadsAsItsServerAndToolFromTheCatalogOrTheRegistry) {
  McpManagementState m;
  m.present = true;
  m.registry.loaded = true;
  const std::string everythingId = "srv-everything", filesId = "srv-files";
  McpServerRecord everything;
  everything.id = everythingId;
  everything.namespace_ = "everything";
  everything.display_name = "Everything";
  McpServerRecord files;
  files.id = filesId;
  files.namespace_ = "files";
  files.display_name = "My files";
  files.tools = {"read_file"};  // allowed in the registry; its server is not in the catalog now
  m.registry.document.servers = {everything, files};
  // Derived from the same ids as the records: the lookup computes the identity again from the
  // record's id and skips catalog tools whose identity differs.
  const Digest everythingIdentity = mcpServerBindingIdentity(everythingId);
  const Digest filesIdentity = mcpServerBindingIdentity(filesId);
  const StateAllocator& heap = systemStateAllocator();
  auto* held = makeStateRecord<McpCatalogResult>(heap, heap).release();
  held->catalog = makeStateRecord<McpBoundCatalog>(heap, heap);
  held->catalog->tools.emplace_back("echo", everythingIdentity);
  held->catalog->tools.emplace_back("add", everythingIdentity);
  m.authority.heldCatalog = held;

  struct Case {
    const char* name;
    std::string modelName;
    const char* server;  // null: not named
    const char* tool;
  };
  // The refusals end at different steps: "Bash" lacks the prefix, "mcp__everything" has no second
  // separator, and the empty namespace puts the separator at position 0. With the other server's
  // identity the namespace is found, but no tool's digest agrees.
  const Case cases[] = {
      {"a catalog tool", mcpModelFacingToolName("everything", everythingIdentity, "add"), "Everything", "add"},
      {"a registry tool of a server out of the catalog", mcpModelFacingToolName("files", filesIdentity, "read_file"),
       "My files", "read_file"},
      {"a tool neither lists", mcpModelFacingToolName("everything", everythingIdentity, "gone"), nullptr, nullptr},
      {"another server's identity", mcpModelFacingToolName("everything", filesIdentity, "echo"), nullptr, nullptr},
      {"a namespace no server has", mcpModelFacingToolName("other", everythingIdentity, "echo"), nullptr, nullptr},
      {"a built-in tool", "Bash", nullptr, nullptr},
      {"no digits", "mcp__everything", nullptr, nullptr},
      {"an empty namespace", "mcp____ed0220f2fea72d917ac16a1e81238964", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto names = mcpToolNamesOf(m, c.modelName);
    if (c.server == nullptr) {
      EXPECT_FALSE(names.has_value());
      continue;
    }
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->server, c.server);
    EXPECT_EQ(names->tool, c.tool);
  }
  // Without a loaded registry nothing is named.
  m.registry.loaded = false;
  // The first case resolved in the loop and the catalog is still held, so the cleared flag alone
  // makes the difference.
  EXPECT_FALSE(mcpToolNamesOf(m, cases[0].modelName).has_value());
}

}  // namespace
}  // namespace app::mcp
