// The composed application's bridge table: after the start every one of the 98 entries has left
// the placeholder that answers "NotImplemented", so no method the page may call is unserved.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/bridge_table.h"
#include "app/shell/driven_primary_test.h"

namespace app::shell::testing {
namespace {

TEST(BridgeComposition, AComposedApplicationServesEveryMethodOfTheTable) {
  TestHome home;
  // The placeholders a freshly written table holds, to tell them from a real handler.
  BridgeTable fresh;
  composeBridgeTable(fresh, nullptr, false);
  std::vector<std::string> unserved;
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    const BridgeTable& table = d.shell.connection->bridge;
    for (std::size_t i = 0; i < table.sync.size(); ++i) {
      ASSERT_EQ(table.sync[i].name, kBridgeMethodNames[i]);
      if (table.sync[i].handler == nullptr || table.sync[i].handler == fresh.sync[i].handler)
        unserved.emplace_back(table.sync[i].name);
    }
    for (std::size_t i = 0; i < table.deferred.size(); ++i) {
      ASSERT_EQ(table.deferred[i].name, kBridgeMethodNames[kSyncBridgeMethodCount + i]);
      if (table.deferred[i].handler == nullptr || table.deferred[i].handler == fresh.deferred[i].handler)
        unserved.emplace_back(table.deferred[i].name);
    }
  });
  EXPECT_EQ(result, "");
  std::string names;
  for (const std::string& n : unserved) names += n + " ";
  EXPECT_TRUE(unserved.empty()) << "still on the placeholder: " << names;
}

// When the state root's "mcp" folder cannot be had (a file holds its name), the start goes on
// without the MCP record, and the MCP methods still answer from their own handlers: each says the
// MCP runtime is not there, none that it was never built.
TEST(BridgeComposition, WithoutTheMcpFolderTheMcpMethodsStillAnswer) {
  TestHome home;
  ASSERT_TRUE(createDirectories(home.stateRoot()));
  home.dir.write("data/Orvane/mcp", "not a folder");
  BridgeTable fresh;
  composeBridgeTable(fresh, nullptr, false);
  std::vector<std::string> replies;
  std::string setEnabled, refresh;
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_EQ(d.shell.app->mcp, nullptr);
    ASSERT_NE(d.call("orvane.events.connect", R"({"contractId":"orvane.renderer-bridge","contractRevision":1})")
                  .find("\"accepted\":true"),
              std::string::npos);
    const BridgeTable& table = d.shell.connection->bridge;
    for (std::size_t i = 0; i < table.sync.size(); ++i) {
      if (!table.sync[i].name.starts_with("orvane.mcp.")) continue;
      EXPECT_NE(table.sync[i].handler, fresh.sync[i].handler) << table.sync[i].name;
      replies.push_back(std::string(table.sync[i].name) + ": " + d.call(table.sync[i].name, "{}"));
    }
    // A well-formed change is refused as one without an MCP runtime to make it.
    setEnabled = d.call("orvane.mcp.setServerEnabled",
                        R"({"serverId":"files","expectedDesiredGeneration":"1","enabled":true})");
    refresh = d.call("orvane.mcp.refreshCatalog", "{}");
  });
  EXPECT_EQ(result, "");
  ASSERT_EQ(replies.size(), 15u);
  for (const std::string& reply : replies) {
    EXPECT_EQ(reply.find("NotImplemented"), std::string::npos) << reply;
    EXPECT_FALSE(reply.ends_with(": ")) << reply << "(no answer)";
  }
  EXPECT_EQ(setEnabled, Driven::failed("RuntimeUnavailable"));
  EXPECT_EQ(refresh, Driven::ok(R"({"outcome":"unavailable"})"));
}

}  // namespace
}  // namespace app::shell::testing
