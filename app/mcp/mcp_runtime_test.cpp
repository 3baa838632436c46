#include "app/mcp/mcp_runtime.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory_resource>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_http_transport.h"
#include "app/mcp/mcp_runtime_config.h"
#include "app/mcp/registry_samples_test.h"
#include "tests/support/source_tree.h"
#include "tests/support/temp_dir.h"

namespace app::mcp {
namespace {

using testing::Samples;

std::string everythingScript() {
  const std::filesystem::path script =
      testing_support::sourcePath("tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
  EXPECT_TRUE(std::filesystem::exists(script)) << "missing MCP server " << script << " (run scripts/install-deps)";
  return script.string();
}

// A real DuvadAvaz runtime without servers, and its MCP Runtime state over the session host's
// allocator.
class EngineRuntime {
 public:
  explicit EngineRuntime(const StateAllocator& allocator = systemStateAllocator()) {
    abi_ = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
    RuntimeConfigV1 config{};
    config.struct_size = RUNTIME_CONFIG_V1_SIZE;
    AbiBuffer error{};
    EXPECT_EQ(abi_->runtime->createRuntime(&config, nullptr, &runtime_, &error), 0u);
    if (error.length != 0) abi_->freeAbiBuffer(&error);
    auto state = openMcpRuntimeState(abi_, runtime_, 41, allocator);
    EXPECT_TRUE(state.has_value());
    state_ = *state;
  }
  ~EngineRuntime() {
    drainMcpRuntime(*state_);
    AbiBuffer error{};
    (void)abi_->runtime->destroyRuntime(runtime_, &error);
    if (error.length != 0) abi_->freeAbiBuffer(&error);
    detachMcpRuntimeEngine(*state_);
    destroyMcpRuntimeState(state_);
  }
  McpRuntimeState& state() { return *state_; }
  const DuvadAvazAbi* abi() const { return abi_; }

 private:
  const DuvadAvazAbi* abi_ = nullptr;
  Runtime* runtime_ = nullptr;
  McpRuntimeState* state_ = nullptr;
};

// The registry of one enabled, approved stdio server "everything" allowing the given tools.
struct EverythingRegistry {
  Samples samples;
  McpConnectionSummary summary;

  explicit EverythingRegistry(std::vector<std::string_view> tools, std::uint64_t generation = 5,
                              std::uint32_t timeoutMs = 30000) {
    McpServerRecord server = samples.stdio("everything", "ev");
    server.timeout_ms = timeoutMs;
    server.transport.command = "node";
    server.transport.arguments = {{OptText(samples.keep(everythingScript())), std::nullopt},
                                  {OptText("stdio"), std::nullopt}};
    server.transport.cwd = std::nullopt;
    server.tools.assign(tools.begin(), tools.end());
    samples.approve(server);
    summary.document = testing::documentOf(generation, {server});
    summary.documentPresent = true;
    summary.status.tag = 1;
    summary.states.assign(1, McpConnectionState{});
  }
};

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

// A job built as the authorization service builds one, started and collected.
McpRuntimeOutcome runJob(McpRuntimeState& state, McpConnectionSummary& summary, McpRuntimeJob& job) {
  const char* path = std::getenv("PATH");
  job.binding = buildMcpRuntimeConfig(posixStoreIo(), summary, McpInheritedEnvironment{path ? path : "/usr/bin:/bin", {}});
  EXPECT_FALSE(job.binding.failed) << errorName(job.binding.error);
  job.runtime = &state;
  for (std::size_t i = 0; i < summary.document.servers.size(); ++i) {
    const McpServerRecord& server = summary.document.servers[i];
    job.serverRequests.push_back(
        {std::pmr::string(server.id), std::pmr::vector<std::pmr::string>(server.tools.begin(), server.tools.end())});
  }
  Wake wake;
  job.completion = {&wake, &Wake::wake};
  EXPECT_TRUE(startMcpRuntimeWorker(job).has_value());
  std::unique_lock guard(wake.lock);
  wake.signal.wait(guard, [&] { return wake.count == 1; });
  EXPECT_EQ(job.done.load(std::memory_order_acquire), 1);
  job.thread.join();
  job.threadStarted = false;
  return job.outcome;
}

TEST(McpRuntimeWorker, AppliesFetchesBindsAndSelectsAgainstTheRealEngine) {
  EngineRuntime engine;
  EverythingRegistry registry({"echo"});
  McpRuntimeJob job;
  const McpRuntimeOutcome outcome = runJob(engine.state(), registry.summary, job);
  ASSERT_EQ(outcome.kind, McpRuntimeOutcomeKind::refreshed);
  EXPECT_FALSE(outcome.failed);
  ASSERT_NE(outcome.catalogResult, nullptr);
  ASSERT_NE(outcome.selection, nullptr);
  EXPECT_EQ(outcome.catalogResult->defaultSelection, nullptr);  // dropped for the job's own
  ASSERT_EQ(outcome.catalogResult->summaries.size(), 1u);
  EXPECT_NE(outcome.catalogResult->summaries[0].state, 2);
  EXPECT_EQ(outcome.catalogResult->summaries[0].selectedTools, 1u);
  EXPECT_EQ(outcome.catalogResult->appliedRegistryGeneration, 5u);
  ASSERT_EQ(outcome.selection->entries.size(), 1u);
  EXPECT_EQ(outcome.selection->entries[0].toolName, "echo");
  EXPECT_EQ(outcome.selection->runtimeIdentity, 41u);
  ASSERT_EQ(outcome.selection->pairs.size(), 1u);
  EXPECT_EQ(outcome.selection->pairs[0].serverId, "everything");
  {
    std::lock_guard guard(engine.state().lock);
    EXPECT_EQ(engine.state().configurationGeneration, 1u);
    EXPECT_EQ(engine.state().appliedRegistryGeneration, 5u);
    EXPECT_TRUE(engine.state().catalogPublished);
    EXPECT_EQ(engine.state().retiredAdapters.size(), 1u);  // the empty adapter of the open
  }
  // A selection of the published catalog for another request list.
  std::vector<McpServerRequest> requests{{"everything", {"echo", "no-such-tool"}}};
  auto again = selectMcpTools(engine.state(), *outcome.catalogResult, requests);
  ASSERT_TRUE(again.has_value());
  ASSERT_NE(*again, nullptr);
  EXPECT_EQ((*again)->entries.size(), 1u);
  releaseMcpSelection(*again);
  std::vector<McpServerRequest> wrong{{"other", {"echo"}}};
  EXPECT_EQ(selectMcpTools(engine.state(), *outcome.catalogResult, wrong).error(), Error::InvalidMcpSelection);
  std::vector<McpServerRequest> longer{{"everything", {"echo"}}, {"other", {}}};
  EXPECT_EQ(selectMcpTools(engine.state(), *outcome.catalogResult, longer).error(), Error::McpCatalogBindingMismatch);
  std::vector<McpServerRequest> twice{{"everything", {"echo", "echo"}}};
  EXPECT_EQ(selectMcpTools(engine.state(), *outcome.catalogResult, twice).error(), Error::InvalidMcpSelection);
  std::vector<McpServerRequest> unknown{{"everything", {"no-such-tool"}}};
  auto none = selectMcpTools(engine.state(), *outcome.catalogResult, unknown);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);

  // A second job retires the first adapter; a third frees it once DuvadAvaz let go of it.
  McpRuntimeJob second;
  // Another time-out: another connection descriptor, so DuvadAvaz takes the new connector.
  EverythingRegistry registry2({"echo"}, 6, 30001);
  const McpRuntimeOutcome secondOutcome = runJob(engine.state(), registry2.summary, second);
  EXPECT_EQ(secondOutcome.kind, McpRuntimeOutcomeKind::refreshed);
  EXPECT_EQ(selectMcpTools(engine.state(), *outcome.catalogResult, requests).error(), Error::StaleMcpSelection);
  McpAdapter* firstAdapter = nullptr;
  {
    std::lock_guard guard(engine.state().lock);
    EXPECT_EQ(engine.state().configurationGeneration, 2u);
    ASSERT_FALSE(engine.state().retiredAdapters.empty());
    for (McpAdapter* retired : engine.state().retiredAdapters) {
      if (!retired->bindings.empty()) firstAdapter = retired;
    }
  }
  ASSERT_NE(firstAdapter, nullptr);
  McpRuntimeJob third;
  EverythingRegistry registry3({"echo"}, 7, 30002);
  // DuvadAvaz lets go of the first adapter's connectors once its connections are closed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!mcpAdapterIdle(*firstAdapter) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(mcpAdapterIdle(*firstAdapter)) << firstAdapter->connectors[0]->openConnections.load() << " open, "
                                             << firstAdapter->connectors[0]->retainCount.load() << " retains";
  const McpRuntimeOutcome thirdOutcome = runJob(engine.state(), registry3.summary, third);
  EXPECT_EQ(thirdOutcome.kind, McpRuntimeOutcomeKind::refreshed);
  {
    std::lock_guard guard(engine.state().lock);
    for (McpAdapter* retired : engine.state().retiredAdapters) EXPECT_NE(retired, firstAdapter);
  }
  teardownMcpService(job);
  teardownMcpService(second);
  teardownMcpService(third);
}

// A registry of the everything server and one that never answers (its time-out 20 s).
void addHangingServer(EverythingRegistry& registry, std::uint64_t generation) {
  McpServerRecord hangs = registry.samples.stdio("hangs", "hg");
  hangs.timeout_ms = 20000;
  hangs.transport.command = "/bin/sh";
  hangs.transport.arguments = {{OptText("-c"), std::nullopt}, {OptText("exec sleep 100000"), std::nullopt}};
  hangs.transport.cwd = std::nullopt;
  hangs.tools = {"anything"};
  registry.samples.approve(hangs);
  registry.summary.document = testing::documentOf(generation, {registry.summary.document.servers[0], hangs});
  registry.summary.states.assign(2, McpConnectionState{});
}

TEST(McpRuntimeWorker, AnApplyGoesOnWithoutAServerThatHasNotAnsweredAndBuildsItsCatalogOnce) {
  EngineRuntime engine;
  EverythingRegistry registry({"echo"});
  addHangingServer(registry, 5);
  McpRuntimeJob job;
  job.giveUpPendingContacts = true;
  const McpRuntimeOutcome outcome = runJob(engine.state(), registry.summary, job);
  ASSERT_EQ(outcome.kind, McpRuntimeOutcomeKind::refreshed);
  EXPECT_FALSE(outcome.failed);
  ASSERT_NE(outcome.catalogResult, nullptr);
  ASSERT_EQ(outcome.catalogResult->summaries.size(), 2u);
  const McpServerCatalogSummary& everything = outcome.catalogResult->summaries[0];
  const McpServerCatalogSummary& hanging = outcome.catalogResult->summaries[1];
  EXPECT_EQ(everything.selectedTools, 1u);
  EXPECT_EQ(hanging.state, 2);
  // Still connecting: neither the apply nor a second build of the fetch (which would not give it
  // up) waited for its time-out.
  EXPECT_EQ(hanging.failure.reason, "connecting");
  ASSERT_NE(outcome.selection, nullptr);
  ASSERT_EQ(outcome.selection->entries.size(), 1u);
  EXPECT_EQ(outcome.selection->entries[0].toolName, "echo");
  teardownMcpService(job);
}

TEST(McpRuntimeWorker, AnApplyWaitsForARefreshThatGivesUpWhatHasNotAnswered) {
  EngineRuntime engine;
  EverythingRegistry registry({"echo"});
  addHangingServer(registry, 5);
  McpRuntimeJob first;
  first.giveUpPendingContacts = true;
  ASSERT_EQ(runJob(engine.state(), registry.summary, first).kind, McpRuntimeOutcomeKind::refreshed);
  // A refresh contacts both again; the hanging one would hold it for its time-out.
  std::expected<McpFetchAnswer, Error> refreshed = std::unexpected(Error::Unexpected);
  std::thread refresh([&] { refreshed = fetchMcpCatalog(engine.state()); });
  for (bool busy = false; !busy;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard guard(engine.state().lock);
    busy = engine.state().operationBusy;
  }
  // An apply meanwhile waits for it instead of being refused, and the refresh gives the hanging
  // server up rather than wait for its time-out.
  EverythingRegistry next({"echo"}, 6, 30001);
  addHangingServer(next, 6);
  McpRuntimeJob second;
  second.giveUpPendingContacts = true;
  const McpRuntimeOutcome outcome = runJob(engine.state(), next.summary, second);
  refresh.join();
  EXPECT_EQ(outcome.kind, McpRuntimeOutcomeKind::refreshed);
  ASSERT_TRUE(refreshed.has_value()) << errorName(refreshed.error());
  ASSERT_EQ(refreshed->kind, McpFetchAnswer::Kind::catalog);
  ASSERT_EQ(refreshed->result->summaries.size(), 2u);
  EXPECT_EQ(refreshed->result->summaries[1].failure.reason, "connecting");
  releaseMcpCatalogResult(refreshed->result);
  teardownMcpService(first);
  teardownMcpService(second);
}

TEST(McpRuntimeWorker, JobsThatDoNotRun) {
  EngineRuntime engine;
  // No adapter built: not run, nothing touched.
  {
    McpRuntimeJob job;
    job.runtime = &engine.state();
    runMcpRuntimeWorker(job);
    EXPECT_EQ(job.outcome.kind, McpRuntimeOutcomeKind::notRun);
    EXPECT_EQ(job.done.load(), 1);
    std::lock_guard guard(engine.state().lock);
    EXPECT_EQ(engine.state().configurationGeneration, 0u);
  }
  // Busy: not run, the job keeps its adapter.
  {
    Samples samples;
    McpConnectionSummary summary;
    summary.document = testing::documentOf(3, {});
    summary.documentPresent = true;
    summary.status.tag = 1;
    McpRuntimeJob job;
    job.runtime = &engine.state();
    job.binding = buildMcpRuntimeConfig(posixStoreIo(), summary, {});
    ASSERT_TRUE(job.binding.adapterBuilt);
    {
      std::lock_guard guard(engine.state().lock);
      engine.state().operationBusy = true;
    }
    runMcpRuntimeWorker(job);
    EXPECT_EQ(job.outcome.kind, McpRuntimeOutcomeKind::notRun);
    EXPECT_TRUE(job.binding.adapterBuilt);
    endMcpRuntimeOperation(engine.state());
    // Free again: an adapter with no servers is applied and the fetch finds no servers.
    job.done = 0;
    runMcpRuntimeWorker(job);
    EXPECT_EQ(job.outcome.kind, McpRuntimeOutcomeKind::refreshed);
    EXPECT_FALSE(job.outcome.failed);
    EXPECT_EQ(job.outcome.catalogResult, nullptr);
    teardownMcpService(job);
  }
}


TEST(McpRuntimeJobRelease, AJobThatNeverRanGivesBackAllItOwnsAndOnlyItsLeaseReference) {
  Samples samples;
  McpRuntimeJob job;
  job.summary.document = testing::documentOf(4, {samples.oauth("tracker", "tracker")});
  job.summary.documentPresent = true;
  job.summary.status.tag = 1;
  job.summary.states.assign(1, McpConnectionState{});
  for (auto [reference, secret] : {std::pair<std::string_view, std::string_view>{"tracker/client", "client-secret"},
                                   {"tracker/access", "access-token"},
                                   {"tracker/refresh", "refresh-token"}})
    job.summary.resolved.push_back({reference, oauth::SecretBytes(secret)});
  auto proofs = buildMcpAbsenceProofs(job.summary);
  ASSERT_TRUE(proofs.has_value());
  job.proofs = std::move(*proofs);
  job.binding = buildMcpRuntimeConfig(posixStoreIo(), job.summary, {"/usr/bin:/bin", {}});
  ASSERT_FALSE(job.binding.failed) << errorName(job.binding.error);
  ASSERT_TRUE(job.binding.adapterBuilt && job.binding.adapterOwned);
  ASSERT_EQ(job.binding.secretLeases.size(), 1u);
  McpSecretLease* lease = job.binding.secretLeases[0];
  retainSecretLease(*lease);  // another holder's reference
  ASSERT_EQ(lease->references.load(), 3u);  // the transport's, the binding's, ours
  job.serverRequests.push_back({});
  ASSERT_FALSE(job.proofs.proofs.empty());

  teardownMcpService(job);
  EXPECT_FALSE(job.binding.adapterBuilt);
  EXPECT_EQ(job.binding.adapter, nullptr);
  EXPECT_TRUE(job.binding.secretLeases.empty());
  EXPECT_TRUE(job.summary.resolved.empty());
  // The whole summary goes, not only its secrets, and the list of server requests with it.
  EXPECT_FALSE(job.summary.documentPresent);
  EXPECT_TRUE(job.summary.states.empty());
  EXPECT_TRUE(job.summary.document.servers.empty());
  EXPECT_TRUE(job.serverRequests.empty());
  EXPECT_TRUE(job.proofs.proofs.empty());
  EXPECT_EQ(job.outcome.catalogResult, nullptr);
  EXPECT_EQ(job.outcome.selection, nullptr);
  // The adapter took its transport's reference with it; the other holder's stays.
  EXPECT_EQ(lease->references.load(), 1u);
  releaseSecretLease(lease);
}

// The summary's registry document, read into blocks of an allocator, and the proofs built in its
// memory go back with the release itself, before the job's record goes: no emptied list keeps
// the document's memory counted.
TEST(McpRuntimeJobRelease, TheRegistryDocumentsBlocksGoBackBeforeTheRecord) {
  Samples samples;
  TestStateAllocator memory;
  McpServerRecord server = samples.stdio("files", "files");
  samples.approve(server);
  const std::string text = testing::textOf(testing::documentOf(4, {server}));
  McpRuntimeJob job;
  {
    auto document = readMcpSettingsDocument(text, kMcpRegistryLimits, memory.allocator());
    ASSERT_TRUE(document.has_value()) << text;
    job.summary.document = std::move(*document);
  }
  job.summary.documentPresent = true;
  job.summary.status.tag = 1;
  job.summary.states.assign(1, McpConnectionState{});
  {
    auto proofs = buildMcpAbsenceProofs(job.summary);
    ASSERT_TRUE(proofs.has_value());
    job.proofs = std::move(*proofs);
  }
  ASSERT_EQ(job.proofs.proofs.size(), 1u);
  ASSERT_GT(memory.liveBlocks(), 0u);

  teardownMcpService(job);
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

// A job whose worker has published that it is done but whose thread nobody joined yet is joined by
// the release, which then gives back what the worker left.
TEST(McpRuntimeJobRelease, AFinishedWorkersThreadIsJoinedByTheRelease) {
  EngineRuntime engine;
  McpRuntimeJob job;
  job.runtime = &engine.state();
  job.serverRequests.push_back({});
  Wake wake;
  job.completion = {&wake, &Wake::wake};
  ASSERT_TRUE(startMcpRuntimeWorker(job).has_value());
  {
    std::unique_lock guard(wake.lock);
    wake.signal.wait(guard, [&] { return wake.count == 1; });
  }
  ASSERT_EQ(job.done.load(std::memory_order_acquire), 1);
  EXPECT_EQ(job.outcome.kind, McpRuntimeOutcomeKind::notRun);
  ASSERT_TRUE(job.thread.joinable());

  teardownMcpService(job);
  EXPECT_FALSE(job.thread.joinable());
  EXPECT_FALSE(job.threadStarted);
  EXPECT_TRUE(job.serverRequests.empty());
}

// An adapter the job's binding built but does not own is another holder's: the release leaves it
// alive for that holder to release.
TEST(McpRuntimeJobRelease, AnAdapterTheBindingDoesNotOwnIsLeftToItsOwner) {
  McpConnectionSummary summary;
  summary.document = testing::documentOf(3, {});
  summary.documentPresent = true;
  summary.status.tag = 1;
  McpRuntimeJob job;
  job.binding = buildMcpRuntimeConfig(posixStoreIo(), summary, {});
  ASSERT_TRUE(job.binding.adapterBuilt && job.binding.adapterOwned);
  McpAdapter* adapter = job.binding.adapter;
  job.binding.adapterOwned = false;
  teardownMcpService(job);
  EXPECT_EQ(job.binding.adapter, nullptr);
  EXPECT_TRUE(mcpAdapterIdle(*adapter)) << "the adapter is still there";
  releaseMcpAdapter(adapter);
}

// ---- the catalog's records in the session host's allocator ---------------------------------

// A tool of the everything server whose name is longer than a string's own room: its copies are
// blocks of their own.
constexpr std::string_view kLongTool = "get-structured-content";

// A TestStateAllocator that also keeps where each live block lies and how long it is, so that a
// test can ask whether bytes lie inside one (a record's arena hands out room within its blocks).
// Locked: the runtime's worker takes blocks while the test thread reads.
class BookedMemory {
 public:
  BookedMemory() {
    allocator_.context = this;
    allocator_.allocateFn = [](void* self, std::size_t size, std::size_t alignment) -> void* {
      auto* m = static_cast<BookedMemory*>(self);
      void* block = m->counted_.allocator().allocate(size, alignment);
      if (block != nullptr) {
        std::lock_guard guard(m->lock_);
        m->blocks_[static_cast<const char*>(block)] = size;
      }
      return block;
    };
    allocator_.remapFn = [](void* self, void* block, std::size_t oldSize, std::size_t alignment,
                            std::size_t newSize) -> void* {
      auto* m = static_cast<BookedMemory*>(self);
      void* moved = m->counted_.allocator().remap(block, oldSize, alignment, newSize);
      if (moved != nullptr) {
        std::lock_guard guard(m->lock_);
        m->blocks_.erase(static_cast<const char*>(block));
        m->blocks_[static_cast<const char*>(moved)] = newSize;
      }
      return moved;
    };
    allocator_.freeFn = [](void* self, void* block, std::size_t size, std::size_t alignment) {
      auto* m = static_cast<BookedMemory*>(self);
      {
        std::lock_guard guard(m->lock_);
        m->blocks_.erase(static_cast<const char*>(block));
      }
      m->counted_.allocator().free(block, size, alignment);
    };
  }
  BookedMemory(const BookedMemory&) = delete;
  BookedMemory& operator=(const BookedMemory&) = delete;

  [[nodiscard]] const StateAllocator& allocator() const noexcept { return allocator_; }
  void refuseRequest(std::uint64_t number) { counted_.refuseRequest(number); }
  void resetCounts() { counted_.resetCounts(); }
  [[nodiscard]] std::uint64_t requests() const { return counted_.requests(); }
  [[nodiscard]] std::uint64_t liveBlocks() const { return counted_.liveBlocks(); }
  // Whether a live block starts at block.
  [[nodiscard]] bool holds(const void* block) const { return counted_.holds(block); }
  // Whether the room [p, p + n) lies inside one live block that is not the room's own: the block
  // starts before it or is longer.
  [[nodiscard]] bool within(const void* p, std::size_t n) const {
    const auto* c = static_cast<const char*>(p);
    std::lock_guard guard(lock_);
    auto at = blocks_.upper_bound(c);
    if (at == blocks_.begin()) return false;
    --at;
    return c >= at->first && c + n <= at->first + at->second && (c > at->first || n < at->second);
  }

 private:
  TestStateAllocator counted_;
  StateAllocator allocator_{};
  mutable std::mutex lock_;
  std::map<const char*, std::size_t> blocks_;
};

// Whether the memory is a record's arena over the allocator: room handed out within blocks of a
// memory over it, never a block per list or text.
bool over(const std::pmr::memory_resource* memory, const BookedMemory& allocator) {
  const auto* arena = dynamic_cast<const std::pmr::monotonic_buffer_resource*>(memory);
  if (arena == nullptr) return false;
  const auto* state = dynamic_cast<const StateMemoryResource*>(arena->upstream_resource());
  return state != nullptr && state->stateAllocator().context == allocator.allocator().context;
}

// In the arena, its room inside one of the allocator's blocks.
template <class List>
bool listHeld(const BookedMemory& allocator, const List& list) {
  return over(list.get_allocator().resource(), allocator) &&
         (list.capacity() == 0 || allocator.within(list.data(), list.capacity() * sizeof(*list.data())));
}

// The session host's list of retired adapters: a block of the allocator, through a memory over it.
bool retiredListHeld(const BookedMemory& allocator, const McpRuntimeState& state) {
  const auto* memory = dynamic_cast<const StateMemoryResource*>(state.retiredAdapters.get_allocator().resource());
  return memory != nullptr && memory->stateAllocator().context == allocator.allocator().context &&
         state.retiredAdapters.capacity() > 0 && allocator.holds(state.retiredAdapters.data());
}

// Made in the arena, and its room inside one of the allocator's blocks when it is too long for the
// string's own.
bool textHeld(const BookedMemory& allocator, const std::pmr::string& text) {
  const auto* inside = reinterpret_cast<const char*>(&text);
  const bool ownRoom = text.data() >= inside && text.data() < inside + sizeof text;
  return over(text.get_allocator().resource(), allocator) &&
         (ownRoom || allocator.within(text.data(), text.capacity() + 1));
}

bool selectionHeld(const BookedMemory& allocator, const McpSelection* selection) {
  if (selection == nullptr || !allocator.holds(selection) || !listHeld(allocator, selection->entries) ||
      !listHeld(allocator, selection->pairs)) {
    return false;
  }
  for (const McpSelectionEntry& entry : selection->entries) {
    if (!textHeld(allocator, entry.toolName)) return false;
  }
  for (const McpSelectionPair& pair : selection->pairs) {
    if (!textHeld(allocator, pair.serverId) || !textHeld(allocator, pair.toolName)) return false;
  }
  return true;
}

std::vector<std::string> toolNamesOf(const McpSelection& selection) {
  std::vector<std::string> names;
  for (const McpSelectionEntry& entry : selection.entries) names.emplace_back(entry.toolName);
  return names;
}

// The requests of the everything server for the tools given.
std::vector<McpServerRequest> requestsFor(std::initializer_list<std::string_view> tools) {
  std::vector<McpServerRequest> requests(1);
  requests[0].serverId = "everything";
  for (std::string_view tool : tools) requests[0].allowedTools.emplace_back(tool);
  return requests;
}

TEST(McpCatalogMemory, AFetchsResultItsCatalogAndSelectionsAreBlocksOfTheSessionHostsAllocator) {
  BookedMemory memory;  // outlives the engine, the job and every record made over it
  EngineRuntime engine(memory.allocator());
  EverythingRegistry registry({"echo", kLongTool, "no-such-tool"});
  McpRuntimeJob job;
  const McpRuntimeOutcome outcome = runJob(engine.state(), registry.summary, job);
  ASSERT_EQ(outcome.kind, McpRuntimeOutcomeKind::refreshed);
  ASSERT_FALSE(outcome.failed);
  ASSERT_NE(outcome.catalogResult, nullptr);
  // The job's result and its own selection come from the same allocator.
  EXPECT_TRUE(memory.holds(outcome.catalogResult));
  EXPECT_TRUE(selectionHeld(memory, outcome.selection));
  const std::uint64_t generation = outcome.catalogResult->catalog->catalogGeneration;
  const std::uint64_t before = memory.liveBlocks();

  auto fetched = fetchMcpCatalog(engine.state(), generation);
  ASSERT_TRUE(fetched.has_value()) << errorName(fetched.error());
  ASSERT_EQ(fetched->kind, McpFetchAnswer::Kind::catalog);
  McpCatalogResult* result = fetched->result;
  const std::uint64_t withResult = memory.liveBlocks();
  // Three records (the result, its catalog and its default selection), and their arenas' blocks,
  // at most two each: not a block per list and long text.
  EXPECT_LE(withResult - before, 9u);
  EXPECT_TRUE(memory.holds(result));
  EXPECT_TRUE(over(result->arena.resource(), memory));
  const McpBoundCatalog& catalog = *result->catalog;
  EXPECT_TRUE(memory.holds(&catalog));
  EXPECT_EQ(catalog.allocator.context, memory.allocator().context);
  for (const auto* servers : {&catalog.servers, &catalog.serversCopy}) {
    EXPECT_TRUE(listHeld(memory, *servers));
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_TRUE(textHeld(memory, (*servers)[0].nameSpace));
  }
  for (const auto* tools : {&catalog.tools, &catalog.toolsCopy}) {
    EXPECT_TRUE(listHeld(memory, *tools));
    bool longSeen = false;
    for (const McpBoundTool& tool : *tools) {
      EXPECT_TRUE(textHeld(memory, tool.name)) << tool.name;
      longSeen = longSeen || tool.name == kLongTool;
    }
    EXPECT_TRUE(longSeen);
  }
  for (const auto* issues : {&catalog.issues, &catalog.issuesCopy}) {
    EXPECT_TRUE(listHeld(memory, *issues));
    for (const McpBoundIssue& issue : *issues) {
      EXPECT_TRUE(textHeld(memory, issue.kind) && textHeld(memory, issue.detail));
      if (issue.toolName) {
        EXPECT_TRUE(textHeld(memory, *issue.toolName));
      }
    }
  }
  EXPECT_TRUE(listHeld(memory, result->summaries));
  ASSERT_EQ(result->summaries.size(), 1u);
  const McpServerCatalogSummary& summary = result->summaries[0];
  EXPECT_EQ(summary.state, 1);  // one allowed tool the server does not have
  EXPECT_EQ(summary.selectedTools, 2u);
  for (const std::pmr::string* text : {&summary.serverId, &summary.failure.reason, &summary.failure.limit,
                                       &summary.failure.issue, &summary.failure.errorOutput}) {
    EXPECT_TRUE(textHeld(memory, *text));
  }
  EXPECT_TRUE(listHeld(memory, result->selectedPairs));
  ASSERT_EQ(result->selectedPairs.size(), 2u);
  EXPECT_EQ(result->selectedPairs[1].toolName, kLongTool);
  for (const McpSelectionPair& pair : result->selectedPairs) {
    EXPECT_TRUE(textHeld(memory, pair.serverId) && textHeld(memory, pair.toolName));
  }
  EXPECT_TRUE(selectionHeld(memory, result->defaultSelection));
  EXPECT_EQ(toolNamesOf(*result->defaultSelection), (std::vector<std::string>{"echo", std::string(kLongTool)}));

  // A selection over the result, made while it lives, keeps its own copies: it outlives it.
  const auto requests = requestsFor({kLongTool, "echo"});
  auto selected = selectMcpTools(engine.state(), *result, requests);
  ASSERT_TRUE(selected.has_value()) << errorName(selected.error());
  McpSelection* selection = *selected;
  EXPECT_TRUE(selectionHeld(memory, selection));
  const std::uint64_t withSelection = memory.liveBlocks();
  EXPECT_LE(withSelection - withResult, 3u);  // the record and at most two blocks of its arena
  releaseMcpCatalogResult(result);
  EXPECT_LT(memory.liveBlocks(), withSelection);
  EXPECT_EQ(toolNamesOf(*selection), (std::vector<std::string>{std::string(kLongTool), "echo"}));
  ASSERT_EQ(selection->pairs.size(), 2u);
  EXPECT_EQ(selection->pairs[0].serverId, "everything");
  EXPECT_EQ(selection->pairs[0].toolName, kLongTool);

  // A copy, as a restore takes one, in another allocator.
  BookedMemory other;
  auto copy = copyMcpSelection(other.allocator(), *selection);
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(selectionHeld(other, *copy));
  EXPECT_LE(other.liveBlocks(), 3u);
  // Every field of it: the engine is given the copy's runtime identity and generation.
  EXPECT_EQ((*copy)->runtimeIdentity, 41u);
  EXPECT_EQ((*copy)->catalogGeneration, generation);
  ASSERT_EQ((*copy)->pairs.size(), selection->pairs.size());
  for (std::size_t i = 0; i < selection->pairs.size(); ++i) {
    EXPECT_EQ((*copy)->pairs[i].serverId, selection->pairs[i].serverId);
    EXPECT_EQ((*copy)->pairs[i].toolName, selection->pairs[i].toolName);
  }
  releaseMcpSelection(selection);
  EXPECT_EQ(memory.liveBlocks(), before);
  EXPECT_EQ(toolNamesOf(**copy), (std::vector<std::string>{std::string(kLongTool), "echo"}));
  releaseMcpSelection(*copy);
  EXPECT_EQ(other.liveBlocks(), 0u);

  teardownMcpService(job);
  // What stays while the session host lives is its list of retired adapters, a block of the same
  // allocator.
  EXPECT_TRUE(retiredListHeld(memory, engine.state()));
  EXPECT_EQ(memory.liveBlocks(), 1u);
}

// Each block of the session host's allocator a fetch, a selection or a selection's copy asks for,
// refused in turn: OutOfMemory, nothing left of it, and (for a fetch) the operation ended with no
// catalog published; past the last one, the answer as without a refusal.
TEST(McpCatalogMemory, EachRefusedBlockIsOutOfMemoryWithNothingLeft) {
  BookedMemory memory;
  EngineRuntime engine(memory.allocator());
  EverythingRegistry registry({"echo", kLongTool});
  McpRuntimeJob job;
  const McpRuntimeOutcome outcome = runJob(engine.state(), registry.summary, job);
  ASSERT_EQ(outcome.kind, McpRuntimeOutcomeKind::refreshed);
  ASSERT_NE(outcome.catalogResult, nullptr);
  McpRuntimeState& state = engine.state();
  const std::uint64_t generation = outcome.catalogResult->catalog->catalogGeneration;
  const std::uint64_t before = memory.liveBlocks();

  // The blocks a reading of the engine's document takes.
  std::uint64_t documentBlocks = 0;
  {
    AbiBuffer text{};
    AbiBuffer error{};
    ASSERT_EQ(engine.abi()->mcp->describeMcpCatalog(state.runtime, &text, &error), DUVADAVAZ_OK);
    if (error.length != 0) engine.abi()->freeAbiBuffer(&error);
    TestStateAllocator reading;
    {
      auto document = readMcpCatalogDocument(
          reading.allocator(), std::string_view(reinterpret_cast<const char*>(text.bytes), text.length));
      EXPECT_TRUE(document.has_value());
      documentBlocks = reading.requests();
    }
    engine.abi()->freeAbiBuffer(&text);
    EXPECT_EQ(reading.liveBlocks(), 0u);
  }
  // A fetch told another generation reads the document in the session host's memory before it
  // finds the mismatch: each block of the bindings' copy and of the reading refused is
  // OutOfMemory, and past them the mismatch; nothing is left of any.
  std::uint64_t refused = 0;
  for (std::uint64_t n = 1;; ++n) {
    memory.resetCounts();
    memory.refuseRequest(n);
    auto fetched = fetchMcpCatalog(state, generation + 1);
    memory.refuseRequest(0);
    EXPECT_EQ(memory.liveBlocks(), before) << n;
    {
      std::lock_guard guard(state.lock);
      EXPECT_FALSE(state.operationBusy) << n;
      EXPECT_FALSE(state.catalogPublished) << n;
    }
    if (!fetched) {
      ASSERT_EQ(fetched.error(), Error::OutOfMemory) << n << " " << errorName(fetched.error());
      ++refused;
      continue;
    }
    ASSERT_EQ(fetched->kind, McpFetchAnswer::Kind::failure) << n;
    EXPECT_EQ(fetched->failureClass, 3) << n;
    break;
  }
  EXPECT_GT(refused, documentBlocks);

  McpCatalogResult* result = nullptr;
  refused = 0;
  for (std::uint64_t n = 1; result == nullptr; ++n) {
    memory.resetCounts();
    memory.refuseRequest(n);
    auto fetched = fetchMcpCatalog(state, generation);
    memory.refuseRequest(0);
    {
      std::lock_guard guard(state.lock);
      EXPECT_FALSE(state.operationBusy) << n;
      EXPECT_EQ(state.pendingOperations, 0u) << n;
      EXPECT_EQ(state.catalogPublished, fetched.has_value()) << n;
    }
    if (!fetched) {
      ASSERT_EQ(fetched.error(), Error::OutOfMemory) << n << " " << errorName(fetched.error());
      EXPECT_EQ(memory.liveBlocks(), before) << n;
      ++refused;
      continue;
    }
    ASSERT_EQ(fetched->kind, McpFetchAnswer::Kind::catalog) << n;
    result = fetched->result;
    ASSERT_NE(result->defaultSelection, nullptr);
    EXPECT_EQ(result->defaultSelection->entries.size(), 2u);
  }
  const std::uint64_t withResult = memory.liveBlocks();
  // Every block the result holds was refused once, and the document's and the scratch lists' too.
  EXPECT_GT(refused, withResult - before);

  const auto requests = requestsFor({kLongTool, "echo"});
  McpSelection* selection = nullptr;
  refused = 0;
  for (std::uint64_t n = 1; selection == nullptr; ++n) {
    memory.resetCounts();
    memory.refuseRequest(n);
    auto selected = selectMcpTools(state, *result, requests);
    memory.refuseRequest(0);
    if (!selected) {
      ASSERT_EQ(selected.error(), Error::OutOfMemory) << n << " " << errorName(selected.error());
      EXPECT_EQ(memory.liveBlocks(), withResult) << n;
      ++refused;
      continue;
    }
    selection = *selected;
    ASSERT_NE(selection, nullptr);
    EXPECT_EQ(toolNamesOf(*selection), (std::vector<std::string>{std::string(kLongTool), "echo"}));
  }
  const std::uint64_t withSelection = memory.liveBlocks();
  EXPECT_GT(refused, withSelection - withResult);

  refused = 0;
  for (std::uint64_t n = 1;; ++n) {
    memory.resetCounts();
    memory.refuseRequest(n);
    auto copy = copyMcpSelection(memory.allocator(), *selection);
    memory.refuseRequest(0);
    if (!copy) {
      ASSERT_EQ(copy.error(), Error::OutOfMemory) << n;
      EXPECT_EQ(memory.liveBlocks(), withSelection) << n;
      ++refused;
      continue;
    }
    EXPECT_EQ(toolNamesOf(**copy), toolNamesOf(*selection));
    EXPECT_EQ(memory.liveBlocks() - withSelection, refused);  // each block refused once
    releaseMcpSelection(*copy);
    break;
  }

  releaseMcpSelection(selection);
  releaseMcpCatalogResult(result);
  EXPECT_EQ(memory.liveBlocks(), before);
  teardownMcpService(job);
  EXPECT_TRUE(retiredListHeld(memory, engine.state()));  // the session host's retired list
  EXPECT_EQ(memory.liveBlocks(), 1u);
}

// A selection that cannot be made of the catalog the apply fetched (the job asks for a server the
// catalog does not list): the outcome is refreshed and failed, with nothing attached, the catalog
// result goes back to the session host's allocator, and the applied configuration stays.
TEST(McpCatalogMemory, ASelectionRefusedAfterTheApplyIsRefreshedAndFailedWithTheResultGivenBack) {
  BookedMemory memory;
  EngineRuntime engine(memory.allocator());
  EverythingRegistry registry({"echo"});
  McpRuntimeJob job;
  job.serverRequests.push_back({std::pmr::string("other"), {}});  // ahead of the server's own request
  const McpRuntimeOutcome outcome = runJob(engine.state(), registry.summary, job);
  EXPECT_EQ(outcome.kind, McpRuntimeOutcomeKind::refreshed);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.catalogResult, nullptr);
  EXPECT_EQ(outcome.selection, nullptr);
  {
    std::lock_guard guard(engine.state().lock);
    EXPECT_TRUE(engine.state().adapterInstalled);
    EXPECT_EQ(engine.state().configurationGeneration, 1u);
    EXPECT_FALSE(engine.state().operationBusy);
    EXPECT_EQ(engine.state().pendingOperations, 0u);
  }
  teardownMcpService(job);
  EXPECT_TRUE(retiredListHeld(memory, engine.state()));
  EXPECT_EQ(memory.liveBlocks(), 1u);  // the retired list; nothing of the catalog is left
}

}  // namespace
}  // namespace app::mcp
