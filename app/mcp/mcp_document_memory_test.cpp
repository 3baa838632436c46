// Where a registry document's lists and texts live: a document read with the registry's
// allocator holds every list and text as blocks of it, and so do its copies, a copy changed the
// way the registry's mutations change one, the plan's read-back and the document installed after
// a commit; nothing of them is left once they are gone, and each block of a read refused in turn
// answers OutOfMemory with nothing left.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_commit_plan.h"
#include "app/mcp/mcp_registry_check.h"
#include "app/mcp/mcp_registry_compare.h"
#include "app/mcp/block_book_test.h"
#include "app/mcp/mcp_registry_document.h"
#include "app/mcp/registry_samples_test.h"
#include "app/mcp/registry_store_test.h"

namespace app::mcp {
namespace {

using testing::BlockBook;

// Everything of the document that lives in memory: each non-empty list's elements and each
// non-empty text. Returns what is outside the book's blocks, by name, for the failure message.
std::vector<std::string> outsideOf(const BlockBook& book, const McpSettingsDocument& d) {
  std::vector<std::string> outside;
  const auto text = [&](std::string_view where, std::string_view t) {
    if (!t.empty() && !book.inside(t.data(), t.size())) outside.push_back(std::string(where) + " \"" + std::string(t) + "\"");
  };
  const auto opt = [&](std::string_view where, const OptText& t) {
    if (t) text(where, *t);
  };
  const auto list = [&](std::string_view where, const auto& l) {
    if (!l.empty() && !book.inside(l.data(), l.size() * sizeof(l[0]))) outside.push_back(std::string(where) + " list");
  };
  const auto scopes = [&](std::string_view where, const McpList<std::string_view>& l) {
    list(where, l);
    for (std::string_view s : l) text(where, s);
  };
  if (d.oauth_operation) {
    const McpOAuthOperation& o = *d.oauth_operation;
    for (std::string_view t : {o.id, o.kind, o.server_id, o.connection_fingerprint, o.consent_fingerprint}) text("operation", t);
    if (o.consent_draft) {
      for (std::string_view t : {o.consent_draft->resource, o.consent_draft->issuer, o.consent_draft->redirect_uri}) {
        text("draft", t);
      }
      scopes("draft scopes", o.consent_draft->scopes);
    }
  }
  list("servers", d.servers);
  for (const McpServerRecord& s : d.servers) {
    for (std::string_view t : {s.id, s.namespace_, s.display_name, s.negotiation, s.transport.kind, s.auth.kind}) {
      text("server", t);
    }
    opt("command", s.transport.command);
    opt("cwd", s.transport.cwd);
    opt("url", s.transport.url);
    list("arguments", s.transport.arguments);
    for (const McpArgumentValue& a : s.transport.arguments) {
      opt("argument", a.literal);
      opt("argument", a.credential_ref);
    }
    list("environment", s.transport.environment);
    list("headers", s.transport.headers);
    for (const auto* named : {&s.transport.environment, &s.transport.headers}) {
      for (const McpNamedCredential& e : *named) {
        text("name", e.name);
        opt("credential", e.credential_ref);
      }
    }
    if (s.auth.oauth) {
      const McpOAuthState& o = *s.auth.oauth;
      text("status", o.status);
      text("registration", o.registration.kind);
      for (const OptText* t : {&o.registration.issuer, &o.registration.client_id,
                               &o.registration.token_endpoint_auth_method, &o.registration.client_secret_ref}) {
        opt("registration", *t);
      }
      if (o.consent) {
        for (std::string_view t : {o.consent->fingerprint, o.consent->resource, o.consent->issuer, o.consent->redirect_uri}) {
          text("consent", t);
        }
        scopes("consent scopes", o.consent->scopes);
      }
      if (o.grant) {
        text("grant", o.grant->access_token_ref);
        opt("grant", o.grant->refresh_token_ref);
      }
    }
    if (s.connection_approval) text("approval", s.connection_approval->fingerprint);
    scopes("tools", s.tools);
  }
  return outside;
}

// Every kind of list and text a document holds: arguments, environment with a credential and
// headers, tools, an OAuth server with consent scopes and a grant, and a registration operation
// on a second OAuth server whose draft has scopes.
McpSettingsDocument everyKindOfList(testing::Samples& samples) {
  McpServerRecord files = samples.stdio("files", "files");
  files.transport.arguments.push_back({OptText("--verbose"), std::nullopt});
  files.transport.environment = {{"FILES_TOKEN", OptText("v1/files-env")}};
  files.auth.kind = "static";
  samples.approve(files);
  McpServerRecord tracker = samples.oauth("tracker", "tracker");
  tracker.tools = {"issues", "comments"};
  // A server signing up for a client: its operation's draft has scopes of its own.
  McpServerRecord wiki = samples.oauth("wiki", "wiki");
  McpOAuthState& o = *wiki.auth.oauth;
  const McpOAuthConsent consent = *o.consent;
  o.status = kOAuthClientRegistrationRequired;
  o.registration = {kOpDynamicRegistration, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt};
  o.consent.reset();
  o.grant.reset();
  samples.approve(wiki);
  McpSettingsDocument d = testing::documentOf(
      7, {files, samples.http("docs", "docs", "v1/docs-key"), tracker, wiki});
  McpOAuthOperation op;
  op.id = "oauth-0123456789abcdef0123";
  op.kind = kOpDynamicRegistration;
  op.server_id = wiki.id;
  op.connection_fingerprint = wiki.connection_approval->fingerprint;
  op.consent_epoch = 1;
  op.consent_draft = McpOAuthConsentDraft{consent.resource, consent.issuer, {"admin", "read"}, consent.redirect_uri};
  op.consent_fingerprint = samples.keep(*mcpOAuthConsentDraftFingerprint(wiki, 1, *op.consent_draft));
  d.oauth_operation = op;
  return d;
}

std::string textOf(const McpSettingsDocument& d) {
  std::string buffer(kMcpRegistryMaxBytes, '\0');
  const auto text = writeMcpSettingsDocument(buffer.data(), buffer.size(), d, kMcpRegistryLimits);
  EXPECT_TRUE(text.has_value()) << (text ? "" : errorName(text.error()));
  return text ? std::string(*text) : std::string();
}

bool sameDocument(const McpSettingsDocument& a, const McpSettingsDocument& b) {
  if (a.generation != b.generation || !mcpOAuthOperationEqual(a.oauth_operation, b.oauth_operation) ||
      a.servers.size() != b.servers.size())
    return false;
  for (std::size_t i = 0; i < a.servers.size(); ++i) {
    if (!mcpServerSettingsEqual(a.servers[i], b.servers[i])) return false;
  }
  return true;
}

TEST(McpDocumentMemory, AReadDocumentItsCopiesAndAChangedCopyHoldEveryListAndTextInTheAllocatorsBlocks) {
  testing::Samples samples;
  const McpSettingsDocument expected = everyKindOfList(samples);
  BlockBook book;
  {
    std::string text = textOf(expected);
    auto read = readMcpSettingsDocument(text, kMcpRegistryLimits, book.allocator());
    ASSERT_TRUE(read.has_value()) << errorName(read.error());
    // The texts are the document's own: the text it was read from may go.
    std::memset(text.data(), 'x', text.size());
    EXPECT_TRUE(sameDocument(*read, expected));
    EXPECT_EQ(outsideOf(book, *read), std::vector<std::string>{});
    const std::size_t liveAfterRead = book.live();

    McpSettingsDocument copy = *read;
    EXPECT_EQ(outsideOf(book, copy), std::vector<std::string>{});
    EXPECT_NE(copy.servers.data(), read->servers.data());
    EXPECT_GT(book.live(), liveAfterRead);
    // A scope list assigned, a server pushed and one built in the document's memory, as the
    // mutations do: the copy stays in the allocator's memory.
    copy.generation = 8;
    copy.servers[2].auth.oauth->consent->scopes = copy.oauth_operation->consent_draft->scopes;
    copy.servers.push_back(copy.servers[1]);
    copy.servers.back().id = copy.servers[3].namespace_;
    McpServerRecord made = mcpServerRecordIn(copy.memory());
    made.tools.assign({copy.servers[0].tools[0], copy.servers[0].tools[1]});
    made.transport.headers.push_back({copy.servers[1].transport.headers[0].name, std::nullopt});
    copy.servers.push_back(made);
    copy.oauth_operation->consent_draft->scopes.push_back(copy.servers[0].tools[0]);
    EXPECT_EQ(outsideOf(book, copy), std::vector<std::string>{});
    EXPECT_TRUE(sameDocument(*read, expected)) << "the copy's changes leave the document as it was";

    // An assignment takes the source's memory; the lists it replaces are given back.
    McpSettingsDocument assigned = expected;
    assigned = copy;
    EXPECT_EQ(outsideOf(book, assigned), std::vector<std::string>{});
    assigned = std::move(copy);
    EXPECT_EQ(outsideOf(book, assigned), std::vector<std::string>{});
    McpSettingsDocument swapped = expected;
    std::swap(swapped, assigned);
    EXPECT_EQ(outsideOf(book, swapped), std::vector<std::string>{});
    EXPECT_TRUE(sameDocument(assigned, expected));
  }
  EXPECT_EQ(book.live(), 0u);
}

// A list, or a record copied out of a document, keeps the document's memory: it may outlive
// the document and every copy of it, and gives its blocks back last.
TEST(McpDocumentMemory, AListCopiedOutOfADocumentKeepsItsMemoryPastTheDocument) {
  testing::Samples samples;
  const McpSettingsDocument expected = everyKindOfList(samples);
  EXPECT_EQ(expected.memory(), nullptr) << "a hand-built document's lists are operator new's";
  EXPECT_EQ(expected.servers[0].tools.get_allocator().resource(), std::pmr::new_delete_resource());
  BlockBook book;
  {
    std::optional<McpServerRecord> kept;
    McpList<std::string_view> scopes;
    {
      auto read = readMcpSettingsDocument(textOf(expected), kMcpRegistryLimits, book.allocator());
      ASSERT_TRUE(read.has_value()) << errorName(read.error());
      kept = read->servers[0];
      scopes = read->oauth_operation->consent_draft->scopes;
    }
    EXPECT_GT(book.live(), 0u);
    EXPECT_TRUE(book.inside(kept->tools.data(), kept->tools.size() * sizeof(std::string_view)));
    kept->tools.push_back("more");  // still the allocator's memory
    EXPECT_TRUE(book.inside(kept->tools.data(), kept->tools.size() * sizeof(std::string_view)));
    EXPECT_TRUE(book.inside(scopes.data(), scopes.size() * sizeof(std::string_view)));
    kept.reset();
    EXPECT_GT(book.live(), 0u);
  }
  EXPECT_EQ(book.live(), 0u);
}

// Documents in the memories of two allocators assigned over each other, copied and moved: each
// gives its lists back to the allocator they came from.
TEST(McpDocumentMemory, DocumentsOfTwoAllocatorsAssignedOverEachOtherGiveEachListBackWhereItCameFrom) {
  testing::Samples samples;
  const McpSettingsDocument expected = everyKindOfList(samples);
  const std::string text = textOf(expected);
  BlockBook first;
  BlockBook second;
  {
    auto a = readMcpSettingsDocument(text, kMcpRegistryLimits, first.allocator());
    auto b = readMcpSettingsDocument(text, kMcpRegistryLimits, second.allocator());
    ASSERT_TRUE(a && b);
    *a = *b;  // the first allocator's last document goes: all of it is given back
    EXPECT_EQ(first.live(), 0u);
    EXPECT_EQ(outsideOf(second, *a), std::vector<std::string>{});
    auto c = readMcpSettingsDocument(text, kMcpRegistryLimits, first.allocator());
    ASSERT_TRUE(c.has_value());
    *a = std::move(*c);
    EXPECT_EQ(outsideOf(first, *a), std::vector<std::string>{});
    EXPECT_TRUE(sameDocument(*a, expected));
    *b = McpSettingsDocument{};
    EXPECT_EQ(second.live(), 0u);
  }
  EXPECT_EQ(first.live(), 0u);
}

TEST(McpDocumentMemory, EachBlockOfAReadRefusedInTurnAnswersOutOfMemoryWithNothingLeft) {
  testing::Samples samples;
  const McpSettingsDocument expected = everyKindOfList(samples);
  // A version 1 text is read, written anew and read again: its scratch is the allocator's too.
  const std::string version1 =
      R"({"schema_version":1,"generation":3,"servers":[{"id":"files","namespace":"files","display_name":"Files",)"
      R"("enabled":true,"negotiation":"automatic","timeout_ms":30000,"transport":{"kind":"stdio","command":"mcp-files",)"
      R"("arguments":[{"literal":"--root","credential_ref":null}],"cwd":null,"environment":[{"name":"TOKEN",)"
      R"("value":{"literal":"plain","credential_ref":null}}],"url":null,"headers":[]},"tools":["read"]}]})";
  for (const std::string& text : {textOf(expected), version1}) {
    BlockBook book;
    int refusals = 0;
    for (std::uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 200u);
      book.refuse(n);
      auto read = readMcpSettingsDocument(text, kMcpRegistryLimits, book.allocator());
      if (read) {
        book.refuse(0);
        EXPECT_EQ(outsideOf(book, *read), std::vector<std::string>{});
        break;
      }
      ++refusals;
      EXPECT_EQ(read.error(), Error::OutOfMemory) << n << ": " << errorName(read.error());
      EXPECT_EQ(book.live(), 0u) << n;
    }
    // The arena, the server list, each non-empty list of the servers (arguments, environment
    // and tools of the first, headers of the second, tools and consent scopes of the third), the
    // draft's scopes and the block of texts; for the version 1 text also its scratch lists and
    // the buffer it is written anew into. Then the room of the JSON document each text is
    // parsed in (one block per text).
    EXPECT_EQ(refusals, text == version1 ? 12 + 2 : 11 + 1);
    EXPECT_EQ(book.live(), 0u);
  }
}

// The plan's read-back and the document installed after the commit are the registry's memory;
// the plan's scratch lists are too, so each of its blocks refused in turn is OutOfMemory.
class McpDocumentMemoryStore : public testing::McpRegistryStore {};

TEST_F(McpDocumentMemoryStore, ThePlansDocumentAndTheInstalledOneAreTheRegistrysMemory) {
  BlockBook book;
  {
    seed(baseDocument());
    auto state = start();
    ASSERT_TRUE(state->registry.loaded);
    state->registry.allocator = book.allocator();
    put("v1/old-docs-key", "old");

    McpSettingsDocument candidate = nextDocument("v1/new-docs-key");
    candidate.servers[0].tools = {"list"};
    McpRegistryCommit commit = commitOf(*state, candidate, {{"v1/new-docs-key", "a new key"}});
    ASSERT_TRUE(commit.plan.committedPresent);
    EXPECT_EQ(outsideOf(book, commit.plan.committed), std::vector<std::string>{});
    const auto result = executeMcpRegistryCommit(state->registry, commit);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 1u);
    releaseMcpCommitState(commit);
    EXPECT_TRUE(sameDocument(state->registry.document, candidate));
    EXPECT_EQ(outsideOf(book, state->registry.document), std::vector<std::string>{});
    EXPECT_GT(book.live(), 0u);
  }
  EXPECT_EQ(book.live(), 0u) << "the registry gone, nothing of its documents is left";
}

TEST(McpDocumentMemory, EachBlockOfAPlanRefusedInTurnAnswersOutOfMemoryWithNothingLeft) {
  testing::Samples samples;
  McpSettingsDocument current = everyKindOfList(samples);
  current.oauth_operation.reset();
  McpSettingsDocument candidate = current;
  candidate.generation = 8;
  candidate.servers[1].transport.headers[0].credential_ref = "v1/docs-key-2";
  const std::string_view captured[] = {"v1/docs-key-2"};
  BlockBook book;
  int refusals = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 200u);
    book.refuse(n);
    McpCommitPlan plan = planMcpRegistryCommit(book.allocator(), &current, candidate, 7, captured, kMcpRegistryLimits,
                                               McpCommitMode::Edit);
    if (!plan.error) {
      book.refuse(0);
      ASSERT_TRUE(plan.committedPresent);
      ASSERT_EQ(plan.transaction.candidate_locators.size(), 1u);
      ASSERT_EQ(plan.transaction.retired_locators.size(), 1u);
      EXPECT_EQ(plan.transaction.retired_locators[0], "v1/docs-key");
      break;
    }
    ++refusals;
    EXPECT_EQ(*plan.error, Error::OutOfMemory) << n << ": " << errorName(*plan.error);
    EXPECT_EQ(book.live(), 0u) << n;
  }
  // The scratch lists of locators in use and wanted (four blocks each as they grow to their 5
  // locators), the encoding buffer, the read-back (its arena, server list, the lists of the first
  // three servers and its texts), the plan's arena and its two locator lists; and the room of
  // the JSON document the read-back is parsed in.
  EXPECT_EQ(refusals, 22 + 1);
  EXPECT_EQ(book.live(), 0u);
}

// The transaction record of a plan is written into the plan's arena: a block of the registry's
// allocator, and OutOfMemory when that block is refused.
TEST(McpDocumentMemory, APlansTransactionRecordIsWrittenInTheAllocatorsMemory) {
  testing::Samples samples;
  const McpSettingsDocument current = testing::documentOf(1, {samples.http("docs", "docs", "v1/docs-key")});
  McpSettingsDocument candidate = current;
  candidate.generation = 2;
  candidate.servers[0].transport.headers[0].credential_ref = "v1/docs-key-2";
  const std::string_view captured[] = {"v1/docs-key-2"};
  BlockBook book;
  {
    const McpCommitPlan plan = planMcpRegistryCommit(book.allocator(), &current, candidate, 1, captured,
                                                     kMcpRegistryLimits, McpCommitMode::Edit);
    ASSERT_FALSE(plan.error);
    const std::size_t live = book.live();
    {
      const auto record = encodeMcpRegistryTransaction(plan.transaction);
      ASSERT_TRUE(record.has_value());
      EXPECT_TRUE(book.inside(record->data(), record->size()));
      EXPECT_EQ(std::string_view(*record),
                R"({"schema_version":1,"base_generation":1,"target_generation":2,)"
                R"("candidate_locators":["v1/docs-key-2"],"retired_locators":["v1/docs-key"]})");
    }
    EXPECT_EQ(book.live(), live);
    book.refuse(1);
    const auto refused = encodeMcpRegistryTransaction(plan.transaction);
    book.refuse(0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error::OutOfMemory);
    EXPECT_EQ(book.live(), live);
  }
  EXPECT_EQ(book.live(), 0u);
}

}  // namespace
}  // namespace app::mcp
