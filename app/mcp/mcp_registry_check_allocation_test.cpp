// operator new is replaced here (this file builds into a program of its own): on the thread that
// arms it, every allocation is counted and refused. The registry check and the MCP fingerprints
// run inside noexcept readers and writers, so they must allocate nothing: one refused allocation
// there would end the process or spoil a digest. The refresh steps are run again with their Nth
// allocation refused, for every N, to see that each shortage leaves the registry and the lease
// as a failure should.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_commit_plan.h"
#include "app/mcp/mcp_fingerprint.h"
#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_refresh_fixture_test.h"
#include "app/mcp/mcp_refresh_worker.h"
#include "app/oauth/exchange_guard.h"
#include "app/mcp/mcp_registry_check.h"
#include "app/mcp/mcp_runtime.h"
#include "app/mcp/mcp_runtime_config.h"
#include "app/mcp/secret_lease.h"
#include "app/mcp/registry_samples_test.h"
#include "app/mcp/registry_store_test.h"
#include "platform/crypto/sha256.h"
#include "tests/support/replaced_operator_new.h"

namespace {

thread_local bool tRefusing = false;
thread_local int tRefused = 0;
// The one allocation of this thread to refuse, counted from 0 while tRefuseAt is not negative.
thread_local long tRefuseAt = -1;
thread_local long tCounted = 0;
// Set while the test's keyring (standing for the system's, which answers rather than throws)
// runs: its allocations are neither counted nor refused.
thread_local bool tKeyringRunning = false;

bool refuseThis() noexcept {
  if (tRefusing) return true;
  if (tRefuseAt < 0 || tKeyringRunning) return false;
  return tCounted++ == tRefuseAt;
}

void* allocate(std::size_t size) noexcept {
  if (refuseThis()) {
    ++tRefused;
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// The refusal rule of the program's operator new (tests/support/replaced_operator_new.h):
// `allocate` above, for aligned blocks too.
void* refusingAllocate(std::size_t size) noexcept { return allocate(size); }
void* refusingAllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (refuseThis()) {
    ++tRefused;
    return nullptr;
  }
  return alignedTestBlock(size, alignment);
}

namespace app::mcp {
namespace {

// Runs check with every allocation refused; the number it asked for.
template <class Check>
int refusedAllocations(Check check) {
  tRefused = 0;
  tRefusing = true;
  check();
  tRefusing = false;
  return tRefused;
}

// Runs step with this thread's allocation number n refused; whether it was reached.
template <class Step>
bool refusingAllocationNumber(long n, Step step) {
  tRefused = 0;
  tCounted = 0;
  tRefuseAt = n;
  step();
  tRefuseAt = -1;
  return tRefused != 0;
}

TEST(McpRegistryCheckAllocations, TheCheckOfEveryOperationKindAllocatesNothing) {
  testing::Samples samples;
  // A dynamic registration under way: its draft's fingerprint is recomputed by the check.
  McpServerRecord unregistered = samples.oauth("tracker", "tracker");
  McpOAuthState& o = *unregistered.auth.oauth;
  o.status = kOAuthClientRegistrationRequired;
  o.registration = {"dynamic_registration", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt};
  o.consent.reset();
  o.grant.reset();
  samples.approve(unregistered);
  McpOAuthConsentDraft draft{"https://tracker.example.com/mcp", "https://auth.example.com", {"mcp:tools", "read"},
                             "http://127.0.0.1:41000/auth/callback"};
  McpOAuthOperation registration;
  registration.id = "oauth-0123456789abcdef0123";
  registration.kind = kOpDynamicRegistration;
  registration.server_id = unregistered.id;
  registration.connection_fingerprint = unregistered.connection_approval->fingerprint;
  registration.consent_epoch = 1;
  registration.consent_draft = draft;
  registration.consent_fingerprint = samples.keep(*mcpOAuthConsentDraftFingerprint(unregistered, 1, draft));
  McpSettingsDocument registering = testing::documentOf(3, {unregistered, samples.stdio("files", "files")});
  registering.oauth_operation = registration;
  // A refresh of a server signed in.
  const McpServerRecord ready = samples.oauth("tracker", "tracker");
  McpSettingsDocument refreshing = testing::documentOf(4, {ready});
  refreshing.oauth_operation = samples.refreshOf(ready);
  // The same registration with a draft its fingerprint does not match.
  McpSettingsDocument mismatched = registering;
  mismatched.oauth_operation->consent_epoch = 2;

  struct Case {
    const char* what;
    const McpSettingsDocument* document;
    bool valid;
  };
  for (const Case& c : {Case{"dynamic registration", &registering, true}, Case{"refresh", &refreshing, true},
                        Case{"a draft of another epoch", &mismatched, false}}) {
    ASSERT_EQ(validateMcpSettingsDocument(*c.document, kMcpRegistryLimits), c.valid) << c.what;
    bool valid = !c.valid;
    EXPECT_EQ(refusedAllocations([&] { valid = validateMcpSettingsDocument(*c.document, kMcpRegistryLimits); }), 0)
        << c.what;
    EXPECT_EQ(valid, c.valid) << c.what;
  }
  char digits[64];
  EXPECT_EQ(refusedAllocations([&] { (void)mcpOAuthConsentDraftFingerprintInto(unregistered, 1, draft, digits); }), 0);
  EXPECT_EQ(std::string_view(digits, 64), registration.consent_fingerprint);
  // The fingerprint as a value holds its digits itself: a heap copy of them would be refused here.
  std::optional<McpFingerprintText> fingerprint;
  EXPECT_EQ(refusedAllocations([&] {
              try {
                fingerprint = mcpOAuthConsentDraftFingerprint(unregistered, 1, draft);
              } catch (const std::bad_alloc&) {
              }
            }),
            0);
  ASSERT_TRUE(fingerprint.has_value());
  EXPECT_EQ(fingerprint->view(), registration.consent_fingerprint);
}

TEST(McpRegistryCheckAllocations, NestedFingerprintStreamsDigestWithoutAllocating) {
  // A digest taken while another is open (an approval computed inside a proof, say) has no
  // hasher to borrow; with every allocation refused it must still be the right digest.
  const auto text = [](std::string_view t) {
    std::string out(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(t.size() >> (8 * i));
    return out + std::string(t);
  };
  Digest outer{};
  Digest inner{};
  Digest binding{};
  EXPECT_EQ(refusedAllocations([&] {
              FingerprintStream s(kMcpAbsenceProofTag);
              s.feedText("docs");
              {
                FingerprintStream nested(kMcpConnectionApprovalTag);
                nested.feedText("modern_only");
                inner = nested.finish();
                binding = mcpServerBindingIdentity("docs");
              }
              s.feedText(std::string_view("https://mcp.example.com/mcp"));
              outer = s.finish();
            }),
            0);
  using platform::crypto::sha256;
  EXPECT_EQ(inner, sha256(text(kMcpConnectionApprovalTag) + text("modern_only")));
  EXPECT_EQ(binding, sha256(std::string(kMcpServerBindingTag) + '\0' + "docs"));
  EXPECT_EQ(outer, sha256(text(kMcpAbsenceProofTag) + text("docs") + text("https://mcp.example.com/mcp")));
}

// The scheduler's fixture over a keyring whose own allocations are never refused.
class McpRefreshShortageTest : public testing::McpRefreshSchedulerTest {
 protected:
  void SetUp() override {
    McpRefreshSchedulerTest::SetUp();
    ui::PlatformSlots& slots = credentialPlatform_.slots;
    slots.setCredential = &set;
    slots.getCredential = &get;
    slots.deleteCredential = &remove;
  }
  // Signs in again when the last round ended the grant, and moves the clock past the grant's
  // expiry with no retry pending, so the next start finds the refresh due.
  bool signedInAndDue() {
    if (oauth().status != kOAuthReady) signIn();
    if (oauth().status != kOAuthReady) return false;
    now_ = *oauth().grant->expires_at_unix_ms + 1000;
    scheduler_->retryAtMs.reset();
    return true;
  }
  struct Keyring {
    Keyring() noexcept { tKeyringRunning = true; }
    ~Keyring() { tKeyringRunning = false; }
  };
  static ui::PlatformError set(void* ctx, const ui::CredentialRecord* r) {
    Keyring k;
    return testing::FileKeyring::set(ctx, r);
  }
  static ui::PlatformError get(void* ctx, const ui::CredentialKey* key, char* buffer, std::size_t capacity,
                               ui::Text* out) {
    Keyring k;
    return testing::FileKeyring::get(ctx, key, buffer, capacity, out);
  }
  static ui::PlatformError remove(void* ctx, const ui::CredentialKey* key) {
    Keyring k;
    return testing::FileKeyring::remove(ctx, key);
  }
};

// A refresh begun with one of its allocations refused either records its operation and hands
// out the whole order, or leaves no operation behind.
TEST_F(McpRefreshShortageTest, ABegunRefreshShortOfMemoryLeavesNoOperation) {
  authorized();
  now_ = *oauth().grant->expires_at_unix_ms + 1000;
  const std::string serverId(server(0)->id);
  for (long n = 0;; ++n) {
    ASSERT_FALSE(management_->registry.document.oauth_operation) << n;
    McpRefreshOrder order;
    const bool refused = refusingAllocationNumber(n, [&] { order = beginDueRefresh(*management_, serverId); });
    if (order.status == 0) {
      ASSERT_TRUE(management_->registry.document.oauth_operation) << n;
      EXPECT_EQ(order.operationId, management_->registry.document.oauth_operation->id);
      EXPECT_EQ(order.refreshTokenRef, *oauth().grant->refresh_token_ref);
      EXPECT_EQ(clearOAuthOperation(*management_, order.operationId), McpMutationOutcome::saved);
      if (!refused) break;
      continue;
    }
    EXPECT_FALSE(management_->registry.document.oauth_operation) << n;
    ASSERT_TRUE(refused) << n;
  }
}

// A due refresh started with one of its allocations refused either runs its worker or closes
// its operation again (or hands it to a new sign-in, when a stored credential could not be read).
TEST_F(McpRefreshShortageTest, ARefreshStartedShortOfMemoryRunsOrClosesItsOperation) {
  authorized();
  for (long n = 0;; ++n) {
    ASSERT_TRUE(signedInAndDue()) << n;
    const bool refused = refusingAllocationNumber(n, [&] { startDueMcpRefresh(*scheduler_); });
    if (scheduler_->attempt != nullptr) {
      for (int i = 0; i < 100 && !scheduleMcpTokenRefresh(*scheduler_); ++i) {
        const std::uint64_t seen = wakes_.seen();
        if (scheduler_->attempt == nullptr || !wakes_.waitPast(seen, std::chrono::seconds(60))) break;
      }
      if (!refused) break;
      continue;
    }
    EXPECT_FALSE(management_->registry.document.oauth_operation) << n;
    ASSERT_TRUE(refused) << n;
  }
  EXPECT_FALSE(management_->registry.document.oauth_operation);
}

// Collecting a refresh with one of its allocations refused closes the operation and gives back
// the lease it claimed: no replacement stays pending and its references are what they were.
TEST_F(McpRefreshShortageTest, ARefreshCollectedShortOfMemoryGivesTheLeaseBack) {
  authorized();
  for (long n = 0;; ++n) {
    ASSERT_TRUE(signedInAndDue()) << n;
    startDueMcpRefresh(*scheduler_);
    ASSERT_NE(scheduler_->attempt, nullptr) << n;
    for (int i = 0; i < 100 && scheduler_->attempt->worker.finished.load() == 0; ++i) {
      const std::uint64_t seen = wakes_.seen();
      if (scheduler_->attempt->worker.finished.load() != 0) break;
      (void)wakes_.waitPast(seen, std::chrono::seconds(60));
    }
    ASSERT_NE(scheduler_->attempt->worker.finished.load(), 0) << n;
    McpSecretLease& lease = *runtime().leases[0];
    const std::uint64_t references = lease.references.load();
    const bool refused = refusingAllocationNumber(n, [&] { (void)scheduleMcpTokenRefresh(*scheduler_); });
    EXPECT_EQ(scheduler_->attempt, nullptr) << n;
    EXPECT_EQ(lease.replacementPending, 0) << n;
    EXPECT_EQ(lease.references.load(), references) << n;
    EXPECT_FALSE(management_->registry.document.oauth_operation) << n;
    if (!refused) break;
  }
}

// An exchanger that starts counting this thread's allocations once the authorization server's
// metadata first came back, refusing number tRefuseFromMetadata, and stops when the token
// request goes out: every refusal lands between the two, in reading the answer or after. With
// tStopAtToken cleared it goes on refusing through the token request.
thread_local long tRefuseFromMetadata = -1;
thread_local bool tMetadataAsked = false;
thread_local bool tTokenAsked = false;
thread_local bool tStopAtToken = true;
oauth::OAuthExchangeResult refusingFromMetadata(const oauth::OAuthExchangeContext& context,
                                                const oauth::OAuthExchangeRequest& request, std::span<char> body,
                                                std::span<char> header) {
  if (request.url.ends_with("/token")) {
    tTokenAsked = true;
    if (tStopAtToken) tRefuseAt = -1;
  }
  oauth::OAuthExchangeResult answer = oauth::runGuardedOAuthExchange(context, request, body, header);
  if (!tMetadataAsked && request.url.find("/.well-known/oauth-authorization-server") != std::string_view::npos) {
    tMetadataAsked = true;
    tCounted = 0;
    tRefuseAt = tRefuseFromMetadata;
  }
  return answer;
}

// The worker order the scheduler would make of the refresh order o, with its credentials read
// from store.
McpRefreshWorkerOrder workerOrderFor(const McpRefreshOrder& o, const McpCredentialStore* store,
                                     std::string_view refreshToken, std::uint64_t now) {
  McpRefreshWorkerOrder order{o.serverUrl, o.resource, o.issuer, o.scopes, o.clientId, o.authMethod, std::nullopt,
                              oauth::SecretBytes(refreshToken), o.consentEpoch, o.tokenRevision, now};
  if (o.clientSecretRef) order.clientSecret.emplace(readMcpRefreshCredential(store, *o.clientSecretRef)->view());
  return order;
}

// The refresh of order with this thread's allocation number n refused from the authorization
// server's metadata on (refusingFromMetadata); escaped when a shortage left it as an exception,
// which the worker would answer with reauthorizationRequired.
struct RefusedRefresh {
  McpRefreshWorkerResult result;
  bool escaped = false;
};
RefusedRefresh refreshRefusingFromMetadata(const McpRefreshWorkerOrder& order, long n,
                                           const platform::http::ClientConfig& config) {
  std::atomic<std::uint32_t> cancel{0};
  const oauth::OAuthExchangeContext context{oauth::monotonicNowNs() + kMcpRefreshTimeoutNs, &cancel, &config};
  const oauth::OAuthExchanger exchanger{&context, refusingFromMetadata};
  tRefused = 0;
  tRefuseFromMetadata = n;
  tMetadataAsked = tTokenAsked = false;
  RefusedRefresh r;
  try {
    r.result = refreshMcpGrant(exchanger, order);
  } catch (const std::bad_alloc&) {
    r.escaped = true;
  }
  tRefuseAt = -1;
  return r;
}

// A refresh whose discovery runs short of memory has sent nothing that could spend the grant:
// the worker retries it later instead of asking for a new sign-in.
TEST_F(McpRefreshShortageTest, ADiscoveryShortOfMemoryIsRetriedLater) {
  authorized();
  now_ = *oauth().grant->expires_at_unix_ms + 1000;
  const McpRefreshOrder o = beginDueRefresh(*management_, std::string(server(0)->id));
  ASSERT_EQ(o.status, 0);
  auto refreshToken = readMcpRefreshCredential(&store_, o.refreshTokenRef);
  ASSERT_TRUE(refreshToken.has_value());
  const auto metadataRequests = [&] {
    std::size_t n = 0;
    for (const auto& q : fake_.http().requests()) n += q.target.starts_with("/.well-known/oauth-authorization-server");
    return n;
  };
  // Discovery's buffers and records are blocks of the order's allocator: its request n refused.
  int shortDiscoveries = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 200u);
    TestStateAllocator memory;  // outlives the worker, whose result may hold its blocks
    McpRefreshWorker w;
    w.deadlineNs = oauth::monotonicNowNs() + kMcpRefreshTimeoutNs;
    w.clientConfig = &config_;
    w.order = workerOrderFor(o, &store_, refreshToken->view(), now_);
    w.order.allocator = memory.allocator();
    const std::size_t before = metadataRequests();
    memory.refuseRequest(n);
    runMcpRefreshWorker(w);
    const bool refused = memory.requests() >= n;
    memory.refuseRequest(0);
    ASSERT_EQ(w.finished.load(), 1) << n;
    if (!refused || metadataRequests() != before) break;  // discovery got through
    EXPECT_EQ(w.result.kind, McpRefreshResultKind::retryLater) << n;
    ++shortDiscoveries;
  }
  EXPECT_GT(shortDiscoveries, 0);
  // The same with the refusals in the authorization server's discovery, after the resource's.
  int shortServerDiscoveries = 0;
  for (long n = 0;; ++n) {
    McpRefreshWorkerOrder order = workerOrderFor(o, &store_, refreshToken->view(), now_);
    // An order the check after discovery turns away without allocating, so that every refusal
    // lands in the discovery and none in the token request.
    order.tokenRevision = 0;
    const auto [result, escaped] = refreshRefusingFromMetadata(order, n, config_);
    ASSERT_TRUE(tMetadataAsked) << n;
    EXPECT_FALSE(tTokenAsked) << n;
    if (tRefused == 0) {
      EXPECT_EQ(result.kind, McpRefreshResultKind::reauthorizationRequired) << n;
      break;
    }
    // No shortage escapes the authorization server's discovery (the worker would ask for a new
    // sign-in); one that ends it is retried later (one that only failed an exchange may let the
    // discovery go on to the turned-away order).
    EXPECT_FALSE(escaped) << n;
    shortServerDiscoveries += result.kind == McpRefreshResultKind::retryLater;
  }
  EXPECT_GT(shortServerDiscoveries, 0);
}

// The review of a lease's reauthorization demand with each of its allocations refused in turn:
// a shortage while it copies the demand under the lease's lock gives the lock back and leaves
// the demand pending for the next review, and the review that gets through takes it.
TEST_F(McpRefreshShortageTest, AReviewShortOfMemoryGivesTheLeasesLockBack) {
  authorized();
  McpSecretLease& lease = *runtime().leases[0];
  // Longer than a string's own buffer, so each copy of a scope takes a block.
  const std::string scope = "tracker.read.every-project-and-every-issue-of-the-workspace";
  const std::string_view added[] = {scope};
  lockSecretLease(lease);
  lease.demand.consentEpoch = lease.current->consentEpoch;
  lease.demand.tokenRevision = lease.current->tokenRevision;
  auto scopes = sortUniqueStrings(&lease.memory, {}, added);
  ASSERT_TRUE(scopes);
  lease.demand.scopes = std::move(*scopes);
  lease.demand.listPresent = 1;
  lease.demand.scopesGiven = 1;
  lease.demand.pending = 1;
  unlockSecretLease(lease);
  // The copies are made in the memory of the scheduler table's allocator: its requests are
  // refused in turn.
  const StateAllocator* given = scheduler_->callbacks.allocator;
  int shortReviews = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 50u) << n;
    TestStateAllocator copies;
    copies.refuseRequest(n);
    scheduler_->callbacks.allocator = &copies.allocator();
    const bool accepted = reviewReauthorizationDemands(*scheduler_);
    scheduler_->callbacks.allocator = given;
    const bool refused = copies.requests() >= n;
    ASSERT_EQ(lease.lockWord.load(), 0u) << n;
    EXPECT_EQ(copies.liveBlocks(), 0u) << n;
    if (!refused) {
      // The list of copies, the scope list and the long scope: each a block of the table's memory.
      EXPECT_GE(copies.requests(), 3u);
      EXPECT_TRUE(accepted);
      EXPECT_EQ(lease.demand.pending, 0);
      EXPECT_EQ(lease.demand.listPresent, 0);
      break;
    }
    if (lease.demand.pending == 0) break;  // refused only after the demand was taken
    EXPECT_FALSE(accepted) << n;
    EXPECT_EQ(lease.demand.listPresent, 1) << n;
    ++shortReviews;
  }
  EXPECT_GT(shortReviews, 0);
  EXPECT_EQ(oauth().status, kOAuthReauthRequired);
}

// A refresh with each allocation refused in turn from the authorization server's metadata on,
// through the token request: one that never handed its token request to the exchange, or whose
// exchange ran short before sending, sent nothing and is retried later; one whose request reached
// the token endpoint is never retried later, as the refresh token may be spent.
TEST_F(McpRefreshShortageTest, AShortageBeforeTheTokenRequestIsSentIsRetriedLater) {
  authorized();
  now_ = *oauth().grant->expires_at_unix_ms + 1000;
  const McpRefreshOrder o = beginDueRefresh(*management_, std::string(server(0)->id));
  ASSERT_EQ(o.status, 0);
  auto refreshToken = readMcpRefreshCredential(&store_, o.refreshTokenRef);
  ASSERT_TRUE(refreshToken.has_value());
  struct RefusingThroughToken {
    RefusingThroughToken() noexcept { tStopAtToken = false; }
    ~RefusingThroughToken() { tStopAtToken = true; }
  } throughToken;
  for (long n = 0;; ++n) {
    McpRefreshWorkerOrder order = workerOrderFor(o, &store_, refreshToken->view(), now_);
    const std::size_t before = refreshRequests();
    const auto [result, escaped] = refreshRefusingFromMetadata(order, n, config_);
    ASSERT_TRUE(tMetadataAsked) << n;
    ASSERT_FALSE(escaped) << n;
    if (tRefused == 0) {
      EXPECT_TRUE(tTokenAsked) << n;
      break;
    }
    const bool reached = refreshRequests() != before;
    if (!tTokenAsked) {
      EXPECT_EQ(result.kind, McpRefreshResultKind::retryLater) << n;
    }
    if (reached) {
      EXPECT_NE(result.kind, McpRefreshResultKind::retryLater) << n;
    }
  }
  // The token request's exchange takes no block of the default memory (its request lives in the
  // refresh's memory, its guard thread starts over its own record), so today every refusal falls
  // before the request is handed over; a block it took again would be refused here and its round
  // checked as above.
}

// The sign-in's registration and code exchange with each allocation refused in turn: a round
// whose request did not reach the server never reads as the server's refusal (a rejected
// registration, invalid_grant) nor as an unknown outcome, and one whose request reached it is
// never taken as not sent.
TEST(McpOAuthWorkerShortage, ARequestShortOfMemoryBeforeSendingIsNoAnswerOfTheServer) {
  testing_support::FakeOAuthServer fake;
  platform::http::ClientConfig config;
  config.caFile = fake.caFile();
  std::atomic<std::uint32_t> cancel{0};
  const oauth::OAuthExchangeContext context{oauth::monotonicNowNs() + kMcpRefreshTimeoutNs, &cancel, &config};
  auto resource = oauth::discoverProtectedResource(oauth::guardedOAuthExchanger(context), fake.url("/mcp"));
  ASSERT_TRUE(resource.has_value());
  auto server = oauth::discoverAuthorizationServer(oauth::guardedOAuthExchanger(context),
                                                   resource->authorizationServers, resource->authorizationServers[0]);
  ASSERT_TRUE(server.has_value());
  const std::string registration(*server->registrationEndpoint);
  const std::string token(server->tokenEndpoint);
  McpDiscoveryResult discovery{std::move(*resource), std::move(*server)};
  const auto reached = [&](const std::string& url) {
    for (const auto& q : fake.http().requests()) {
      if (fake.url(q.target) == url) return true;
    }
    return false;
  };
  for (const McpOAuthOrderKind kind : {McpOAuthOrderKind::registration, McpOAuthOrderKind::exchange}) {
    const char* what = kind == McpOAuthOrderKind::registration ? "registration" : "code exchange";
    std::vector<std::pair<std::string, McpOAuthWorkerResult>> rounds;
    for (long n = 0;; ++n) {
      // Each round asks its own URL: the server may record a request after the client gave up.
      const std::string url = (kind == McpOAuthOrderKind::registration ? registration : token) + "?round=" +
                              std::to_string(n);
      discovery.server.registrationEndpoint = registration;
      discovery.server.tokenEndpoint = token;
      (kind == McpOAuthOrderKind::registration ? *discovery.server.registrationEndpoint
                                               : discovery.server.tokenEndpoint) = url;
      McpOAuthWorker w(systemStateAllocator());
      w.deadlineNs = oauth::monotonicNowNs() + kMcpRefreshTimeoutNs;
      w.clientConfig = &config;
      w.order.kind = kind;
      w.order.discovery = &discovery;
      w.order.redirectUri = "http://127.0.0.1:41000/auth/callback";
      w.order.clientId = "client";
      w.order.code = oauth::SecretBytes(std::string_view("code-1"));
      w.order.codeVerifier = oauth::SecretBytes(std::string_view("0123456789012345678901234567890123456789abc"));
      w.order.resource = fake.url("/mcp");
      w.order.method = oauth::TokenEndpointAuthMethod::none;
      const bool refused = refusingAllocationNumber(n, [&] { runMcpOAuthWorker(w); });
      ASSERT_EQ(w.finished.load(), 1) << what << ", allocation " << n;
      rounds.emplace_back(url, std::move(w.result));
      if (!refused) break;
    }
    for (std::size_t n = 0; n < rounds.size(); ++n) {
      const McpOAuthWorkerResult& r = rounds[n].second;
      const bool notSent = r.kind == McpOAuthResultKind::failed && (r.failure == McpOAuthFailureClass::refusedBeforeSending ||
                                                                    r.failure == McpOAuthFailureClass::cancelledBeforeSending);
      if (reached(rounds[n].first)) {
        EXPECT_FALSE(notSent) << what << ", allocation " << n;
      } else {
        EXPECT_TRUE(notSent) << what << ", allocation " << n;
      }
    }
    EXPECT_TRUE(reached(rounds.back().first)) << what;
    // The worker's exchanges take no block of the default memory (their guard threads start over
    // their own records), so today the first round refuses nothing; a block taken again would be
    // refused here and its round checked as above.
  }
}

// Before it applies a configuration the MCP Runtime's worker frees the retired adapters
// DuvadAvaz let go of, gathering them without a block of memory, and makes room for one more
// retired adapter in the list the session host's allocator holds: with that allocator refusing,
// an apply whose room is there goes on and frees the idle adapter, and one whose room must be
// made is refused with the state as it was; the next applies.
TEST(McpRuntimeWorkerAllocations, IdleAdaptersGoWithoutABlockAndARefusedRetiredListRefusesTheApply) {
  struct Refusable {
    bool refuse = false;
    StateAllocator allocator{};
    Refusable() {
      allocator.context = this;
      allocator.allocateFn = [](void* self, std::size_t size, std::size_t alignment) -> void* {
        if (static_cast<Refusable*>(self)->refuse) return nullptr;
        return systemStateAllocator().allocate(size, alignment);
      };
      allocator.remapFn = [](void*, void*, std::size_t, std::size_t, std::size_t) -> void* { return nullptr; };
      allocator.freeFn = [](void*, void* block, std::size_t size, std::size_t alignment) {
        systemStateAllocator().free(block, size, alignment);
      };
    }
  } memory;
  const DuvadAvazAbi* abi = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
  RuntimeConfigV1 config{};
  config.struct_size = RUNTIME_CONFIG_V1_SIZE;
  AbiBuffer error{};
  Runtime* engine = nullptr;
  ASSERT_EQ(abi->runtime->createRuntime(&config, nullptr, &engine, &error), 0u);
  if (error.length != 0) abi->freeAbiBuffer(&error);
  auto opened = openMcpRuntimeState(abi, engine, 41, memory.allocator);
  ASSERT_TRUE(opened.has_value());
  McpRuntimeState& state = **opened;
  const auto active = [&] {
    std::lock_guard guard(state.lock);
    return state.activeAdapter;
  };
  const auto retired = [&](const McpAdapter* adapter) {
    std::lock_guard guard(state.lock);
    return std::find(state.retiredAdapters.begin(), state.retiredAdapters.end(), adapter) !=
           state.retiredAdapters.end();
  };
  const auto generation = [&] {
    std::lock_guard guard(state.lock);
    return state.configurationGeneration;
  };
  const auto jobOf = [&](McpRuntimeJob& job, std::uint64_t registryGeneration) {
    McpConnectionSummary summary;
    summary.document = testing::documentOf(registryGeneration, {});
    summary.documentPresent = true;
    summary.status.tag = 1;
    job.runtime = &state;
    job.binding = buildMcpRuntimeConfig(posixStoreIo(), summary, {});
  };
  // A first configuration retires the empty adapter of the open, which nothing holds.
  McpAdapter* first = active();
  McpRuntimeJob applied;
  jobOf(applied, 2);
  runMcpRuntimeWorker(applied);
  ASSERT_EQ(applied.outcome.kind, McpRuntimeOutcomeKind::refreshed);
  ASSERT_TRUE(retired(first));
  ASSERT_TRUE(mcpAdapterIdle(*first));

  // The list has room: the idle adapter goes and the apply takes no block of the allocator.
  McpAdapter* second = active();
  memory.refuse = true;
  McpRuntimeJob job;
  jobOf(job, 3);
  ASSERT_TRUE(job.binding.adapterBuilt);
  runMcpRuntimeWorker(job);
  EXPECT_EQ(job.outcome.kind, McpRuntimeOutcomeKind::refreshed);
  EXPECT_FALSE(retired(first));
  EXPECT_TRUE(retired(second));
  EXPECT_EQ(generation(), 2u);

  // The list's room given back: the room for the next retired adapter is refused, and the apply
  // with it; the job keeps its adapter, the state is as it was.
  memory.refuse = false;
  McpAdapter* third = active();
  {
    std::lock_guard guard(state.lock);
    state.retiredAdapters.clear();
    state.retiredAdapters.shrink_to_fit();
  }
  releaseMcpAdapter(second);  // it has no connectors: nothing of DuvadAvaz holds it
  memory.refuse = true;
  McpRuntimeJob refused;
  jobOf(refused, 4);
  runMcpRuntimeWorker(refused);
  EXPECT_EQ(refused.outcome.kind, McpRuntimeOutcomeKind::notRun);
  EXPECT_TRUE(refused.binding.adapterBuilt);
  EXPECT_EQ(active(), third);
  EXPECT_EQ(generation(), 2u);

  memory.refuse = false;
  McpRuntimeJob next;
  jobOf(next, 5);
  runMcpRuntimeWorker(next);
  EXPECT_EQ(next.outcome.kind, McpRuntimeOutcomeKind::refreshed);
  EXPECT_TRUE(retired(third));
  EXPECT_EQ(generation(), 3u);
  teardownMcpService(applied);
  teardownMcpService(job);
  teardownMcpService(refused);
  teardownMcpService(next);
  drainMcpRuntime(state);
  (void)abi->runtime->destroyRuntime(engine, &error);
  if (error.length != 0) abi->freeAbiBuffer(&error);
  detachMcpRuntimeEngine(state);
  destroyMcpRuntimeState(&state);
}

// The store's log lines under a shortage: a line that fits the stack buffer is formatted without
// a block of its own (appLog's own line is the one refused), and one too long for it is lost
// rather than ending the caller, which may not throw.
TEST(McpStoreLogAllocations, ALineFormattedShortOfMemoryIsLostAndTheCallerGoesOn) {
  const std::string name(40, 'r');
  const auto allocationsOf = [](auto step) {
    tCounted = 0;
    tRefuseAt = 1'000'000;  // counted, none refused
    step();
    tRefuseAt = -1;
    return tCounted;
  };
  EXPECT_EQ(allocationsOf([&] { appLogFormat(LogLevel::Error, "mcp store: opening {} failed: {}", name, 5); }), 1);
  EXPECT_EQ(refusedAllocations([&] { appLogFormat(LogLevel::Error, "mcp store: opening {} failed: {}", name, 5); }), 1);
  const std::string longName(4000, 'r');
  EXPECT_NO_THROW(refusedAllocations([&] {
    appLogFormat(LogLevel::Error, "mcp store: opening {} failed: {}", longName, 5);
  }));
}

// A transaction file read short of memory is a shortage, never a damaged file (which would hold
// the user's MCP changes refused until it is resolved): each allocation of the read refused in
// turn answers OutOfMemory.
TEST(McpTransactionReadAllocations, AReadShortOfMemoryIsNeverADamagedFile) {
  const std::string text =
      "{\"schema_version\":1,\"base_generation\":1,\"target_generation\":2,\"candidate_locators\":[\"v1/"
      "0123456789abcdef0123456789abcdef\"],\"retired_locators\":[]}";
  int shortages = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 200);
    bool read = false;
    const bool reached = refusingAllocationNumber(n, [&] {
      const auto t = decodeMcpRegistryTransaction(text);
      if (t) {
        read = true;
      } else {
        EXPECT_EQ(t.error(), Error::OutOfMemory) << n;
      }
    });
    if (!reached) {
      EXPECT_TRUE(read);
      break;
    }
    ++shortages;
  }
  EXPECT_GT(shortages, 0);
}


// The start with a transaction record left behind by a commit that never wrote the registry:
// whatever allocation of the start is refused, it answers OutOfMemory or it rolls the record
// back; a shortage never makes the record read as damaged, which would hold the user's MCP
// changes refused, and never throws out of the start.
class McpStartAllocations : public testing::McpRegistryStore {};

TEST_F(McpStartAllocations, AShortageWhileResolvingATransactionIsTheStartsOutOfMemory) {
  // No locators: the test's keyring, unlike the system's, would throw when short of memory.
  const std::string record =
      "{\"schema_version\":1,\"base_generation\":1,\"target_generation\":2,"
      "\"candidate_locators\":[],\"retired_locators\":[]}";
  int shortages = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 5000);
    seed(baseDocument());
    tmp_.write("mcp/transaction.json", record);
    std::expected<void, Error> opened;
    bool threw = false;
    std::uint8_t recovery = 0;
    const bool reached = refusingAllocationNumber(n, [&] {
      try {
        McpManagementState state;
        opened = openMcpManagementAtStartup(state, faulting_.io(), root_, store_);
        recovery = state.registry.recovery;
      } catch (...) {
        threw = true;
      }
    });
    ASSERT_FALSE(threw) << "allocation " << n;
    if (!reached) {
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(recovery, 0);
      EXPECT_FALSE(exists("transaction.json")) << "rolled back";
      break;
    }
    if (opened) {
      EXPECT_EQ(recovery, 0) << "allocation " << n << ": a shortage left the record unresolved";
    } else {
      EXPECT_EQ(opened.error(), Error::OutOfMemory) << "allocation " << n;
      ++shortages;
    }
  }
  EXPECT_GT(shortages, 0);
}

}  // namespace
}  // namespace app::mcp
