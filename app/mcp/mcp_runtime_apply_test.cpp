// The worker's checks of DuvadAvaz's apply report and its refusals, over a real DuvadAvaz runtime
// whose apply entry is wrapped: the wrapper forwards to the engine (or not) and may rewrite the
// report it got back, as a faulty or older engine would answer.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "app/mcp/mcp_adapter.h"
#include "app/mcp/mcp_runtime.h"
#include "app/mcp/mcp_runtime_config.h"
#include "app/mcp/registry_samples_test.h"

namespace app::mcp {
namespace {

using testing::Samples;

struct ApplyScript {
  bool forward = true;
  AbiStatus status = DUVADAVAZ_OK;  // answered instead of the engine's when not forwarded
  // Rewrites of the report, applied after the engine (or in place of it).
  std::optional<std::uint32_t> outcome;
  std::optional<std::uint32_t> structSize;
  std::int64_t firstDelta = 0;   // added to the first generation word
  std::int64_t secondDelta = 0;  // added to the second generation word
  std::optional<std::size_t> reservedWord;  // this reserved word is set to 1
  std::uint64_t catalogGeneration = 0;      // when not 0, the catalog generation reported
  bool shutDownDuringApply = false;
  // Seen by the wrapper.
  int calls = 0;
  std::uint64_t sentGeneration = 0;
};

ApplyScript* gScript = nullptr;
McpRuntimeState* gState = nullptr;
const DuvadAvazAbi* gReal = nullptr;

AbiStatus scriptedApply(Runtime* runtime, const McpConfigurationV1* config, McpApplyReportV1* report,
                        AbiBuffer* error) {
  ApplyScript& s = *gScript;
  ++s.calls;
  s.sentGeneration = config->desired_revision;
  AbiStatus status = s.status;
  if (s.forward) {
    status = gReal->mcp->applyMcpConfiguration(runtime, config, report, error);
  } else {
    report->outcome = MCP_APPLY_APPLIED;
    report->desired_revision = config->desired_revision;
    report->active_revision = config->desired_revision;
  }
  if (s.outcome) report->outcome = *s.outcome;
  if (s.structSize) report->struct_size = *s.structSize;
  report->desired_revision += static_cast<std::uint64_t>(s.firstDelta);
  report->active_revision += static_cast<std::uint64_t>(s.secondDelta);
  if (s.reservedWord) report->reserved[*s.reservedWord] = 1;
  if (s.catalogGeneration != 0) report->catalog_generation = s.catalogGeneration;
  if (s.shutDownDuringApply) {
    std::lock_guard guard(gState->lock);
    gState->shuttingDown = true;
  }
  return status;
}

// A real DuvadAvaz runtime whose MCP Runtime state calls the scripted apply.
class ScriptedEngine {
 public:
  explicit ScriptedEngine(ApplyScript& script) {
    gReal = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
    mcp_ = *gReal->mcp;
    mcp_.applyMcpConfiguration = scriptedApply;
    abi_ = *gReal;
    abi_.mcp = &mcp_;
    RuntimeConfigV1 config{};
    config.struct_size = RUNTIME_CONFIG_V1_SIZE;
    AbiBuffer error{};
    EXPECT_EQ(gReal->runtime->createRuntime(&config, nullptr, &runtime_, &error), 0u);
    if (error.length != 0) gReal->freeAbiBuffer(&error);
    auto state = openMcpRuntimeState(&abi_, runtime_, 7, systemStateAllocator());
    EXPECT_TRUE(state.has_value());
    state_ = *state;
    gScript = &script;
    gState = state_;
  }
  ~ScriptedEngine() {
    drainMcpRuntime(*state_);
    AbiBuffer error{};
    (void)gReal->runtime->destroyRuntime(runtime_, &error);
    if (error.length != 0) gReal->freeAbiBuffer(&error);
    detachMcpRuntimeEngine(*state_);
    destroyMcpRuntimeState(state_);
    gScript = nullptr;
    gState = nullptr;
  }
  McpRuntimeState& state() { return *state_; }

 private:
  DuvadAvazMcpGroup mcp_{};
  DuvadAvazAbi abi_{};
  Runtime* runtime_ = nullptr;
  McpRuntimeState* state_ = nullptr;
};

// A job of a registry with no ready server: its adapter has no connectors.
void fillEmptyJob(McpRuntimeJob& job, McpRuntimeState& state, std::uint64_t generation = 9) {
  McpConnectionSummary summary;
  summary.document = testing::documentOf(generation, {});
  summary.documentPresent = true;
  summary.status.tag = 1;
  job.binding = buildMcpRuntimeConfig(posixStoreIo(), summary, {});
  ASSERT_TRUE(job.binding.adapterBuilt && job.binding.adapterOwned);
  job.runtime = &state;
}

// An adapter with one stdio connector (nothing is started until DuvadAvaz opens a connection).
McpAdapter* connectorAdapter() {
  Samples samples;
  McpConnectionSummary summary = testing::readySummaryOf(3, {samples.stdio("files", "files")});
  McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), summary, {"/usr/bin:/bin", {}});
  EXPECT_FALSE(binding.failed) << errorName(binding.error);
  EXPECT_EQ(binding.adapter->connectors.size(), 1u);
  return binding.adapter;
}

struct ReportCase {
  const char* name;
  ApplyScript script;
  McpRuntimeOutcomeKind kind;
};

TEST(McpRuntimeApplyReport, EachAnswerOfDuvadAvazIsCheckedBeforeTheStateChanges) {
  auto with = [](auto change) {
    ApplyScript s;
    s.forward = false;
    change(s);
    return s;
  };
  const std::vector<ReportCase> cases = {
      {"stale, sent generation", with([](ApplyScript& s) { s.outcome = MCP_APPLY_STALE; s.secondDelta = 5; }),
       McpRuntimeOutcomeKind::kept},
      {"rejected, sent generation", with([](ApplyScript& s) { s.outcome = MCP_APPLY_REJECTED; }),
       McpRuntimeOutcomeKind::kept},
      {"stale, another first generation",
       with([](ApplyScript& s) { s.outcome = MCP_APPLY_STALE; s.firstDelta = 1; }), McpRuntimeOutcomeKind::notRun},
      {"applied, another first generation", with([](ApplyScript& s) { s.firstDelta = -1; }),
       McpRuntimeOutcomeKind::notRun},
      {"applied, another second generation", with([](ApplyScript& s) { s.secondDelta = 1; }),
       McpRuntimeOutcomeKind::notRun},
      {"outcome 0", with([](ApplyScript& s) { s.outcome = 0; }), McpRuntimeOutcomeKind::notRun},
      {"outcome 4", with([](ApplyScript& s) { s.outcome = 4; }), McpRuntimeOutcomeKind::notRun},
      {"short report", with([](ApplyScript& s) { s.structSize = 56; }), McpRuntimeOutcomeKind::notRun},
      {"first reserved word", with([](ApplyScript& s) { s.reservedWord = 0; }), McpRuntimeOutcomeKind::notRun},
      {"last reserved word", with([](ApplyScript& s) { s.reservedWord = 3; }), McpRuntimeOutcomeKind::notRun},
      {"status error", with([](ApplyScript& s) { s.status = DUVADAVAZ_OK + 1; }), McpRuntimeOutcomeKind::notRun},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyScript script = c.script;
    ScriptedEngine engine(script);
    McpRuntimeState& state = engine.state();
    McpAdapter* active = state.activeAdapter;
    {
      std::lock_guard guard(state.lock);
      state.publishedCatalogGeneration = 12;
      state.catalogPublished = true;
    }
    McpRuntimeJob job;
    fillEmptyJob(job, state);
    runMcpRuntimeWorker(job);
    EXPECT_EQ(job.outcome.kind, c.kind);
    EXPECT_FALSE(job.outcome.failed);
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(script.sentGeneration, 1u);  // the first apply of a session host sends 1, never 0
    // The job's adapter was released; nothing of the state changed but the published catalog.
    EXPECT_FALSE(job.binding.adapterBuilt);
    EXPECT_EQ(job.binding.adapter, nullptr);
    std::lock_guard guard(state.lock);
    EXPECT_EQ(state.activeAdapter, active);
    EXPECT_FALSE(state.adapterInstalled);
    EXPECT_EQ(state.configurationGeneration, 0u);
    EXPECT_EQ(state.appliedRegistryGeneration, 0u);
    EXPECT_TRUE(state.retiredAdapters.empty());
    EXPECT_FALSE(state.catalogPublished);
    EXPECT_EQ(state.publishedCatalogGeneration, 0u);
    EXPECT_FALSE(state.operationBusy);
    EXPECT_EQ(state.pendingOperations, 0u);
  }
}

TEST(McpRuntimeApplyReport, AnAppliedConfigurationIsInstalledAndTheNextOneSendsTheNextGeneration) {
  ApplyScript script;
  ScriptedEngine engine(script);
  McpRuntimeState& state = engine.state();
  McpAdapter* first = state.activeAdapter;
  McpRuntimeJob job;
  fillEmptyJob(job, state, 9);
  McpAdapter* adapter = job.binding.adapter;
  runMcpRuntimeWorker(job);
  EXPECT_EQ(job.outcome.kind, McpRuntimeOutcomeKind::refreshed);
  EXPECT_FALSE(job.outcome.failed);
  EXPECT_EQ(job.outcome.catalogResult, nullptr);  // no servers
  {
    std::lock_guard guard(state.lock);
    EXPECT_EQ(state.activeAdapter, adapter);
    EXPECT_TRUE(state.adapterInstalled);
    EXPECT_EQ(state.configurationGeneration, 1u);
    EXPECT_EQ(state.appliedRegistryGeneration, 9u);
    ASSERT_EQ(state.retiredAdapters.size(), 1u);
    EXPECT_EQ(state.retiredAdapters[0], first);
  }
  McpRuntimeJob second;
  fillEmptyJob(second, state, 10);
  runMcpRuntimeWorker(second);
  EXPECT_EQ(script.sentGeneration, 2u);
  EXPECT_EQ(second.outcome.kind, McpRuntimeOutcomeKind::refreshed);
  std::lock_guard guard(state.lock);
  EXPECT_EQ(state.configurationGeneration, 2u);
  EXPECT_EQ(state.appliedRegistryGeneration, 10u);
  // The first retired adapter had no connectors, so it was idle and freed: the list holds the
  // adapter the second job replaced.
  ASSERT_EQ(state.retiredAdapters.size(), 1u);
  EXPECT_EQ(state.retiredAdapters[0], adapter);
}

TEST(McpRuntimeApplyReport, AShutdownDuringTheApplyKeepsTheAdapterInTheRuntimeAndFetchesNothing) {
  ApplyScript script;
  script.shutDownDuringApply = true;
  ScriptedEngine engine(script);
  McpRuntimeState& state = engine.state();
  McpRuntimeJob job;
  fillEmptyJob(job, state);
  McpAdapter* adapter = job.binding.adapter;
  runMcpRuntimeWorker(job);
  EXPECT_EQ(job.outcome.kind, McpRuntimeOutcomeKind::notRun);
  EXPECT_EQ(job.outcome.catalogResult, nullptr);
  EXPECT_FALSE(job.binding.adapterBuilt);
  std::lock_guard guard(state.lock);
  EXPECT_EQ(state.activeAdapter, adapter);
  EXPECT_EQ(state.configurationGeneration, 1u);
  EXPECT_FALSE(state.catalogPublished);
  EXPECT_EQ(state.pendingOperations, 0u);
}

TEST(McpRuntimeApplyReport, AShutdownDuringAnApplyDuvadAvazDidNotTakeReleasesTheAdapterAndIsNotRun) {
  for (const std::uint32_t answer : {MCP_APPLY_STALE, MCP_APPLY_REJECTED}) {
    SCOPED_TRACE(answer);
    ApplyScript script;
    script.forward = false;
    script.outcome = answer;
    script.shutDownDuringApply = true;
    ScriptedEngine engine(script);
    McpRuntimeState& state = engine.state();
    McpAdapter* active = state.activeAdapter;
    McpRuntimeJob job;
    fillEmptyJob(job, state);
    runMcpRuntimeWorker(job);
    EXPECT_EQ(job.outcome.kind, McpRuntimeOutcomeKind::notRun);
    EXPECT_FALSE(job.binding.adapterBuilt);
    EXPECT_EQ(job.binding.adapter, nullptr);
    std::lock_guard guard(state.lock);
    EXPECT_EQ(state.activeAdapter, active);
    EXPECT_EQ(state.configurationGeneration, 0u);
    EXPECT_EQ(state.pendingOperations, 0u);
    EXPECT_FALSE(state.operationBusy);
  }
}

// A job that never ran into the session host's gate leaves everything of it as it was: the
// published catalog and the retired adapters, idle or not.
TEST(McpRuntimeApplyReport, JobsRefusedBeforeTheApplyLeaveThePublishedCatalog) {
  ApplyScript script;
  ScriptedEngine engine(script);
  McpRuntimeState& state = engine.state();
  const auto publish = [&] {
    std::lock_guard guard(state.lock);
    state.publishedCatalogGeneration = 12;
    state.catalogPublished = true;
  };
  const auto expectPublished = [&] {
    std::lock_guard guard(state.lock);
    EXPECT_TRUE(state.catalogPublished);
    EXPECT_EQ(state.publishedCatalogGeneration, 12u);
    EXPECT_FALSE(state.operationBusy);
    EXPECT_EQ(state.pendingOperations, 0u);
  };
  publish();
  McpRuntimeJob empty;
  empty.runtime = &state;
  runMcpRuntimeWorker(empty);
  EXPECT_EQ(empty.outcome.kind, McpRuntimeOutcomeKind::notRun);
  expectPublished();

  // No engine runtime: refused before the catalog is cleared; the job keeps its adapter.
  McpRuntimeJob job;
  fillEmptyJob(job, state);
  Runtime* runtime = nullptr;
  {
    std::lock_guard guard(state.lock);
    std::swap(runtime, state.runtime);
  }
  runMcpRuntimeWorker(job);
  EXPECT_EQ(job.outcome.kind, McpRuntimeOutcomeKind::notRun);
  EXPECT_TRUE(job.binding.adapterBuilt);
  EXPECT_EQ(script.calls, 0);
  expectPublished();
  {
    std::lock_guard guard(state.lock);
    std::swap(runtime, state.runtime);
  }
  teardownMcpService(job);
}

// A job with an adapter of one stdio connector, as the registry of that server builds it.
void fillConnectorJob(McpRuntimeJob& job, McpRuntimeState& state) {
  Samples samples;
  McpConnectionSummary summary = testing::readySummaryOf(3, {samples.stdio("files", "files")});
  job.binding = buildMcpRuntimeConfig(posixStoreIo(), summary, {"/usr/bin:/bin", {}});
  ASSERT_FALSE(job.binding.failed) << errorName(job.binding.error);
  ASSERT_TRUE(job.binding.adapterBuilt && job.binding.adapterOwned);
  job.runtime = &state;
}

// A session host shutting down turns a job away at the gate: nothing of the state is touched, not
// even the retired adapters DuvadAvaz let go of. A binding that owns no adapter passes the gate,
// frees the idle retired adapters and clears the published catalog, then ends the operation.
TEST(McpRuntimeApplyReport, AJobTurnedAwayAtTheGateOrWithoutAnAdapterEndsWithTheGateOpen) {
  struct GateCase {
    const char* name;
    bool shuttingDown;
    bool ownedWithoutAdapter;
    bool idleAdapterFreed;
    bool catalogCleared;
  };
  const GateCase cases[] = {
      {"shutting down", true, false, false, false},
      {"owned, no adapter", false, true, true, true},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyScript script;
    ScriptedEngine engine(script);
    McpRuntimeState& state = engine.state();
    McpAdapter* idle = connectorAdapter();
    {
      std::lock_guard guard(state.lock);
      state.retiredAdapters.push_back(idle);
      state.publishedCatalogGeneration = 12;
      state.catalogPublished = true;
      state.shuttingDown = c.shuttingDown;
    }
    McpRuntimeJob job;
    if (c.ownedWithoutAdapter) {
      job.runtime = &state;
      job.binding.adapterOwned = true;
    } else {
      fillEmptyJob(job, state);
    }
    runMcpRuntimeWorker(job);
    EXPECT_EQ(job.outcome.kind, McpRuntimeOutcomeKind::notRun);
    EXPECT_EQ(job.done.load(), 1);
    EXPECT_EQ(script.calls, 0);
    EXPECT_EQ(job.binding.adapterBuilt, !c.ownedWithoutAdapter);  // a refused job keeps its adapter
    {
      std::lock_guard guard(state.lock);
      EXPECT_EQ(std::count(state.retiredAdapters.begin(), state.retiredAdapters.end(), idle),
                c.idleAdapterFreed ? 0 : 1);
      EXPECT_EQ(state.catalogPublished, !c.catalogCleared);
      EXPECT_EQ(state.publishedCatalogGeneration, c.catalogCleared ? 0u : 12u);
      EXPECT_EQ(state.configurationGeneration, 0u);
      EXPECT_FALSE(state.operationBusy);
      EXPECT_EQ(state.pendingOperations, 0u);
    }
    teardownMcpService(job);
  }
}

// DuvadAvaz took the configuration, but the catalog it describes is not the one it reported
// building: the fetch fails, the outcome is refreshed and failed with nothing attached, and the
// new configuration stays installed with the gate open for the next operation.
TEST(McpRuntimeApplyReport, ACatalogThatCannotBeReadAfterTheApplyIsRefreshedAndFailed) {
  ApplyScript script;
  script.forward = false;  // the engine itself never heard of the server
  script.catalogGeneration = 0x5eed;
  ScriptedEngine engine(script);
  McpRuntimeState& state = engine.state();
  McpRuntimeJob job;
  fillConnectorJob(job, state);
  McpAdapter* adapter = job.binding.adapter;
  runMcpRuntimeWorker(job);
  EXPECT_EQ(script.calls, 1);
  EXPECT_EQ(job.outcome.kind, McpRuntimeOutcomeKind::refreshed);
  EXPECT_TRUE(job.outcome.failed);
  EXPECT_EQ(job.outcome.catalogResult, nullptr);
  EXPECT_EQ(job.outcome.selection, nullptr);
  std::lock_guard guard(state.lock);
  EXPECT_EQ(state.activeAdapter, adapter);
  EXPECT_TRUE(state.adapterInstalled);
  EXPECT_EQ(state.configurationGeneration, 1u);
  EXPECT_FALSE(state.catalogPublished);
  EXPECT_FALSE(state.operationBusy);
  EXPECT_EQ(state.pendingOperations, 0u);
}

TEST(McpRuntimeApplyReport, RefusedAppliesLeaveTheAdapterWithTheJob) {
  ApplyScript script;
  ScriptedEngine engine(script);
  McpRuntimeState& state = engine.state();
  // 128 retired adapters, each still retained by DuvadAvaz.
  std::vector<McpAdapter*> busy;
  for (std::size_t i = 0; i < kMcpMaxRetiredAdapters; ++i) {
    McpAdapter* adapter = connectorAdapter();
    adapter->connectors[0]->retainCount.store(2);
    busy.push_back(adapter);
  }
  {
    std::lock_guard guard(state.lock);
    state.retiredAdapters.assign(busy.begin(), busy.end());
  }
  McpRuntimeJob job;
  fillEmptyJob(job, state);
  runMcpRuntimeWorker(job);
  EXPECT_EQ(job.outcome.kind, McpRuntimeOutcomeKind::notRun);
  EXPECT_TRUE(job.binding.adapterBuilt);
  EXPECT_EQ(script.calls, 0);
  {
    std::lock_guard guard(state.lock);
    EXPECT_EQ(state.retiredAdapters.size(), kMcpMaxRetiredAdapters);
    EXPECT_FALSE(state.operationBusy);
    EXPECT_EQ(state.pendingOperations, 0u);
  }
  // One of them let go of by DuvadAvaz: it is freed first and the apply goes on.
  busy[5]->connectors[0]->retainCount.store(1);
  job.done = 0;
  runMcpRuntimeWorker(job);
  EXPECT_EQ(job.outcome.kind, McpRuntimeOutcomeKind::refreshed);
  EXPECT_EQ(script.calls, 1);
  {
    std::lock_guard guard(state.lock);
    EXPECT_EQ(state.retiredAdapters.size(), kMcpMaxRetiredAdapters);
    EXPECT_EQ(std::count(state.retiredAdapters.begin(), state.retiredAdapters.end(), busy[5]), 0);
    // An open connection keeps an adapter retired too.
    busy[7]->connectors[0]->retainCount.store(1);
    busy[7]->connectors[0]->openConnections.store(1);
  }
  // The generation is spent: refused, though there is room again after collecting.
  busy[9]->connectors[0]->retainCount.store(1);
  McpRuntimeJob last;
  fillEmptyJob(last, state);
  {
    std::lock_guard guard(state.lock);
    state.configurationGeneration = std::numeric_limits<std::uint64_t>::max();
  }
  runMcpRuntimeWorker(last);
  EXPECT_EQ(last.outcome.kind, McpRuntimeOutcomeKind::notRun);
  EXPECT_TRUE(last.binding.adapterBuilt);
  EXPECT_EQ(script.calls, 1);
  {
    std::lock_guard guard(state.lock);
    // busy[9] and the session host's first adapter were idle and freed.
    EXPECT_EQ(state.retiredAdapters.size(), kMcpMaxRetiredAdapters - 2);
    EXPECT_EQ(std::count(state.retiredAdapters.begin(), state.retiredAdapters.end(), busy[7]), 1);
    EXPECT_EQ(std::count(state.retiredAdapters.begin(), state.retiredAdapters.end(), busy[9]), 0);
    state.configurationGeneration = 1;
    for (McpAdapter* adapter : state.retiredAdapters) {
      for (auto& connector : adapter->connectors) {
        connector->retainCount.store(1);
        connector->openConnections.store(0);
      }
    }
  }
  teardownMcpService(last);
  teardownMcpService(job);
}

}  // namespace
}  // namespace app::mcp
