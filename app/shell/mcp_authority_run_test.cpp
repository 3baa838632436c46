// The MCP authority as the composed application runs it: a stdio server of the npm "everything"
// package saved through the page's methods, bound by the first rebind, refreshed on the
// Executor when the "QZMCPCAT" timer fires, collected by the task-state step of the effects
// wake, and its connection tested in an engine runtime of the test's own.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/shell/driven_primary_test.h"
#include "tests/support/source_tree.h"

namespace app::shell::testing {
namespace {

constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";

std::string everythingScript() {
  const std::filesystem::path script =
      testing_support::sourcePath("tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
  EXPECT_TRUE(std::filesystem::exists(script)) << "missing MCP server " << script << " (run scripts/install-deps)";
  return script.string();
}

const ui::null_platform::TimerEntry* catalogTimer(const ui::null_platform::NullPlatformState& p) {
  for (std::size_t i = 0; i < p.timerCount; ++i)
    if (p.timers[i].id == kMcpCatalogTag && p.timers[i].active) return &p.timers[i];
  return nullptr;
}

bool rebound(Driven& d) {
  return d.app().mcpAuthorization.runtime.rebindJob == nullptr && d.app().mcp->runtimeRebindState != 1;
}

std::string generation(const mcp::McpManagementState& m) { return std::to_string(m.registry.document.generation); }

TEST(McpAuthorityRun, TheTimerRefreshesTheSelectionOnTheExecutorAndTheWakeCollectsIt) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    ComposedApplication& app = d.app();
    ASSERT_NE(app.mcp, nullptr);
    mcp::McpManagementState& m = *app.mcp;
    const mcp::McpAuthority& a = m.authority;
    // Composed over the Executor and the shell's timer: available, with nothing to offer yet.
    EXPECT_TRUE(a.initialized);
    EXPECT_TRUE(a.managementAvailable);
    EXPECT_TRUE(a.wake.installed);
    EXPECT_EQ(a.workQueue.context, app.executor);

    const std::string created = d.call(
        "orvane.mcp.createStdioServer",
        R"({"displayName":"Everything","command":"/usr/bin/node","arguments":[")" + everythingScript() +
            R"(","stdio"],"cwd":null,"environmentNames":[],"negotiation":"automatic","timeoutMs":30000,)"
            R"("expectedDesiredGeneration":"0"})");
    ASSERT_EQ(created, Driven::ok(R"({"outcome":"saved","desiredGeneration":"1"})"));
    ASSERT_TRUE(wakeUntil(d, [&] { return rebound(d); })) << "the first rebind did not end";
    ASSERT_EQ(m.runtimeRebindState, 0);  // installed
    const std::string id(m.registry.document.servers.at(0).id);
    ASSERT_EQ(d.call("orvane.mcp.setAllowedTools", R"({"serverId":")" + id + R"(","expectedDesiredGeneration":")" +
                                                       generation(m) + R"(","toolNames":["echo"]})"),
              Driven::ok(R"({"outcome":"saved","desiredGeneration":"2"})"));

    // New Task Sessions would take echo.
    mcp::McpTaskSessionSelection held = mcp::mcpTaskSessionSelection(&m);
    ASSERT_EQ(held.status, 0);
    ASSERT_EQ(held.selection->entries.size(), 1u);
    EXPECT_EQ(held.selection->entries[0].toolName, "echo");
    ASSERT_NE(a.heldCatalog, nullptr);
    const std::uint64_t firstCatalog = a.heldCatalog->catalog->catalogGeneration;

    // The timer fires: a refresh job goes to the Executor and the authority says so at once. It
    // renews a selection that still fits the registry, so new Task Sessions keep taking echo
    // until the renewed selection replaces it.
    const std::uint64_t revision = app.workbench->revision;
    ASSERT_EQ(d.timer(kMcpCatalogTag), ui::PlatformError::Success);
    EXPECT_GT(app.workbench->revision, revision);
    EXPECT_EQ(d.lastEvent(),
              "orvane:workbench-changed {\"revision\":\"" + std::to_string(app.workbench->revision) + "\"}");
    ASSERT_NE(a.pendingJob, nullptr);
    EXPECT_EQ(a.selection.tag, 0);
    EXPECT_EQ(mcp::mcpTaskSessionSelection(&m).status, 0);

    // The job's notice wakes the loop; the task-state step takes the job in.
    ASSERT_TRUE(wakeUntil(d, [&] { return a.pendingJob == nullptr; })) << "the refresh job was not collected";
    held = mcp::mcpTaskSessionSelection(&m);
    ASSERT_EQ(held.status, 0);
    ASSERT_EQ(held.selection->entries.size(), 1u);
    EXPECT_EQ(held.selection->entries[0].toolName, "echo");
    ASSERT_TRUE(a.selection.catalogGeneration.has_value());
    EXPECT_GT(*a.selection.catalogGeneration, firstCatalog);
    EXPECT_FALSE(a.refreshFailed);
    // Further wakes start nothing: the wake the authority posts is the effects wake, not the
    // timer, so a finished refresh does not start the next one.
    const std::uint64_t requests = a.requestGeneration;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    EXPECT_EQ(a.pendingJob, nullptr);
    EXPECT_EQ(a.requestGeneration, requests);

    // A held catalog due in 35 s arms the one-shot "QZMCPCAT" timer for then (the server's own
    // catalog lives too briefly to be refreshed on a timer); once due, the pump starts the job.
    const std::uint64_t now = monotonicMillis(&app.services).value;
    m.authority.refreshDue = now + 35'000;
    mcp::pumpMcpAuthority(m);
    const ui::null_platform::TimerEntry* timer = catalogTimer(d.platform);
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->repeat);
    EXPECT_GT(timer->intervalNs, 30'000'000'000u);
    EXPECT_LE(timer->intervalNs, 35'000'000'000u);
    m.authority.refreshDue = now;
    mcp::pumpMcpAuthority(m);
    EXPECT_NE(a.pendingJob, nullptr);
    EXPECT_EQ(a.requestGeneration, requests + 1);
    ASSERT_TRUE(wakeUntil(d, [&] { return a.pendingJob == nullptr; }));
    EXPECT_EQ(mcp::mcpTaskSessionSelection(&m).status, 0);
  });
  EXPECT_EQ(result, "");
}

// Starts the application with the everything server configured, waits for its first rebind, has
// the catalog timer start a refresh job and waits, without running the loop, until the job has
// finished on the Executor: a finished job that the loop has not taken in yet.
void startAndFinishACatalogRefresh(Driven& d, const mcp::McpAuthority*& authority) {
  ASSERT_EQ(d.start(), ui::PlatformError::Success);
  ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
  const mcp::McpAuthority& a = d.app().mcp->authority;
  ASSERT_EQ(d.call("orvane.mcp.createStdioServer",
                   R"({"displayName":"Everything","command":"/usr/bin/node","arguments":[")" + everythingScript() +
                       R"(","stdio"],"cwd":null,"environmentNames":[],"negotiation":"automatic",)"
                       R"("timeoutMs":30000,"expectedDesiredGeneration":"0"})"),
            Driven::ok(R"({"outcome":"saved","desiredGeneration":"1"})"));
  ASSERT_TRUE(wakeUntil(d, [&] { return rebound(d); })) << "the first rebind did not end";
  ASSERT_TRUE(wakeUntil(d, [&] { return a.pendingJob == nullptr; }));
  ASSERT_EQ(d.timer(kMcpCatalogTag), ui::PlatformError::Success);
  const mcp::McpRefreshJob* job = a.pendingJob;
  ASSERT_NE(job, nullptr);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (job->state.load() != 2 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(job->state.load(), 2) << "the refresh job did not finish";
  authority = &a;
}

// The page's refresh runs the application pump first: a refresh job that has finished but was
// not yet taken in is collected, so the page's request starts a new one instead of answering
// "busy" behind a job that is already over.
TEST(McpAuthorityRun, ARefreshFromThePageTakesInAFinishedJobBeforeItAsks) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    const mcp::McpAuthority* authority = nullptr;
    startAndFinishACatalogRefresh(d, authority);
    if (::testing::Test::HasFatalFailure()) return;
    const mcp::McpAuthority& a = *authority;
    const std::uint64_t requests = a.requestGeneration;

    EXPECT_EQ(d.call("orvane.mcp.refreshCatalog", "{}"), Driven::ok(R"({"outcome":"started"})"));
    EXPECT_EQ(a.requestGeneration, requests + 1);
    ASSERT_NE(a.pendingJob, nullptr);
    ASSERT_TRUE(wakeUntil(d, [&] { return a.pendingJob == nullptr; })) << "the page's refresh was not collected";
    EXPECT_FALSE(a.refreshFailed);
  });
  EXPECT_EQ(result, "");
}

// The catalog timer runs the application pump before its own refresh step: a job that finished
// but was not taken in yet is collected (its selection installed) and the timer's refresh starts
// the next one, instead of superseding the finished job and throwing its result away.
TEST(McpAuthorityRun, TheCatalogTimerTakesInAFinishedJobBeforeItRefreshes) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    const mcp::McpAuthority* authority = nullptr;
    startAndFinishACatalogRefresh(d, authority);
    if (::testing::Test::HasFatalFailure()) return;
    const mcp::McpAuthority& a = *authority;
    ASSERT_TRUE(a.selection.catalogGeneration.has_value());
    const std::uint64_t held = *a.selection.catalogGeneration;
    const std::uint64_t requests = a.requestGeneration;

    ASSERT_EQ(d.timer(kMcpCatalogTag), ui::PlatformError::Success);
    ASSERT_TRUE(a.selection.catalogGeneration.has_value());
    EXPECT_GT(*a.selection.catalogGeneration, held) << "the finished job's selection is installed";
    EXPECT_EQ(a.requestGeneration, requests + 1);
    ASSERT_NE(a.pendingJob, nullptr) << "the timer's own refresh runs";
    ASSERT_TRUE(wakeUntil(d, [&] { return a.pendingJob == nullptr; }));
    EXPECT_FALSE(a.refreshFailed);
  });
  EXPECT_EQ(result, "");
}

// Once the Workbench stops, the catalog timer starts nothing, but the page still hears of the
// revision that stands.
TEST(McpAuthorityRun, TheCatalogTimerWhileTheWorkbenchStopsOnlyPublishes) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    Workbench& w = *d.app().workbench;
    const mcp::McpAuthority& a = d.app().mcp->authority;
    const std::uint64_t requests = a.requestGeneration;
    w.shuttingDown = 1;
    w.revision += 1;
    const std::uint64_t revision = w.revision;
    const auto fired = d.timer(kMcpCatalogTag);
    w.shuttingDown = 0;
    EXPECT_EQ(fired, ui::PlatformError::Success);
    EXPECT_EQ(w.revision, revision) << "no MCP step raised it";
    EXPECT_EQ(a.requestGeneration, requests);
    EXPECT_EQ(d.lastEvent(), "orvane:workbench-changed {\"revision\":\"" + std::to_string(revision) + "\"}");
  });
  EXPECT_EQ(result, "");
}

// Once the application's shutdown began, the page's catalog refresh answers "shutting_down"
// without running the pump or asking the authority.
TEST(McpAuthorityRun, ARefreshFromThePageOnceTheShutdownBeganIsShuttingDown) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    const mcp::McpAuthority& a = d.app().mcp->authority;
    const std::uint64_t requests = a.requestGeneration;
    const std::uint64_t revision = d.app().workbench->revision;
    d.app().workbench->shuttingDown = 1;
    EXPECT_EQ(d.call("orvane.mcp.refreshCatalog", "{}"), Driven::ok(R"({"outcome":"shutting_down"})"));
    EXPECT_EQ(a.requestGeneration, requests);
    EXPECT_EQ(d.app().workbench->revision, revision);
    d.app().workbench->shuttingDown = 0;
    EXPECT_NE(d.call("orvane.mcp.refreshCatalog", "{}"), Driven::ok(R"({"outcome":"shutting_down"})"));
  });
  EXPECT_EQ(result, "");
}

TEST(McpAuthorityRun, AConnectionTestRunsInAnEngineRuntimeOfItsOwn) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    mcp::McpManagementState& m = *d.app().mcp;
    ASSERT_EQ(d.call("orvane.mcp.createStdioServer",
                     R"({"displayName":"Everything","command":"/usr/bin/node","arguments":[")" + everythingScript() +
                         R"(","stdio"],"cwd":null,"environmentNames":[],"negotiation":"automatic",)"
                         R"("timeoutMs":30000,"expectedDesiredGeneration":"0"})"),
              Driven::ok(R"({"outcome":"saved","desiredGeneration":"1"})"));
    ASSERT_TRUE(wakeUntil(d, [&] { return rebound(d); }));
    const std::string id(m.registry.document.servers.at(0).id);
    const std::string ref = R"({"serverId":")" + id + R"(","expectedDesiredGeneration":"1"})";
    ASSERT_EQ(d.call("orvane.mcp.testConnection", ref), Driven::ok(R"({"outcome":"started"})"));
    EXPECT_EQ(d.call("orvane.mcp.testConnection", ref), Driven::ok(R"({"outcome":"busy"})"));
    ASSERT_TRUE(wakeUntil(d, [&] { return m.connectionTest.state != 0; })) << "the connection test did not end";
    EXPECT_EQ(m.connectionTest.state, 1);  // connected
    EXPECT_EQ(m.connectionTest.serverId, id);
    // What the application's own runtime found for the same server.
    ASSERT_NE(m.authority.heldCatalog, nullptr);
    const mcp::McpBoundCatalog& bound = *m.authority.heldCatalog->catalog;
    ASSERT_EQ(bound.servers.size(), 1u);
    EXPECT_GT(m.connectionTest.toolCount, 1u);
    EXPECT_EQ(m.connectionTest.toolCount, bound.servers[0].toolCount);
    EXPECT_EQ(m.connectionTest.issueCount, bound.issues.size());
    EXPECT_EQ(d.app().mcpAuthorization.runtime.connectionTest, nullptr);
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
