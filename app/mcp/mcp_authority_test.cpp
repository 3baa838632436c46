#include "app/mcp/mcp_authority.h"

#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/authority_samples_test.h"
#include "app/mcp/block_book_test.h"
#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_fingerprint.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/registry_samples_test.h"
#include "platform/json/write.h"

namespace app::mcp {
namespace {

namespace json = platform::json;
using testing::Samples;

// The work queue, wake set and notifier of the shell, as recorders; the catalog fetch serves the
// catalog documents the test queues (read, checked and bound like DuvadAvaz's).
struct Shell {
  std::deque<McpWorkItem> queue;
  std::size_t capacity = 4;
  std::uint64_t clock = 1'000'000;
  std::vector<std::uint64_t> armed;
  int posts = 0;
  int notifications = 0;
  std::deque<std::vector<std::pair<std::string, std::uint64_t>>> catalogs;  // per fetch: (server, ttl)
  std::vector<McpBindingRecord> bindings;
  std::uint64_t generation = 0;
  bool noServers = false;    // the next fetches find no servers
  bool deriveFails = false;  // the derivation of a selection fails
  int derivations = 0;
  std::uint64_t fetchMillis = 0;  // how long each fetch takes on the clock

  void install(McpAuthority& a) {
    a.workQueue = {this, [](void* self, const McpWorkItem& item) noexcept -> std::expected<void, Error> {
                     auto* shell = static_cast<Shell*>(self);
                     if (shell->queue.size() >= shell->capacity) return std::unexpected(Error::QueueFull);
                     shell->queue.push_back(item);
                     return {};
                   }};
    a.wake = {this,
              [](void* self) noexcept -> std::optional<std::uint64_t> { return static_cast<Shell*>(self)->clock; },
              [](void* self, std::uint64_t at) noexcept { static_cast<Shell*>(self)->armed.push_back(at); },
              [](void* self) noexcept { ++static_cast<Shell*>(self)->posts; }, true};
    a.notifier = {this, [](void* self) noexcept {
                    ++static_cast<Shell*>(self)->notifications;
                    return true;
                  }};
    a.catalog = {this, &Shell::fetch, &Shell::derive};
  }

  static std::expected<McpFetchAnswer, Error> fetch(void* self) noexcept {
    auto* shell = static_cast<Shell*>(self);
    shell->clock += shell->fetchMillis;
    if (shell->noServers) return McpFetchAnswer{McpFetchAnswer::Kind::noServers, nullptr, 0};
    if (shell->catalogs.empty()) return McpFetchAnswer{McpFetchAnswer::Kind::failure, nullptr, 0};
    auto servers = shell->catalogs.front();
    shell->catalogs.pop_front();
    json::Value top = json::Value::object();
    top.set("schema", "duvadavaz.mcp-catalog/v1");
    top.set("catalog_generation", ++shell->generation);
    top.set("catalog_fingerprint", std::string(64, 'a'));
    json::Value s = json::Value::array();
    json::Value t = json::Value::array();
    std::uint64_t offset = 0;
    for (auto& [id, ttl] : servers) {
      const std::string identity = digestHex(mcpServerBindingIdentity(id));
      json::Value one = json::Value::object();
      one.set("server_binding_identity", identity);
      one.set("namespace", id);
      one.set("negotiated_protocol", "2025-11-25");
      one.set("server_fingerprint", std::string(64, 'b'));
      one.set("cache_scope", "private");
      one.set("fresh", true);
      one.set("ttl_remaining_ms", ttl);
      one.set("tool_offset", offset);
      one.set("tool_count", std::uint64_t{1});
      s.push(std::move(one));
      json::Value tool = json::Value::object();
      tool.set("server_binding_identity", identity);
      tool.set("canonical_name", "read_file");
      tool.set("schema_fingerprint", std::string(64, 'a'));
      tool.set("permission_binding", std::string(64, 'b'));
      t.push(std::move(tool));
      ++offset;
    }
    top.set("servers", std::move(s));
    top.set("tools", std::move(t));
    top.set("issues", json::Value::array());
    auto document = readMcpCatalogDocument(systemStateAllocator(), json::write(top));
    if (!document) return std::unexpected(document.error());
    auto bound = bindMcpCatalog(systemStateAllocator(), 9, *document, shell->bindings);
    if (!bound) return std::unexpected(bound.error());
    auto* result = makeStateRecord<McpCatalogResult>(systemStateAllocator(), systemStateAllocator()).release();
    result->catalog = std::move(*bound);
    std::pmr::vector<McpSelectedTool> selected;
    evaluateMcpCatalogBindings(*result->catalog, shell->bindings, *result, selected);
    return McpFetchAnswer{McpFetchAnswer::Kind::catalog, result, 0};
  }

  static std::expected<McpSelection*, Error> derive(void* self, const McpCatalogResult& result,
                                                    std::span<const McpServerRequest> requests) noexcept {
    auto* shell = static_cast<Shell*>(self);
    ++shell->derivations;
    if (shell->deriveFails) return std::unexpected(Error::OutOfMemory);
    std::vector<McpSelectedTool> tools;
    for (const McpServerRequest& request : requests) {
      for (const std::string_view tool : request.allowedTools) {
        const Digest identity = mcpServerBindingIdentity(request.serverId);
        bool listed = false;
        for (const auto& t : result.catalog->tools) listed = listed || (t.name == tool && t.identity == identity);
        if (listed) tools.push_back({tool, identity});
      }
    }
    if (tools.empty()) return nullptr;
    auto selection = buildMcpSelection(systemStateAllocator(), 9, *result.catalog, tools);
    if (!selection) return std::unexpected(selection.error());
    return selection->release();
  }

  // A queue that shuts down drops what it still holds.
  ~Shell() {
    for (const McpWorkItem& item : queue) item.drop(item.context);
  }

  // Runs every queued item.
  void runQueue() {
    while (!queue.empty()) {
      McpWorkItem item = queue.front();
      queue.pop_front();
      item.run(item.context);
    }
  }
};

// A management record whose registry and running configuration are the same two stdio servers.
struct Management {
  Samples samples;
  McpManagementState m;
  Shell shell;

  Management() {
    testing::runTwoStdioServers(m, samples, {"files", "files"}, {"notes", "notes"}, "read_file");
    shell.install(m.authority);
    for (const McpServerRecord& s : m.registry.document.servers) {
      McpBindingRecord& binding = shell.bindings.emplace_back();
      binding.serverId = s.id;
      binding.nameSpace = s.namespace_;
      binding.allowedTools.emplace_back("read_file");
      binding.bindingIdentity = mcpServerBindingIdentity(s.id);
    }
  }
};

TEST(McpAuthority, ARefreshHoldsTheSelectionAndArmsTheTimerBeforeTheEarliestExpiry) {
  Management t;
  t.shell.catalogs.push_back({{"files", 40000}, {"notes", 90000}});
  const int posts = t.shell.posts;
  const McpRefreshRequest request = refreshMcpAuthorityState(t.m, true);
  EXPECT_FALSE(request.error);
  EXPECT_TRUE(request.started);
  EXPECT_EQ(t.shell.posts, posts + 1);  // an accepted request posts the catalog wake
  EXPECT_EQ(t.m.authority.selection.tag, 1);
  EXPECT_EQ(t.m.authority.selection.authorityClass, McpAuthorityClass::refreshing);
  EXPECT_EQ(mcpTaskSessionSelection(&t.m).status, 2);
  EXPECT_FALSE(collectMcpAuthorityRefresh(t.m));  // still queued
  t.shell.runQueue();
  EXPECT_EQ(t.shell.notifications, 1);
  ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
  ASSERT_EQ(t.m.authority.selection.tag, 0);
  ASSERT_NE(t.m.authority.selection.selection, nullptr);
  EXPECT_EQ(t.m.authority.selection.selection->entries.size(), 2u);
  EXPECT_EQ(t.m.authority.selection.catalogGeneration, 1u);
  const McpTaskSessionSelection forSession = mcpTaskSessionSelection(&t.m);
  EXPECT_EQ(forSession.status, 0);
  EXPECT_EQ(forSession.selection, t.m.authority.selection.selection);
  ASSERT_TRUE(t.m.authority.refreshDue.has_value());
  EXPECT_EQ(*t.m.authority.refreshDue, 1'000'000u + 35000u);
  ASSERT_FALSE(t.shell.armed.empty());
  EXPECT_EQ(t.shell.armed.back(), 1'000'000u + 35000u);

  // Once due, the pump renews the selection; until the renewed one arrives new sessions still
  // take the one it renews.
  t.shell.clock += 35000;
  t.shell.catalogs.push_back({{"files", 20000}, {"notes", 30000}});
  const McpSelection* renewing = t.m.authority.selection.selection;
  pumpMcpAuthority(t.m);
  ASSERT_NE(t.m.authority.pendingJob, nullptr);
  EXPECT_EQ(mcpTaskSessionSelection(&t.m).status, 0);
  EXPECT_EQ(mcpTaskSessionSelection(&t.m).selection, renewing);
  t.shell.runQueue();
  ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
  EXPECT_EQ(t.m.authority.selection.catalogGeneration, 2u);
  EXPECT_EQ(mcpTaskSessionSelection(&t.m).status, 0);
  // Servers living 30 s or less count too: due 5 s (a quarter, at most 5 s) before the first
  // one's entry ends.
  ASSERT_TRUE(t.m.authority.refreshDue.has_value());
  EXPECT_EQ(*t.m.authority.refreshDue, t.shell.clock + 15000u);
  EXPECT_EQ(t.shell.armed.back(), t.shell.clock + 15000u);

  // A server that names a lifetime of a second is renewed no sooner than 5 s later.
  t.shell.clock += 15000;
  t.shell.catalogs.push_back({{"files", 1000}, {"notes", 30000}});
  pumpMcpAuthority(t.m);
  ASSERT_NE(t.m.authority.pendingJob, nullptr);
  t.shell.runQueue();
  ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
  ASSERT_TRUE(t.m.authority.refreshDue.has_value());
  EXPECT_EQ(*t.m.authority.refreshDue, t.shell.clock + 5000u);

  // A registry that moved away from the running configuration renews nothing: the refresh
  // withdraws the selection.
  t.m.registry.document.servers[0].timeout_ms = 1;
  t.shell.catalogs.push_back({{"files", 40000}, {"notes", 40000}});
  ASSERT_TRUE(refreshMcpAuthorityState(t.m, true).started);
  EXPECT_EQ(t.m.authority.selection.tag, 1);
  EXPECT_EQ(t.m.authority.selection.authorityClass, McpAuthorityClass::refreshing);
}

TEST(McpAuthority, TheRenewalLeadsTheShortestFreshLifetime) {
  struct Case {
    std::vector<std::pair<bool, std::uint64_t>> servers;  // fresh, remaining ms
    std::optional<std::uint64_t> due;
  };
  const std::uint64_t now = 1'000'000;
  const Case cases[] = {
      // A server that names no lifetime lives 30 s: renewed before its entry ends.
      {{{true, 30000}}, now + 25000},
      {{{true, 30001}}, now + 25001},
      {{{true, 40000}}, now + 35000},
      {{{true, 8000}, {true, 40000}}, now + 6000},
      {{{true, 2000}}, now + 5000},
      {{{true, 60000}, {false, 31000}}, now + 55000},
      {{{false, 60000}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    McpBoundCatalog catalog(systemStateAllocator());
    for (const auto& [fresh, ttl] : c.servers) {
      McpBoundServer s;
      s.fresh = fresh;
      s.ttlMs = ttl;
      catalog.serversCopy.push_back(s);
    }
    EXPECT_EQ(mcpCatalogRenewalDue(catalog, now), c.due);
  }
  McpBoundCatalog late(systemStateAllocator());
  late.serversCopy.push_back({});
  late.serversCopy[0].fresh = true;
  late.serversCopy[0].ttlMs = 40000;
  EXPECT_EQ(mcpCatalogRenewalDue(late, ~std::uint64_t{0} - 10), std::nullopt);
}

// A refresh that took longer than the catalog's renewal lead (a server that answered only at its
// 30 s time-out, beside servers of the default 30 s lifetime, or still connecting): the next
// renewal counts from its end, so the pump arms the timer rather than starting the next one at
// once, and the MCP Runtime is free between two renewals.
TEST(McpAuthority, TheRenewalCountsFromTheEndOfTheRefreshItFollows) {
  for (const bool connecting : {false, true}) {
    SCOPED_TRACE(connecting ? "a server still connecting" : "servers of the default lifetime");
    Management t;
    t.shell.fetchMillis = 31000;
    t.shell.catalogs.push_back({{"files", connecting ? 60000 : 30000}, {"notes", connecting ? 60000 : 30000}});
    ASSERT_TRUE(refreshMcpAuthorityState(t.m, true).started);
    t.shell.runQueue();
    if (connecting) {
      ASSERT_FALSE(t.m.authority.pendingJob->result->summaries.empty());
      t.m.authority.pendingJob->result->summaries.back().failure.reason = "connecting";
    }
    ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
    EXPECT_EQ(t.m.authority.pendingJob, nullptr);
    ASSERT_TRUE(t.m.authority.refreshDue.has_value());
    EXPECT_EQ(*t.m.authority.refreshDue, t.shell.clock + 25000u);
    ASSERT_FALSE(t.shell.armed.empty());
    EXPECT_EQ(t.shell.armed.back(), t.shell.clock + 25000u);
    // New sessions take the renewed selection meanwhile.
    EXPECT_EQ(mcpTaskSessionSelection(&t.m).status, 0);
    // Once due, the pump renews it.
    t.shell.clock += 25000;
    t.shell.catalogs.push_back({{"files", 30000}, {"notes", 30000}});
    pumpMcpAuthority(t.m);
    EXPECT_NE(t.m.authority.pendingJob, nullptr);
    t.shell.runQueue();
    ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
  }
}

// A configuration applied to the MCP Runtime installs its catalog; its renewal is due on the
// clock the authority's timer counts (monotonic milliseconds), so the pump arms it.
TEST(McpAuthority, AnAppliedCatalogIsRenewedOnTheTimersClock) {
  Management t;
  t.m.registry.available = true;
  t.m.runtimeRebindState = 1;
  t.m.authority.configurationApplyState = 1;
  t.shell.catalogs.push_back({{"files", 30000}, {"notes", 60000}});
  auto fetched = Shell::fetch(&t.shell);
  ASSERT_TRUE(fetched.has_value());
  McpConnectionSummary summary;
  summary.document = t.m.summary.document;
  summary.documentPresent = true;
  summary.status.tag = 1;
  summary.states = t.m.summary.states;
  auto built = buildMcpAbsenceProofs(summary);
  ASSERT_TRUE(built.has_value());
  McpProofSet proofs = std::move(*built);
  McpInstalledBinding binding{t.m.registry.document.generation, &summary, &proofs, fetched->result, nullptr, false};
  ASSERT_TRUE(installRuntimeBinding(t.m, binding));
  ASSERT_TRUE(t.m.authority.refreshDue.has_value());
  EXPECT_EQ(*t.m.authority.refreshDue, t.shell.clock + 25000u);
  ASSERT_FALSE(t.shell.armed.empty());
  EXPECT_EQ(t.shell.armed.back(), t.shell.clock + 25000u);
  // Once due, the pump renews it.
  t.shell.clock += 25000;
  pumpMcpAuthority(t.m);
  EXPECT_NE(t.m.authority.pendingJob, nullptr);
}

// A configuration applied while a renewal was under way: the renewal (which the apply stopped
// waiting) is thrown away, and the applied catalog's renewal is not held back by its failure; a
// catalog whose servers are all still connecting or unavailable is renewed all the same.
TEST(McpAuthority, AnAppliedCatalogSupersedesARenewalUnderWayAndIsRenewedWhileAServerConnects) {
  Management t;
  t.m.registry.available = true;
  // A renewal under way when the apply began: the apply stops it waiting, so it fails.
  ASSERT_TRUE(refreshMcpAuthorityState(t.m, true).started);
  McpRefreshJob* superseded = t.m.authority.pendingJob;
  t.m.runtimeRebindState = 1;
  t.m.authority.configurationApplyState = 1;
  t.shell.catalogs.push_back({{"files", 30000}});
  auto fetched = Shell::fetch(&t.shell);
  ASSERT_TRUE(fetched.has_value());
  ASSERT_EQ(fetched->result->summaries.size(), 2u);
  fetched->result->summaries[1].failure.reason = "connecting";
  McpConnectionSummary summary;
  summary.document = t.m.summary.document;
  summary.documentPresent = true;
  summary.status.tag = 1;
  summary.states = t.m.summary.states;
  auto built = buildMcpAbsenceProofs(summary);
  ASSERT_TRUE(built.has_value());
  McpProofSet proofs = std::move(*built);
  const std::vector<McpServerRequest> requests{{"files", {"read_file"}}};
  auto derived = Shell::derive(&t.shell, *fetched->result, requests);
  ASSERT_TRUE(derived.has_value());
  McpSelection* selection = *derived;
  ASSERT_NE(selection, nullptr);
  McpInstalledBinding binding{t.m.registry.document.generation, &summary, &proofs, fetched->result, selection, false};
  ASSERT_TRUE(installRuntimeBinding(t.m, binding));
  ASSERT_TRUE(t.m.authority.refreshDue.has_value());
  EXPECT_EQ(*t.m.authority.refreshDue, t.shell.clock + 25000u);
  EXPECT_EQ(mcpTaskSessionSelection(&t.m).status, 0);
  EXPECT_EQ(mcpTaskSessionSelection(&t.m).selection, selection);
  // The renewal's failure is thrown away: new tasks keep the applied selection, and the applied
  // catalog is renewed when due.
  ASSERT_EQ(t.m.authority.pendingJob, superseded);
  t.shell.runQueue();
  ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
  EXPECT_FALSE(t.m.authority.refreshFailed);
  EXPECT_EQ(mcpTaskSessionSelection(&t.m).status, 0);
  EXPECT_EQ(mcpTaskSessionSelection(&t.m).selection, selection);
  t.shell.clock += 25000;
  pumpMcpAuthority(t.m);
  EXPECT_NE(t.m.authority.pendingJob, nullptr);
  t.shell.catalogs.push_back({});
  t.shell.runQueue();
  ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));

  // No fresh server gives no renewal, unless one of them is still connecting.
  t.shell.catalogs.push_back({});
  auto none = Shell::fetch(&t.shell);
  ASSERT_TRUE(none.has_value());
  releaseMcpCatalogResult(t.m.authority.heldCatalog);
  t.m.authority.heldCatalog = none->result;
  scheduleMcpCatalogRenewal(t.m);
  EXPECT_FALSE(t.m.authority.refreshDue.has_value());
  none->result->summaries[1].failure.reason = "connecting";
  scheduleMcpCatalogRenewal(t.m);
  ASSERT_TRUE(t.m.authority.refreshDue.has_value());
  EXPECT_EQ(*t.m.authority.refreshDue, t.shell.clock + 25000u);

  // A fresh server of a long lifetime does not put off the server still connecting: the renewal
  // comes within 25 s all the same, and as its lifetime says when that is sooner.
  for (const auto& [ttl, wait] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3'600'000, 25'000}, {10'000, 7'500}}) {
    t.shell.catalogs.push_back({{"files", ttl}});
    auto fresh = Shell::fetch(&t.shell);
    ASSERT_TRUE(fresh.has_value());
    ASSERT_EQ(fresh->result->summaries.size(), 2u);
    fresh->result->summaries[1].failure.reason = "connecting";
    releaseMcpCatalogResult(t.m.authority.heldCatalog);
    t.m.authority.heldCatalog = fresh->result;
    scheduleMcpCatalogRenewal(t.m);
    ASSERT_TRUE(t.m.authority.refreshDue.has_value()) << ttl;
    EXPECT_EQ(*t.m.authority.refreshDue, t.shell.clock + wait) << ttl;
  }
}

// A demand deferred while the rebind ran (wake pending) is owed a wake when the rebind ends.
TEST(McpAuthority, TheEndOfARebindSendsTheWakeADeferredDemandIsOwed) {
  Management t;
  t.m.registry.available = true;
  t.m.runtimeRebindState = 1;
  t.m.authority.configurationApplyState = 1;
  struct Wakes {
    int count = 0;
    static bool notify(void* c) noexcept {
      ++static_cast<Wakes*>(c)->count;
      return true;
    }
  } wakes;
  t.m.authority.notifier = McpCompletionNotifier{&wakes, &Wakes::notify};
  t.m.wakePending = true;
  finishRuntimeRebind(t.m, t.m.registry.document.generation);
  EXPECT_EQ(t.m.runtimeRebindState, 2);
  EXPECT_FALSE(t.m.wakePending);
  EXPECT_GT(wakes.count, 0);
}

TEST(McpAuthority, ALaterRequestDiscardsTheEarlierJob) {
  Management t;
  t.shell.catalogs.push_back({{"files", 40000}, {"notes", 40000}});
  t.shell.catalogs.push_back({{"files", 50000}, {"notes", 50000}});
  ASSERT_TRUE(refreshMcpAuthorityState(t.m, true).started);
  McpRefreshJob* first = t.m.authority.pendingJob;
  const McpRefreshRequest second = refreshMcpAuthorityState(t.m, true);
  EXPECT_FALSE(second.error);
  EXPECT_FALSE(second.started);  // a job is pending
  EXPECT_TRUE(t.m.authority.refreshRequested);
  t.shell.runQueue();
  ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
  // The first job was thrown away; the pump started the requested one.
  EXPECT_EQ(t.m.authority.selection.tag, 1);
  ASSERT_NE(t.m.authority.pendingJob, nullptr);
  EXPECT_NE(t.m.authority.pendingJob, first);
  t.shell.runQueue();
  ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
  EXPECT_EQ(t.m.authority.selection.tag, 0);
  EXPECT_EQ(t.m.authority.selection.catalogGeneration, 2u);
}

TEST(McpAuthority, AFullQueueArmsARetryAndKeepsTheRequest) {
  Management t;
  t.shell.capacity = 0;
  const McpRefreshRequest request = refreshMcpAuthorityState(t.m, true);
  ASSERT_TRUE(request.error.has_value());
  EXPECT_EQ(*request.error, Error::QueueFull);
  EXPECT_TRUE(t.m.authority.refreshRequested);
  ASSERT_FALSE(t.shell.armed.empty());
  EXPECT_EQ(t.shell.armed.back(), t.shell.clock + 1000);
  // The wake handler's later pump starts it once there is room.
  t.shell.capacity = 4;
  t.shell.catalogs.push_back({{"files", 40000}});
  pumpMcpAuthority(t.m);
  EXPECT_NE(t.m.authority.pendingJob, nullptr);
}

TEST(McpAuthority, TheCatalogTimerStartsARequestedRefreshOrRunsTheRefreshStep) {
  Management t;
  std::uint64_t revision = 7;
  t.m.workbenchRevision = &revision;
  // A request the full queue refused: the timer tries it again and arms the retry once more.
  t.shell.capacity = 0;
  (void)refreshMcpAuthorityState(t.m, true);
  const std::uint64_t generation = t.m.authority.requestGeneration;
  t.shell.armed.clear();
  t.shell.clock += 1000;
  handleMcpCatalogWake(t.m);
  EXPECT_EQ(t.m.authority.requestGeneration, generation);  // the same request, not a new one
  ASSERT_EQ(t.shell.armed.size(), 1u);
  EXPECT_EQ(t.shell.armed.back(), t.shell.clock + 1000);
  EXPECT_EQ(revision, 8u);
  // With room it starts.
  t.shell.capacity = 4;
  handleMcpCatalogWake(t.m);
  EXPECT_NE(t.m.authority.pendingJob, nullptr);
  EXPECT_EQ(t.m.authority.requestGeneration, generation);
  EXPECT_EQ(revision, 9u);
  t.shell.catalogs.push_back({{"files", 40000}});
  t.shell.runQueue();
  ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
  // Nothing requested: the refresh step asks for a new catalog, renewing the held selection.
  handleMcpCatalogWake(t.m);
  EXPECT_EQ(t.m.authority.requestGeneration, generation + 1);
  EXPECT_NE(t.m.authority.pendingJob, nullptr);
  EXPECT_EQ(t.m.authority.selection.tag, 0);
  EXPECT_EQ(revision, 10u);

  // Once stopped, a finished job is thrown away and the timer does nothing more.
  stopMcpAuthority(t.m);
  EXPECT_EQ(t.m.authority.selection.tag, 1);
  EXPECT_EQ(t.m.authority.selection.authorityClass, McpAuthorityClass::stale);
  t.shell.catalogs.push_back({{"files", 40000}});
  t.shell.runQueue();
  const McpCatalogResult* held = t.m.authority.heldCatalog;
  ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
  EXPECT_EQ(t.m.authority.heldCatalog, held);
  EXPECT_EQ(t.m.authority.selection.authorityClass, McpAuthorityClass::stale);
  handleMcpCatalogWake(t.m);
  EXPECT_EQ(t.m.authority.pendingJob, nullptr);
  EXPECT_EQ(revision, 10u);
}

TEST(McpAuthority, TheCompositionInstallsTheWiringOnceAndClassifiesTheRegistry) {
  Management t;
  McpAuthority& a = t.m.authority;
  a.initialized = false;
  a.managementAvailable = false;
  Shell other;
  McpAuthority wired;
  other.install(wired);
  McpAuthorityWiring wiring{wired.workQueue, wired.catalog, wired.wake, wired.notifier};
  composeMcpAuthority(t.m, wiring);
  EXPECT_TRUE(a.initialized);
  EXPECT_TRUE(a.managementAvailable);
  EXPECT_EQ(a.workQueue.context, &other);
  // The registry matches the running configuration's proofs, with no catalog held yet.
  EXPECT_EQ(a.selection.tag, 1);
  EXPECT_EQ(a.selection.authorityClass, McpAuthorityClass::currentWithoutSelection);
  EXPECT_EQ(other.posts, 1);  // the one pump
  // A second composition changes nothing.
  Shell third;
  McpAuthority again;
  third.install(again);
  composeMcpAuthority(t.m, McpAuthorityWiring{again.workQueue, again.catalog, again.wake, again.notifier});
  EXPECT_EQ(a.workQueue.context, &other);
  // An absent record is left alone.
  McpManagementState absent;
  composeMcpAuthority(absent, wiring);
  EXPECT_FALSE(absent.authority.initialized);
}

TEST(McpAuthority, RequestsThatStartNothing) {
  {
    Management t;
    McpOAuthOperation op;
    op.server_id = "files";
    t.m.registry.document.oauth_operation = op;
    const McpRefreshRequest request = refreshMcpAuthorityState(t.m, true);
    EXPECT_FALSE(request.error);
    EXPECT_FALSE(request.started);
    EXPECT_TRUE(t.shell.queue.empty());
  }
  {
    Management t;
    t.m.authority.configurationApplyState = 1;
    EXPECT_FALSE(refreshMcpAuthorityState(t.m, true).started);
    t.m.authority.configurationApplyState = 2;
    pumpMcpAuthority(t.m);
    EXPECT_NE(t.m.authority.pendingJob, nullptr);
  }
  {
    Management t;
    t.m.registry.recovery = 2;
    runMcpAuthorityRefreshStep(t.m);
    EXPECT_EQ(refreshMcpAuthorityState(t.m, true).error, Error::McpManagementUnavailable);
    EXPECT_EQ(t.m.authority.selection.tag, 1);
    EXPECT_EQ(t.m.authority.selection.authorityClass, McpAuthorityClass::writeOutcomeUnknown);
    t.m.registry.recovery = 1;
    refreshTaskMcpAuthority(t.m);
    EXPECT_EQ(t.m.authority.selection.authorityClass, McpAuthorityClass::recoveryRequired);
  }
  {
    Management t;
    t.m.summary.status.tag = 2;
    EXPECT_EQ(refreshMcpAuthorityState(t.m, true).error, Error::CatalogUnavailable);
    t.m.authority.shuttingDown = true;
    EXPECT_EQ(refreshMcpAuthorityState(t.m, true).error, Error::ExecutorShuttingDown);
  }
}

TEST(McpAuthority, ASpentGenerationRefusesRequestsAndAFailedRefreshHoldsTheTimerBack) {
  {
    Management t;
    McpAuthority& a = t.m.authority;
    a.requestGeneration = std::numeric_limits<std::uint64_t>::max();
    const int posts = t.shell.posts;
    const McpRefreshRequest request = refreshMcpAuthorityState(t.m, true);
    EXPECT_EQ(request.error, Error::CatalogRequestGenerationExhausted);
    EXPECT_FALSE(request.started);
    EXPECT_EQ(a.requestGeneration, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(a.refreshRequested);
    EXPECT_EQ(t.shell.posts, posts);
    EXPECT_TRUE(t.shell.queue.empty());
  }
  {
    Management t;
    McpAuthority& a = t.m.authority;
    ASSERT_TRUE(refreshMcpAuthorityState(t.m, true).started);
    t.shell.runQueue();  // no catalog queued: the fetch fails
    ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
    EXPECT_TRUE(a.refreshFailed);
    EXPECT_EQ(a.selection.tag, 1);
    EXPECT_EQ(a.selection.authorityClass, McpAuthorityClass::currentWithoutSelection);
    // Even a renewal that is due does not start from the timer after a failure...
    a.refreshDue = t.shell.clock - 1;
    pumpMcpAuthority(t.m);
    EXPECT_EQ(a.pendingJob, nullptr);
    EXPECT_TRUE(t.shell.queue.empty());
    // ...while an explicit request still runs.
    EXPECT_TRUE(refreshMcpAuthorityState(t.m, false).started);
  }
}

TEST(McpAuthority, TheSelectionAndTheClassesANewTaskSessionSees) {
  Management t;
  EXPECT_EQ(mcpTaskSessionSelection(nullptr).status, 2);
  // An empty selection: status 1.
  McpAuthoritySelection empty;
  empty.tag = 0;
  setMcpAuthoritySelection(t.m, empty);
  EXPECT_EQ(mcpTaskSessionSelection(&t.m).status, 1);
  // A failed refresh: current without selection, refresh failed.
  ASSERT_TRUE(refreshMcpAuthorityState(t.m, true).started);
  t.shell.runQueue();  // no catalog queued: the fetch fails
  ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
  EXPECT_EQ(t.m.authority.selection.authorityClass, McpAuthorityClass::currentWithoutSelection);
  EXPECT_TRUE(t.m.authority.refreshFailed);
  EXPECT_EQ(mcpTaskSessionSelection(&t.m).status, 2);
  // A registry that moved away from the proofs: stale.
  t.m.registry.document.servers[0].timeout_ms = 1;
  refreshTaskMcpAuthority(t.m);
  EXPECT_EQ(t.m.authority.selection.authorityClass, McpAuthorityClass::stale);
  EXPECT_EQ(mcpAuthorityView(t.m).freshness, 1);
}

// What a collected job leaves, by its answer and by whether the proofs still fitted the registry
// when it started: a selection only from a job whose proofs were current; a catalog fetched under
// stale proofs is held (and drives the renewal) while the class says stale; no servers is an
// empty selection without a catalog generation; a failed derivation drops the catalog; a job the
// queue dropped changes nothing.
TEST(McpAuthority, ACollectedJobLeavesWhatItsAnswerAndTheProofsAllow) {
  {
    SCOPED_TRACE("catalog under stale proofs");
    Management t;
    t.m.registry.document.servers[0].timeout_ms = 1;
    t.shell.catalogs.push_back({{"files", 40000}, {"notes", 90000}});
    ASSERT_TRUE(refreshMcpAuthorityState(t.m, true).started);
    t.shell.runQueue();
    ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
    EXPECT_EQ(t.shell.derivations, 0);
    EXPECT_NE(t.m.authority.heldCatalog, nullptr);
    EXPECT_EQ(t.m.authority.refreshDue, t.shell.clock + 35000u);
    EXPECT_EQ(t.m.authority.selection.tag, 1);
    EXPECT_EQ(t.m.authority.selection.authorityClass, McpAuthorityClass::stale);
    EXPECT_EQ(mcpTaskSessionSelection(&t.m).status, 2);
    // The held catalog's renewal does not fire while the proofs are stale: nothing would be
    // served from it.
    t.shell.clock += 35000;
    pumpMcpAuthority(t.m);
    EXPECT_EQ(t.m.authority.pendingJob, nullptr);
    EXPECT_TRUE(t.shell.queue.empty());
  }
  {
    SCOPED_TRACE("no servers, proofs current");
    Management t;
    t.shell.catalogs.push_back({{"files", 40000}});
    ASSERT_TRUE(refreshMcpAuthorityState(t.m, true).started);
    t.shell.runQueue();
    ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
    ASSERT_NE(t.m.authority.heldCatalog, nullptr);
    t.shell.noServers = true;
    ASSERT_TRUE(refreshMcpAuthorityState(t.m, false).started);
    t.shell.runQueue();
    ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
    EXPECT_EQ(t.m.authority.heldCatalog, nullptr);
    EXPECT_FALSE(t.m.authority.refreshDue.has_value());
    EXPECT_FALSE(t.m.authority.refreshFailed);
    EXPECT_EQ(t.m.authority.selection.tag, 0);
    EXPECT_EQ(t.m.authority.selection.selection, nullptr);
    EXPECT_FALSE(t.m.authority.selection.catalogGeneration.has_value());
    EXPECT_EQ(mcpTaskSessionSelection(&t.m).status, 1);
  }
  {
    SCOPED_TRACE("no servers, proofs stale");
    Management t;
    t.m.registry.document.servers[0].timeout_ms = 1;
    t.shell.noServers = true;
    ASSERT_TRUE(refreshMcpAuthorityState(t.m, true).started);
    t.shell.runQueue();
    ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
    EXPECT_EQ(t.m.authority.selection.tag, 1);
    EXPECT_EQ(t.m.authority.selection.authorityClass, McpAuthorityClass::stale);
  }
  {
    SCOPED_TRACE("the derivation fails");
    Management t;
    t.shell.deriveFails = true;
    t.shell.catalogs.push_back({{"files", 40000}});
    ASSERT_TRUE(refreshMcpAuthorityState(t.m, true).started);
    t.shell.runQueue();
    ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
    EXPECT_EQ(t.shell.derivations, 1);
    EXPECT_EQ(t.m.authority.heldCatalog, nullptr);
    EXPECT_TRUE(t.m.authority.refreshFailed);
    EXPECT_EQ(t.m.authority.selection.tag, 1);
    EXPECT_EQ(t.m.authority.selection.authorityClass, McpAuthorityClass::currentWithoutSelection);
  }
  {
    SCOPED_TRACE("the queue drops the job");
    Management t;
    ASSERT_TRUE(refreshMcpAuthorityState(t.m, true).started);
    const McpWorkItem item = t.shell.queue.front();
    t.shell.queue.pop_front();
    EXPECT_FALSE(collectMcpAuthorityRefresh(t.m));  // still queued
    item.drop(item.context);
    EXPECT_EQ(t.shell.notifications, 1);
    ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
    EXPECT_EQ(t.m.authority.pendingJob, nullptr);
    EXPECT_EQ(t.m.authority.heldCatalog, nullptr);
    EXPECT_FALSE(t.m.authority.refreshFailed);
    EXPECT_EQ(t.m.authority.selection.tag, 1);
    EXPECT_EQ(t.m.authority.selection.authorityClass, McpAuthorityClass::refreshing);
  }
}

// A completion notification still owed is delivered once a job is collected, and once more by
// the pump's immediate form; one the notifier refuses stays owed, and none goes out while MCP
// management shuts down.
TEST(McpAuthority, AnOwedCompletionIsDeliveredAfterCollectionAndByTheImmediatePump) {
  Management t;
  McpAuthority& a = t.m.authority;
  ASSERT_TRUE(refreshMcpAuthorityState(t.m, true).started);
  t.shell.catalogs.push_back({{"files", 40000}});
  t.shell.runQueue();
  const int afterJob = t.shell.notifications;
  a.completionOwed = true;
  ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
  EXPECT_EQ(t.shell.notifications, afterJob + 1);
  EXPECT_FALSE(a.completionOwed);
  // Nothing owed: the immediate pump notifies nobody.
  pumpMcpAuthorityNow(t.m);
  EXPECT_EQ(t.shell.notifications, afterJob + 1);
  // A refused notification stays owed until one is delivered.
  struct Refusing {
    int calls = 0;
    bool deliver = false;
    static bool notify(void* self) noexcept {
      auto* r = static_cast<Refusing*>(self);
      ++r->calls;
      return r->deliver;
    }
  } refusing;
  a.notifier = {&refusing, &Refusing::notify};
  a.completionOwed = true;
  pumpMcpAuthorityNow(t.m);
  EXPECT_EQ(refusing.calls, 1);
  EXPECT_TRUE(a.completionOwed);
  refusing.deliver = true;
  pumpMcpAuthorityNow(t.m);
  EXPECT_EQ(refusing.calls, 2);
  EXPECT_FALSE(a.completionOwed);
  // While shutting down the owed notification waits.
  a.completionOwed = true;
  stopMcpAuthority(t.m);
  pumpMcpAuthorityNow(t.m);
  EXPECT_EQ(refusing.calls, 2);
  EXPECT_TRUE(a.completionOwed);
}

TEST(McpServerOfferedTools, OnlyUsableServersOfferTheirTools) {
  Samples samples;
  McpServerRecord ready = samples.stdio("a", "a");
  McpServerRecord off = samples.stdio("b", "b");
  off.enabled = false;
  McpServerRecord unapproved = samples.stdio("c", "c");
  unapproved.connection_approval.reset();
  // Each OAuth server names a tool, so only its sign-in keeps it from offering one.
  McpServerRecord noGrant = samples.oauth("d", "d");
  noGrant.auth.oauth->grant.reset();
  noGrant.tools = {"x"};
  McpServerRecord awaiting = samples.oauth("f", "f");
  awaiting.auth.oauth->status = "awaiting_tokens";
  awaiting.tools = {"x"};
  McpServerRecord oauth = samples.oauth("e", "e");
  oauth.tools = {"x"};
  McpSettingsDocument document = testing::documentOf(1, {ready, off, unapproved, noGrant, oauth});
  EXPECT_EQ(mcpServerOfferedTools(document, ready).size(), 2u);
  EXPECT_TRUE(mcpServerOfferedTools(document, off).empty());
  EXPECT_TRUE(mcpServerOfferedTools(document, unapproved).empty());
  EXPECT_TRUE(mcpServerOfferedTools(document, noGrant).empty());
  EXPECT_TRUE(mcpServerOfferedTools(document, awaiting).empty());
  EXPECT_EQ(mcpServerOfferedTools(document, oauth).size(), 1u);
  McpOAuthOperation op;
  op.server_id = "e";
  document.oauth_operation = op;
  EXPECT_TRUE(mcpServerOfferedTools(document, oauth).empty());
}

// A refresh's job and the servers it offers are blocks of the registry's allocator: the job
// record, the list with its memory, every id and tool list made in that memory, all given back
// when the job is collected; each block refused in turn fails the request with OutOfMemory, no
// job queued and nothing left.
TEST(McpRefreshSelection, TheJobAndItsOfferedServersAreTheRegistrysMemory) {
  testing::BlockBook book;
  Management t;
  t.m.registry.allocator = book.allocator();
  int refused = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 50u);
    book.refuse(n);
    const McpRefreshRequest request = refreshMcpAuthorityState(t.m, true);
    book.refuse(0);
    if (request.started) break;
    ++refused;
    EXPECT_EQ(request.error, Error::OutOfMemory) << n;
    EXPECT_EQ(t.m.authority.pendingJob, nullptr) << n;
    EXPECT_TRUE(t.shell.queue.empty()) << n;
    EXPECT_EQ(book.live(), 0u) << n;
  }
  // The list's memory, its room, the two tool lists' rooms and the job.
  EXPECT_GE(refused, 5);
  const McpRefreshJob* job = t.m.authority.pendingJob;
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(book.inside(job, sizeof(McpRefreshJob)));
  const McpServerRequestList& offered = job->offered;
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_TRUE(book.holdsList(offered));
  EXPECT_TRUE(book.inside(offered.get_allocator().memory(), sizeof(McpListMemory)));
  std::pmr::memory_resource* const memory = offered.get_allocator().resource();
  const char* const ids[] = {"files", "notes"};
  for (std::size_t i = 0; i < offered.size(); ++i) {
    EXPECT_EQ(offered[i].serverId, ids[i]);
    EXPECT_EQ(offered[i].serverId.get_allocator().resource(), memory);
    ASSERT_EQ(offered[i].allowedTools.size(), 1u);
    EXPECT_EQ(offered[i].allowedTools[0], "read_file");
    EXPECT_EQ(offered[i].allowedTools.get_allocator().resource(), memory);
    EXPECT_EQ(offered[i].allowedTools[0].get_allocator().resource(), memory);
    EXPECT_TRUE(book.inside(offered[i].allowedTools.data(), sizeof(std::pmr::string)));
  }
  // Run and collected: the selection it derived is held, and every block is back.
  t.shell.catalogs.push_back({{"files", 40000}, {"notes", 90000}});
  t.shell.runQueue();
  ASSERT_TRUE(collectMcpAuthorityRefresh(t.m));
  ASSERT_EQ(t.m.authority.selection.tag, 0);
  ASSERT_NE(t.m.authority.selection.selection, nullptr);
  EXPECT_EQ(t.m.authority.selection.selection->entries.size(), 2u);
  EXPECT_EQ(book.live(), 0u);
}

// A job the queue drops when it shuts down gives its blocks back too.
TEST(McpRefreshSelection, ADroppedJobGivesItsBlocksBack) {
  testing::BlockBook book;
  {
    Management t;
    t.m.registry.allocator = book.allocator();
    ASSERT_TRUE(refreshMcpAuthorityState(t.m, true).started);
    EXPECT_GT(book.live(), 0u);
  }
  EXPECT_EQ(book.live(), 0u);
}

}  // namespace
}  // namespace app::mcp
