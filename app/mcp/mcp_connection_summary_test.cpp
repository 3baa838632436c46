/*
 * Drives MCP settings documents through summarizing, absence proofs and change classification,
 * checking the numeric codes each step reports. A document is built from sample records, turned
 * into text and summarized with a reader that fetches credentials from an in-memory store; the
 * summary then yields proofs, against which a later document is compared. GoogleTest makes a new
 * fixture for each test, so stored secrets and read counts carry over between the steps of one
 * test but not between tests. A secret has to be put before the summary that is meant to find it.
 */
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_credentials.h"
#include "app/mcp/registry_samples_test.h"
#include "ui/null_platform/null_platform.h"

namespace app::mcp {
namespace {

using testing::documentOf;
using testing::Samples;
using testing::textOf;

// The null platform's in-memory credential store, read through the MCP credential operations;
// the reader counts its reads per reference.
class McpSummaries : public ::testing::Test {
 protected:
  // The order matters: the interface is taken from the state, and the credential store from the
  // interface. The assertion stops a null state from being dereferenced. The store is made on the
  // test's own thread, which StatusesWithoutADocument relies on when it reads from another one.
  void SetUp() override {
    state_ = ui::null_platform::createNullPlatform();
    ASSERT_NE(state_, nullptr);
    platform_ = ui::null_platform::nullPlatformInterface(*state_);
    store_ = mcpCredentialStoreOnThisThread(&platform_);
  }
  void TearDown() override { ui::null_platform::teardownNullPlatform(state_); }

  // A failing ASSERT returns from this helper alone, so the calling test would run on without the
  // secret. Putting a locator again replaces its secret, as
  // OAuthSecretsAreCheckedAndCountedLikeHeaders needs.
  void put(std::string_view locator, std::string_view secret) {
    const ui::CredentialRecord record{kMcpCredentialService, locator, secret};
    ASSERT_EQ(platform_.slots.setCredential(platform_.slots.servicesContext, &record), ui::PlatformError::Success);
  }

  // The lambda captures nothing and gets the fixture back through its untyped first argument, so a
  // reader must not be used after its fixture is gone. The closing true marks the store as
  // available whatever the thread; a test of an unavailable store has to clear that flag or use
  // another reader.
  McpCredentialReader countingReader() {
    return {this,
            [](void* self, std::string_view ref) {
              auto* t = static_cast<McpSummaries*>(self);
              // Counted before any lookup, so reads that find nothing count too.
              ++t->reads_[std::string(ref)];
              // A secret longer than the platform store holds, as another store might return it.
              if (const auto it = t->oversized_.find(std::string(ref)); it != t->oversized_.end()) {
                // Returns before the store is asked, so an entry in oversized_ wins over one put
                // under the same locator.
                return McpCredentialReadResult{oauth::SecretBytes(it->second), 0};
              }
              McpCredentialRead r = readMcpCredential(&t->store_, ref);
              return McpCredentialReadResult{std::move(r.secret), static_cast<std::uint8_t>(r.kind)};
            },
            true};
  }

  // Summarizes with management on and recovery off, the combination that lets the document be
  // read. An error is recorded as a test failure and gives an empty summary, whose states must not
  // be indexed. Reads add up in reads_ over repeated calls.
  McpConnectionSummary summarize(const McpSettingsDocument& d) {
    const std::string text = textOf(d);
    auto s = summarizeMcpConnections(std::string_view(text), true, false, countingReader());
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : McpConnectionSummary{};
  }

  ui::null_platform::NullPlatformState* state_ = nullptr;
  ui::PlatformInterface platform_{};
  McpCredentialStore store_{};
  std::map<std::string, int> reads_;
  std::map<std::string, std::string> oversized_;
  Samples samples_;
};

// Pairs a server's state with its defect. The tests below use 0 for ready, 1 disabled, 2 not
// approved, 3 credentials missing or unusable, 4 authorizing and 5 invalid; the defect is nonzero
// just for 5, where it tells the reason.
std::pair<int, int> st(const McpConnectionSummary& s, std::size_t i) { return {s.states[i].state, s.states[i].defect}; }

// Seven servers cover six states, since two different causes lead to state 3. States come back in
// document order, so the indexes below follow the list given to documentOf.
TEST_F(McpSummaries, TheSixStates) {
  put("v1/ready", "Bearer abc");
  put("tracker/client", "client-secret");
  McpServerRecord ready = samples_.http("ready", "ready", "v1/ready");
  // Shares the ready server's stored secret, so the enabled flag alone accounts for state 1.
  McpServerRecord disabled = samples_.http("disabled", "disabled", "v1/ready");
  disabled.enabled = false;
  McpServerRecord unapproved = samples_.stdio("unapproved", "unapproved");
  unapproved.connection_approval.reset();
  // Its first header resolves, its second does not: the resolved secret must not stay.
  put("v1/dropped", "resolved but unused");
  McpServerRecord missing = samples_.http("missing", "missing", "v1/nowhere");
  missing.transport.headers.insert(missing.transport.headers.begin(), {"X-First", OptText("v1/dropped")});
  // Approved again because the header list has changed; the expected state 3 must come from the
  // missing secret and not from the approval.
  samples_.approve(missing);
  McpServerRecord reauth = samples_.oauth("tracker", "tracker");
  reauth.auth.oauth->status = kOAuthReauthRequired;
  reauth.auth.oauth->grant.reset();
  McpServerRecord invalid = samples_.stdio("invalid", "invalid");
  invalid.timeout_ms = 0;
  // Waiting for its tokens: it needs credentials even though every secret it names is stored.
  put("consent/client", "client-secret");
  McpServerRecord consent = samples_.oauth("consent", "consent");
  consent.auth.oauth->status = kOAuthAwaitingTokens;
  consent.auth.oauth->grant.reset();
  McpConnectionSummary s = summarize(documentOf(2, {ready, disabled, unapproved, missing, reauth, invalid, consent}));
  // One document with an invalid server in it still has status {1, 0}: a server's defect shows in
  // its own state and not in the status of the whole.
  EXPECT_EQ(s.status, (McpSummaryStatus{1, 0}));
  ASSERT_EQ(s.states.size(), 7u);
  EXPECT_EQ(st(s, 0), std::make_pair(0, 0));
  EXPECT_EQ(st(s, 1), std::make_pair(1, 0));
  EXPECT_EQ(st(s, 2), std::make_pair(2, 0));
  EXPECT_EQ(st(s, 3), std::make_pair(3, 0));
  EXPECT_EQ(st(s, 4), std::make_pair(4, 0));
  EXPECT_EQ(st(s, 5), std::make_pair(5, 3));
  EXPECT_EQ(st(s, 6), std::make_pair(3, 0));
  ASSERT_EQ(s.resolved.size(), 1u) << "only the ready server's secret stays";
  EXPECT_EQ(s.resolved[0].credential_ref, "v1/ready");
  EXPECT_EQ(s.resolved[0].secret.view(), "Bearer abc");
  // Comes last because it empties the list that the checks above index.
  releaseMcpConnectionSummary(s);
  EXPECT_TRUE(s.resolved.empty());
}

// All three secrets are stored, so the server starts out ready. Adding a refresh operation is the
// one difference between the two summaries, and it alone moves the state from 0 to 4.
TEST_F(McpSummaries, AnOperationMakesItsServerAuthorizing) {
  put("tracker/client", "c");
  put("tracker/access", "a");
  put("tracker/refresh", "r");
  McpSettingsDocument d = documentOf(2, {samples_.oauth("tracker", "tracker")});
  EXPECT_EQ(st(summarize(d), 0), std::make_pair(0, 0));
  d.oauth_operation = samples_.refreshOf(d.servers[0]);
  EXPECT_EQ(st(summarize(d), 0), std::make_pair(4, 0));
}

TEST_F(McpSummaries, SecretLimitsAndTheServerBudget) {
  put("v1/max", std::string(16'384, 'm'));
  oversized_["v1/over"] = std::string(16'385, 'o');
  put("v1/tab", "a\tb");
  put("v1/ctl", "a\x01");
  put("v1/nine-a", std::string(9'000, 'a'));
  put("v1/nine-b", std::string(9'000, 'b'));
  put("v1/nine-a-again", std::string(9'000, 'a'));
  // Summarizes one server that carries exactly the given headers. The reference passed to http is
  // dropped with the original headers, and the approval is renewed for the new list.
  const auto one = [&](std::vector<std::pair<std::string_view, std::string_view>> headers) {
    McpServerRecord s = samples_.http("h", "h", "v1/max");
    s.transport.headers.clear();
    for (auto [name, ref] : headers) s.transport.headers.push_back({name, OptText(ref)});
    samples_.approve(s);
    return st(summarize(documentOf(1, {s})), 0);
  };
  EXPECT_EQ(one({{"X-A", "v1/max"}}), std::make_pair(0, 0)) << "16,384 bytes are usable";
  EXPECT_EQ(one({{"X-A", "v1/over"}}), std::make_pair(3, 0)) << "16,385 bytes are not";
  // A tab is allowed in an HTTP header value, other control characters are not. An unusable secret
  // gives state 3, like a missing one, and not the invalid state 5.
  EXPECT_EQ(one({{"X-A", "v1/tab"}}), std::make_pair(0, 0));
  EXPECT_EQ(one({{"X-A", "v1/ctl"}}), std::make_pair(3, 0));
  EXPECT_EQ(one({{"X-A", "v1/nine-a"}, {"X-B", "v1/nine-a"}}), std::make_pair(0, 0)) << "one reference twice";
  EXPECT_EQ(one({{"X-A", "v1/nine-a"}, {"X-B", "v1/nine-a-again"}}), std::make_pair(0, 0))
      << "equal secrets are counted once";
  // Each secret is within its own limit here; the sum is what fails. With equal bytes the total
  // above was 9,000 and the server ready, while two different secrets make 9,000 + 9,000 = 18,000
  // and give defect 9.
  EXPECT_EQ(one({{"X-A", "v1/nine-a"}, {"X-B", "v1/nine-b"}}), std::make_pair(5, 9)) << "18,000 bytes in all";

  // 128 distinct secrets are the most a server can carry: 128 headers.
  McpServerRecord many = samples_.http("many", "many", "v1/max");
  many.transport.headers.clear();
  // The secrets differ, so none is merged with another, yet they are short: "secret-0" to
  // "secret-127" come to 1,170 bytes in all. The byte budget is far off and the number of secrets
  // is what gets tested.
  for (int i = 0; i < 128; ++i) {
    // Names and references are held as string views, so text built in the loop goes through keep
    // and is not passed as a temporary.
    const std::string_view ref = samples_.keep("v1/s" + std::to_string(i));
    put(ref, "secret-" + std::to_string(i));
    many.transport.headers.push_back({samples_.keep("X-" + std::to_string(i)), OptText(ref)});
  }
  samples_.approve(many);
  EXPECT_EQ(st(summarize(documentOf(1, {many})), 0), std::make_pair(0, 0));
}

TEST_F(McpSummaries, StdioEnvironmentValues) {
  put("v1/env", "value");
  // The length is given because a string built from the bare literal would end at the NUL. An
  // environment value is NUL-terminated and cannot carry one, so this secret must count as
  // unusable.
  put("v1/nul", std::string("a\0b", 3));
  McpServerRecord s = samples_.stdio("s", "s");
  // Static authentication goes with an environment entry that names a credential; without an entry
  // the server is invalid, as a later test shows.
  s.auth.kind = "static";
  s.transport.environment = {{"API_KEY", OptText("v1/env")}};
  samples_.approve(s);
  EXPECT_EQ(st(summarize(documentOf(1, {s})), 0), std::make_pair(0, 0));
  s.transport.environment[0].credential_ref = "v1/nul";
  EXPECT_EQ(st(summarize(documentOf(1, {s})), 0), std::make_pair(3, 0));
  s.transport.environment[0].credential_ref.reset();
  EXPECT_EQ(st(summarize(documentOf(1, {s})), 0), std::make_pair(3, 0)) << "a value not captured yet";
}

// Three headers on two servers use v1/shared, and it is read once and kept once in resolved. The
// absent reference is read again for the second server that names it, so a failed read is retried
// within one summary.
TEST_F(McpSummaries, EachReferenceIsReadOnce) {
  put("v1/shared", "k");
  McpServerRecord a = samples_.http("a", "a", "v1/shared");
  McpServerRecord b = samples_.http("b", "b", "v1/shared");
  b.transport.headers.push_back({"X-Again", OptText("v1/shared")});
  samples_.approve(b);
  McpServerRecord c = samples_.http("c", "c", "v1/absent");
  McpServerRecord d = samples_.http("d", "d", "v1/absent");
  McpConnectionSummary s = summarize(documentOf(1, {a, b, c, d}));
  EXPECT_EQ(st(s, 0), std::make_pair(0, 0));
  EXPECT_EQ(st(s, 1), std::make_pair(0, 0));
  EXPECT_EQ(reads_["v1/shared"], 1);
  EXPECT_EQ(reads_["v1/absent"], 2) << "a missing entry is not remembered";
  EXPECT_EQ(s.resolved.size(), 1u);
}

TEST_F(McpSummaries, StatusesWithoutADocument) {
  const std::string text = textOf(documentOf(1, {samples_.http("a", "a", "v1/a")}));
  const auto status = [&](std::optional<std::string_view> t, bool management, bool recovery) {
    auto s = summarizeMcpConnections(t, management, recovery, countingReader());
    // {9, 9} stands for an error result and equals no expected status, so an error cannot pass for
    // a status.
    return s ? s->status : McpSummaryStatus{9, 9};
  };
  // The cases in turn: management off, recovery on, text that does not parse, and no document at
  // all. The last is not a failure and has status {0, 0}; the other three share 2 and differ in
  // the second number.
  EXPECT_EQ(status(text, false, false), (McpSummaryStatus{2, 0}));
  EXPECT_EQ(status(text, true, true), (McpSummaryStatus{2, 1}));
  EXPECT_EQ(status(std::string_view("{"), true, false), (McpSummaryStatus{2, 2}));
  EXPECT_EQ(status(std::nullopt, true, false), (McpSummaryStatus{0, 0}));

  // The credential store is reachable only from its owner thread.
  McpSummaryStatus fromWorker{};
  // Uses the reader made for the store, since countingReader reports itself available on any
  // thread. Joining in the same statement keeps the captured locals alive and finishes the write
  // to fromWorker before it is compared.
  std::thread([&] {
    auto s = summarizeMcpConnections(std::string_view(text), true, false, mcpCredentialReaderFor(&store_));
    fromWorker = s ? s->status : McpSummaryStatus{9, 9};
  }).join();
  EXPECT_EQ(fromWorker, (McpSummaryStatus{2, 3}));

  // A reader that says its store is unavailable is never asked, even for a secret it holds.
  put("v1/a", "secret");
  EXPECT_EQ(status(text, true, false), (McpSummaryStatus{1, 0}));
  McpCredentialReader closed = countingReader();
  closed.available = false;
  // The summary just above has read v1/a; without clearing, the later check that nothing was read
  // would fail.
  reads_.clear();
  auto unavailable = summarizeMcpConnections(std::string_view(text), true, false, closed);
  ASSERT_TRUE(unavailable.has_value());
  EXPECT_EQ(unavailable->status, (McpSummaryStatus{2, 3}));
  EXPECT_FALSE(unavailable->documentPresent);
  EXPECT_TRUE(unavailable->states.empty());
  EXPECT_TRUE(reads_.empty());
  // An unavailable store yields no usable proofs, unlike an absent registry, whose proofs are
  // present but empty.
  EXPECT_FALSE(buildMcpAbsenceProofs(McpConnectionSummary{{}, false, {}, {}, {2, 3}})->present);
}

// With no servers recorded, a change is a server that is enabled and approved. The steps lift one
// obstacle at a time: disabled, then enabled without approval, then approved. Neither an empty
// document nor a null one counts as a change.
TEST_F(McpSummaries, AbsentRegistryProofsNoticeTheFirstReadyServer) {
  auto summary = summarizeMcpConnections(std::nullopt, true, false, countingReader());
  ASSERT_TRUE(summary.has_value());
  auto proofs = buildMcpAbsenceProofs(*summary);
  ASSERT_TRUE(proofs.has_value());
  EXPECT_TRUE(proofs->present);
  EXPECT_TRUE(proofs->proofs.empty());
  McpSettingsDocument empty = documentOf(1, {});
  EXPECT_FALSE(classifyMcpSelection(*proofs, &empty, kMcpRegistryLimits));
  EXPECT_FALSE(classifyMcpSelection(*proofs, nullptr, kMcpRegistryLimits));
  McpSettingsDocument later = documentOf(2, {samples_.stdio("a", "a")});
  later.servers[0].enabled = false;
  EXPECT_FALSE(classifyMcpSelection(*proofs, &later, kMcpRegistryLimits));
  later.servers[0].enabled = true;
  later.servers[0].connection_approval.reset();
  EXPECT_FALSE(classifyMcpSelection(*proofs, &later, kMcpRegistryLimits)) << "not approved yet";
  samples_.approve(later.servers[0]);
  EXPECT_TRUE(classifyMcpSelection(*proofs, &later, kMcpRegistryLimits));
}

// Each server leaves one proof, in document order. For those not ready the kind is the state less
// one: unapproved 2 gives 1, missing credentials 3 gives 2, authorizing 4 gives 3, invalid 5 gives
// 4.
TEST_F(McpSummaries, ProofsRecordWhatWouldMakeAServerReady) {
  put("v1/a", "A");
  put("v1/b9", std::string(9'000, 'x'));
  put("v1/c9", std::string(9'000, 'y'));
  McpServerRecord ready = samples_.http("ready", "ready", "v1/a");
  McpServerRecord timeout = samples_.stdio("timeout", "timeout");
  timeout.timeout_ms = 0;
  McpServerRecord budget = samples_.http("budget", "budget", "v1/b9");
  budget.transport.headers.push_back({"X-Two", OptText("v1/c9")});
  samples_.approve(budget);
  McpServerRecord needs = samples_.http("needs", "needs", "v1/missing");
  McpServerRecord unapproved = samples_.stdio("unapproved", "unapproved");
  // Saved before it is removed, so that edits below can give back the very same approval.
  const auto approval = unapproved.connection_approval;
  unapproved.connection_approval.reset();
  const McpSettingsDocument d = documentOf(3, {ready, timeout, budget, needs, unapproved});
  McpConnectionSummary s = summarize(d);
  auto proofs = buildMcpAbsenceProofs(s);
  ASSERT_TRUE(proofs.has_value());
  ASSERT_EQ(proofs->proofs.size(), 5u);
  EXPECT_EQ(proofs->proofs[4].kind, 1);
  EXPECT_EQ(proofs->proofs[0].not_ready, 0);
  // A ready server is recorded by its runtime descriptor, not by an absence proof, which decides
  // what later counts as a change to it.
  EXPECT_EQ(proofs->proofs[0].digest, mcpRuntimeDescriptorFingerprint(ready));
  EXPECT_EQ(proofs->proofs[1].kind, 4);
  EXPECT_EQ(proofs->proofs[1].defect, 3);
  EXPECT_EQ(proofs->proofs[2].defect, 9);
  EXPECT_EQ(proofs->proofs[3].kind, 2);
  EXPECT_FALSE(classifyMcpSelection(*proofs, &d, kMcpRegistryLimits)) << "nothing changed";

  struct Edit {
    const char* name;
    std::function<void(McpSettingsDocument&)> apply;
    bool changed;
  };
  // Display names show the two kinds of record: renaming the over-budget server is a change
  // because its absence proof moves, while renaming the ready server is none because its runtime
  // fingerprint stays. Disabling a server that was not ready cancels any other edit to it.
  const Edit edits[] = {
      {"the time-out server becomes valid", [](auto& x) { x.servers[1].timeout_ms = 5; }, true},
      {"the budget server unchanged otherwise", [](auto& x) { x.servers[2].display_name = "Budget"; }, true},
      {"the budget server disabled", [](auto& x) { x.servers[2].enabled = false; }, false},
      {"the missing reference renamed", [](auto& x) { x.servers[3].transport.headers[0].credential_ref = "v1/other"; }, true},
      {"the missing reference renamed on a disabled server", [](auto& x) {
         x.servers[3].transport.headers[0].credential_ref = "v1/other";
         x.servers[3].enabled = false;
       }, false},
      {"the ready server renamed only", [](auto& x) { x.servers[0].display_name = "New name"; }, false},
      {"the ready server's url", [&](auto& x) {
         x.servers[0].transport.url = "https://mcp.example.com/v2";
         // Approved again so that the new address is the change seen, not a lapsed approval.
         samples_.approve(x.servers[0]);
       }, true},
      {"the ready server removed", [](auto& x) { x.servers.erase(x.servers.begin()); }, true},
      {"the ready server's approval withdrawn", [](auto& x) { x.servers[0].connection_approval.reset(); }, true},
      {"the unapproved server approved", [&](auto& x) { x.servers[4].connection_approval = approval; }, true},
      {"approved but disabled", [&](auto& x) {
         x.servers[4].connection_approval = approval;
         x.servers[4].enabled = false;
       }, false},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    // Each edit works on its own copy, so no case depends on the ones before it.
    McpSettingsDocument x = d;
    e.apply(x);
    EXPECT_EQ(classifyMcpSelection(*proofs, &x, kMcpRegistryLimits), e.changed);
  }

  // A server signing in again is recorded by its authentication, which alone can make it ready.
  McpServerRecord signing = samples_.oauth("signing", "signing");
  // No secret is put for this server, and it still reports state 4 and not 3: the recorded status
  // decides before missing credentials do.
  signing.auth.oauth->status = kOAuthReauthRequired;
  signing.auth.oauth->grant.reset();
  const McpSettingsDocument a = documentOf(4, {signing});
  McpConnectionSummary sa = summarize(a);
  ASSERT_EQ(st(sa, 0), std::make_pair(4, 0));
  auto authorizing = buildMcpAbsenceProofs(sa);
  ASSERT_TRUE(authorizing.has_value());
  ASSERT_EQ(authorizing->proofs.size(), 1u);
  EXPECT_EQ(authorizing->proofs[0].kind, 3);
  EXPECT_EQ(authorizing->proofs[0].digest, mcpAuthenticationAbsenceProof(signing));
  EXPECT_FALSE(classifyMcpSelection(*authorizing, &a, kMcpRegistryLimits));
  McpSettingsDocument awaiting = a;
  // The change is judged from the document alone, with no credential read. A server in this status
  // without a grant is still in state 3 when summarized, yet leaving the recorded authentication
  // is enough to count.
  awaiting.servers[0].auth.oauth->status = kOAuthAwaitingTokens;
  EXPECT_TRUE(classifyMcpSelection(*authorizing, &awaiting, kMcpRegistryLimits));
}


// The OAuth secrets are values the transport carries too: each must be a header value, and each
// counts toward the server's budget, once however many references hold the same bytes.
TEST_F(McpSummaries, OAuthSecretsAreCheckedAndCountedLikeHeaders) {
  // The refresh token stays at one byte, which explains the totals: 9,000 + 9,000 + 1 = 18,001 is
  // over budget, while equal client and access secrets count as 9,000 + 1 = 9,001 and fit.
  const auto stateWith = [&](std::string client, std::string access) {
    put("tracker/client", client);
    put("tracker/access", access);
    put("tracker/refresh", "r");
    return st(summarize(documentOf(1, {samples_.oauth("tracker", "tracker")})), 0);
  };
  EXPECT_EQ(stateWith("c", "a"), std::make_pair(0, 0));
  EXPECT_EQ(stateWith("c", "a\x01"), std::make_pair(3, 0)) << "an access token no header can carry";
  EXPECT_EQ(stateWith("c\x7F", "a"), std::make_pair(3, 0)) << "a client secret no header can carry";
  EXPECT_EQ(stateWith(std::string(9'000, 'c'), std::string(9'000, 'a')), std::make_pair(5, 9))
      << "18,001 bytes in all";
  EXPECT_EQ(stateWith(std::string(9'000, 'c'), std::string(9'000, 'c')), std::make_pair(0, 0))
      << "the same bytes twice count once";
}

// A server recorded invalid for any reason but its budget is a change as soon as it is valid
// again, even when nothing its absence proof covers moved (here only the authentication did).
TEST_F(McpSummaries, AnInvalidServerMadeValidIsAChangeUnlessOnlyItsBudgetWasAtFault) {
  McpServerRecord s = samples_.stdio("files", "files");
  s.auth.kind = "static";  // without an environment entry to go with it
  samples_.approve(s);
  const McpSettingsDocument d = documentOf(2, {s});
  McpConnectionSummary summary = summarize(d);
  ASSERT_EQ(st(summary, 0), std::make_pair(5, 5));
  auto proofs = buildMcpAbsenceProofs(summary);
  ASSERT_TRUE(proofs.has_value());
  McpSettingsDocument fixed = d;
  fixed.servers[0].auth.kind = "none";
  samples_.approve(fixed.servers[0]);
  // Establishes the premise: the absence proof does not cover the authentication kind, so the
  // change found below cannot come from the digest.
  ASSERT_EQ(mcpAbsenceProof(fixed.servers[0]), mcpAbsenceProof(d.servers[0]));
  EXPECT_FALSE(classifyMcpSelection(*proofs, &d, kMcpRegistryLimits));
  EXPECT_TRUE(classifyMcpSelection(*proofs, &fixed, kMcpRegistryLimits));
  // Recorded over budget, the same server counts as changed only when its absence proof moved.
  proofs->proofs[0].defect = 9;
  // The same document gives the opposite answer once the recorded defect is 9, because a budget
  // fault cannot be ruled out without reading secrets; the digest has to move first, which the new
  // time-out then does.
  EXPECT_FALSE(classifyMcpSelection(*proofs, &fixed, kMcpRegistryLimits));
  fixed.servers[0].timeout_ms += 1;
  EXPECT_TRUE(classifyMcpSelection(*proofs, &fixed, kMcpRegistryLimits));
}

}  // namespace
}  // namespace app::mcp
