// The memory of what the callbacks keep and build: the authority's pending reauthorizations
// (entries, ids, scope lists) lie in blocks of the registry's allocator while they stand and are
// given back with the authority, and each of their blocks refused in turn answers OutOfMemory with
// nothing left behind and nothing half changed. The fingerprints the registry stores are held in
// their own value and keep the bytes "registry.json" already holds.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/mcp/block_book_test.h"
#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"
#include "app/mcp/mcp_refresh_callbacks.h"

namespace app::mcp {
namespace {

using testing::BlockBook;
using testing::McpCommandTest;
using testing::Samples;
using Scopes = std::pmr::vector<std::pmr::string>;

// Longer than a string's own buffer, so that each copy takes a block.
const std::string kId = "tracker-of-every-project-and-issue";
const std::string kAdmin = "tracker.admin.every-project-of-the-workspace";
const std::string kAudit = "tracker.audit.every-issue-of-the-workspace";
const std::string kExport = "tracker.export.every-report-of-the-workspace";

class McpCallbackMemoryTest : public McpCommandTest {
 protected:
  // The OAuth server, ready (token revision 3) or already waiting for its reauthorization.
  void open(bool reauthRequired) {
    McpServerRecord s = samples_.oauth(kId, "tracker");
    s.auth.oauth->grant->token_revision = 3;
    if (reauthRequired) {
      s.auth.oauth->status = kOAuthReauthRequired;
      s.auth.oauth->grant.reset();
    }
    seed(testing::documentOf(3, {s}));
    openManagement();
    management_->runtimeReady = true;
    management_->registry.allocator = book_.allocator();
  }
  std::expected<std::uint8_t, Error> demand(const Scopes& scopes, std::uint64_t revision = 9) {
    return applyReauthorizationDemand(*management_, {kId, 1, revision, scopes, true});
  }
  const McpList<McpReauthorizationEntry>& entries() const { return management_->authority.pendingReauthorizations; }
  // Whether the entries, their ids, their scope lists and their scopes lie in live blocks.
  bool entriesHeld() const {
    if (!book_.holdsList(entries())) return false;
    for (const McpReauthorizationEntry& e : entries()) {
      if (!book_.inside(e.serverId)) return false;
      if (e.scopes.capacity() != 0 && !book_.inside(e.scopes.data(), e.scopes.capacity() * sizeof(std::pmr::string))) {
        return false;
      }
      for (const auto& scope : e.scopes) {
        if (!book_.inside(scope)) return false;
      }
    }
    return true;
  }
  std::vector<std::string> scopesOf(std::size_t i) const {
    return {entries()[i].scopes.begin(), entries()[i].scopes.end()};
  }

  BlockBook book_;  // outlives the management record, which the fixture resets first
  Samples samples_;
};

TEST_F(McpCallbackMemoryTest, APendingReauthorizationLiesInTheRegistrysAllocatorUntilTheAuthorityIsReleased) {
  open(true);
  const std::size_t before = book_.live();
  ASSERT_EQ(demand(Scopes{kAdmin.c_str()}), 0);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(std::string_view(entries()[0].serverId), kId);
  EXPECT_EQ(scopesOf(0), (std::vector<std::string>{kAdmin}));
  EXPECT_TRUE(entriesHeld());
  EXPECT_GT(book_.live(), before);

  // Further scopes join the entry in the same memory, the entry it replaces given back.
  const std::size_t one = book_.live();
  ASSERT_EQ(demand(Scopes{kAudit.c_str(), kExport.c_str()}), 0);
  EXPECT_EQ(scopesOf(0), (std::vector<std::string>{kAdmin, kAudit, kExport}));
  EXPECT_TRUE(entriesHeld());
  EXPECT_EQ(book_.live(), one + 2);  // two more scope texts; the list and id blocks were swapped

  // A demand already covered changes nothing and leaves nothing.
  ASSERT_EQ(demand(Scopes{kAudit.c_str()}), 0);
  EXPECT_EQ(book_.live(), one + 2);

  releaseMcpAuthority(management_->authority);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(book_.live(), before);
}

TEST_F(McpCallbackMemoryTest, EachRefusedBlockOfAPendingReauthorizationAnswersOutOfMemoryAndKeepsTheEntries) {
  open(true);
  const std::size_t empty = book_.live();
  // A new entry: each refusal leaves no entry and no list memory behind.
  std::uint64_t n = 1;
  for (;; ++n) {
    book_.refuse(n);
    auto answer = demand(Scopes{kAdmin.c_str(), kAudit.c_str()});
    if (answer) {
      ASSERT_EQ(*answer, 0);
      break;
    }
    EXPECT_EQ(answer.error(), Error::OutOfMemory) << "block " << n;
    EXPECT_TRUE(entries().empty()) << "block " << n;
    EXPECT_EQ(book_.live(), empty) << "block " << n;
    ASSERT_LT(n, 64u);
  }
  book_.refuse(0);
  EXPECT_GE(n, 6u);  // the list memory, its room, the id, the scope list and two scopes at least
  EXPECT_TRUE(entriesHeld());

  // Joining scopes: each refusal keeps the entry as it was.
  const std::size_t one = book_.live();
  for (n = 1;; ++n) {
    book_.refuse(n);
    auto answer = demand(Scopes{kExport.c_str()});
    if (answer) {
      ASSERT_EQ(*answer, 0);
      break;
    }
    EXPECT_EQ(answer.error(), Error::OutOfMemory) << "block " << n;
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(scopesOf(0), (std::vector<std::string>{kAdmin, kAudit})) << "block " << n;
    EXPECT_EQ(book_.live(), one) << "block " << n;
    ASSERT_LT(n, 64u);
  }
  book_.refuse(0);
  EXPECT_EQ(scopesOf(0), (std::vector<std::string>{kAdmin, kAudit, kExport}));
  EXPECT_TRUE(entriesHeld());
}

TEST_F(McpCallbackMemoryTest, ARefusedBlockOfADemandOnAReadyServerCommitsNothingAndKeepsNoEntry) {
  open(false);
  const std::string text = registryText();
  const std::size_t before = book_.live();
  std::uint64_t n = 1;
  for (;; ++n) {
    book_.refuse(n);
    auto answer = demand(Scopes{kAdmin.c_str()}, 2);  // beyond the grant, under an older token
    if (answer) {
      ASSERT_EQ(*answer, 0);
      break;
    }
    EXPECT_EQ(answer.error(), Error::OutOfMemory) << "block " << n;
    EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReady) << "block " << n;
    EXPECT_EQ(registryText(), text) << "block " << n;
    EXPECT_TRUE(entries().empty()) << "block " << n;
    EXPECT_EQ(book_.live(), before) << "block " << n;
    ASSERT_LT(n, 400u);
  }
  book_.refuse(0);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReauthRequired);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(scopesOf(0), (std::vector<std::string>{kAdmin}));
  EXPECT_TRUE(entriesHeld());
}

// A due refresh whose blocks are refused one after another answers OutOfMemory each time, with no
// operation written and every block given back; with room for all of them it hands out its order.
TEST_F(McpCallbackMemoryTest, EachRefusedBlockOfABegunRefreshAnswersOutOfMemoryAndWritesNoOperation) {
  // The credentials in the store, so that the running binding runs the server.
  put(kId + "/client", "client-secret");
  put(kId + "/access", "access");
  put(kId + "/refresh", "refresh");
  open(false);
  const std::string text = registryText();
  const std::size_t before = book_.live();
  std::uint64_t n = 1;
  for (;; ++n) {
    book_.refuse(n);
    McpRefreshOrder order = beginDueRefresh(*management_, kId);
    if (order.status == 0) {
      EXPECT_FALSE(order.error);
      break;
    }
    EXPECT_EQ(order.error, Error::OutOfMemory) << "block " << n;
    EXPECT_FALSE(management_->registry.document.oauth_operation) << "block " << n;
    EXPECT_EQ(registryText(), text) << "block " << n;
    order = McpRefreshOrder{};
    EXPECT_EQ(book_.live(), before) << "block " << n;
    ASSERT_LT(n, 400u);
  }
  book_.refuse(0);
  EXPECT_GT(n, 1u);
  ASSERT_TRUE(management_->registry.document.oauth_operation);
}

// The digests of these records as the registry has always stored them (SHA-256 of the framed
// fields, computed apart from this code).
constexpr std::string_view kOAuthApproval = "982e462d97e48772be37c07f98fe92e9c336d662ad6262f128d6153bbd11c2d7";
constexpr std::string_view kOAuthConsent = "982cd1f6f379306c9188754d201a49030ad459ea0b480b446bf4bae196fd6950";
constexpr std::string_view kStdioApproval = "d41b672a9e1abbbaab0088ccf1e92c008923db0addc9a63bb199a6fa27dbcb01";
constexpr std::string_view kFilesApproval = "f0894575aa1e6153f822dfe7cf83839c08bf38c7e917286e6902a7aee38c4f8c";

TEST(McpStoredFingerprints, KeepTheBytesTheRegistryHolds) {
  Samples samples;
  const McpServerRecord oauth = samples.oauth("tracker", "tracker");
  EXPECT_EQ(mcpConnectionApprovalFingerprint(oauth).view(), kOAuthApproval);
  const auto consent = mcpOAuthConsentFingerprint(oauth, *oauth.auth.oauth->consent);
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->view(), kOAuthConsent);
  McpOAuthConsentDraft draft;
  draft.resource = oauth.auth.oauth->consent->resource;
  draft.issuer = oauth.auth.oauth->consent->issuer;
  draft.scopes = {"read", "write"};
  draft.redirect_uri = oauth.auth.oauth->consent->redirect_uri;
  EXPECT_EQ(mcpOAuthConsentFingerprint(oauth, draft)->view(), kOAuthConsent);

  McpServerRecord stdio;
  stdio.negotiation = "automatic";
  stdio.auth.kind = "static";
  stdio.transport.kind = "stdio";
  stdio.transport.command = "node";
  stdio.transport.arguments = {{"server.js", std::nullopt}, {std::nullopt, "stdio/argument"}};
  stdio.transport.environment = {{"TOKEN", std::nullopt}};
  EXPECT_EQ(mcpConnectionApprovalFingerprint(stdio).view(), kStdioApproval);
  McpServerRecord bare = stdio;
  bare.auth.oauth.reset();
  EXPECT_FALSE(mcpOAuthConsentFingerprint(bare, draft));
}

TEST_F(McpCallbackMemoryTest, AnApprovalStoresTheFingerprintAndARefusedBlockCommitsNothing) {
  McpServerRecord s = samples_.stdio(kId, "files");
  s.connection_approval.reset();
  seed(testing::documentOf(3, {s}));
  openManagement();
  management_->registry.allocator = book_.allocator();
  const std::string text = registryText();
  const std::size_t before = book_.live();
  std::uint64_t n = 1;
  for (;; ++n) {
    book_.refuse(n);
    auto outcome = commitConnectionApproval(*management_, 3, kId);
    if (outcome) {
      ASSERT_EQ(*outcome, McpMutationOutcome::saved);
      break;
    }
    EXPECT_EQ(outcome.error(), Error::OutOfMemory) << "block " << n;
    EXPECT_FALSE(server(0)->connection_approval) << "block " << n;
    EXPECT_EQ(registryText(), text) << "block " << n;
    EXPECT_EQ(book_.live(), before) << "block " << n;
    ASSERT_LT(n, 400u);
  }
  book_.refuse(0);
  ASSERT_TRUE(server(0)->connection_approval);
  EXPECT_EQ(server(0)->connection_approval->fingerprint, kFilesApproval);
  EXPECT_NE(registryText().find(std::string(kFilesApproval)), std::string::npos);
  // The same settings again: nothing to write.
  EXPECT_EQ(commitConnectionApproval(*management_, 4, kId), McpMutationOutcome::unchanged);
}

using testing::readHeld;

class McpSummaryMemoryTest : public ::testing::Test {
 protected:
  // A ready HTTP server whose header resolves, and a disabled stdio server.
  std::string registry() {
    McpServerRecord ready = samples_.http(kId, "docs", "v1/docs-header");
    McpServerRecord off = samples_.stdio("files-of-the-whole-workspace-folder", "files");
    off.enabled = false;
    return testing::textOf(testing::documentOf(5, {ready, off}));
  }
  std::expected<McpConnectionSummary, Error> summarize(const std::string& text) {
    return summarizeMcpConnections(text, true, false, {&secrets_, &readHeld, true}, book_.allocator());
  }

  BlockBook book_;
  Samples samples_;
  std::map<std::string, std::string, std::less<>> secrets_{{"v1/docs-header", "Bearer from-the-store"}};
};

TEST_F(McpSummaryMemoryTest, TheSummaryAndItsProofsLieInTheAllocatorTheyWereMadeWith) {
  const std::string text = registry();
  {
    auto summary = summarize(text);
    ASSERT_TRUE(summary) << errorName(summary.error());
    ASSERT_EQ(summary->states.size(), 2u);
    EXPECT_EQ(summary->states[0].state, 0);
    EXPECT_EQ(summary->states[1].state, 1);
    ASSERT_EQ(summary->resolved.size(), 1u);
    EXPECT_EQ(summary->resolved[0].secret.view(), "Bearer from-the-store");
    EXPECT_TRUE(book_.holdsList(summary->states));
    EXPECT_TRUE(book_.holdsList(summary->resolved));
    EXPECT_TRUE(book_.holdsList(summary->document.servers));

    auto proofs = buildMcpAbsenceProofs(*summary);
    ASSERT_TRUE(proofs);
    ASSERT_EQ(proofs->proofs.size(), 2u);
    EXPECT_TRUE(book_.holdsList(proofs->proofs));
    for (const McpServerProof& p : proofs->proofs) EXPECT_TRUE(book_.inside(p.server_id)) << p.server_id;
    EXPECT_FALSE(classifyMcpSelection(*proofs, &summary->document, kMcpRegistryLimits));

    // The proofs keep their memory past the summary.
    releaseMcpConnectionSummary(*summary);
    EXPECT_EQ(std::string_view(proofs->proofs[0].server_id), kId);
    EXPECT_TRUE(book_.inside(proofs->proofs[0].server_id));
  }
  EXPECT_EQ(book_.live(), 0u);
}

TEST_F(McpSummaryMemoryTest, EachRefusedBlockOfTheSummaryOrItsProofsIsOutOfMemoryWithNothingLeft) {
  const std::string text = registry();
  std::uint64_t n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 200u);
    book_.refuse(n);
    auto summary = summarize(text);
    if (!summary) {
      EXPECT_EQ(summary.error(), Error::OutOfMemory) << "block " << n;
      EXPECT_EQ(book_.live(), 0u) << "block " << n;
      continue;
    }
    auto proofs = buildMcpAbsenceProofs(*summary);
    if (!proofs) {
      EXPECT_EQ(proofs.error(), Error::OutOfMemory) << "block " << n;
      releaseMcpConnectionSummary(*summary);
      EXPECT_EQ(book_.live(), 0u) << "block " << n;
      continue;
    }
    break;  // nothing was refused
  }
  book_.refuse(0);
  EXPECT_GE(n, 6u);  // the document's blocks, the two lists and the proofs' list and id at least
}

}  // namespace
}  // namespace app::mcp
