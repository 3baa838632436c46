// The MCP secret bound of the composed application as the page meets it: the snapshot offers it
// as "mcpSecretMaxBytes", and a secret of exactly that many bytes is captured, stored and seen
// as set, while one byte more is refused before it reaches the registry.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/mcp/mcp_credentials.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/shell/driven_primary_test.h"
#include "app/snapshot/snapshot_document.h"

namespace app::shell::testing {
namespace {

constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";

std::string snapshotText(Driven& d) {
  static std::string buffer(1 << 22, '\0');
  auto text = snapshot::buildWorkbenchSnapshot(d.app().snapshot, buffer.data(), buffer.size());
  return text ? std::string(*text) : "";
}

// The bare number after `"key":` in `text` (0 when it is not there).
std::size_t numberAfter(const std::string& text, std::string_view key) {
  const std::string lead = "\"" + std::string(key) + "\":";
  const std::size_t at = text.find(lead);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + lead.size(), nullptr, 10);
}

// Effects wakes until the MCP runtime's rebind has ended; false after a minute.
bool rebound(Driven& d) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (d.app().mcpAuthorization.runtime.rebindJob != nullptr || d.app().mcp->runtimeRebindState == 1) {
    if (std::chrono::steady_clock::now() > limit) return false;
    (void)d.wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(McpSecretBound, TheLongestSecretTheSnapshotOffersIsCapturedAndOneByteMoreIsRefused) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    const std::string before = snapshotText(d);
    ASSERT_NE(before.find("\"mcpSecretCapture\":true"), std::string::npos) << before;
    const std::size_t longest = numberAfter(before, "mcpSecretMaxBytes");
    ASSERT_GT(longest, 0u) << before;

    ASSERT_EQ(d.call("orvane.mcp.createStdioServer",
                     R"({"displayName":"Tracker","command":"/bin/false","arguments":[],"cwd":null,)"
                     R"("environmentNames":["TOKEN"],"negotiation":"automatic","timeoutMs":30000,)"
                     R"("expectedDesiredGeneration":"0"})"),
              Driven::ok(R"({"outcome":"saved","desiredGeneration":"1"})"));
    ASSERT_TRUE(rebound(d)) << "the first rebind did not end";
    const mcp::McpManagementState& m = *d.app().mcp;
    const std::string id(m.registry.document.servers.at(0).id);
    const auto capture = [&](std::size_t size) {
      return d.call("orvane.mcp.captureSecret", R"({"serverId":")" + id + R"(","expectedDesiredGeneration":")" +
                                                    std::to_string(m.registry.document.generation) +
                                                    R"(","slot":{"kind":"stdio_environment","name":"TOKEN"},)"
                                                    R"("secret":")" + std::string(size, 's') + "\"}");
    };
    EXPECT_EQ(capture(longest + 1), Driven::failed("InvalidBridgePayload"));
    EXPECT_EQ(m.registry.document.generation, 1u);
    ASSERT_EQ(capture(longest), Driven::ok(R"({"outcome":"saved","desiredGeneration":"2"})"));
    ASSERT_TRUE(rebound(d)) << "the rebind after the capture did not end";
    // The store gives the whole secret back to the runtime's reader.
    const auto& ref = m.registry.document.servers.at(0).transport.environment.at(0).credential_ref;
    ASSERT_TRUE(ref);
    const mcp::McpCredentialRead read =
        mcp::readMcpCredential(d.app().mcpAuthorization.runtime.credentialStore, std::string(*ref));
    EXPECT_EQ(read.kind, mcp::McpCredentialKind::Found);
    EXPECT_EQ(read.secret.view(), std::string(longest, 's'));
    const std::string after = snapshotText(d);
    EXPECT_NE(after.find(R"("name":"TOKEN","status":"set")"), std::string::npos) << after;
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
