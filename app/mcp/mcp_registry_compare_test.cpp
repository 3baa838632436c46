// Which registry records the commit planning takes as unchanged, member by member, and which
// credential locators it finds a server list using.
#include "app/mcp/mcp_registry_compare.h"

#include <memory_resource>
#include <new>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/mcp/registry_samples_test.h"

namespace app::mcp {
namespace {

using ::testing::ElementsAre;
using testing::Samples;

// A record that sets every member the comparison looks at, the stdio and HTTP ones alike (the
// comparison does not ask whether the record would be valid).
McpServerRecord everyMember(Samples& samples) {
  // The OAuth sample is the start because the edits below reach straight into the registration,
  // consent and grant without testing for them. Each of those has to be present here, or the
  // matching edit would dereference an empty optional.
  McpServerRecord s = samples.oauth("full", "full");
  s.transport.command = "/usr/bin/mcp-full";
  s.transport.cwd = "/srv";
  // One argument has only a literal and the other only a reference, so the edits can change either
  // side alone, and swapping the two gives a list that really differs.
  s.transport.arguments = {{"--root", std::nullopt}, {std::nullopt, OptText("v1/arg")}};
  // The second entry has no reference, which lets an edit turn it into a present but empty one and
  // check that the two are told apart.
  s.transport.environment = {{"TOKEN", OptText("v1/env")}, {"OTHER", std::nullopt}};
  s.transport.headers = {{"X-One", OptText("v1/one")}, {"X-Two", OptText("v1/two")}};
  s.tools = {"read", "write"};
  return s;
}

// The rows each change one member of a fresh copy and expect the comparison to report a
// difference. A member added to the server record needs a value in everyMember and a row here,
// since nothing else in this test would notice that the comparison skips it.
TEST(McpRegistryCompare, EveryMemberOfAServerCounts) {
  Samples samples;
  const McpServerRecord base = everyMember(samples);
  const McpServerRecord copy = base;
  // The rows below only expect inequality, so a comparison that returned false for everything
  // would pass them all. This check rules that out first and ends the test if it fails.
  ASSERT_TRUE(mcpServerSettingsEqual(base, copy));
  using Edit = void (*)(McpServerRecord&);
  const struct {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so an edit can work only on
    // the record handed to it and on constants.
    Edit edit;
  } edits[] = {
      {"id", [](McpServerRecord& s) { s.id = "fulL"; }},
      {"namespace", [](McpServerRecord& s) { s.namespace_ = "other"; }},
      {"display name, letter case", [](McpServerRecord& s) { s.display_name = "tracker"; }},
      {"enabled", [](McpServerRecord& s) { s.enabled = false; }},
      {"negotiation", [](McpServerRecord& s) { s.negotiation = "modern_only"; }},
      {"time-out", [](McpServerRecord& s) { s.timeout_ms += 1; }},
      {"transport kind", [](McpServerRecord& s) { s.transport.kind = "stdio"; }},
      {"command", [](McpServerRecord& s) { s.transport.command = "/usr/bin/mcp-ful"; }},
      {"command absent", [](McpServerRecord& s) { s.transport.command.reset(); }},
      {"cwd", [](McpServerRecord& s) { s.transport.cwd = "/srv/"; }},
      {"cwd absent", [](McpServerRecord& s) { s.transport.cwd.reset(); }},
      {"url", [](McpServerRecord& s) { s.transport.url = "https://tracker.example.com/mcp/"; }},
      {"url absent", [](McpServerRecord& s) { s.transport.url.reset(); }},
      {"argument literal", [](McpServerRecord& s) { s.transport.arguments[0].literal = "--Root"; }},
      {"argument reference", [](McpServerRecord& s) { s.transport.arguments[1].credential_ref = "v1/arh"; }},
      {"argument reference absent", [](McpServerRecord& s) { s.transport.arguments[1].credential_ref.reset(); }},
      {"argument dropped", [](McpServerRecord& s) { s.transport.arguments.pop_back(); }},
      {"arguments swapped",
       [](McpServerRecord& s) { std::swap(s.transport.arguments[0], s.transport.arguments[1]); }},
      {"environment name", [](McpServerRecord& s) { s.transport.environment[1].name = "OTHEr"; }},
      {"environment reference", [](McpServerRecord& s) { s.transport.environment[0].credential_ref = "v1/enw"; }},
      {"environment reference present", [](McpServerRecord& s) { s.transport.environment[1].credential_ref = ""; }},
      {"environment added", [](McpServerRecord& s) { s.transport.environment.push_back({"MORE", std::nullopt}); }},
      {"header name", [](McpServerRecord& s) { s.transport.headers[0].name = "X-one"; }},
      {"header reference", [](McpServerRecord& s) { s.transport.headers[1].credential_ref = "v1/tw0"; }},
      {"headers swapped", [](McpServerRecord& s) { std::swap(s.transport.headers[0], s.transport.headers[1]); }},
      {"headers cleared", [](McpServerRecord& s) { s.transport.headers.clear(); }},
      {"auth kind", [](McpServerRecord& s) { s.auth.kind = "static"; }},
      {"oauth absent", [](McpServerRecord& s) { s.auth.oauth.reset(); }},
      {"oauth status", [](McpServerRecord& s) { s.auth.oauth->status = kOAuthReauthRequired; }},
      {"registration kind", [](McpServerRecord& s) { s.auth.oauth->registration.kind = "dynamic_registration"; }},
      {"registration issuer", [](McpServerRecord& s) { s.auth.oauth->registration.issuer.reset(); }},
      {"client id", [](McpServerRecord& s) { s.auth.oauth->registration.client_id = "client-2"; }},
      {"token endpoint method",
       [](McpServerRecord& s) { s.auth.oauth->registration.token_endpoint_auth_method = "client_secret_basic"; }},
      {"client credential revision", [](McpServerRecord& s) { s.auth.oauth->registration.client_credential_revision = 2; }},
      {"client secret reference", [](McpServerRecord& s) { s.auth.oauth->registration.client_secret_ref = "full/clienT"; }},
      {"consent absent", [](McpServerRecord& s) { s.auth.oauth->consent.reset(); }},
      {"consent epoch", [](McpServerRecord& s) { s.auth.oauth->consent->epoch = 2; }},
      {"consent fingerprint", [](McpServerRecord& s) { s.auth.oauth->consent->fingerprint = "0"; }},
      {"consent resource", [](McpServerRecord& s) { s.auth.oauth->consent->resource = "https://tracker.example.com"; }},
      {"consent issuer", [](McpServerRecord& s) { s.auth.oauth->consent->issuer = "https://auth.example.org"; }},
      {"consent scopes swapped",
       [](McpServerRecord& s) { std::swap(s.auth.oauth->consent->scopes[0], s.auth.oauth->consent->scopes[1]); }},
      {"consent scope added", [](McpServerRecord& s) { s.auth.oauth->consent->scopes.push_back("admin"); }},
      {"consent redirect", [](McpServerRecord& s) { s.auth.oauth->consent->redirect_uri = "http://127.0.0.1:5001/auth/callback"; }},
      {"consent client credential revision", [](McpServerRecord& s) { s.auth.oauth->consent->client_credential_revision = 0; }},
      {"grant absent", [](McpServerRecord& s) { s.auth.oauth->grant.reset(); }},
      {"grant consent epoch", [](McpServerRecord& s) { s.auth.oauth->grant->consent_epoch = 2; }},
      {"grant token revision", [](McpServerRecord& s) { s.auth.oauth->grant->token_revision = 2; }},
      {"access token reference", [](McpServerRecord& s) { s.auth.oauth->grant->access_token_ref = "full/acces"; }},
      {"refresh token reference absent", [](McpServerRecord& s) { s.auth.oauth->grant->refresh_token_ref.reset(); }},
      {"expiry absent", [](McpServerRecord& s) { s.auth.oauth->grant->expires_at_unix_ms.reset(); }},
      {"expiry", [](McpServerRecord& s) { s.auth.oauth->grant->expires_at_unix_ms = 1; }},
      {"approval absent", [](McpServerRecord& s) { s.connection_approval.reset(); }},
      {"approval fingerprint", [](McpServerRecord& s) { s.connection_approval->fingerprint = "other"; }},
      {"tools swapped", [](McpServerRecord& s) { std::swap(s.tools[0], s.tools[1]); }},
      {"tool dropped", [](McpServerRecord& s) { s.tools.pop_back(); }},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    // A new copy for every row keeps the edits from piling up. With a shared record the first edit
    // would already make all the later rows differ, whatever they changed.
    McpServerRecord edited = base;
    e.edit(edited);
    // Both directions are asked because a comparison that walked only the left side's lists would
    // miss an entry added on the right: in the row "environment added" the base has two entries
    // and the edited record three.
    EXPECT_FALSE(mcpServerSettingsEqual(base, edited));
    EXPECT_FALSE(mcpServerSettingsEqual(edited, base));
  }
  // The auth and approval tests on their own.
  McpServerAuth noOauth = base.auth;
  // With the OAuth state gone the auth kind is still the one of the base, so the inequality
  // expected below can come only from the absent state.
  noOauth.oauth.reset();
  EXPECT_TRUE(mcpServerAuthEqual(base.auth, copy.auth));
  EXPECT_FALSE(mcpServerAuthEqual(base.auth, noOauth));
  // Two absent OAuth states count as equal; absence is a value to compare and not a reason to
  // report a change.
  EXPECT_TRUE(mcpServerAuthEqual(noOauth, noOauth));
  EXPECT_TRUE(mcpConnectionApprovalEqual(std::nullopt, std::nullopt));
  EXPECT_FALSE(mcpConnectionApprovalEqual(base.connection_approval, std::nullopt));
  EXPECT_FALSE(mcpConnectionApprovalEqual(std::nullopt, base.connection_approval));
  EXPECT_TRUE(mcpConnectionApprovalEqual(McpConnectionApproval{"ab"}, McpConnectionApproval{"ab"}));
  // The trailing space makes the second text longer with the first as its prefix, so a comparison
  // that trimmed, or stopped at the shorter length, would wrongly find them equal.
  EXPECT_FALSE(mcpConnectionApprovalEqual(McpConnectionApproval{"ab"}, McpConnectionApproval{"ab "}));
}

// The same scheme as for the servers, with one edit per row on a fresh copy. The draft is optional
// inside the operation, so its absence and each of its members have rows of their own.
TEST(McpRegistryCompare, EveryMemberOfAnOperationAndItsDraftCounts) {
  Samples samples;
  // A refresh operation is used because it has a token revision; the row that raises the revision
  // dereferences it.
  McpOAuthOperation base = samples.refreshOf(samples.oauth("tracker", "tracker"));
  // The draft is set by hand with two scopes, so that the rows can swap them or drop one. Scope
  // order counts as a difference even when the set of scopes is the same.
  base.consent_draft = McpOAuthConsentDraft{"https://tracker.example.com/mcp", "https://auth.example.com",
                                            {"read", "write"}, "http://127.0.0.1:5000/auth/callback"};
  const McpOAuthOperation copy = base;
  ASSERT_TRUE(mcpOAuthOperationEqual(base, copy));
  using Edit = void (*)(McpOAuthOperation&);
  const struct {
    const char* name;
    Edit edit;
  } edits[] = {
      {"id", [](McpOAuthOperation& o) { o.id = "oauth-0123456789abcdef0124"; }},
      {"kind", [](McpOAuthOperation& o) { o.kind = kOpCodeExchange; }},
      {"server id", [](McpOAuthOperation& o) { o.server_id = "Tracker"; }},
      {"connection fingerprint", [](McpOAuthOperation& o) { o.connection_fingerprint = "x"; }},
      {"consent fingerprint", [](McpOAuthOperation& o) { o.consent_fingerprint = "x"; }},
      {"consent epoch", [](McpOAuthOperation& o) { o.consent_epoch += 1; }},
      {"token revision", [](McpOAuthOperation& o) { o.token_revision = *o.token_revision + 1; }},
      {"token revision absent", [](McpOAuthOperation& o) { o.token_revision.reset(); }},
      {"draft absent", [](McpOAuthOperation& o) { o.consent_draft.reset(); }},
      {"draft resource", [](McpOAuthOperation& o) { o.consent_draft->resource = "https://tracker.example.com"; }},
      {"draft issuer", [](McpOAuthOperation& o) { o.consent_draft->issuer = ""; }},
      {"draft redirect", [](McpOAuthOperation& o) { o.consent_draft->redirect_uri = "http://127.0.0.1:5000/"; }},
      {"draft scopes swapped",
       [](McpOAuthOperation& o) { std::swap(o.consent_draft->scopes[0], o.consent_draft->scopes[1]); }},
      {"draft scope dropped", [](McpOAuthOperation& o) { o.consent_draft->scopes.pop_back(); }},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    McpOAuthOperation edited = base;
    e.edit(edited);
    EXPECT_FALSE(mcpOAuthOperationEqual(base, edited));
    EXPECT_FALSE(mcpOAuthOperationEqual(edited, base));
  }
  // A token revision of 0 is a present one.
  McpOAuthOperation zero = base;
  // Comparing with a default of 0 for an absent revision would make these two operations equal, so
  // the pair shows that presence is compared as well as the number.
  zero.token_revision = 0;
  McpOAuthOperation none = base;
  none.token_revision.reset();
  EXPECT_FALSE(mcpOAuthOperationEqual(zero, none));
  EXPECT_TRUE(mcpOAuthOperationEqual(std::nullopt, std::nullopt));
  // The operation converts to an optional here, so these lines cover one side being absent, in
  // both orders, as when an operation starts or ends between two documents.
  EXPECT_FALSE(mcpOAuthOperationEqual(base, std::nullopt));
  EXPECT_FALSE(mcpOAuthOperationEqual(std::nullopt, base));
  EXPECT_TRUE(mcpConsentDraftEqual(std::nullopt, std::nullopt));
  EXPECT_TRUE(mcpConsentDraftEqual(base.consent_draft, copy.consent_draft));
  EXPECT_FALSE(mcpConsentDraftEqual(base.consent_draft, std::nullopt));
  // A default-constructed draft has nothing filled in but is still present, and so differs from no
  // draft at all.
  EXPECT_FALSE(mcpConsentDraftEqual(std::nullopt, McpOAuthConsentDraft{}));
}

// The walk goes through a record's arguments, environment, headers, client secret, access token
// and refresh token, then on to the next server. A locator is added at its first sighting only,
// counting those the caller had already listed.
TEST(McpRegistryCompare, LocatorsComeInServerAndReferenceOrderOnce) {
  Samples samples;
  // Each kind of reference, in the reverse of the walk's order within the record.
  McpServerRecord first = everyMember(samples);
  // Reference a/2 stands before a/1, so a result that was sorted by text would not match the
  // expected list. The literal between them adds nothing.
  first.transport.arguments = {{std::nullopt, OptText("a/2")}, {OptText("lit"), std::nullopt},
                               {std::nullopt, OptText("a/1")}};
  // The second entry repeats a/2 from the arguments, which checks that duplicates are found across
  // the kinds of reference within one record.
  first.transport.environment = {{"E", OptText("e/1")}, {"F", OptText("a/2")}};
  first.transport.headers = {{"H", OptText("h/1")}};
  first.auth.oauth->registration.client_secret_ref = "c/1";
  first.auth.oauth->grant->access_token_ref = "t/access";
  first.auth.oauth->grant->refresh_token_ref = "t/refresh";
  McpServerRecord second = samples.http("s", "s", "h/1");  // the header seen in the first
  // Together with h/1 above, e/1 repeats a locator of the first server, so of this server's three
  // references only x/new is added.
  second.transport.headers.push_back({"X", OptText("e/1")});
  second.transport.headers.push_back({"Y", OptText("x/new")});
  // OAuth without a grant gives its client secret only; one without a secret gives none.
  McpServerRecord third = samples.oauth("o", "o");
  third.auth.oauth->grant.reset();
  McpServerRecord fourth = samples.oauth("p", "p");
  fourth.auth.oauth->registration.client_secret_ref.reset();
  fourth.auth.oauth->grant->refresh_token_ref.reset();
  // Every reference of the last one is new: its client secret, then access, then refresh token.
  const McpServerRecord fifth = samples.oauth("q", "q");
  std::pmr::vector<std::string_view> locators;
  // The collector appends to what the vector already holds. This entry occurs in no server and
  // still has to be there, in first place, afterwards.
  locators.push_back("kept/0");
  locators.push_back("t/access");  // already listed: not added again
  // The list is a temporary that is gone before the locators are checked. Records hold their texts
  // as views, so the locators can refer to those texts and remain readable after the list is
  // destroyed.
  EXPECT_TRUE(
      collectMcpCredentialLocators(McpList<McpServerRecord>{first, second, third, fourth, fifth}, locators, 256)
          .has_value());
  EXPECT_THAT(locators, ElementsAre("kept/0", "t/access", "a/2", "a/1", "e/1", "h/1", "c/1", "t/refresh", "x/new",
                                    "o/client", "p/access", "q/client", "q/access", "q/refresh"));
}

// A reference that is not well formed is passed over without failing the call: the result still
// has a value and the list stays empty. The rows accept letters, digits, hyphen, dot, underscore
// and slash, and refuse an empty text or one byte too many.
TEST(McpRegistryCompare, OnlyWellFormedReferencesAreLocators) {
  Samples samples;
  // These two lengths lie on either side of the 256 given to the collector below, so the limit
  // itself is shown to be included.
  const std::string longest(256, 'L');
  const std::string tooLong(257, 'T');
  const struct {
    // The reference is a std::string and not a character pointer so that the row with a zero byte
    // keeps its full length of 4; read as a C string it would end after "v1" and be accepted.
    std::string reference;
    bool listed;
  } cases[] = {
      {longest, true},
      {tooLong, false},
      {"", false},
      {"v1/Az09-._/", true},
      {"v1 x", false},
      {"v1:x", false},
      {"v1\\x", false},
      {"v1+x", false},
      {"v1/\xc3\xa9", false},
      {std::string("v1\0x", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    McpServerRecord s = samples.stdio("s", "s");
    s.transport.environment = {{"K", OptText(c.reference)}};
    std::pmr::vector<std::string_view> locators;
    EXPECT_TRUE(collectMcpCredentialLocators(McpList<McpServerRecord>{s}, locators, 256).has_value());
    EXPECT_EQ(locators.size(), c.listed ? 1u : 0u);
  }
  // The longest length is the caller's.
  McpServerRecord s = samples.stdio("s", "s");
  // With a limit of 3 the four-character reference is skipped and the three-character one after it
  // is still listed, so a refused reference does not end the walk.
  s.transport.environment = {{"K", OptText("abcd")}, {"L", OptText("abc")}};
  std::pmr::vector<std::string_view> locators;
  EXPECT_TRUE(collectMcpCredentialLocators(McpList<McpServerRecord>{s}, locators, 3).has_value());
  EXPECT_THAT(locators, ElementsAre("abc"));
}

// Memory that hands out a fixed number of blocks, then refuses.
class CountedMemory : public std::pmr::memory_resource {
 public:
  // The argument is the number of allocations that will succeed, whatever their sizes.
  explicit CountedMemory(int blocks) : left_(blocks) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    // The count is tested before it is lowered: with one block the first call sees 1 and succeeds,
    // and the second sees 0 and throws. Further calls find a negative count and are refused too.
    if (left_-- <= 0) throw std::bad_alloc();
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  // Freeing does not raise the count again, so a vector that releases a block cannot gain another
  // allocation by it.
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  // Each object has its own count, so two of them are interchangeable only when they are the same
  // object.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  int left_;
};

// A refusal in the middle of the walk has to come back as an error value, with the locators found
// before it still in the caller's vector.
TEST(McpRegistryCompare, ARefusedGrowthKeepsTheLocatorsListedSoFar) {
  Samples samples;
  McpServerRecord s = samples.stdio("s", "s");
  s.transport.environment = {{"A", OptText("v1/a")}, {"B", OptText("v1/b")}, {"C", OptText("v1/c")}};
  CountedMemory memory(1);
  std::pmr::vector<std::string_view> locators(&memory);
  // Reserving uses up the only block. The first two references fit without allocating; the third
  // needs the vector to grow, which asks for a second block and is refused.
  locators.reserve(2);  // the one block: room for two
  const auto collected = collectMcpCredentialLocators(McpList<McpServerRecord>{s}, locators, 256);
  ASSERT_FALSE(collected.has_value());
  EXPECT_EQ(collected.error(), Error::OutOfMemory);
  // A std::vector whose growth fails while appending keeps its old contents, so the two locators
  // added earlier are still there and the third is missing.
  EXPECT_THAT(locators, ElementsAre("v1/a", "v1/b"));
}

}  // namespace
}  // namespace app::mcp
