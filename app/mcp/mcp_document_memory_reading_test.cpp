// A registry document's memory on the roads that copy it inside the registry: the start that
// ends an OAuth operation a previous process left behind copies the document in the registry's
// memory, so each block refused there is an answer (OutOfMemory, or the registry left for
// recovery), never an escape, with registry.json and the credential store as they were.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/block_book_test.h"
#include "app/mcp/mcp_commit_plan.h"
#include "app/mcp/mcp_registry_transaction.h"
#include "app/mcp/registry_samples_test.h"
#include "app/mcp/registry_store_test.h"
#include "tests/support/temp_dir.h"

namespace app::mcp {
namespace {

using testing::documentOf;
using testing::McpRegistryStore;
using testing_support::TempDir;

class McpDocumentMemoryReading : public McpRegistryStore {
 protected:
  std::expected<void, Error> startWith(TestStateAllocator& memory, std::unique_ptr<McpManagementState>& state) {
    state = std::make_unique<McpManagementState>();
    return openMcpManagementAtStartup(*state, faulting_.io(), root_, store_, memory.allocator());
  }
};

// Ending the left-over operation copies the document, plans and commits in the registry's
// memory. Each request refused in turn: the start answers OutOfMemory, nothing escapes, and
// what it answered without committing leaves registry.json and the tokens as they were; nothing
// of the allocator is left once the record goes.
TEST_F(McpDocumentMemoryReading, EndingALeftOverOperationAnswersEveryRefusedBlock) {
  seedInterruptedOperation();
  const std::string before = TempDir::read(mcpFile("registry.json"));
  std::uint64_t requests = 0;
  {
    TestStateAllocator memory;
    std::unique_ptr<McpManagementState> s;
    ASSERT_TRUE(startWith(memory, s).has_value());
    ASSERT_TRUE(s->registry.loaded);
    EXPECT_EQ(s->registry.recovery, 0);
    EXPECT_FALSE(s->registry.document.oauth_operation) << "the operation ended";
    EXPECT_EQ(s->registry.document.generation, 4u);
    requests = memory.requests();
  }
  ASSERT_GT(requests, 4u);
  for (std::uint64_t n = 1; n <= requests; ++n) {
    SCOPED_TRACE("request " + std::to_string(n));
    seedInterruptedOperation();
    TestStateAllocator refusing;
    refusing.refuseRequest(n);
    {
      std::unique_ptr<McpManagementState> s;
      std::expected<void, Error> opened;
      ASSERT_NO_THROW(opened = startWith(refusing, s));
      // Every shortage of the start fails it, the ending of the operation's included.
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), Error::OutOfMemory);
      const std::string now = TempDir::read(mcpFile("registry.json"));
      if (now == before) {
        EXPECT_TRUE(stored("tracker/access"));
        EXPECT_TRUE(stored("tracker/refresh"));
      }
      EXPECT_TRUE(stored("tracker/client"));
      EXPECT_FALSE(exists("transaction.json") && now != before) << "a commit that ended left its record";
    }
    EXPECT_EQ(refusing.liveBlocks(), 0u);
    ::unlink(mcpFile("transaction.json").c_str());
  }
}


// The plan that marks the operation's server for sign-in again compares it with a copy of the
// current server, made in the current document's memory: each block of the plan refused in
// turn is an OutOfMemory plan, never an escape, and leaves nothing.
TEST(McpDocumentMemoryPlan, EachBlockOfAReauthorizationPlanRefusedInTurnIsOutOfMemory) {
  testing::Samples samples;
  McpSettingsDocument seeded = documentOf(3, {samples.oauth("tracker", "tracker"), samples.stdio("files", "files")});
  seeded.oauth_operation = samples.refreshOf(seeded.servers[0]);
  const std::string text = testing::textOf(seeded);
  // The next generation with the operation ended and its server to be authorized again.
  const auto reauthorized = [](const McpSettingsDocument& current) {
    McpSettingsDocument candidate = current;
    candidate.generation = 4;
    candidate.oauth_operation.reset();
    candidate.servers[0].auth.oauth->status = kOAuthReauthRequired;
    candidate.servers[0].auth.oauth->grant.reset();
    return candidate;
  };
  std::uint64_t planRequests = 0;
  {
    TestStateAllocator memory;
    const auto current = readMcpSettingsDocument(text, kMcpRegistryLimits, memory.allocator());
    ASSERT_TRUE(current.has_value());
    const McpSettingsDocument candidate = reauthorized(*current);
    const std::uint64_t before = memory.requests();
    const McpCommitPlan plan = planMcpRegistryCommit(memory.allocator(), &*current, candidate, 3, {},
                                                     kMcpRegistryLimits, McpCommitMode::ReauthRequired);
    ASSERT_FALSE(plan.error) << errorName(*plan.error);
    ASSERT_TRUE(plan.changed);
    planRequests = memory.requests() - before;
  }
  ASSERT_GT(planRequests, 2u);
  for (std::uint64_t n = 1; n <= planRequests; ++n) {
    SCOPED_TRACE("request " + std::to_string(n) + " of the plan");
    TestStateAllocator memory;
    {
      const auto current = readMcpSettingsDocument(text, kMcpRegistryLimits, memory.allocator());
      ASSERT_TRUE(current.has_value());
      const McpSettingsDocument candidate = reauthorized(*current);
      memory.refuseRequest(memory.requests() + n);
      std::optional<McpCommitPlan> plan;
      ASSERT_NO_THROW(plan.emplace(planMcpRegistryCommit(memory.allocator(), &*current, candidate, 3, {},
                                                         kMcpRegistryLimits, McpCommitMode::ReauthRequired)));
      ASSERT_TRUE(plan->error.has_value());
      EXPECT_EQ(*plan->error, Error::OutOfMemory);
      EXPECT_FALSE(plan->changed);
    }
    EXPECT_EQ(memory.liveBlocks(), 0u);
  }
}


using testing::BlockBook;

// Every text a document views, by where it sits, present optional texts included.
template <typename F>
void eachText(const McpSettingsDocument& d, F&& f) {
  const auto opt = [&](const char* where, const OptText& t) {
    if (t) f(where, *t);
  };
  if (d.oauth_operation) {
    const McpOAuthOperation& o = *d.oauth_operation;
    for (std::string_view t : {o.id, o.kind, o.server_id, o.connection_fingerprint, o.consent_fingerprint}) {
      f("operation", t);
    }
    if (o.consent_draft) {
      for (std::string_view t : {o.consent_draft->resource, o.consent_draft->issuer, o.consent_draft->redirect_uri}) {
        f("draft", t);
      }
      for (std::string_view t : o.consent_draft->scopes) f("draft scope", t);
    }
  }
  for (const McpServerRecord& s : d.servers) {
    for (std::string_view t : {s.id, s.namespace_, s.display_name, s.negotiation, s.transport.kind, s.auth.kind}) {
      f("server", t);
    }
    opt("command", s.transport.command);
    for (const McpArgumentValue& a : s.transport.arguments) {
      opt("argument literal", a.literal);
      opt("argument credential", a.credential_ref);
    }
    opt("cwd", s.transport.cwd);
    opt("url", s.transport.url);
    for (const McpNamedCredential& e : s.transport.environment) {
      f("environment name", e.name);
      opt("environment credential", e.credential_ref);
    }
    for (const McpNamedCredential& h : s.transport.headers) {
      f("header name", h.name);
      opt("header credential", h.credential_ref);
    }
    if (s.connection_approval) f("approval", s.connection_approval->fingerprint);
    for (std::string_view t : s.tools) f("tool", t);
  }
}

// A stdio server whose arguments are a literal and a stored credential, with an environment
// credential: every text of it, read in the current form or converted from version 1, is a
// view into a block of the allocator the document is read into, and none is left behind by
// the read's JSON document once it is gone.
TEST(McpDocumentMemoryTexts, EveryTextOfAReadDocumentIsInTheAllocatorsBlocks) {
  testing::Samples samples;
  McpServerRecord s = samples.stdio("files", "files");
  s.transport.arguments = {{"--token-from-store", std::nullopt}, {std::nullopt, "v1/argument-locator-0123456789"}};
  s.transport.environment = {{"FILES_TOKEN", OptText("v1/environment-locator-0123456789")}};
  s.auth.kind = "static";
  samples.approve(s);
  const std::string current = testing::textOf(documentOf(5, {s}));
  const std::string version1 =
      R"({"schema_version":1,"generation":5,"servers":[{"id":"files","namespace":"files",)"
      R"("display_name":"Local files","enabled":true,"negotiation":"automatic","timeout_ms":30000,)"
      R"("transport":{"kind":"stdio","command":"/usr/bin/mcp-files","arguments":[)"
      R"({"literal":"--token-from-store","credential_ref":null},)"
      R"({"literal":null,"credential_ref":"v1/argument-locator-0123456789"}],"cwd":"/srv",)"
      R"("environment":[{"name":"FILES_TOKEN","value":{"literal":null,)"
      R"("credential_ref":"v1/environment-locator-0123456789"}}]}}]})";
  for (const auto& [name, text] : {std::pair{"current form", current}, std::pair{"version 1", version1}}) {
    SCOPED_TRACE(name);
    BlockBook memory;
    {
      const auto read = readMcpSettingsDocument(text, kMcpRegistryLimits, memory.allocator());
      ASSERT_TRUE(read.has_value()) << errorName(read.error());
      ASSERT_EQ(read->servers.size(), 1u);
      ASSERT_EQ(read->servers[0].transport.arguments.size(), 2u);
      EXPECT_EQ(read->servers[0].transport.arguments[1].credential_ref.value_or(""), "v1/argument-locator-0123456789");
      std::size_t texts = 0;
      eachText(*read, [&](const char* where, std::string_view t) {
        if (t.empty()) return;
        ++texts;
        EXPECT_TRUE(memory.inside(t)) << where << " \"" << t << "\" is outside the allocator's blocks";
      });
      EXPECT_GE(texts, 12u);
    }
    EXPECT_EQ(memory.live(), 0u);
  }
}


// Lists of documents read into two allocators, swapped (as members and through std::swap) and
// assigned to themselves: each list takes the memory of the elements it now holds, grows
// there, and every block goes back to the allocator it came from.
TEST(McpDocumentMemoryLists, ListsOfTwoMemoriesSwappedKeepTheMemoryOfTheirElements) {
  testing::Samples samples;
  const std::string one = testing::textOf(documentOf(1, {samples.stdio("files", "files")}));
  const std::string two =
      testing::textOf(documentOf(2, {samples.stdio("a", "a"), samples.http("docs", "docs", "v1/docs-key")}));
  BlockBook first;
  BlockBook second;
  {
    const auto a = readMcpSettingsDocument(one, kMcpRegistryLimits, first.allocator());
    const auto b = readMcpSettingsDocument(two, kMcpRegistryLimits, second.allocator());
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    McpList<McpServerRecord> x = a->servers;
    McpList<McpServerRecord> y = b->servers;
    McpList<std::string_view> tx = a->servers[0].tools;
    McpList<std::string_view> ty = b->servers[0].tools;
    x.swap(y);
    std::swap(tx, ty);
    EXPECT_EQ(x.get_allocator().memory(), b->memory());
    EXPECT_EQ(y.get_allocator().memory(), a->memory());
    EXPECT_EQ(tx.get_allocator().memory(), b->memory());
    EXPECT_EQ(ty.get_allocator().memory(), a->memory());
    EXPECT_TRUE(second.holdsList(x));
    EXPECT_TRUE(first.holdsList(y));
    EXPECT_TRUE(second.holdsList(tx));
    EXPECT_TRUE(first.holdsList(ty));
    // Grown after the swap, each list stays in the memory it now has.
    for (int i = 0; i < 8; ++i) {
      x.push_back(x[0]);
      ty.push_back(ty[0]);
    }
    EXPECT_TRUE(second.holdsList(x));
    EXPECT_TRUE(first.holdsList(ty));
    const McpList<McpServerRecord>& same = x;
    x = same;
    EXPECT_EQ(x.size(), 10u);
    EXPECT_EQ(x.get_allocator().memory(), b->memory());
    EXPECT_TRUE(second.holdsList(x));
    EXPECT_TRUE(second.holdsList(x[9].tools));
  }
  EXPECT_EQ(first.live(), 0u);
  EXPECT_EQ(second.live(), 0u);
}


// A document read and written again gives the bytes it was read from, with or without an
// allocator, empty texts (an empty argument, an empty working folder) included.
TEST(McpDocumentMemoryTexts, AReadDocumentWritesTheBytesItWasReadFrom) {
  testing::Samples samples;
  McpServerRecord s = samples.stdio("files", "files");
  s.transport.arguments = {{"", std::nullopt}, {"--root", std::nullopt}};
  s.transport.cwd = "";
  samples.approve(s);
  const std::string text = testing::textOf(documentOf(7, {s, samples.oauth("tracker", "tracker")}));
  BlockBook memory;
  for (const bool withAllocator : {false, true}) {
    SCOPED_TRACE(withAllocator ? "with an allocator" : "without one");
    const auto read = withAllocator ? readMcpSettingsDocument(text, kMcpRegistryLimits, memory.allocator())
                                    : readMcpSettingsDocument(text, kMcpRegistryLimits);
    ASSERT_TRUE(read.has_value()) << errorName(read.error());
    ASSERT_EQ(read->servers[0].transport.arguments.size(), 2u);
    EXPECT_EQ(read->servers[0].transport.arguments[0].literal, OptText(""));
    EXPECT_EQ(read->servers[0].transport.cwd, OptText(""));
    std::string again(kMcpRegistryMaxBytes, '\0');
    const auto written = writeMcpSettingsDocument(again.data(), again.size(), *read, kMcpRegistryLimits);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, text);
  }
  EXPECT_EQ(memory.live(), 0u);
}

}  // namespace
}  // namespace app::mcp
