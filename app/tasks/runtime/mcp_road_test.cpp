// New Task Sessions and the MCP authority, over the real engine: the session takes the held
// selection, and a Run whose model calls the selected tool of the "everything" server (over
// stdio, through the session host's own MCP Runtime) gets that server's answer as its result.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/mcp_runtime.h"
#include "app/mcp/mcp_runtime_config.h"
#include "app/mcp/registry_samples_test.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "platform/crypto/sha256.h"
#include "tests/support/source_tree.h"

namespace app::road_test {
namespace {

std::string everythingScript() {
  const std::filesystem::path script =
      testing_support::sourcePath("tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
  EXPECT_TRUE(std::filesystem::exists(script)) << "missing MCP server " << script << " (run scripts/install-deps)";
  return script.string();
}

struct Wake {
  std::mutex lock;
  std::condition_variable signal;
  int count = 0;
  static void wake(void* self) noexcept {
    auto* w = static_cast<Wake*>(self);
    std::lock_guard guard(w->lock);
    ++w->count;
    w->signal.notify_all();
  }
};

// The engine's createSession, answering "MCP catalog not refreshed" (24) to a session with a
// selection while refuseSelections is set: the real engine gives that only in the moment between
// an applied configuration and its catalog's refresh.
std::atomic<bool> refuseSelections{false};
std::atomic<int> refusedSelections{0};
std::atomic<int> createSessionCalls{0};
AbiStatus createSessionEntry(Runtime* runtime, const SessionConfig* config, const SessionCallbacks* callbacks,
                             Session** out, AbiBuffer* error) {
  ++createSessionCalls;
  if (refuseSelections.load() && config != nullptr && config->host != nullptr && config->host->mcp_selection != nullptr) {
    ++refusedSelections;
    return DUVADAVAZ_MCP_CATALOG_NOT_REFRESHED;
  }
  return getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION)->session->createSession(runtime, config, callbacks, out, error);
}

class McpRoadTest : public RoadFixture {
 protected:
  void SetUp() override {
    scripted_.session.createSession = &createSessionEntry;
    open(&scripted_);
    management_.present = true;
    management_.authority.managementAvailable = true;
    runtime_.mcp = &management_;
  }
  void TearDown() override {
    // Sessions first: they hold the engine's view of the selection, not the authority's.
    RoadFixture::TearDown();
    mcp::teardownMcpService(job_);
  }

  // Applies a registry with "everything" (namespace "ev", tools ["echo"]) to the session host's
  // MCP Runtime as the authorization service does, and hands the job's selection to the
  // authority.
  mcp::McpSelection* refreshEverything() {
    mcp::McpServerRecord server = samples_.stdio("everything", "ev");
    server.transport.command = "node";
    server.transport.arguments = {{mcp::OptText(samples_.keep(everythingScript())), std::nullopt},
                                  {mcp::OptText("stdio"), std::nullopt}};
    server.transport.cwd = std::nullopt;
    server.tools = {"echo"};
    samples_.approve(server);
    summary_.document = mcp::testing::documentOf(5, {server});
    summary_.documentPresent = true;
    summary_.status.tag = 1;
    summary_.states.assign(1, mcp::McpConnectionState{});
    const char* path = std::getenv("PATH");
    job_.binding = mcp::buildMcpRuntimeConfig(posixStoreIo(), summary_,
                                              mcp::McpInheritedEnvironment{path ? path : "/usr/bin:/bin", {}});
    EXPECT_FALSE(job_.binding.failed) << errorName(job_.binding.error);
    job_.runtime = host_->mcpRuntime;
    job_.serverRequests.push_back({"everything", {"echo"}});
    Wake wake;
    job_.completion = {&wake, &Wake::wake};
    EXPECT_TRUE(mcp::startMcpRuntimeWorker(job_).has_value());
    {
      std::unique_lock guard(wake.lock);
      wake.signal.wait(guard, [&] { return wake.count == 1; });
    }
    job_.thread.join();
    job_.threadStarted = false;
    EXPECT_EQ(job_.outcome.kind, mcp::McpRuntimeOutcomeKind::refreshed);
    mcp::McpSelection* selection = job_.outcome.selection;
    job_.outcome.selection = nullptr;  // the authority owns it now
    mcp::McpAuthoritySelection held;
    held.tag = 0;
    held.selection = selection;
    mcp::setMcpAuthoritySelection(management_, held);
    return selection;
  }

  testing_support::ScriptedAbi scripted_;
  mcp::McpManagementState management_;
  mcp::testing::Samples samples_;
  mcp::McpConnectionSummary summary_;
  mcp::McpRuntimeJob job_;
};

// The name the engine shows the model for a selected tool: "mcp__", the namespace, "__", and 32
// hex digits of the tool's digest under its server's binding.
std::string modelFacingName(std::string_view nameSpace, const mcp::McpSelectionEntry& entry) {
  platform::crypto::Sha256 sha;
  sha.update(std::string_view("duvadavaz-r6-mcp-model-tool\0", 28));
  sha.update(std::span<const std::uint8_t>(entry.identity.data(), 32));
  sha.update(entry.toolName);
  const auto d = sha.digest();
  return "mcp__" + std::string(nameSpace) + "__" + platform::crypto::toHex(std::span<const std::uint8_t>(d.data(), 16));
}

TEST_F(McpRoadTest, ATaskSessionRecordsWhatTheAuthorityHeld) {
  // Not composed: no MCP.
  runtime_.mcp = nullptr;
  TaskSlot* none = createTask();
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->mcpMode, 2);
  runtime_.mcp = &management_;

  // A class (the authority is refreshing): no MCP.
  mcp::McpAuthoritySelection refreshing;
  refreshing.authorityClass = mcp::McpAuthorityClass::refreshing;
  mcp::setMcpAuthoritySelection(management_, refreshing);
  TaskSlot* loading = createTask();
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(loading->mcpMode, 2);

  // An empty selection: MCP is ready with nothing to offer.
  mcp::McpAuthoritySelection empty;
  empty.tag = 0;
  mcp::setMcpAuthoritySelection(management_, empty);
  TaskSlot* nothing = createTask();
  ASSERT_NE(nothing, nullptr);
  EXPECT_EQ(nothing->mcpMode, 1);

  // A held selection: the session has it.
  mcp::McpSelection* selection = refreshEverything();
  ASSERT_NE(selection, nullptr);
  TaskSlot* bound = createTask();
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->mcpMode, 0);

  // The engine has no refreshed catalog for the selection: the session is made once more
  // without it, and nothing of the first attempt is left taken.
  refusedSelections = 0;  // counted per run of the test (a repeated run starts again)
  refuseSelections = true;
  const std::uint64_t revision = wb_->revision;
  TaskSlot* retried = createTask();
  refuseSelections = false;
  ASSERT_NE(retried, nullptr);
  EXPECT_EQ(refusedSelections.load(), 1);
  EXPECT_EQ(retried->mcpMode, 2);
  // The renewal is the page's to see: the workbench revision moved by one.
  EXPECT_EQ(wb_->revision, revision + 1);
  // The authority was asked again (renewMcpAuthority): not composed over a registry here, it
  // now holds the class that says so instead of the refused selection.
  EXPECT_EQ(management_.authority.selection.tag, 1);
  EXPECT_EQ(management_.authority.selection.authorityClass, mcp::McpAuthorityClass::unavailable);
  EXPECT_EQ(wb_->nextTaskId, retried->id + 1);
  std::uint64_t sessions = 0;
  for (std::uint64_t i = 0; i < host_->slotCount; ++i) sessions += host_->slots[i] != nullptr ? 1 : 0;
  EXPECT_EQ(sessions, 5u);
}

// The host's MCP Runtime refuses a held selection it can no longer resolve before the engine is
// called: while it refreshes, when another runtime made it, and when its catalog is not the one
// published now. The creation fails with that error and takes nothing.
TEST_F(McpRoadTest, ASelectionTheHostsMcpRuntimeCannotResolveFailsTheCreationBeforeTheEngine) {
  mcp::McpSelection* selection = refreshEverything();
  ASSERT_NE(selection, nullptr);
  mcp::McpRuntimeState& m = *host_->mcpRuntime;
  ASSERT_TRUE(m.catalogPublished);
  ASSERT_EQ(selection->catalogGeneration, m.publishedCatalogGeneration);
  ASSERT_EQ(selection->runtimeIdentity, m.runtimeIdentity);
  struct Case {
    const char* name;
    void (*spoil)(mcp::McpRuntimeState&, mcp::McpSelection&);
    Error expected;
  };
  const Case cases[] = {
      {"refreshing", [](mcp::McpRuntimeState& r, mcp::McpSelection&) { r.operationBusy = true; },
       Error::McpRefreshInProgress},
      {"another runtime's", [](mcp::McpRuntimeState&, mcp::McpSelection& s) { ++s.runtimeIdentity; },
       Error::McpCatalogBindingMismatch},
      {"an older catalog", [](mcp::McpRuntimeState&, mcp::McpSelection& s) { --s.catalogGeneration; },
       Error::StaleMcpSelection},
      {"nothing published", [](mcp::McpRuntimeState& r, mcp::McpSelection&) { r.catalogPublished = false; },
       Error::StaleMcpSelection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t savedRuntime = selection->runtimeIdentity;
    const std::uint64_t savedGeneration = selection->catalogGeneration;
    const bool published = m.catalogPublished;
    {
      std::lock_guard guard(m.lock);
      c.spoil(m, *selection);
    }
    const int calls = createSessionCalls.load();
    const std::uint64_t nextId = wb_->nextTaskId;
    CreateTaskRequest request;
    request.workspaceId = 1;
    request.workspaceEpoch = 1;
    request.executionId = 1;
    request.executionRevision = 1;
    auto created = createTaskSession(runtime_, request);
    {
      std::lock_guard guard(m.lock);
      m.operationBusy = false;
      m.catalogPublished = published;
      selection->runtimeIdentity = savedRuntime;
      selection->catalogGeneration = savedGeneration;
    }
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), c.expected) << errorName(created.error());
    EXPECT_EQ(createSessionCalls.load(), calls) << "the engine was called";
    EXPECT_EQ(wb_->nextTaskId, nextId);
    for (std::uint64_t i = 0; i < host_->slotCount; ++i) EXPECT_EQ(host_->slots[i], nullptr);
  }
  // The selection as the host published it is bound.
  TaskSlot* bound = createTask();
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->mcpMode, 0);
}

TEST_F(McpRoadTest, ARunCallsTheSelectedToolAndGetsTheServersAnswer) {
  mcp::McpSelection* selection = refreshEverything();
  ASSERT_NE(selection, nullptr);
  ASSERT_EQ(selection->entries.size(), 1u);
  const std::string tool = modelFacingName("ev", selection->entries[0]);
  provider_.enqueue("/v1/messages", testing_support::sseResponse(
                                        reply({"Asking the server."}, {{tool, R"({"message":"orvane-mcp-ping"})"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"It answered."})));

  TaskSlot* task = createTask(2);  // full_access: the call needs no answer
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->mcpMode, 0);
  RunRequest request = prepareText(*task, "ask the echo tool");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run, std::chrono::seconds(60)));
  EXPECT_EQ(run.completion.outcome, 0);

  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The model was offered the tool, and the second turn carries the server's answer as the
  // call's result.
  EXPECT_NE(requests[0].body.find("\"name\":\"" + tool + "\""), std::string::npos) << requests[0].body;
  const std::string& second = requests[1].body;
  const auto result = second.find("\"tool_result\"");
  ASSERT_NE(result, std::string::npos) << second;
  EXPECT_NE(second.find("Echo: orvane-mcp-ping", result), std::string::npos) << second;
  EXPECT_EQ(second.find("\"is_error\":true"), std::string::npos) << second;
}

}  // namespace
}  // namespace app::road_test
