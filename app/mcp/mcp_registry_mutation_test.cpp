#include "app/mcp/mcp_registry_mutation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/block_book_test.h"
#include "app/mcp/mcp_fingerprint.h"
#include "app/mcp/mcp_registry_check.h"
#include "app/mcp/registry_store_test.h"

namespace app::mcp {
namespace {

using testing::McpRegistryStore;

// A held catalog of the registry's servers with the tools they allow, and a derive that selects
// over it as the session host would.
struct HeldCatalog {
  static std::expected<McpSelection*, Error> derive(void*, const McpCatalogResult& result,
                                                    std::span<const McpServerRequest> requests) noexcept {
    std::vector<McpSelectedTool> tools;
    for (const McpServerRequest& request : requests) {
      const Digest identity = mcpServerBindingIdentity(request.serverId);
      for (const std::string_view tool : request.allowedTools) {
        for (const McpBoundTool& t : result.catalog->tools) {
          if (t.name == tool && t.identity == identity) tools.push_back({tool, identity});
        }
      }
    }
    if (tools.empty()) return nullptr;
    auto selection = buildMcpSelection(systemStateAllocator(), 1, *result.catalog, tools);
    if (!selection) return std::unexpected(selection.error());
    return selection->release();
  }
  // The runtime no longer publishes the held catalog.
  static std::expected<McpSelection*, Error> unpublished(void*, const McpCatalogResult&,
                                                         std::span<const McpServerRequest>) noexcept {
    return std::unexpected(Error::StaleMcpSelection);
  }

  static McpCatalogResult* of(const McpSettingsDocument& document) {
    const StateAllocator& heap = systemStateAllocator();
    auto* result = makeStateRecord<McpCatalogResult>(heap, heap).release();
    result->catalog = makeStateRecord<McpBoundCatalog>(heap, heap);
    result->catalog->runtimeIdentity = 1;
    result->catalog->catalogGeneration = 4;
    for (const McpServerRecord& server : document.servers) {
      const Digest identity = mcpServerBindingIdentity(server.id);
      result->catalog->servers.emplace_back(server.namespace_, 60000, 0, 0, identity, true);
      for (std::string_view tool : server.tools) result->catalog->tools.emplace_back(tool, identity);
      McpServerCatalogSummary summary;
      summary.serverId = std::string(server.id);
      summary.identity = identity;
      summary.state = 0;
      result->summaries.push_back(std::move(summary));
    }
    result->catalog->serversCopy.assign(result->catalog->servers.begin(), result->catalog->servers.end());
    return result;
  }
};

class McpRegistryMutation : public McpRegistryStore {
 protected:
  // A started store whose registry is also the running configuration, with a held catalog and
  // the selection of "read_file" and "list" of the files server.
  std::unique_ptr<McpManagementState> started() {
    seed(baseDocument());
    auto s = start();
    EXPECT_EQ(s->registry.recovery, 0);
    s->authority.initialized = true;
    s->authority.managementAvailable = true;
    s->authority.catalog = {nullptr, nullptr, &HeldCatalog::derive};
    s->authority.heldCatalog = HeldCatalog::of(s->registry.document);
    return s;
  }
  McpRegistryCommit narrowed(McpManagementState& s) {
    McpSettingsDocument candidate = baseDocument();
    candidate.generation = 2;
    candidate.servers[0].tools = {"list"};
    return commitOf(s, candidate, {});
  }
};

TEST_F(McpRegistryMutation, ASavedChangeNarrowsTheHeldSelectionAtOnce) {
  auto s = started();
  ASSERT_TRUE(s->proofs.present);
  auto assessed = assessMcpCommitCandidate(*s, s->registry.document);
  ASSERT_TRUE(assessed.has_value());
  ASSERT_EQ(assessed->tag, 0);
  ASSERT_NE(assessed->selection, nullptr);
  EXPECT_EQ(assessed->selection->entries.size(), 2u);
  setMcpAuthoritySelection(*s, *assessed);
  EXPECT_EQ(mcpTaskSessionSelection(s.get()).status, 0);

  McpRegistryCommit commit = narrowed(*s);
  auto outcome = applyMcpRegistryMutation(*s, commit);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, McpMutationOutcome::saved);
  EXPECT_TRUE(s->revisionBumpPending);
  EXPECT_EQ(s->registry.document.generation, 2u);
  ASSERT_EQ(s->authority.selection.tag, 0);
  ASSERT_NE(s->authority.selection.selection, nullptr);
  ASSERT_EQ(s->authority.selection.selection->entries.size(), 1u);
  EXPECT_EQ(s->authority.selection.selection->entries[0].toolName, "list");

  // Removing the last allowed tool: a new Task Session gets an empty selection.
  McpSettingsDocument none = baseDocument();
  none.generation = 3;
  none.servers[0].tools = {};
  McpRegistryCommit emptied = commitOf(*s, none, {});
  ASSERT_EQ(applyMcpRegistryMutation(*s, emptied).value_or(McpMutationOutcome::rejected), McpMutationOutcome::saved);
  EXPECT_EQ(mcpTaskSessionSelection(s.get()).status, 1);
}

// The requests an assessment derives the selection with are scratch of the registry's allocator:
// their list, ids and tool lists lie in its blocks while the derive reads them and are back when
// the assessment returns; each block refused in turn answers OutOfMemory and leaves nothing.
TEST_F(McpRegistryMutation, TheAssessmentsRequestsAreScratchOfTheRegistrysMemory) {
  auto s = started();
  testing::BlockBook book;
  struct Seen {
    const testing::BlockBook* book = nullptr;
    int derives = 0;
    bool held = true;
  } seen{&book};
  const auto derive = [](void* context, const McpCatalogResult& result,
                         std::span<const McpServerRequest> requests) noexcept -> std::expected<McpSelection*, Error> {
    auto& record = *static_cast<Seen*>(context);
    ++record.derives;
    record.held = record.held && !requests.empty() && record.book->inside(requests.data(), requests.size_bytes());
    for (const McpServerRequest& request : requests) {
      record.held = record.held && (request.allowedTools.capacity() == 0 ||
                                    record.book->inside(request.allowedTools.data(),
                                                        request.allowedTools.capacity() * sizeof(std::pmr::string)));
    }
    return HeldCatalog::derive(nullptr, result, requests);
  };
  s->authority.catalog = {&seen, nullptr, derive};
  const StateAllocator kept = s->registry.allocator;
  s->registry.allocator = book.allocator();
  int refused = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 50u);
    book.refuse(n);
    auto assessed = assessMcpCommitCandidate(*s, s->registry.document);
    book.refuse(0);
    EXPECT_EQ(book.live(), 0u) << n;
    if (assessed.has_value()) {
      ASSERT_EQ(assessed->tag, 0);
      ASSERT_NE(assessed->selection, nullptr);
      EXPECT_EQ(assessed->selection->entries.size(), 2u);
      freeMcpSelection(assessed->selection, assessed->tag);
      break;
    }
    ++refused;
    EXPECT_EQ(assessed.error(), Error::OutOfMemory) << n;
  }
  s->registry.allocator = kept;
  EXPECT_GE(refused, 2);  // the list's room and the files server's tool list
  EXPECT_EQ(seen.derives, 1);
  EXPECT_TRUE(seen.held);
}

// What the assessment answers for the catalog the authority holds: nothing without a catalog or
// a way to derive from it (a refreshing class the authority holds then stays), no selection (class 3) for a
// catalog the runtime no longer publishes, and an error for a catalog server the candidate lacks.
TEST_F(McpRegistryMutation, TheAssessmentFollowsTheHeldCatalog) {
  enum class Held { none, noDerive, unpublished, extraServer, extraServerUnpublished };
  struct Case {
    const char* name;
    Held held;
    std::uint8_t tag;  // 3: the error
    McpAuthorityClass authorityClass;
  };
  const Case cases[] = {
      {"no catalog held", Held::none, 2, McpAuthorityClass::currentWithoutSelection},
      {"no derivation", Held::noDerive, 2, McpAuthorityClass::currentWithoutSelection},
      {"catalog no longer published", Held::unpublished, 1, McpAuthorityClass::currentWithoutSelection},
      {"a catalog server the candidate lacks", Held::extraServer, 3, McpAuthorityClass::stale},
      {"lacking a server, unpublished", Held::extraServerUnpublished, 1, McpAuthorityClass::currentWithoutSelection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = started();
    McpSettingsDocument candidate = baseDocument();
    candidate.generation = 2;
    candidate.servers[0].tools = {"list"};
    switch (c.held) {
      case Held::none:
        releaseMcpCatalogResult(s->authority.heldCatalog);
        s->authority.heldCatalog = nullptr;
        break;
      case Held::noDerive: s->authority.catalog.derive = nullptr; break;
      case Held::unpublished: s->authority.catalog.derive = &HeldCatalog::unpublished; break;
      case Held::extraServerUnpublished: s->authority.catalog.derive = &HeldCatalog::unpublished; [[fallthrough]];
      case Held::extraServer: {
        McpServerCatalogSummary ghost;
        ghost.serverId = "ghost";
        s->authority.heldCatalog->summaries.push_back(ghost);
        break;
      }
    }
    auto assessed = assessMcpCommitCandidate(*s, candidate);
    if (c.tag == 3) {
      EXPECT_FALSE(assessed.has_value());
      if (!assessed) {
        EXPECT_EQ(assessed.error(), Error::McpCatalogBindingMismatch);
      }
      continue;
    }
    ASSERT_TRUE(assessed.has_value()) << errorName(assessed.error());
    EXPECT_EQ(assessed->tag, c.tag);
    EXPECT_EQ(assessed->authorityClass, c.authorityClass);
    EXPECT_EQ(assessed->selection, nullptr);
    if (c.held != Held::none) continue;
    // Saved without a held catalog while a fetch is under way: the refreshing class stays.
    setMcpAuthorityClass(*s, McpAuthorityClass::refreshing);
    McpRegistryCommit commit = commitOf(*s, candidate, {});
    ASSERT_EQ(applyMcpRegistryMutation(*s, commit).value_or(McpMutationOutcome::rejected), McpMutationOutcome::saved);
    EXPECT_EQ(s->authority.selection.tag, 1);
    EXPECT_EQ(s->authority.selection.authorityClass, McpAuthorityClass::refreshing);
  }
}

// Saved without a held catalog, the authority holds what the committed document calls for:
// current without selection, whatever it held before (a stale class the commit brought back in
// line, an empty selection), unless a catalog fetch under way is still to settle it.
TEST_F(McpRegistryMutation, WithoutAHeldCatalogASavedCommitHoldsCurrentWithoutSelection) {
  struct Case {
    const char* name;
    std::uint8_t heldTag;
    McpAuthorityClass heldClass;
    McpAuthorityClass expected;
  };
  const Case cases[] = {
      {"held stale", 1, McpAuthorityClass::stale, McpAuthorityClass::currentWithoutSelection},
      {"held unavailable", 1, McpAuthorityClass::unavailable, McpAuthorityClass::currentWithoutSelection},
      {"held an empty selection", 0, McpAuthorityClass::unavailable, McpAuthorityClass::currentWithoutSelection},
      {"a fetch under way", 1, McpAuthorityClass::refreshing, McpAuthorityClass::refreshing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = started();
    releaseMcpCatalogResult(s->authority.heldCatalog);
    s->authority.heldCatalog = nullptr;
    McpAuthoritySelection held;
    held.tag = c.heldTag;
    held.authorityClass = c.heldClass;
    setMcpAuthoritySelection(*s, held);
    McpRegistryCommit commit = narrowed(*s);
    ASSERT_EQ(applyMcpRegistryMutation(*s, commit).value_or(McpMutationOutcome::rejected), McpMutationOutcome::saved);
    EXPECT_EQ(s->authority.selection.tag, 1);
    EXPECT_EQ(s->authority.selection.authorityClass, c.expected);
    EXPECT_EQ(s->authority.selection.selection, nullptr);
  }
}

// A sign-in's claim outlives the commits that leave its server standing as an OAuth server (the
// sign-in's own steps commit this way, and so does an edit of another server made meanwhile);
// a commit that takes its server away, or its OAuth settings, ends it, all of it.
TEST_F(McpRegistryMutation, ASavedCommitEndsOnlyAClaimWhoseServerIsGone) {
  struct Case {
    const char* name;
    void (*edit)(McpSettingsDocument&, testing::Samples&);
    bool kept;
  };
  const Case cases[] = {
      {"the sign-in's own step",
       [](McpSettingsDocument& d, testing::Samples&) {
         d.servers[0].auth.oauth->status = kOAuthReauthRequired;
         d.servers[0].auth.oauth->grant.reset();
       },
       true},
      {"another server added",
       [](McpSettingsDocument& d, testing::Samples& samples) { d.servers.push_back(samples.stdio("more", "more")); },
       true},
      {"its server removed", [](McpSettingsDocument& d, testing::Samples&) { d.servers.erase(d.servers.begin()); },
       false},
      {"its server no longer signs in",
       [](McpSettingsDocument& d, testing::Samples& samples) {
         d.servers[0].auth.kind = "none";
         d.servers[0].auth.oauth.reset();
         samples.approve(d.servers[0]);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(testing::documentOf(1, {samples_.oauth("tracker", "tracker"), samples_.stdio("files", "files")}));
    auto s = start();
    s->activeAuthorization = {"tracker", "mcp-auth-0123456789abcdef", McpAuthorizationPhase::awaitingCallback, true};
    McpSettingsDocument candidate = s->registry.document;
    candidate.generation = 2;
    c.edit(candidate, samples_);
    McpRegistryCommit commit = commitOf(*s, candidate, {});
    ASSERT_EQ(applyMcpRegistryMutation(*s, commit).value_or(McpMutationOutcome::rejected), McpMutationOutcome::saved);
    const McpActiveAuthorization& claim = s->activeAuthorization;
    EXPECT_EQ(claim.present, c.kept);
    EXPECT_EQ(claim.serverId, c.kept ? "tracker" : "");
    EXPECT_EQ(claim.operationId, c.kept ? "mcp-auth-0123456789abcdef" : "");
    EXPECT_EQ(claim.phase, c.kept ? McpAuthorizationPhase::awaitingCallback : McpAuthorizationPhase::started);
  }
}

TEST_F(McpRegistryMutation, AChangeOfTheRunningConfigurationIsStale) {
  auto s = started();
  McpSettingsDocument candidate = baseDocument();
  candidate.generation = 2;
  candidate.servers[0].timeout_ms = 1234;
  samples_.approve(candidate.servers[0]);
  McpRegistryCommit commit = commitOf(*s, candidate, {});
  ASSERT_EQ(applyMcpRegistryMutation(*s, commit).value_or(McpMutationOutcome::rejected), McpMutationOutcome::saved);
  EXPECT_EQ(s->authority.selection.tag, 1);
  EXPECT_EQ(s->authority.selection.authorityClass, McpAuthorityClass::stale);
}

TEST_F(McpRegistryMutation, WhileAConfigurationIsAppliedTheChangeIsRejectedAndItsSecretsWiped) {
  auto s = started();
  s->authority.configurationApplyState = 1;
  // A commit that would be saved but for the configuration being applied: its secret is the one
  // its new header reference asks for.
  const std::string l = "v1/" + std::string(32, 'q');
  McpRegistryCommit commit = commitOf(*s, nextDocument(l), {{l, "captured-secret"}});
  ASSERT_EQ(commit.secrets.size(), 1u);
  auto outcome = applyMcpRegistryMutation(*s, commit);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, McpMutationOutcome::rejected);
  EXPECT_TRUE(commit.secrets.empty());
  EXPECT_FALSE(stored(l)) << "nothing is written";
  EXPECT_FALSE(exists("transaction.json"));
  EXPECT_FALSE(commit.plan.committedPresent);
  EXPECT_EQ(s->registry.document.generation, 1u);
  EXPECT_FALSE(s->revisionBumpPending);
}

TEST_F(McpRegistryMutation, AnIndeterminateCommitHoldsClassFour) {
  auto s = started();
  // A sign-in under way cannot finish once nothing can be committed: its claim goes too.
  s->activeAuthorization = {"docs", "mcp-auth-0123456789abcdef", McpAuthorizationPhase::awaitingCallback, true};
  McpRegistryCommit commit = narrowed(*s);
  faulting_.arm(IoOp::openAt, 4);  // the registry's re-open fails after its rename
  auto outcome = applyMcpRegistryMutation(*s, commit);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, McpMutationOutcome::indeterminate);
  EXPECT_EQ(s->authority.selection.tag, 1);
  EXPECT_EQ(s->authority.selection.authorityClass, McpAuthorityClass::writeOutcomeUnknown);
  EXPECT_TRUE(s->revisionBumpPending);
  EXPECT_FALSE(s->activeAuthorization.present);
  EXPECT_EQ(s->activeAuthorization.serverId, "");
  EXPECT_EQ(s->activeAuthorization.operationId, "");
}

TEST_F(McpRegistryMutation, ACleanupLeftUndoneIsSavedRecoveryRequired) {
  put("v1/old-docs-key", "old");
  auto s = started();
  const std::string l = testing::locator('9');
  McpRegistryCommit commit = commitOf(*s, nextDocument(l), {{l, "new"}});
  s->registry.credentials.remove = [](void*, std::string_view) { return false; };
  auto outcome = applyMcpRegistryMutation(*s, commit);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, McpMutationOutcome::savedRecoveryRequired);
  EXPECT_EQ(s->registry.document.generation, 2u);
}

// Saved with its cleanup left undone, the registry takes no further commit until the next start,
// so a sign-in under way cannot finish: its claim goes, all of it, though its server stays.
TEST_F(McpRegistryMutation, ACommitThatLeavesItsCleanupUndoneEndsTheSignInClaim) {
  put("v1/old-docs-key", "old");
  McpSettingsDocument base = baseDocument();
  base.servers.push_back(samples_.oauth("tracker", "tracker"));
  seed(base);
  auto s = start();
  s->activeAuthorization = {"tracker", "mcp-auth-0123456789abcdef", McpAuthorizationPhase::awaitingCallback, true};
  const std::string l = testing::locator('9');
  McpSettingsDocument candidate = base;
  candidate.generation = 2;
  candidate.servers[1].transport.headers[0].credential_ref = samples_.keep(l);
  McpRegistryCommit commit = commitOf(*s, candidate, {{l, "new"}});
  s->registry.credentials.remove = [](void*, std::string_view) { return false; };
  ASSERT_EQ(applyMcpRegistryMutation(*s, commit).value_or(McpMutationOutcome::rejected),
            McpMutationOutcome::savedRecoveryRequired);
  ASSERT_NE(findMcpServerById(s->registry.document.servers, "tracker"), nullptr);
  EXPECT_FALSE(s->activeAuthorization.present);
  EXPECT_EQ(s->activeAuthorization.serverId, "");
  EXPECT_EQ(s->activeAuthorization.operationId, "");
  EXPECT_EQ(s->activeAuthorization.phase, McpAuthorizationPhase::started);
}

TEST_F(McpRegistryMutation, ReconcilingKeepsOnlyReauthorizationsStillWaiting) {
  seed(testing::documentOf(1, {samples_.oauth("tracker", "tracker")}));
  auto s = start();
  s->authority.pendingReauthorizations = {{"tracker", 1, {}}, {"gone", 1, {}}, {"tracker", 2, {}}};
  McpSettingsDocument candidate = s->registry.document;
  candidate.generation = 2;
  candidate.servers[0].auth.oauth->status = kOAuthReauthRequired;
  candidate.servers[0].auth.oauth->grant.reset();
  McpRegistryCommit commit = commitOf(*s, candidate, {});
  ASSERT_EQ(applyMcpRegistryMutation(*s, commit).value_or(McpMutationOutcome::rejected), McpMutationOutcome::saved);
  ASSERT_EQ(s->authority.pendingReauthorizations.size(), 1u);
  EXPECT_EQ(s->authority.pendingReauthorizations[0].serverId, "tracker");
  EXPECT_EQ(s->authority.pendingReauthorizations[0].consentEpoch, 1u);
}

// A commit the transaction turns down leaves the authority and the Workbench alone while the store
// stays clean; one that leaves the store uncertain recomputes the authority and tells the
// Workbench.
TEST_F(McpRegistryMutation, ARejectedCommitTellsTheWorkbenchOnlyWhenTheStoreChanged) {
  struct Case {
    const char* name;
    int failedOpen;  // the record's temporary file (1) or its re-open after the rename (2)
    std::uint8_t recovery;
    bool told;
  };
  const Case cases[] = {
      {"the record is not written", 1, 0, false},
      {"the record's write may have reached the disk", 2, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = started();
    McpRegistryCommit commit = narrowed(*s);
    faulting_.arm(IoOp::openAt, c.failedOpen);
    auto outcome = applyMcpRegistryMutation(*s, commit);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, McpMutationOutcome::rejected);
    EXPECT_EQ(s->registry.recovery, c.recovery);
    EXPECT_EQ(s->revisionBumpPending, c.told);
    EXPECT_EQ(s->registry.document.generation, 1u) << "the current document stays";
  }
}

}  // namespace
}  // namespace app::mcp
