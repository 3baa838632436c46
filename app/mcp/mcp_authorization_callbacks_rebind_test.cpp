// The registry status, runtime rebind and connection test callbacks over a registry read from its
// file: which guard answers first, what a refused call leaves alone, and what an installed
// binding replaces.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_command_fixture_test.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;

// Each test opens a registry of one stdio server, "files", at generation 4 and then edits the
// management state directly to bring up the condition it wants. The numbers 3 and 5 in the tests
// are therefore the generations just below and just above the one held.
class McpRebindCallbackTest : public McpCommandTest {
 protected:
  // seed() has to come first, because openManagement() reads the document it wrote. The case
  // tables call this once per row, so that one row's edits do not carry over into the next. A
  // failed ASSERT here returns from open() alone; the test that called it goes on.
  void open() {
    seed(testing::documentOf(4, {samples_.stdio("files", "files")}));
    openManagement();
    ASSERT_TRUE(management_->registry.loaded);
    ASSERT_EQ(management_->registry.document.generation, 4u);
  }
  // Proofs of the registry as it stands, all of its servers ready.
  McpProofSet proofsOfRegistry() {
    // The summary is built from the document in memory, so edits a test has already made to the
    // servers are part of the proofs. It gets one default connection state per server, which keeps
    // the two lists the same length.
    McpConnectionSummary summary;
    summary.document = management_->registry.document;
    summary.documentPresent = true;
    summary.status.tag = 1;
    summary.states.assign(summary.document.servers.size(), McpConnectionState{});
    auto built = buildMcpAbsenceProofs(summary);
    EXPECT_TRUE(built.has_value());
    // A function that returns a value cannot use ASSERT, so a failed build is recorded by the
    // EXPECT above and an empty proof set is handed back; dereferencing the missing result would
    // be undefined.
    return built ? std::move(*built) : McpProofSet{};
  }
  // A catalog result of the given servers (fresh, tool count) with issues issues, one summary per
  // server in the given state; released by whoever takes it over.
  static McpCatalogResult* catalogResult(const std::vector<std::pair<std::uint32_t, std::uint8_t>>& servers,
                                         std::size_t issues) {
    // release() gives up the owning handle, so the caller gets a raw pointer it must pass on:
    // either to releaseMcpCatalogResult or into a binding that is installed. Every pair adds one
    // catalog server and one summary, in the same order; {{7, 0}} gives a server with 7 tools and
    // a summary in state 0.
    McpCatalogResult* result = makeStateRecord<McpCatalogResult>(systemStateAllocator(), systemStateAllocator()).release();
    result->catalog = makeStateRecord<McpBoundCatalog>(systemStateAllocator(), systemStateAllocator());
    for (const auto& [tools, state] : servers) {
      result->catalog->servers.emplace_back("files", 60000, 0, tools, Digest{}, true);
      result->summaries.emplace_back().state = state;
    }
    for (std::size_t i = 0; i < issues; ++i) result->catalog->issues.emplace_back(std::nullopt, Digest{}, "invalid_schema", "");
    return result;
  }
  Samples samples_;
};

// Rows with a single edit show which error a guard answers; rows that break two conditions show
// which guard comes first. Shutting down wins over not composed, busy wins over unavailable, and a
// wrong generation (3 against 4) is reported before the OAuth operation held, as
// McpManagementUnavailable and not as CatalogLoading.
TEST_F(McpRebindCallbackTest, ARebindBeginsOnlyOnTheLoadedRegistryOfItsGeneration) {
  using Edit = std::function<void(McpManagementState&)>;
  const struct {
    const char* name;
    Edit edit;
    std::uint64_t generation;
    std::optional<Error> error;
  } cases[] = {
      {"shutting down", [](McpManagementState& m) { m.shuttingDown = true; }, 4, Error::ExecutorShuttingDown},
      {"shutting down, not composed",
       [](McpManagementState& m) {
         m.shuttingDown = true;
         m.present = false;
       },
       4, Error::ExecutorShuttingDown},
      {"not composed", [](McpManagementState& m) { m.present = false; }, 4, Error::McpManagementUnavailable},
      {"rebinding", [](McpManagementState& m) { m.runtimeRebindState = 1; }, 4, Error::CatalogLoading},
      {"a commit pending", [](McpManagementState& m) { m.commitPending = 1; }, 4, Error::CatalogLoading},
      {"an active authorization", [](McpManagementState& m) { m.activeAuthorization.present = true; }, 4,
       Error::CatalogLoading},
      {"busy before unavailable",
       [](McpManagementState& m) {
         m.commitPending = 1;
         m.registry.available = false;
       },
       4, Error::CatalogLoading},
      {"persistence unavailable", [](McpManagementState& m) { m.registry.available = false; }, 4,
       Error::McpManagementUnavailable},
      {"no registry loaded", [](McpManagementState& m) { m.registry.loaded = false; }, 4,
       Error::McpManagementUnavailable},
      {"recovery required", [](McpManagementState& m) { m.registry.recovery = 1; }, 4, Error::McpManagementUnavailable},
      {"write outcome unknown", [](McpManagementState& m) { m.registry.recovery = 2; }, 4,
       Error::McpManagementUnavailable},
      {"another generation", [](McpManagementState&) {}, 5, Error::McpManagementUnavailable},
      {"an OAuth operation", [](McpManagementState& m) { m.registry.document.oauth_operation.emplace(); }, 4,
       Error::CatalogLoading},
      {"an OAuth operation at another generation",
       [](McpManagementState& m) { m.registry.document.oauth_operation.emplace(); }, 3,
       Error::McpManagementUnavailable},
      {"the registry of its generation", [](McpManagementState&) {}, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    McpManagementState& m = *management_;
    c.edit(m);
    // Taken after the edit, because the "rebinding" row sets the state to 1 itself. A refusal must
    // leave whatever the row put there, which is not 0 in every row.
    const std::uint8_t state = m.runtimeRebindState;
    const std::uint64_t revision = revision_;
    EXPECT_EQ(beginRuntimeRebind(m, c.generation), c.error);
    if (c.error) {
      EXPECT_EQ(m.runtimeRebindState, state) << "a refused rebind changes nothing";
      EXPECT_EQ(revision_, revision);
    } else {
      EXPECT_EQ(m.runtimeRebindState, 1);
      EXPECT_EQ(m.authority.selection.tag, 1);
      EXPECT_EQ(m.authority.selection.authorityClass, McpAuthorityClass::refreshing);
      EXPECT_EQ(revision_, revision + 1);
      // Ends the rebind the accepted row started, so the fixture is not left with one under way.
      finishRuntimeRebind(m, c.generation);
    }
    // The operation and the active authorization are taken back by hand before the next row opens
    // the registry again.
    m.registry.document.oauth_operation.reset();
    m.activeAuthorization.present = false;
  }
}

// An install needs a rebind under way, the same generation, a summary and proofs, and a registry
// that is not awaiting recovery. The test breaks these one at a time and then installs three
// bindings in a row: a failed build, a sound one without a catalog, and one with a catalog. Each
// install ends its rebind, so a new one is begun before the next.
TEST_F(McpRebindCallbackTest, ABindingIsInstalledOnlyForTheRebindOfItsGeneration) {
  open();
  McpManagementState& m = *management_;
  McpConnectionSummary summary = testing::readySummaryOf(4, {samples_.stdio("files", "files")});
  McpProofSet proofs = proofsOfRegistry();
  // The binding points at its summary and proofs, so both must outlive the install call. The same
  // binding is refused twice below and then accepted, which shows that the refusals came from the
  // state of the registry and not from the binding.
  McpInstalledBinding binding{4, &summary, &proofs, nullptr, nullptr, true};
  EXPECT_FALSE(installRuntimeBinding(m, binding)) << "no rebind under way";
  ASSERT_EQ(beginRuntimeRebind(m, 4), std::nullopt);
  // A finished connection test and a renewal time are put in place so that the install has
  // something to clear. The value 123 has no meaning of its own; it just makes refreshDue
  // non-empty.
  m.connectionTest.present = true;
  m.connectionTest.state = 1;
  m.authority.refreshDue = 123;
  const std::uint64_t revision = revision_;

  McpInstalledBinding stale{5, &summary, &proofs, nullptr, nullptr, true};
  EXPECT_FALSE(installRuntimeBinding(m, stale));
  McpInstalledBinding absent{4, nullptr, nullptr, nullptr, nullptr, true};
  EXPECT_FALSE(installRuntimeBinding(m, absent)) << "a binding that was not built";
  // Recovery is set for this one call and taken back at once. Generation, parts and rebind state
  // are all right here, so nothing but the recovery can be the cause of the refusal.
  m.registry.recovery = 1;
  EXPECT_FALSE(installRuntimeBinding(m, binding)) << "a registry awaiting recovery";
  m.registry.recovery = 0;
  EXPECT_EQ(m.runtimeRebindState, 1);
  EXPECT_TRUE(m.connectionTest.present);
  EXPECT_EQ(revision_, revision) << "stale installs change nothing";

  // A failed build installs its configuration, but no selection: class 3.
  ASSERT_TRUE(installRuntimeBinding(m, binding));
  // An install returns the state to 0. A rebind that is finished without an install ends in 2
  // instead, as ARebindIsFinishedOnlyAtItsGeneration shows.
  EXPECT_EQ(m.runtimeRebindState, 0);
  EXPECT_TRUE(m.bindingFailed);
  EXPECT_TRUE(m.proofs.present);
  EXPECT_EQ(m.authority.selection.tag, 1);
  EXPECT_EQ(m.authority.selection.authorityClass, McpAuthorityClass::currentWithoutSelection);
  EXPECT_FALSE(m.connectionTest.present) << "a new binding clears the connection test";
  EXPECT_FALSE(m.authority.refreshDue.has_value()) << "no catalog, no renewal";
  EXPECT_EQ(revision_, revision + 1);
  EXPECT_EQ(readRegistryStatus(m).runtimeViewClass, 0) << "the installed proofs are the registry's";

  // A sound build of the next rebind installs its (empty) selection, with no catalog generation.
  ASSERT_EQ(beginRuntimeRebind(m, 4), std::nullopt);
  McpConnectionSummary next = testing::readySummaryOf(4, {samples_.stdio("files", "files")});
  McpProofSet nextProofs = proofsOfRegistry();
  McpInstalledBinding sound{4, &next, &nextProofs, nullptr, nullptr, false};
  ASSERT_TRUE(installRuntimeBinding(m, sound));
  EXPECT_FALSE(m.bindingFailed);
  EXPECT_EQ(m.authority.selection.tag, 0);
  EXPECT_FALSE(m.authority.selection.catalogGeneration.has_value());

  // With a catalog, the catalog is held and the selection carries the generation of its document.
  ASSERT_EQ(beginRuntimeRebind(m, 4), std::nullopt);
  McpConnectionSummary third = testing::readySummaryOf(4, {samples_.stdio("files", "files")});
  McpProofSet thirdProofs = proofsOfRegistry();
  McpCatalogResult* catalog = catalogResult({}, 0);
  // 17 differs from the registry's generation 4, so a selection that shows 17 can have taken it
  // from nowhere but the catalog.
  catalog->catalog->catalogGeneration = 17;
  // Once installed, the catalog belongs to the authority: heldCatalog is this very pointer, and
  // the test does not release it.
  McpInstalledBinding withCatalog{4, &third, &thirdProofs, catalog, nullptr, false};
  ASSERT_TRUE(installRuntimeBinding(m, withCatalog));
  EXPECT_EQ(m.authority.heldCatalog, catalog);
  EXPECT_EQ(m.authority.selection.tag, 0);
  EXPECT_EQ(m.authority.selection.catalogGeneration, std::optional<std::uint64_t>(17));
  // A finish after the install has no rebind left to end.
  finishRuntimeRebind(m, 4);
  // Had the finish acted, the state would now be 2.
  EXPECT_EQ(m.runtimeRebindState, 0);
}

// The finish is tried with the wrong generation, then with the right one while the registry is
// unavailable. Both leave the rebind under way, the revision as it was and the selection at
// refreshing, so a caller can still finish it later.
TEST_F(McpRebindCallbackTest, ARebindIsFinishedOnlyAtItsGeneration) {
  open();
  McpManagementState& m = *management_;
  ASSERT_EQ(beginRuntimeRebind(m, 4), std::nullopt);
  const std::uint64_t revision = revision_;
  finishRuntimeRebind(m, 3);
  EXPECT_EQ(m.runtimeRebindState, 1);
  m.registry.available = false;
  finishRuntimeRebind(m, 4);
  EXPECT_EQ(m.runtimeRebindState, 1);
  m.registry.available = true;
  EXPECT_EQ(revision_, revision);
  EXPECT_EQ(m.authority.selection.authorityClass, McpAuthorityClass::refreshing);
  finishRuntimeRebind(m, 4);
  // 2 marks a rebind that ended with no binding installed. It also makes the repeated finish below
  // a no-op, since the state is no longer 1.
  EXPECT_EQ(m.runtimeRebindState, 2);
  EXPECT_EQ(revision_, revision + 1);
  // What new Task Sessions get is recomputed: no longer the class of a rebind under way.
  EXPECT_EQ(m.authority.selection.tag, 1);
  EXPECT_NE(m.authority.selection.authorityClass, McpAuthorityClass::refreshing);
  finishRuntimeRebind(m, 4);  // rebound already: nothing
  EXPECT_EQ(revision_, revision + 1);
}

TEST_F(McpRebindCallbackTest, TheStatusShowsTheRegistryAndTheRuntimeView) {
  open();
  McpManagementState& m = *management_;
  // Proofs made from the unchanged registry give view class 0. The edits below then move the
  // registry away from them: disabling the server gives 1, and emptying the proof set gives 2.
  m.proofs = proofsOfRegistry();
  const McpRegistryStatus loaded = readRegistryStatus(m);
  EXPECT_TRUE(loaded.valid);
  EXPECT_TRUE(loaded.generationPresent);
  EXPECT_EQ(loaded.generation, 4u);
  EXPECT_EQ(loaded.serverCount, 1u);
  EXPECT_EQ(loaded.recovery, 0);
  EXPECT_EQ(loaded.runtimeViewClass, 0);

  m.registry.document.servers[0].enabled = false;
  EXPECT_EQ(readRegistryStatus(m).runtimeViewClass, 1) << "the view no longer matches";
  m.registry.document.servers[0].enabled = true;
  m.registry.recovery = 2;
  EXPECT_EQ(readRegistryStatus(m).recovery, 2);
  m.registry.recovery = 0;

  // No registry loaded: the view is compared with an empty one.
  m.registry.loaded = false;
  // The document still holds its server and generation 4 in memory; zeros here show that the
  // loaded flag decides whether they are reported. The status stays valid, which tells an unloaded
  // registry apart from one that is not composed.
  const McpRegistryStatus none = readRegistryStatus(m);
  EXPECT_TRUE(none.valid);
  EXPECT_FALSE(none.generationPresent);
  EXPECT_EQ(none.generation, 0u);
  EXPECT_EQ(none.serverCount, 0u);
  EXPECT_EQ(none.runtimeViewClass, 1);
  m.registry.loaded = true;

  m.proofs = McpProofSet{};
  EXPECT_EQ(readRegistryStatus(m).runtimeViewClass, 2) << "no runtime view";

  // Not composed, or no persistence: every field zero.
  for (const bool composed : {false, true}) {
    // Each pass breaks exactly one of the two conditions: first not composed with persistence
    // available, then composed without persistence. Either one is enough to blank the status.
    m.present = composed;
    m.registry.available = !composed;
    const McpRegistryStatus s = readRegistryStatus(m);
    EXPECT_FALSE(s.valid) << composed;
    EXPECT_FALSE(s.generationPresent) << composed;
    EXPECT_EQ(s.generation, 0u) << composed;
    EXPECT_EQ(s.serverCount, 0u) << composed;
    EXPECT_EQ(s.recovery, 0) << composed;
    EXPECT_EQ(s.runtimeViewClass, 0) << composed;
  }
  m.present = true;
  m.registry.available = true;
}

TEST_F(McpRebindCallbackTest, AConnectionTestBeginsInItsGuardsOrderAndEndsOnce) {
  using Edit = std::function<void(McpManagementState&)>;
  // As with the rebind, the row with two edits fixes the order: a rebind under way answers
  // CatalogLoading even though no registry is loaded. A record that is present in state 0 is a
  // running test; the same record in state 1 does not block, as shown after the loop.
  const struct {
    const char* name;
    Edit edit;
    Error error;
  } cases[] = {
      {"shutting down", [](McpManagementState& m) { m.shuttingDown = true; }, Error::ExecutorShuttingDown},
      {"not composed", [](McpManagementState& m) { m.present = false; }, Error::McpManagementUnavailable},
      {"rebinding", [](McpManagementState& m) { m.runtimeRebindState = 1; }, Error::CatalogLoading},
      {"a test running",
       [](McpManagementState& m) {
         m.connectionTest.present = true;
         m.connectionTest.state = 0;
       },
       Error::CatalogLoading},
      {"busy before unavailable",
       [](McpManagementState& m) {
         m.runtimeRebindState = 1;
         m.registry.loaded = false;
       },
       Error::CatalogLoading},
      {"persistence unavailable", [](McpManagementState& m) { m.registry.available = false; },
       Error::McpManagementUnavailable},
      {"no registry loaded", [](McpManagementState& m) { m.registry.loaded = false; }, Error::McpManagementUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    c.edit(*management_);
    const std::uint64_t revision = revision_;
    EXPECT_EQ(beginConnectionTest(*management_, "files"), c.error);
    EXPECT_EQ(revision_, revision);
  }

  // A finished test may be followed by another; a failed one ends in state 2, once.
  open();
  McpManagementState& m = *management_;
  m.connectionTest.present = true;
  m.connectionTest.state = 1;
  ASSERT_EQ(beginConnectionTest(m, "files"), std::nullopt);
  EXPECT_EQ(m.connectionTest.state, 0);
  EXPECT_EQ(m.connectionTest.toolCount, 0u);
  const std::uint64_t revision = revision_;
  // "file" is a prefix of the server under test and "filesx" extends it, so an answer is taken on
  // the whole id and not on a shared beginning.
  finishConnectionTest(m, "file", true, 1, 2);
  finishConnectionTest(m, "filesx", true, 1, 2);
  EXPECT_EQ(m.connectionTest.state, 0) << "another server's answer";
  // The third argument says the test failed, hence state 2. The counts are recorded for a failed
  // test as well.
  finishConnectionTest(m, "files", true, 7, 9);
  EXPECT_EQ(m.connectionTest.state, 2);
  EXPECT_EQ(m.connectionTest.toolCount, 7u);
  EXPECT_EQ(m.connectionTest.issueCount, 9u);
  EXPECT_EQ(revision_, revision + 1);
  // This answer would turn the state to 1 and both counts to 1 if it were accepted.
  finishConnectionTest(m, "files", false, 1, 1);
  EXPECT_EQ(m.connectionTest.state, 2) << "a finished test is not finished again";
  EXPECT_EQ(revision_, revision + 1);
}

// A test passes only on a catalog naming its one server, ready or degraded; the counts are that
// server's tools and the catalog's issues.
TEST_F(McpRebindCallbackTest, AConnectionTestPassesOnACatalogOfItsOneUsableServer) {
  // Summary states 0 and 1 pass and 2 does not. A reading that did not pass carries no counts: the
  // unavailable server has 7 tools and one issue, yet the default reading is expected. 4294967295
  // is the largest 32-bit count, so a narrower type on the way would show up here.
  const struct {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> servers;
    std::size_t issues;
    McpConnectionTestReading reading;
  } cases[] = {
      {"ready", {{7, 0}}, 0, {true, 7, 0}},
      {"degraded, with its issues", {{4294967295u, 1}}, 3, {true, 4294967295u, 3}},
      {"unavailable", {{7, 2}}, 1, {}},
      {"no server", {}, 0, {}},
      {"two servers", {{7, 0}, {2, 0}}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpCatalogResult* result = catalogResult(c.servers, c.issues);
    const McpConnectionTestReading r = readMcpConnectionTestCatalog(*result);
    EXPECT_EQ(r.passed, c.reading.passed);
    EXPECT_EQ(r.toolCount, c.reading.toolCount);
    EXPECT_EQ(r.issueCount, c.reading.issueCount);
    // The second reading is made on the same result with its catalog removed, so even the rows
    // that passed must now fail. The result is released afterwards without a catalog in it.
    result->catalog.reset();
    EXPECT_FALSE(readMcpConnectionTestCatalog(*result).passed) << "a result without a catalog";
    releaseMcpCatalogResult(result);
  }
  // The catalog still names its one server; with the summaries gone there is no state to tell
  // whether that server is usable.
  McpCatalogResult* unsummed = catalogResult({{7, 0}}, 0);
  unsummed->summaries.clear();
  EXPECT_FALSE(readMcpConnectionTestCatalog(*unsummed).passed) << "a catalog without the server's summary";
  releaseMcpCatalogResult(unsummed);
}

}  // namespace
}  // namespace app::mcp
