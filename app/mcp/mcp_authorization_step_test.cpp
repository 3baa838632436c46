// The step that collects a sign-in's callback: only the callback of the listener the attempt
// armed goes on to a code exchange; any other ends the attempt first.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_credentials.h"
#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/oauth/callback_server.h"
#include "app/oauth/pkce.h"
#include "ui/null_platform/null_platform.h"

namespace app::mcp {
namespace {

constexpr std::string_view kOperation = "mcp-auth-0123456789abcdef";

std::vector<std::string> stepCalls;

McpCodeExchangeBegin exchangeRefused(McpManagementState&, std::string_view serverId) noexcept {
  stepCalls.push_back("begin exchange " + std::string(serverId));
  return {};  // code 1: the registry refuses, so the attempt ends there
}
bool abandonSeen(McpManagementState&, std::string_view operationId) noexcept {
  stepCalls.push_back("abandon " + std::string(operationId));
  return true;
}

TEST(McpAuthorizationStep, OnlyTheArmedListenersCallbackReachesTheExchange) {
  const StateAllocator& allocator = systemStateAllocator();
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "the armed listener's callback" : "another listener's callback");
    McpManagementState m;
    McpAuthorizationRuntime r;
    r.context = &m;
    r.allocator = &allocator;
    r.beginCodeExchange = exchangeRefused;
    r.abandonAuthorizationAttempt = abandonSeen;

    StateRecord<McpAuthorizationAttempt> a = makeStateRecord<McpAuthorizationAttempt>(allocator, allocator);
    a->operationId = kOperation;
    a->serverId = "tracker";
    a->discovery = makeStateRecord<McpDiscoveryResult>(allocator);
    auto listener = oauth::prepareMcpCallbackListener(oauth::systemRandomSource(), allocator);
    ASSERT_TRUE(listener.has_value());
    a->listener = std::move(*listener);
    StateRecord<McpOAuthWorker> w = makeStateRecord<McpOAuthWorker>(allocator, allocator);
    w->order.kind = McpOAuthOrderKind::callback;
    w->order.listener = a->listener.get();
    w->result.kind = McpOAuthResultKind::callbackReceived;
    w->result.listenerId = a->listener->listenerId + (ours ? 0 : 1);
    w->finished.store(1, std::memory_order_release);
    a->worker = std::move(w);
    r.currentAttempt = std::move(a);

    stepCalls.clear();
    EXPECT_TRUE(runMcpAuthorizationFlow(r));
    EXPECT_EQ(r.currentAttempt, nullptr);
    const std::string abandoned = "abandon " + std::string(kOperation);
    if (ours) {
      EXPECT_EQ(stepCalls, (std::vector<std::string>{"begin exchange tracker", abandoned}));
    } else {
      EXPECT_EQ(stepCalls, std::vector<std::string>{abandoned});
    }
  }
}

// ---- the registry operation a registration or an exchange closes -----------------------------

constexpr std::string_view kRegistryOperation = "oauth-1";

std::expected<McpMutationOutcome, Error> stepOutcome = McpMutationOutcome::saved;

std::expected<McpMutationOutcome, Error> clearSeen(McpManagementState&, std::string_view id) noexcept {
  stepCalls.push_back("clear " + std::string(id));
  return stepOutcome;
}
std::expected<McpMutationOutcome, Error> markSeen(McpManagementState&, std::string_view id) noexcept {
  stepCalls.push_back("mark " + std::string(id));
  return stepOutcome;
}
std::expected<McpMutationOutcome, Error> applySeen(McpManagementState&, const McpRegisteredClient& client) noexcept {
  stepCalls.push_back("apply " + std::string(client.operationId));
  return stepOutcome;
}
McpAwaitingTokensAnswer awaitingRefused(McpManagementState&, const McpAwaitingTokensRequest&) noexcept {
  stepCalls.push_back("awaiting tokens");
  McpAwaitingTokensAnswer answer;
  answer.error = Error::StatePersistenceFailed;
  return answer;
}
bool phaseRefused(McpManagementState&, std::string_view, McpAuthorizationPhase phase) noexcept {
  stepCalls.push_back("phase " + std::to_string(static_cast<int>(phase)));
  return false;
}
std::string_view exchangeMethod = "none";
std::optional<std::string_view> exchangeSecretRef;  // the client secret's locator, when the client has one
McpCodeExchangeBegin exchangeBegun(McpManagementState&, std::string_view serverId) noexcept {
  stepCalls.push_back("begin exchange " + std::string(serverId));
  McpCodeExchangeBegin begun;
  (void)begun.operationId.assign("oauth-2");
  begun.authMethod.assign(exchangeMethod);
  if (exchangeSecretRef) begun.clientSecretRef.emplace(*exchangeSecretRef);
  begun.code = 0;
  return begun;
}

// A runtime whose attempt's worker of `kind` has just finished with `result`, its registry
// operation open (with a closing mode) when `operation`, a listener armed and a discovery that
// names its issuer.
struct FinishedWorker {
  McpManagementState m;
  McpAuthorizationRuntime r;

  FinishedWorker(McpOAuthOrderKind kind, McpOAuthWorkerResult&& result, bool operation) {
    const StateAllocator& allocator = systemStateAllocator();
    r.context = &m;
    r.allocator = &allocator;
    r.abandonAuthorizationAttempt = abandonSeen;
    r.clearOAuthOperation = clearSeen;
    r.markOperationReauthRequired = markSeen;
    r.applyDynamicRegistration = applySeen;
    r.enterAwaitingTokens = awaitingRefused;
    r.advanceAttemptPhase = phaseRefused;
    r.beginCodeExchange = exchangeBegun;
    StateRecord<McpAuthorizationAttempt> a = makeStateRecord<McpAuthorizationAttempt>(allocator, allocator);
    a->operationId = kOperation;
    a->serverId = "tracker";
    a->discovery = makeStateRecord<McpDiscoveryResult>(allocator);
    a->discovery->server.issuer = "https://auth.example.com";
    a->discovery->resource.authorizationServers.emplace_back("https://auth.example.com");
    a->discovery->resource.resource = "https://tracker.example.com/mcp";
    auto listener = oauth::prepareMcpCallbackListener(oauth::systemRandomSource(), allocator);
    EXPECT_TRUE(listener.has_value());
    if (listener) a->listener = std::move(*listener);
    if (operation) {
      a->registryOperationId.emplace(kRegistryOperation, &a->memory);
      a->closingMode = 1;
    }
    StateRecord<McpOAuthWorker> w = makeStateRecord<McpOAuthWorker>(allocator, allocator);
    w->order.kind = kind;
    if (kind == McpOAuthOrderKind::callback) {
      w->order.listener = a->listener.get();
      result.listenerId = a->listener ? a->listener->listenerId : 0;
    }
    w->result = std::move(result);
    w->finished.store(1, std::memory_order_release);
    a->worker = std::move(w);
    r.currentAttempt = std::move(a);
    stepCalls.clear();
  }
};

McpOAuthWorkerResult resultOf(McpOAuthResultKind kind, McpOAuthFailureClass failure = McpOAuthFailureClass::refusedBeforeSending) {
  McpOAuthWorkerResult result;
  result.kind = kind;
  result.failure = failure;
  if (kind == McpOAuthResultKind::registered) {
    result.registration.emplace();
    result.registration->clientId = "client-1";
  }
  return result;
}

// A discovery of the tracker's MCP server whose authorization server is auth.example.com, with
// a registration endpoint unless told otherwise.
McpOAuthWorkerResult discoveredTracker(bool registrationEndpoint = true) {
  McpOAuthWorkerResult result = resultOf(McpOAuthResultKind::discovered);
  McpDiscoveryResult& d = result.discovered.emplace();
  d.resource.resource = "https://tracker.example.com/mcp";
  d.resource.authorizationServers.emplace_back("https://auth.example.com");
  d.server.issuer = "https://auth.example.com";
  if (registrationEndpoint) d.server.registrationEndpoint.emplace("https://auth.example.com/register");
  return result;
}

// A cancel while the registration ran: the operation is removed when the worker stopped before
// sending, else marked for a new sign-in, and the reply says what became of it.
TEST(McpAuthorizationStep, ACancelDuringTheRegistrationRepliesWhatTheClosingLeft) {
  using Class = McpOAuthFailureClass;
  using Kind = McpOAuthResultKind;
  struct Case {
    Kind kind;
    Class failure;
    McpMutationOutcome closing;
    const char* closedWith;
    int reply;
  };
  const Case cases[] = {
      {Kind::failed, Class::refusedBeforeSending, McpMutationOutcome::saved, "clear", 5},
      {Kind::failed, Class::cancelledBeforeSending, McpMutationOutcome::savedRecoveryRequired, "clear", 5},
      {Kind::failed, Class::refusedBeforeSending, McpMutationOutcome::indeterminate, "clear", 4},
      {Kind::failed, Class::registrationRejected, McpMutationOutcome::rejected, "clear", 3},
      {Kind::registered, Class::refusedBeforeSending, McpMutationOutcome::saved, "mark", 1},
      {Kind::failed, Class::outcomeUnknown, McpMutationOutcome::savedRecoveryRequired, "mark", 1},
      {Kind::failed, Class::invalidGrant, McpMutationOutcome::indeterminate, "mark", 4},
      {Kind::failed, Class::outcomeUnknown, McpMutationOutcome::unchanged, "mark", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.closedWith) + " answering " + std::to_string(static_cast<int>(c.closing)));
    FinishedWorker t(McpOAuthOrderKind::registration, resultOf(c.kind, c.failure), true);
    t.r.currentAttempt->cancelRequested = true;
    stepOutcome = c.closing;
    EXPECT_TRUE(runMcpAuthorizationFlow(t.r));
    EXPECT_EQ(t.r.currentAttempt, nullptr);
    ASSERT_TRUE(t.r.cancelReply.has_value());
    EXPECT_EQ(*t.r.cancelReply, c.reply);
    EXPECT_EQ(stepCalls, (std::vector<std::string>{std::string(c.closedWith) + " oauth-1",
                                                   "abandon " + std::string(kOperation)}));
  }
}

// The registration's own write decides: a saved client goes on to the browser, a write whose
// outcome is unknown ends the attempt there, a refused one marks the server for a new sign-in.
TEST(McpAuthorizationStep, TheRegistrationsWriteDecidesWhatFollows) {
  const std::string apply = "apply oauth-1", abandon = "abandon " + std::string(kOperation);
  struct Case {
    McpMutationOutcome outcome;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {McpMutationOutcome::saved, {apply, "awaiting tokens", abandon}},
      {McpMutationOutcome::savedRecoveryRequired, {apply, "awaiting tokens", abandon}},
      {McpMutationOutcome::indeterminate, {apply, abandon}},
      {McpMutationOutcome::rejected, {apply, "mark oauth-1", abandon}},
      {McpMutationOutcome::staleGeneration, {apply, "mark oauth-1", abandon}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    FinishedWorker t(McpOAuthOrderKind::registration, resultOf(McpOAuthResultKind::registered), true);
    stepOutcome = c.outcome;
    EXPECT_TRUE(runMcpAuthorizationFlow(t.r));
    EXPECT_EQ(t.r.currentAttempt, nullptr);
    EXPECT_EQ(stepCalls, c.calls);
  }
}

std::expected<McpMutationOutcome, Error> finishSeen(McpManagementState&, const McpIssuedTokens& tokens) noexcept {
  stepCalls.push_back("finish " + std::string(tokens.operationId));
  return stepOutcome;
}
McpRegistryStatus statusSeen(McpManagementState&) noexcept {
  stepCalls.push_back("rebind");
  return {};  // not valid: the rebind answers "unavailable" and starts nothing
}

// The exchange's own write decides: stored tokens end the attempt and start a rebind; a write
// whose outcome is unknown ends it with nothing more; a refused or failed write marks the server
// for a new sign-in, since the authorization server has already spent the code.
TEST(McpAuthorizationStep, TheExchangesWriteDecidesWhatFollows) {
  const std::string finish = "finish oauth-1", abandon = "abandon " + std::string(kOperation);
  struct Case {
    std::expected<McpMutationOutcome, Error> outcome;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {McpMutationOutcome::saved, {finish, abandon, "rebind"}},
      {McpMutationOutcome::savedRecoveryRequired, {finish, abandon, "rebind"}},
      {McpMutationOutcome::indeterminate, {finish, abandon}},
      {McpMutationOutcome::unchanged, {finish, "mark oauth-1", abandon}},
      {McpMutationOutcome::staleGeneration, {finish, "mark oauth-1", abandon}},
      {McpMutationOutcome::rejected, {finish, "mark oauth-1", abandon}},
      {std::unexpected(Error::StatePersistenceFailed), {finish, "mark oauth-1", abandon}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls.size());
    McpOAuthWorkerResult result = resultOf(McpOAuthResultKind::tokensReceived);
    result.tokens.emplace();
    result.tokens->accessToken = oauth::SecretBytes(std::string_view("access-1"));
    FinishedWorker t(McpOAuthOrderKind::exchange, std::move(result), true);
    t.r.finishCodeExchange = finishSeen;
    t.r.readRegistryStatus = statusSeen;
    stepOutcome = c.outcome;
    EXPECT_TRUE(runMcpAuthorizationFlow(t.r));
    EXPECT_EQ(t.r.currentAttempt, nullptr);
    EXPECT_EQ(stepCalls, c.calls);
  }
  stepOutcome = McpMutationOutcome::saved;
}

// The exchange's client authentication must agree with its secret: a confidential method
// without a stored secret, a secret its locator does not find, or a public client ("none") that
// has a secret ends the attempt before it asks for the exchanging phase.
TEST(McpAuthorizationStep, AnExchangeMethodThatDisagreesWithItsSecretEndsTheAttempt) {
  ui::null_platform::NullPlatformState* platformState = ui::null_platform::createNullPlatform();
  ASSERT_NE(platformState, nullptr);
  const ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(*platformState);
  const McpCredentialStore store = mcpCredentialStoreOnThisThread(&platform);
  ASSERT_TRUE(storeMcpCredential(&store, "v1/client", "client-secret"));
  const std::string begin = "begin exchange tracker", abandon = "abandon " + std::string(kOperation);
  const std::string exchanging = "phase " + std::to_string(static_cast<int>(McpAuthorizationPhase::exchanging));
  struct Case {
    std::string_view method;
    std::optional<std::string_view> secretRef;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"none", std::nullopt, {begin, exchanging, "clear oauth-2", abandon}},
      {"client_secret_basic", std::nullopt, {begin, "clear oauth-2", abandon}},
      {"client_secret_post", std::nullopt, {begin, "clear oauth-2", abandon}},
      {"private_key_jwt", std::nullopt, {begin, "clear oauth-2", abandon}},
      {"none", "v1/client", {begin, "clear oauth-2", abandon}},
      {"client_secret_basic", "v1/client", {begin, exchanging, "clear oauth-2", abandon}},
      {"client_secret_post", "v1/client", {begin, exchanging, "clear oauth-2", abandon}},
      {"client_secret_post", "v1/absent", {begin, "clear oauth-2", abandon}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.secretRef.value_or("no secret")));
    FinishedWorker t(McpOAuthOrderKind::callback, resultOf(McpOAuthResultKind::callbackReceived), false);
    t.r.credentialStore = &store;
    exchangeMethod = c.method;
    exchangeSecretRef = c.secretRef;
    stepOutcome = McpMutationOutcome::saved;
    EXPECT_TRUE(runMcpAuthorizationFlow(t.r));
    EXPECT_EQ(t.r.currentAttempt, nullptr);
    EXPECT_EQ(stepCalls, c.calls);
  }
  exchangeSecretRef.reset();
  ui::null_platform::teardownNullPlatform(platformState);
}

// The scopes a sign-in asks for are the challenge's and the configured ones, each a scope token:
// a configured scope that is none (a space, a quotation mark, nothing) ends the attempt after
// discovery, before it is prepared for its consent.
TEST(McpAuthorizationStep, AConfiguredScopeThatIsNoScopeTokenEndsTheAttemptBeforeItsConsent) {
  const std::string abandon = "abandon " + std::string(kOperation);
  const std::string prepared = "phase " + std::to_string(static_cast<int>(McpAuthorizationPhase::prepared));
  struct Case {
    const char* name;
    std::vector<std::string> configured;
    bool merged;
  };
  const Case cases[] = {
      {"scope tokens", {"read", "write"}, true},
      {"a space", {"read", "re ad"}, false},
      {"a quotation mark", {"a\"b"}, false},
      {"a backslash", {"a\\b"}, false},
      {"an empty scope", {""}, false},
      {"257 bytes", {std::string(257, 'a')}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpOAuthWorkerResult result = discoveredTracker();
    result.discovered->resource.challengeScopes.emplace_back("admin");
    FinishedWorker t(McpOAuthOrderKind::discovery, std::move(result), false);
    for (const std::string& scope : c.configured) t.r.currentAttempt->configuredScopes.emplace_back(scope);
    EXPECT_TRUE(runMcpAuthorizationFlow(t.r));
    EXPECT_EQ(t.r.currentAttempt, nullptr);
    const std::vector<std::string> calls = c.merged ? std::vector<std::string>{prepared, abandon}
                                                    : std::vector<std::string>{abandon};
    EXPECT_EQ(stepCalls, calls);
  }
}

// A worker collected is a change the loop must see (it re-arms the refresh timer on it), even
// when a block the step then needs is refused and the attempt ends there.
TEST(McpAuthorizationStep, ACollectedWorkerIsAChangeEvenWhenTheStepRunsOutOfMemory) {
  FinishedWorker t(McpOAuthOrderKind::discovery, discoveredTracker(), false);
  // Every record made from here on is refused: the attempt keeping its discovery result first.
  TestStateAllocator refusing;
  refusing.refuseAllFrom(1);
  t.r.allocator = &refusing.allocator();
  EXPECT_TRUE(runMcpAuthorizationFlow(t.r));
  EXPECT_EQ(t.r.currentAttempt, nullptr);
  EXPECT_EQ(stepCalls, std::vector<std::string>{"abandon " + std::string(kOperation)});
  EXPECT_EQ(refusing.liveBlocks(), 0u);
  t.r.allocator = &systemStateAllocator();
}

// Shutdown with a worker that has published nothing: it counts as a request whose effect is
// unknown, so an open registration or exchange leaves its server marked for a new sign-in, and
// the second stop finds nothing left to do.
TEST(McpAuthorizationStep, ShutdownCountsAWorkerThatPublishedNothingAsAnUnknownOutcome) {
  const std::string abandon = "abandon " + std::string(kOperation);
  struct Case {
    McpOAuthOrderKind kind;
    bool operation;
    std::vector<std::string> calls;
    int reply;
  };
  const Case cases[] = {
      {McpOAuthOrderKind::registration, true, {"mark oauth-1", abandon}, 1},
      {McpOAuthOrderKind::exchange, true, {"mark oauth-1", abandon}, 1},
      {McpOAuthOrderKind::discovery, false, {abandon}, 5},
      {McpOAuthOrderKind::callback, false, {abandon}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    FinishedWorker t(c.kind, resultOf(McpOAuthResultKind::none), c.operation);
    // A worker whose thread never ran: nothing published, nothing to join.
    t.r.currentAttempt->worker->finished.store(0, std::memory_order_release);
    stepOutcome = McpMutationOutcome::saved;
    stopMcpAuthorizationRuntime(t.r);
    EXPECT_EQ(t.r.currentAttempt, nullptr);
    EXPECT_EQ(stepCalls, c.calls);
    ASSERT_TRUE(t.r.cancelReply.has_value());
    EXPECT_EQ(*t.r.cancelReply, c.reply);
    stepCalls.clear();
    stopMcpAuthorizationRuntime(t.r);
    EXPECT_TRUE(stepCalls.empty());
  }
}

bool phaseAnswer = true;
bool phaseAnswered(McpManagementState&, std::string_view, McpAuthorizationPhase phase) noexcept {
  stepCalls.push_back("phase " + std::to_string(static_cast<int>(phase)));
  return phaseAnswer;
}
std::uint8_t promptConfirmed(void*, std::string_view title, std::string_view, std::string_view) noexcept {
  stepCalls.push_back("prompt " + std::string(title));
  return 0;
}
McpOperationAnswer registrationRefused(McpManagementState&, const McpConsentRequest& request) noexcept {
  stepCalls.push_back("begin registration " + std::string(request.serverId));
  return {};  // code 1: the registry opens no operation
}

// After discovery: a client without a client id needs the server's registration endpoint; the
// attempt is prepared, the consent asked for, and only a client left to dynamic registration
// opens a registration; a prepared phase the registry refuses ends the attempt before its consent.
TEST(McpAuthorizationStep, TheConsentLeadsToARegistrationOnlyForAClientLeftToDynamicRegistration) {
  const std::string abandon = "abandon " + std::string(kOperation);
  const std::string prepared = "phase " + std::to_string(static_cast<int>(McpAuthorizationPhase::prepared));
  const std::string prompt = "prompt Authorize MCP server";
  struct Case {
    std::string_view mode;
    bool phaseAccepted;
    bool registrationEndpoint;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"dynamic_registration", true, true, {prepared, prompt, "begin registration tracker", abandon}},
      {"pre_registered", true, true, {prepared, prompt, abandon}},
      {"dynamic_registration", false, true, {prepared, abandon}},
      {"dynamic_registration", true, false, {abandon}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.phaseAccepted ? "" : ", prepared phase refused") +
                 (c.registrationEndpoint ? "" : ", no registration endpoint"));
    FinishedWorker t(McpOAuthOrderKind::discovery, discoveredTracker(c.registrationEndpoint), false);
    t.r.currentAttempt->registrationMode = c.mode;
    t.r.advanceAttemptPhase = phaseAnswered;
    t.r.host.showConfirmationPrompt = promptConfirmed;
    t.r.beginDynamicRegistration = registrationRefused;
    phaseAnswer = c.phaseAccepted;
    EXPECT_TRUE(runMcpAuthorizationFlow(t.r));
    EXPECT_EQ(t.r.currentAttempt, nullptr);
    EXPECT_EQ(stepCalls, c.calls);
  }
  phaseAnswer = true;
}

McpClockReading clockUnread(void*) noexcept { return {}; }

// The exchange records when its tokens were issued: without a clock reading the attempt ends
// before the exchange is sent, its operation removed.
TEST(McpAuthorizationStep, AnExchangeWithoutAClockReadingIsNotSent) {
  FinishedWorker t(McpOAuthOrderKind::callback, resultOf(McpOAuthResultKind::callbackReceived), false);
  t.r.advanceAttemptPhase = phaseAnswered;
  t.r.host.readClock = clockUnread;
  exchangeMethod = "none";
  stepOutcome = McpMutationOutcome::saved;
  EXPECT_TRUE(runMcpAuthorizationFlow(t.r));
  EXPECT_EQ(t.r.currentAttempt, nullptr);
  const std::string exchanging = "phase " + std::to_string(static_cast<int>(McpAuthorizationPhase::exchanging));
  EXPECT_EQ(stepCalls, (std::vector<std::string>{"begin exchange tracker", exchanging, "clear oauth-2",
                                                 "abandon " + std::string(kOperation)}));
}

// ---- an attempt ended once its exchange was sent for ------------------------------------------

bool phaseAccepted(McpManagementState&, std::string_view, McpAuthorizationPhase phase) noexcept {
  stepCalls.push_back("phase " + std::to_string(static_cast<int>(phase)));
  return true;
}
McpClockReading clockAt(void*) noexcept { return {1'700'000'000'000, true}; }
oauth::OAuthExchangeResult unreachable(const oauth::OAuthExchangeContext&, const oauth::OAuthExchangeRequest&,
                                       std::span<char>, std::span<char>) {
  return std::unexpected(Error::Network);
}

// Once the exchange worker is started the authorization server may already have acted on the
// code: an attempt ended from then on marks its operation for a new sign-in rather than removing it.
TEST(McpAuthorizationStep, AnAttemptEndedAfterItsExchangeStartedMarksItsOperation) {
  FinishedWorker t(McpOAuthOrderKind::callback, resultOf(McpOAuthResultKind::callbackReceived), false);
  t.r.advanceAttemptPhase = phaseAccepted;
  t.r.host.readClock = clockAt;
  const oauth::OAuthExchangeContext context{};
  t.r.exchangeOverride = oauth::OAuthExchanger{&context, unreachable};
  exchangeMethod = "none";
  stepOutcome = McpMutationOutcome::saved;
  EXPECT_TRUE(runMcpAuthorizationFlow(t.r));
  ASSERT_NE(t.r.currentAttempt, nullptr);
  ASSERT_NE(t.r.currentAttempt->worker, nullptr);
  const std::string exchanging = "phase " + std::to_string(static_cast<int>(McpAuthorizationPhase::exchanging));
  EXPECT_EQ(stepCalls, (std::vector<std::string>{"begin exchange tracker", exchanging}));
  stepCalls.clear();
  cancelMcpAuthorizationAttempt(t.r);
  EXPECT_EQ(t.r.currentAttempt, nullptr);
  EXPECT_EQ(stepCalls, (std::vector<std::string>{"mark oauth-2", "abandon " + std::string(kOperation)}));
}

McpOperationAnswer registrationOpened(McpManagementState&, const McpConsentRequest& request) noexcept {
  stepCalls.push_back("begin registration " + std::string(request.serverId));
  McpOperationAnswer answer;
  (void)answer.operationId.assign("oauth-3");
  answer.code = 0;
  return answer;
}

// The same once the registration is sent for: the authorization server may already have issued
// a client, so an attempt ended from then on marks its operation.
TEST(McpAuthorizationStep, AnAttemptEndedAfterItsRegistrationStartedMarksItsOperation) {
  FinishedWorker t(McpOAuthOrderKind::discovery, discoveredTracker(), false);
  t.r.currentAttempt->registrationMode = "dynamic_registration";
  t.r.advanceAttemptPhase = phaseAccepted;
  t.r.host.showConfirmationPrompt = promptConfirmed;
  t.r.beginDynamicRegistration = registrationOpened;
  const oauth::OAuthExchangeContext context{};
  t.r.exchangeOverride = oauth::OAuthExchanger{&context, unreachable};
  EXPECT_TRUE(runMcpAuthorizationFlow(t.r));
  ASSERT_NE(t.r.currentAttempt, nullptr);
  ASSERT_NE(t.r.currentAttempt->worker, nullptr);
  stepCalls.clear();
  cancelMcpAuthorizationAttempt(t.r);
  EXPECT_EQ(t.r.currentAttempt, nullptr);
  EXPECT_EQ(stepCalls, (std::vector<std::string>{"mark oauth-3", "abandon " + std::string(kOperation)}));
}

// An answered consent is a change the loop must see too (it re-arms the refresh timer on it),
// whichever block of the attempt's memory the registration it then opens is refused: the first
// of them, the registration order's redirect, ends the attempt from inside the step.
TEST(McpAuthorizationStep, AnAnsweredConsentIsAChangeWhicheverBlockItsRegistrationIsRefused) {
  const StateAllocator& system = systemStateAllocator();
  const oauth::OAuthExchangeContext context{};
  for (std::uint64_t refused = 1; refused <= 4; ++refused) {
    SCOPED_TRACE("blocks refused from the " + std::to_string(refused) + ". on");
    TestStateAllocator memory;
    {
      McpManagementState m;
      McpAuthorizationRuntime r;
      r.context = &m;
      r.allocator = &system;
      r.abandonAuthorizationAttempt = abandonSeen;
      r.clearOAuthOperation = clearSeen;
      r.markOperationReauthRequired = markSeen;
      r.advanceAttemptPhase = phaseAccepted;
      r.beginDynamicRegistration = registrationOpened;
      // The registration is answered here, never sent.
      r.exchangeOverride = oauth::OAuthExchanger{&context, unreachable};
      StateRecord<McpAuthorizationAttempt> a = makeStateRecord<McpAuthorizationAttempt>(system, memory.allocator());
      a->operationId = kOperation;
      a->serverId = "tracker";
      a->registrationMode = "dynamic_registration";
      a->discovery = makeStateRecord<McpDiscoveryResult>(system);
      a->discovery->server.issuer = "https://auth.example.com";
      a->discovery->server.registrationEndpoint.emplace("https://auth.example.com/register");
      a->discovery->resource.authorizationServers.emplace_back("https://auth.example.com");
      a->discovery->resource.resource = "https://tracker.example.com/mcp";
      auto listener = oauth::prepareMcpCallbackListener(oauth::systemRandomSource(), system);
      ASSERT_TRUE(listener.has_value());
      a->listener = std::move(*listener);
      a->consent = McpAuthorizationAttempt::Consent::answered;
      a->consentAnswer = 0;
      r.currentAttempt = std::move(a);
      memory.resetCounts();
      memory.refuseAllFrom(refused);
      stepCalls.clear();
      EXPECT_TRUE(runMcpAuthorizationFlow(r));
      if (refused == 1) {
        // Nothing was sent for: the registration's operation is removed, not marked.
        const std::string registering = "phase " + std::to_string(static_cast<int>(McpAuthorizationPhase::registering));
        EXPECT_EQ(r.currentAttempt, nullptr);
        EXPECT_EQ(stepCalls, (std::vector<std::string>{"begin registration tracker", registering, "clear oauth-3",
                                                       "abandon " + std::string(kOperation)}));
      }
      cancelMcpAuthorizationAttempt(r);
      EXPECT_EQ(r.currentAttempt, nullptr);
    }
    EXPECT_EQ(memory.liveBlocks(), 0u);
  }
}

// The listener's authorization URL carries the attempt's state and challenge: an attempt that
// ends gives the listener's block back with none of its bytes left, after its sockets closed.
TEST(McpAuthorizationStep, AnEndedAttemptGivesItsListenerBackZeroed) {
  TestStateAllocator listenerMemory;
  std::uint16_t port = 0;
  {
    StateRecord<McpAuthorizationAttempt> a =
        makeStateRecord<McpAuthorizationAttempt>(systemStateAllocator(), systemStateAllocator());
    auto listener = oauth::prepareMcpCallbackListener(oauth::systemRandomSource(), listenerMemory.allocator());
    ASSERT_TRUE(listener.has_value());
    a->listener = std::move(*listener);
    oauth::McpCallbackListener& l = *a->listener;
    port = l.socket.port;
    // As the authorization request step leaves it.
    const std::string url = "https://as.test/authorize?state=" + std::string(l.pkce.state, oauth::kPkceFieldBytes);
    std::copy(url.begin(), url.end(), l.authorizationUrl);
    l.authorizationUrlLength = url.size();
    constexpr std::string_view kIssuer = "https://as.test";
    std::copy(kIssuer.begin(), kIssuer.end(), l.expectedIssuer);
    l.issuerLength = kIssuer.size();
    ASSERT_EQ(listenerMemory.liveBlocks(), 1u);
  }
  EXPECT_EQ(listenerMemory.liveBlocks(), 0u);
  EXPECT_EQ(listenerMemory.freedUnzeroed(), 0u) << "the listener's block is zeroed before it is given back";
  // Its socket was closed, not left open behind zeroed descriptors.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(probe);
}

}  // namespace
}  // namespace app::mcp
