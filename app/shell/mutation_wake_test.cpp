// The MCP and skill methods that commit a change wake the UI thread as every other committed
// mutation does: a wake that the host cannot schedule leaves the method's reply as it is and logs
// one warning line with the error's name.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/shell/driven_primary_test.h"
#include "app/skills/skill_catalog_coordinator.h"
#include "app/stores/compose.h"
#include "tests/support/source_tree.h"

namespace app::shell::testing {
namespace {

// The payload has exactly the two members that connectEvents asks for, with the revision as a
// number. Another id or revision would come back as accepted:false and stop the test at its
// connect assertion.
constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";
// The expected text ends in a newline because the captured lines are compared as whole strings.
constexpr std::string_view kWakeWarning =
    "warn: committed Workbench mutation could not schedule a UI wake: UnsupportedService\n";

TEST(McpUiWake, AWakeThatCannotBeScheduledIsLoggedAndTheReplyStands) {
  TestHome home;
  // An ASSERT that fails in the lambda returns from the lambda alone, so the check on the result
  // after runDriven still runs.
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    const std::filesystem::path script =
        testing_support::sourcePath("tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
    ASSERT_TRUE(std::filesystem::exists(script)) << "missing MCP server " << script << " (run scripts/install-deps)";
    // The request expects generation 0, that of a fresh home, and saving the first server moves it
    // to 1.
    ASSERT_EQ(d.call("orvane.mcp.createStdioServer",
                     R"({"displayName":"Everything","command":"/usr/bin/node","arguments":[")" + script.string() +
                         R"(","stdio"],"cwd":null,"environmentNames":[],"negotiation":"automatic",)"
                         R"("timeoutMs":30000,"expectedDesiredGeneration":"0"})"),
              Driven::ok(R"({"outcome":"saved","desiredGeneration":"1"})"));
    ComposedApplication& app = d.app();
    const mcp::McpAuthority& a = app.mcp->authority;
    // Three things have to be at rest: the rebind job, the rebind state and the authority's own
    // pending job.
    const auto idle = [&] {
      return app.mcpAuthorization.runtime.rebindJob == nullptr && app.mcp->runtimeRebindState != 1 &&
             a.pendingJob == nullptr;
    };
    // The log lines are counted exactly further down, so the work started by the save has to end
    // before the capture begins.
    ASSERT_TRUE(wakeUntil(d, idle)) << "the first rebind did not end";

    // From here the host cannot be woken from the bridge methods.
    auto* const wakeFromThread = app.services.platform.slots.wakeFromThread;
    // With this slot null the host offers no way to schedule a wake, which gives the
    // UnsupportedService of the warning. The pointer is saved first because the later waits run
    // with the real one again.
    app.services.platform.slots.wakeFromThread = nullptr;
    AppLogCapture capture;
    EXPECT_EQ(d.call("orvane.mcp.refreshCatalog", "{}"), Driven::ok(R"({"outcome":"started"})"));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{std::string(kWakeWarning)});
    // This wait runs with the slot still null, so the refresh must be collected without a wake
    // from the host.
    ASSERT_TRUE(wakeUntil(d, idle)) << "the page's refresh was not collected";
    EXPECT_EQ(d.call("orvane.mcp.applyConfiguration", "{}"), Driven::ok(R"({"outcome":"started"})"));
    // The capture keeps its lines: one from refreshCatalog and one from applyConfiguration make
    // two.
    EXPECT_EQ(capture.lines(), std::vector<std::string>(2, std::string(kWakeWarning)));
    app.services.platform.slots.wakeFromThread = wakeFromThread;
    ASSERT_TRUE(wakeUntil(d, idle)) << "the rebind did not end";
  });
  EXPECT_EQ(result, "");
}

TEST(SkillUiWake, AWakeThatCannotBeScheduledIsLoggedAndTheReplyStands) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    ComposedApplication& app = d.app();
    ASSERT_NE(app.workbench->stores, nullptr);
    const skills::SkillCatalogCoordinator& c = app.workbench->stores->skills.catalogs;
    // Both halves are needed, since a refresh that is due but not yet started has no running job.
    const auto idle = [&] { return !skills::skillCatalogJobRunning(c.personal) && !c.personal.refreshDue; };
    ASSERT_TRUE(wakeUntil(d, idle)) << "the personal catalog did not load";

    auto* const wakeFromThread = app.services.platform.slots.wakeFromThread;
    app.services.platform.slots.wakeFromThread = nullptr;
    // The capture starts after the personal catalog has loaded, so the one line expected below
    // belongs to the refresh call.
    AppLogCapture capture;
    const std::string reply = d.call("orvane.skills.refreshCatalog", "{}");
    EXPECT_EQ(reply, Driven::ok(R"({"accepted":true,"reason":null})"));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{std::string(kWakeWarning)});
    app.services.platform.slots.wakeFromThread = wakeFromThread;
    ASSERT_TRUE(wakeUntil(d, idle)) << "the refresh did not end";
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
