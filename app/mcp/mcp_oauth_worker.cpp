#include "app/mcp/mcp_oauth_worker.h"

#include <algorithm>
#include <memory>
#include <new>

#include "app/oauth/loopback_listener.h"
#include "app/oauth/oauth_exchange.h"
#include "app/oauth/oauth_urls.h"

namespace app::mcp {
namespace {

using oauth::TokenEndpointAuthMethod;
using Class = McpOAuthFailureClass;

void fail(McpOAuthWorker& w, Class c) {
  w.result = McpOAuthWorkerResult{};
  w.result.kind = McpOAuthResultKind::failed;
  w.result.failure = c;
}

void runDiscovery(McpOAuthWorker& w, const oauth::OAuthExchanger& x) {
  // The records' arenas come from the runtime's allocator, like the worker itself.
  const StateAllocator& allocator = w.memory.stateAllocator();
  auto resource = oauth::discoverProtectedResource(x, w.order.serverUrl, allocator);
  if (!resource || resource->authorizationServers.empty()) return fail(w, Class::refusedBeforeSending);
  auto server = oauth::discoverAuthorizationServer(x, resource->authorizationServers,
                                                   resource->authorizationServers.front(), allocator);
  if (!server) return fail(w, Class::refusedBeforeSending);
  w.result.kind = McpOAuthResultKind::discovered;
  w.result.discovered = McpDiscoveryResult{std::move(*resource), std::move(*server)};
}

// The memory an answer is read into, from the runtime's allocator, taken before the request is
// sent: none when the allocator refuses it.
StateRecord<oauth::OAuthAnswerMemory> answerMemory(const McpOAuthWorker& w) noexcept {
  try {
    return makeStateRecord<oauth::OAuthAnswerMemory>(w.memory.stateAllocator());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void runRegistration(McpOAuthWorker& w, const oauth::OAuthExchanger& x) {
  const McpDiscoveryResult* d = w.order.discovery;
  if (d == nullptr || !d->server.registrationEndpoint || !oauth::isLoopbackRedirectUri(w.order.redirectUri)) {
    return fail(w, Class::refusedBeforeSending);
  }
  StateRecord<oauth::OAuthAnswerMemory> memory = answerMemory(w);
  if (memory == nullptr) return fail(w, Class::refusedBeforeSending);
  // The request's fixed buffers lie on this thread's stack, zeroed when the request ends; only
  // its HTTP request comes from the runtime's allocator, taken before it is sent.
  oauth::OAuthCallBuffers fixed;
  oauth::RegistrationResult r =
      oauth::registerOAuthClient(x, d->server, w.order.redirectUri, fixed, memory.get(), &w.memory);
  switch (r.outcome) {
    case oauth::RegistrationOutcome::registered:
      w.result.kind = McpOAuthResultKind::registered;
      w.result.memory = std::move(memory);
      w.result.registration = std::move(r.registration);
      return;
    case oauth::RegistrationOutcome::rejected: return fail(w, Class::registrationRejected);
    // Only the exchange's own cancel before sending is class 1: a check that failed first is a
    // refusal whatever the cancel word says by then.
    case oauth::RegistrationOutcome::notSent:
      return fail(w, r.error == Error::CancelledBeforeSend ? Class::cancelledBeforeSending
                                                           : Class::refusedBeforeSending);
    case oauth::RegistrationOutcome::indeterminate: return fail(w, Class::outcomeUnknown);
  }
}

void runCallback(McpOAuthWorker& w) {
  oauth::McpCallbackListener* l = w.order.listener;
  if (l == nullptr || l->armed == 0) return fail(w, Class::refusedBeforeSending);
  // The code is kept in the worker's code memory, from the runtime's allocator, which the result
  // carries on: the worker is gone before the code reaches the exchange order.
  if (w.codeMemory == nullptr) return fail(w, Class::refusedBeforeSending);
  StateRecord<oauth::AuthorizationCodeMemory> memory = std::move(w.codeMemory);
  oauth::McpCallbackHandlerState state = oauth::callbackStateFor(*l, memory.get());
  auto served = oauth::serveMcpOAuthCallback(l->socket, oauth::mcpCallbackHandler(state), w.deadlineNs);
  if (!served || !state.done) return fail(w, Class::refusedBeforeSending);  // the state's code wipes itself
  w.result.kind = McpOAuthResultKind::callbackReceived;
  w.result.listenerId = l->listenerId;
  w.result.callbackFailed = state.failed;
  w.result.holdCode(std::move(memory), std::move(state.code));
}

void runExchange(McpOAuthWorker& w, const oauth::OAuthExchanger& x) {
  const McpOAuthWorkerOrder& o = w.order;
  const McpDiscoveryResult* d = o.discovery;
  const bool secretMatches = (o.method == TokenEndpointAuthMethod::none) == !o.clientSecret.has_value();
  if (d == nullptr || !oauth::isPrintableText(o.clientId) || !oauth::isLoopbackRedirectUri(o.redirectUri) ||
      !oauth::isValidOAuthUrl(o.resource) || o.codeVerifier.view().size() != 43 || !secretMatches ||
      std::find(d->server.tokenAuthMethods.begin(), d->server.tokenAuthMethods.end(), o.method) ==
          d->server.tokenAuthMethods.end()) {
    return fail(w, Class::refusedBeforeSending);
  }
  StateRecord<oauth::OAuthAnswerMemory> memory = answerMemory(w);
  if (memory == nullptr) return fail(w, Class::refusedBeforeSending);
  oauth::TokenClient client{o.clientId, std::nullopt, o.method, o.resource};
  if (o.clientSecret) client.clientSecret = o.clientSecret->view();
  // The request's fixed buffers on this thread's stack, as the registration's.
  oauth::OAuthCallBuffers fixed;
  oauth::TokenRequestResult r =
      oauth::exchangeAuthorizationCode(x, d->server, client, o.code.view(), o.codeVerifier.view(), o.redirectUri,
                                       o.issuedAtMs, fixed, memory.get(), &w.memory);
  switch (r.outcome) {
    case oauth::TokenRequestOutcome::tokens:
      w.result.kind = McpOAuthResultKind::tokensReceived;
      w.result.memory = std::move(memory);
      w.result.tokens = std::move(r.tokens);
      return;
    case oauth::TokenRequestOutcome::invalidGrant: return fail(w, Class::invalidGrant);
    case oauth::TokenRequestOutcome::notSent:
      return fail(w, r.error == Error::CancelledBeforeSend ? Class::cancelledBeforeSending
                                                           : Class::refusedBeforeSending);
    case oauth::TokenRequestOutcome::failed: return fail(w, Class::outcomeUnknown);
  }
}

}  // namespace

McpOAuthWorkerResult& McpOAuthWorkerResult::operator=(McpOAuthWorkerResult&& other) noexcept {
  if (this != &other) {
    // Destroyed member by member, the answer before the memory it lives in, then built anew.
    std::destroy_at(this);
    std::construct_at(this, std::move(other));
  }
  return *this;
}

void McpOAuthWorkerResult::holdCode(StateRecord<oauth::AuthorizationCodeMemory> held,
                                    oauth::SecretBytes&& received) noexcept {
  // Made anew by move construction, which keeps the received code's memory (an assignment
  // would copy it into the default one), and dropped before the memory it lived in.
  std::destroy_at(&code);
  std::construct_at(&code, std::move(received));
  codeMemory = std::move(held);
}

void runMcpOAuthWorker(McpOAuthWorker& w) noexcept {
  try {
    // The probe's and the metadata documents' requests are the worker's memory too.
    const oauth::OAuthExchangeContext context{w.deadlineNs, &w.cancelWord, w.clientConfig, &w.memory};
    const oauth::OAuthExchanger exchanger = w.exchangeOverride ? *w.exchangeOverride : oauth::guardedOAuthExchanger(context);
    w.result = McpOAuthWorkerResult{};
    switch (w.order.kind) {
      case McpOAuthOrderKind::discovery: runDiscovery(w, exchanger); break;
      case McpOAuthOrderKind::registration: runRegistration(w, exchanger); break;
      case McpOAuthOrderKind::callback: runCallback(w); break;
      case McpOAuthOrderKind::exchange: runExchange(w, exchanger); break;
    }
  } catch (const std::bad_alloc&) {
    // A registration or exchange may already have been sent.
    fail(w, w.order.kind == McpOAuthOrderKind::registration || w.order.kind == McpOAuthOrderKind::exchange
                ? Class::outcomeUnknown
                : Class::refusedBeforeSending);
  }
  const McpHostCallbacks host = w.host;
  w.finished.store(1, std::memory_order_release);
  if (host.wakeMainLoop != nullptr) host.wakeMainLoop(host.hostContext);
}

void cancelMcpOAuthWorker(McpOAuthWorker& w) noexcept {
  oauth::raiseOAuthCancelWord(w.cancelWord);
  if (w.order.kind == McpOAuthOrderKind::callback && w.order.listener != nullptr && w.order.listener->armed != 0) {
    oauth::requestListenerStop(w.order.listener->socket);
  }
}

}  // namespace app::mcp
