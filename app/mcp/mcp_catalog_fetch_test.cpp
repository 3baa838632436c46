// The catalog fetch against the real engine, its one server the scripted peer over stdio: each
// way a fetch fails answers its class or its error and ends the operation with nothing published,
// and the fetch takes as many bindings as a catalog may list servers, not one more.
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_command_fixture_test.h"
#include "app/mcp/mcp_fingerprint.h"
#include "app/mcp/mcp_runtime.h"
#include "app/mcp/mcp_runtime_config.h"
#include "app/mcp/registry_samples_test.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/support/temp_dir.h"

namespace app::mcp {
namespace {

// The peer offers the tools "lookup" and "find".
constexpr std::string_view kPeerScript =
    R"({"initialize":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"protocolVersion\":\"2025-11-25\",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"peer\",\"version\":\"1\"}}}"}],)"
    R"("tools/list":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"tools\":[{\"name\":\"lookup\",\"inputSchema\":{\"type\":\"object\"}},{\"name\":\"find\",\"inputSchema\":{\"type\":\"object\"}}]}}"}]})";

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

// A real DuvadAvaz runtime whose MCP Runtime applied the registry of one stdio server "peer"
// (the scripted peer, or with exits a shell that ends at once) allowing "lookup", and fetched
// its catalog once.
class AppliedPeer {
 public:
  explicit AppliedPeer(bool exits = false) {
    McpServerRecord server = samples_.stdio("peer", "pe");
    server.negotiation = "compat_only";  // the peer speaks initialize only
    server.transport.command = samples_.keep(ORVANE_MCP_PEER_PROGRAM);
    server.transport.arguments = {{OptText("--script"), std::nullopt},
                                  {OptText(samples_.keep(dir_.write("script.json", std::string(kPeerScript)))), std::nullopt},
                                  {OptText("--log"), std::nullopt},
                                  {OptText(samples_.keep(dir_.path() + "/peer.log")), std::nullopt}};
    if (exits) {
      server.transport.command = "/bin/sh";
      server.transport.arguments = {{OptText("-c"), std::nullopt}, {OptText("exit 3"), std::nullopt}};
    }
    server.transport.cwd = std::nullopt;
    server.tools = {"lookup"};
    samples_.approve(server);
    summary_.document = testing::documentOf(5, {server});
    summary_.documentPresent = true;
    summary_.status.tag = 1;
    summary_.states.assign(1, McpConnectionState{});

    const char* path = std::getenv("PATH");
    job_.binding =
        buildMcpRuntimeConfig(posixStoreIo(), summary_, McpInheritedEnvironment{path ? path : "/usr/bin:/bin", {}});
    EXPECT_FALSE(job_.binding.failed) << errorName(job_.binding.error);
    job_.runtime = host_.state();
    job_.serverRequests.push_back({std::pmr::string("peer"), std::pmr::vector<std::pmr::string>{"lookup"}});
    Wake wake;
    job_.completion = {&wake, &Wake::wake};
    EXPECT_TRUE(startMcpRuntimeWorker(job_).has_value());
    {
      std::unique_lock guard(wake.lock);
      wake.signal.wait(guard, [&] { return wake.count == 1; });
    }
    job_.thread.join();
    job_.threadStarted = false;
  }
  ~AppliedPeer() {
    teardownMcpService(job_);
    host_.close();
  }
  McpRuntimeState& state() { return *host_.state(); }
  const McpRuntimeOutcome& outcome() const { return job_.outcome; }

 private:
  testing::Samples samples_;
  testing_support::TempDir dir_;
  McpConnectionSummary summary_;
  testing::EngineHost host_;
  McpRuntimeJob job_;
};

// Gives the active adapter count bindings in all: the peer's, then servers the engine was never
// told of, which the catalog names nowhere.
void bindingsInAll(McpRuntimeState& state, std::size_t count) {
  std::lock_guard guard(state.lock);
  auto& bindings = state.activeAdapter->bindings;
  bindings.resize(1);
  while (bindings.size() < count) {
    McpBindingRecord extra = bindings[0];
    const std::string id = "unknown-" + std::to_string(bindings.size());
    extra.serverId = id;
    extra.nameSpace = id;
    extra.bindingIdentity = mcpServerBindingIdentity(id);
    extra.note = nullptr;
    bindings.push_back(std::move(extra));
  }
}

TEST(FetchMcpCatalog, EachFailureAnswersItsClassAndEndsTheOperationWithNothingPublished) {
  AppliedPeer peer;
  ASSERT_EQ(peer.outcome().kind, McpRuntimeOutcomeKind::refreshed);
  ASSERT_FALSE(peer.outcome().failed);
  ASSERT_NE(peer.outcome().catalogResult, nullptr);
  McpRuntimeState& state = peer.state();
  const std::uint64_t generation = peer.outcome().catalogResult->catalog->catalogGeneration;
  std::uint64_t applied = 0;
  {
    std::lock_guard guard(state.lock);
    ASSERT_TRUE(state.adapterInstalled);
    ASSERT_EQ(state.activeAdapter->bindings.size(), 1u);
    applied = state.appliedRegistryGeneration;
  }
  ASSERT_NE(applied, 0u);
  struct Case {
    const char* name;
    std::size_t bindings;
    bool installed;
    std::uint64_t appliedGeneration;
    std::optional<std::uint64_t> built;  // none: the fetch asks the engine to build its catalog
    std::optional<Error> error;          // else
    std::optional<std::uint8_t> failureClass;  // neither: a catalog
  };
  const Case cases[] = {
      {"the catalog as built", 1, true, applied, generation, std::nullopt, std::nullopt},
      {"another generation than the document's", 1, true, applied, generation + 1, std::nullopt, 3},
      {"no configuration installed", 1, false, applied, generation, Error::McpCatalogBindingMismatch, std::nullopt},
      {"no registry generation applied", 1, true, 0, generation, std::nullopt, 4},
      {"as many bindings as a catalog may list servers", kMcpCatalogMaxServers, true, applied, generation, std::nullopt,
       std::nullopt},
      {"one binding more", kMcpCatalogMaxServers + 1, true, applied, generation, std::nullopt, 4},
      // Last: the engine's catalog built again may be of another generation.
      {"the catalog built again", 1, true, applied, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bindingsInAll(state, c.bindings);
    {
      std::lock_guard guard(state.lock);
      state.adapterInstalled = c.installed;
      state.appliedRegistryGeneration = c.appliedGeneration;
    }
    auto fetched = fetchMcpCatalog(state, c.built);
    bool published = false;
    {
      std::lock_guard guard(state.lock);
      EXPECT_FALSE(state.operationBusy);
      EXPECT_EQ(state.pendingOperations, 0u);
      published = state.catalogPublished;
      state.adapterInstalled = true;
      state.appliedRegistryGeneration = applied;
    }
    bindingsInAll(state, 1);
    if (c.error) {
      ASSERT_FALSE(fetched.has_value());
      EXPECT_EQ(fetched.error(), *c.error);
      EXPECT_FALSE(published);
      continue;
    }
    ASSERT_TRUE(fetched.has_value()) << errorName(fetched.error());
    if (c.failureClass) {
      ASSERT_EQ(fetched->kind, McpFetchAnswer::Kind::failure);
      EXPECT_EQ(fetched->failureClass, *c.failureClass);
      EXPECT_EQ(fetched->result, nullptr);
      EXPECT_FALSE(published);
      continue;
    }
    ASSERT_EQ(fetched->kind, McpFetchAnswer::Kind::catalog);
    McpCatalogResult* result = fetched->result;
    EXPECT_TRUE(published);
    EXPECT_EQ(result->appliedRegistryGeneration, applied);
    ASSERT_EQ(result->summaries.size(), c.bindings);
    EXPECT_EQ(result->summaries[0].state, 0);
    EXPECT_EQ(result->summaries[0].selectedTools, 1u);
    for (std::size_t i = 1; i < c.bindings; ++i) EXPECT_EQ(result->summaries[i].state, 2) << i;
    EXPECT_EQ(result->overallState, c.bindings == 1 ? 0 : 1);
    ASSERT_NE(result->defaultSelection, nullptr);
    ASSERT_EQ(result->defaultSelection->entries.size(), 1u);
    EXPECT_EQ(result->defaultSelection->entries[0].toolName, "lookup");
    EXPECT_EQ(result->defaultSelection->runtimeIdentity, 41u);
    ASSERT_EQ(result->defaultSelection->pairs.size(), 1u);
    EXPECT_EQ(result->defaultSelection->pairs[0].serverId, "peer");
    EXPECT_EQ(result->defaultSelection->pairs[0].toolName, "lookup");
    releaseMcpCatalogResult(result);
  }
}

// No server usable: the fetch still answers the catalog, with every binding unavailable, the
// overall state 2 and no default selection, and publishes it.
TEST(FetchMcpCatalog, WithNoServerUsableAnswersTheCatalogWithoutADefaultSelection) {
  AppliedPeer peer(true);
  ASSERT_EQ(peer.outcome().kind, McpRuntimeOutcomeKind::refreshed);
  auto fetched = fetchMcpCatalog(peer.state());
  ASSERT_TRUE(fetched.has_value()) << errorName(fetched.error());
  ASSERT_EQ(fetched->kind, McpFetchAnswer::Kind::catalog);
  McpCatalogResult* result = fetched->result;
  ASSERT_EQ(result->summaries.size(), 1u);
  EXPECT_EQ(result->summaries[0].state, 2);
  EXPECT_EQ(result->summaries[0].selectedTools, 0u);
  EXPECT_EQ(result->overallState, 2);
  EXPECT_EQ(result->defaultSelection, nullptr);
  EXPECT_TRUE(result->selectedPairs.empty());
  {
    std::lock_guard guard(peer.state().lock);
    EXPECT_TRUE(peer.state().catalogPublished);
    EXPECT_EQ(peer.state().publishedCatalogGeneration, result->catalog->catalogGeneration);
  }
  releaseMcpCatalogResult(result);
}

// An engine that has built no catalog yet cannot describe one: read as built, the fetch answers
// class 0 and ends the operation with nothing published.
TEST(FetchMcpCatalog, ACatalogTheEngineCannotDescribeIsClassZero) {
  testing::EngineHost host;
  McpRuntimeState& state = *host.state();
  {
    std::lock_guard guard(state.lock);
    McpBindingRecord binding;
    binding.serverId = "peer";
    binding.nameSpace = "pe";
    binding.bindingIdentity = mcpServerBindingIdentity("peer");
    state.activeAdapter->bindings.push_back(binding);
    state.adapterInstalled = true;
    state.appliedRegistryGeneration = 5;
  }
  auto fetched = fetchMcpCatalog(state, std::uint64_t{7});
  ASSERT_TRUE(fetched.has_value()) << errorName(fetched.error());
  ASSERT_EQ(fetched->kind, McpFetchAnswer::Kind::failure);
  EXPECT_EQ(fetched->failureClass, 0);
  EXPECT_EQ(fetched->result, nullptr);
  std::lock_guard guard(state.lock);
  EXPECT_FALSE(state.operationBusy);
  EXPECT_EQ(state.pendingOperations, 0u);
  EXPECT_FALSE(state.catalogPublished);
}

// The engine's table with a describe that lets the session host begin shutting down once the
// engine has described its catalog, so the fetch finds it shutting down only as it ends.
McpRuntimeState* gClosing = nullptr;
const DuvadAvazAbi* gEngine = nullptr;
AbiStatus describeThenShutDown(Runtime* runtime, AbiBuffer* document, AbiBuffer* error) {
  const AbiStatus status = gEngine->mcp->describeMcpCatalog(runtime, document, error);
  std::lock_guard guard(gClosing->lock);
  gClosing->shuttingDown = true;
  return status;
}

// A session host that begins shutting down while the fetch reads the catalog: the fetch ends its
// operation, releases the result it built and answers RuntimeShuttingDown with nothing published.
TEST(FetchMcpCatalog, AHostShuttingDownByItsEndAnswersRuntimeShuttingDownWithNothingPublished) {
  AppliedPeer peer;
  ASSERT_NE(peer.outcome().catalogResult, nullptr);
  McpRuntimeState& state = peer.state();
  const std::uint64_t generation = peer.outcome().catalogResult->catalog->catalogGeneration;
  gEngine = state.abi;
  gClosing = &state;
  DuvadAvazMcpGroup group = *gEngine->mcp;
  group.describeMcpCatalog = describeThenShutDown;
  DuvadAvazAbi table = *gEngine;
  table.mcp = &group;
  state.abi = &table;
  auto fetched = fetchMcpCatalog(state, generation);
  state.abi = gEngine;
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), Error::RuntimeShuttingDown);
  std::lock_guard guard(state.lock);
  EXPECT_FALSE(state.operationBusy);
  EXPECT_EQ(state.pendingOperations, 0u);
  EXPECT_FALSE(state.catalogPublished);
  EXPECT_EQ(state.publishedCatalogGeneration, 0u);
}

AbiStatus refreshRefused(Runtime*, std::uint64_t* generation, AbiBuffer* error) {
  *generation = 0;
  *error = {};
  return DUVADAVAZ_ENGINE_ERROR;
}

// An engine that cannot build its catalog again: the fetch answers class 0 without asking it to
// describe one, ends the operation, and publishes nothing.
TEST(FetchMcpCatalog, ACatalogTheEngineCannotBuildIsClassZero) {
  AppliedPeer peer;
  ASSERT_NE(peer.outcome().catalogResult, nullptr);
  McpRuntimeState& state = peer.state();
  const DuvadAvazAbi* engine = state.abi;
  DuvadAvazMcpGroup group = *engine->mcp;
  group.refreshMcpCatalog = refreshRefused;
  DuvadAvazAbi table = *engine;
  table.mcp = &group;
  state.abi = &table;
  auto fetched = fetchMcpCatalog(state);
  state.abi = engine;
  ASSERT_TRUE(fetched.has_value()) << errorName(fetched.error());
  ASSERT_EQ(fetched->kind, McpFetchAnswer::Kind::failure);
  EXPECT_EQ(fetched->failureClass, 0);
  std::lock_guard guard(state.lock);
  EXPECT_FALSE(state.operationBusy);
  EXPECT_EQ(state.pendingOperations, 0u);
  EXPECT_FALSE(state.catalogPublished);
}

// The engine's table with a describe that answers the engine's own document as gEdit changes it
// (the changed text lives here, and the table's free gives it back here), after gMeanwhile has
// done to the session host what may happen while the engine is asked.
std::function<void(std::string&)> gEdit;
std::function<void(McpRuntimeState&)> gMeanwhile;
bool gLengthWithoutData = false;
std::string gAnswered;
bool gAnsweredFreed = false;
AbiStatus describeChanged(Runtime* runtime, AbiBuffer* document, AbiBuffer* error) {
  AbiBuffer real{};
  const AbiStatus status = gEngine->mcp->describeMcpCatalog(runtime, &real, error);
  gAnswered.assign(reinterpret_cast<const char*>(real.bytes), static_cast<std::size_t>(real.length));
  gEngine->freeAbiBuffer(&real);
  gEdit(gAnswered);
  gMeanwhile(*gClosing);
  gAnsweredFreed = false;
  document->bytes = gLengthWithoutData || gAnswered.empty() ? nullptr : reinterpret_cast<std::uint8_t*>(gAnswered.data());
  document->length = gLengthWithoutData ? 5 : gAnswered.size();
  return status;
}
void freeChanged(AbiBuffer* buffer) {
  if (buffer->length != 0 && buffer->bytes == reinterpret_cast<std::uint8_t*>(gAnswered.data())) {
    gAnsweredFreed = true;
    *buffer = {};
    return;
  }
  gEngine->freeAbiBuffer(buffer);
}

// The engine's document with change applied to its one server, its tools and the whole.
std::function<void(std::string&)> documentWith(std::function<void(platform::json::Value&)> change) {
  return [change](std::string& text) {
    auto value = platform::json::parse(text);
    ASSERT_TRUE(value.has_value());
    change(*value);
    text = platform::json::write(*value);
  };
}

// What the engine answers, and what changes meanwhile, decides the fetch's answer: an empty or
// unreadable text is class 1, a text past the limit class 2, a catalog of a namespace, or a
// runtime identity, the session host does not have class 4, a default selection that cannot be
// built class 5, and an engine gone by the end RuntimeShuttingDown. Each ends the operation with
// nothing published, and a text answered is given back once it is read.
TEST(FetchMcpCatalog, WhatTheEngineAnswersAndWhatChangesMeanwhileDecideTheAnswer) {
  namespace json = platform::json;
  AppliedPeer peer;
  ASSERT_NE(peer.outcome().catalogResult, nullptr);
  McpRuntimeState& state = peer.state();
  const std::uint64_t generation = peer.outcome().catalogResult->catalog->catalogGeneration;
  McpBindingRecord original;
  Runtime* runtime = nullptr;
  {
    std::lock_guard guard(state.lock);
    original = state.activeAdapter->bindings[0];
    runtime = state.runtime;
  }
  auto serverOf = [](json::Value& document) -> json::Value& { return (*document.find("servers")->asArray())[0]; };
  struct Case {
    const char* name;
    std::function<void(McpBindingRecord&)> binding;  // the active adapter's binding, before the fetch
    std::function<void(std::string&)> edit;
    std::function<void(McpRuntimeState&)> meanwhile;
    bool lengthWithoutData;
    std::optional<Error> error;                // else
    std::optional<std::uint8_t> failureClass;  // neither: a catalog
  };
  auto same = [](std::string&) {};
  auto nothing = [](McpRuntimeState&) {};
  auto unchanged = [](McpBindingRecord&) {};
  const Case cases[] = {
      {"the engine's own document", unchanged, same, nothing, false, std::nullopt, std::nullopt},
      {"an empty text", unchanged, [](std::string& t) { t.clear(); }, nothing, false, std::nullopt, 1},
      {"a length without data", unchanged, same, nothing, true, std::nullopt, 1},
      {"not JSON", unchanged, [](std::string& t) { t.resize(t.size() / 2); }, nothing, false, std::nullopt, 1},
      {"past the size limit", unchanged, [](std::string& t) { t.append(kMcpCatalogMaxBytes, ' '); }, nothing, false,
       std::nullopt, 2},
      {"a namespace the binding does not have", unchanged,
       documentWith([&](json::Value& d) { serverOf(d).set("namespace", "other"); }), nothing, false, std::nullopt, 4},
      {"one tool twice on its server", unchanged,
       documentWith([&](json::Value& d) {
         json::Value copy = (*d.find("tools")->asArray())[0];
         d.find("tools")->push(std::move(copy));
         serverOf(d).set("tool_count", static_cast<std::uint64_t>(d.find("tools")->size()));
       }),
       nothing, false, std::nullopt, 1},
      {"another runtime identity by the bind", unchanged, same, [](McpRuntimeState& s) { s.runtimeIdentity = 42; },
       false, std::nullopt, 4},
      {"an allowed tool named twice", [](McpBindingRecord& b) { b.allowedTools.emplace_back("lookup"); }, same,
       nothing, false, std::nullopt, 5},
      {"the engine detached by the end", unchanged, same, [](McpRuntimeState& s) { s.runtime = nullptr; }, false,
       Error::RuntimeShuttingDown, std::nullopt},
  };
  gEngine = state.abi;
  gClosing = &state;
  DuvadAvazMcpGroup group = *gEngine->mcp;
  group.describeMcpCatalog = describeChanged;
  DuvadAvazAbi table = *gEngine;
  table.mcp = &group;
  table.freeAbiBuffer = freeChanged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(state.lock);
      c.binding(state.activeAdapter->bindings[0]);
    }
    gEdit = c.edit;
    gMeanwhile = [&](McpRuntimeState& s) {
      std::lock_guard guard(s.lock);
      c.meanwhile(s);
    };
    gLengthWithoutData = c.lengthWithoutData;
    state.abi = &table;
    auto fetched = fetchMcpCatalog(state, generation);
    state.abi = gEngine;
    bool published = false;
    {
      std::lock_guard guard(state.lock);
      EXPECT_FALSE(state.operationBusy);
      EXPECT_EQ(state.pendingOperations, 0u);
      published = state.catalogPublished;
      state.runtimeIdentity = 41;
      state.runtime = runtime;
      state.activeAdapter->bindings[0] = original;
    }
    if (!c.lengthWithoutData && !gAnswered.empty()) {
      EXPECT_TRUE(gAnsweredFreed);
    }
    if (c.error) {
      ASSERT_FALSE(fetched.has_value());
      EXPECT_EQ(fetched.error(), *c.error);
      EXPECT_FALSE(published);
      continue;
    }
    ASSERT_TRUE(fetched.has_value()) << errorName(fetched.error());
    if (c.failureClass) {
      ASSERT_EQ(fetched->kind, McpFetchAnswer::Kind::failure);
      EXPECT_EQ(fetched->failureClass, *c.failureClass);
      EXPECT_FALSE(published);
      continue;
    }
    ASSERT_EQ(fetched->kind, McpFetchAnswer::Kind::catalog);
    EXPECT_TRUE(published);
    EXPECT_EQ(fetched->result->summaries[0].selectedTools, 1u);
    releaseMcpCatalogResult(fetched->result);
  }
  gEdit = nullptr;
  gMeanwhile = nullptr;
}

}  // namespace
}  // namespace app::mcp
