#include "app/mcp/mcp_refresh_worker.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "app/base/state_memory_resource.h"
#include "app/oauth/oauth_discovery.h"
#include "app/oauth/oauth_urls.h"
#include "platform/thread/thread_name.h"

namespace app::mcp {
namespace {

using K = McpRefreshResultKind;

McpRefreshWorkerResult resultOf(K kind) {
  McpRefreshWorkerResult r;
  r.kind = kind;
  return r;
}

const platform::http::ClientConfig& defaultClientConfig() {
  static const platform::http::ClientConfig config;
  return config;
}

}  // namespace

McpRefreshWorkerResult& McpRefreshWorkerResult::operator=(McpRefreshWorkerResult&& other) noexcept {
  if (this != &other) {
    // Destroyed member by member, the tokens before the memory they live in, then built anew.
    std::destroy_at(this);
    std::construct_at(this, std::move(other));
  }
  return *this;
}

McpRefreshWorkerResult refreshMcpGrant(const oauth::OAuthExchanger& x, const McpRefreshWorkerOrder& o) {
  // Discovery's records come from the allocator the order came with.
  const StateAllocator& allocator = o.allocator;
  // Discovery sends nothing that spends the grant: a shortage there is retried later like any
  // other discovery error.
  std::optional<oauth::ProtectedResourceMetadata> resource;
  try {
    auto found = oauth::discoverProtectedResource(x, o.serverUrl, allocator);
    if (!found) return resultOf(K::retryLater);
    resource.emplace(std::move(*found));
  } catch (const std::bad_alloc&) {
    return resultOf(K::retryLater);
  }
  if (resource->resource != std::string_view(o.resource)) return resultOf(K::reauthorizationRequired);
  if (!challengeScopesConsented(resource->challengeScopes, o.scopes)) return resultOf(K::reauthorizationRequired);
  std::optional<oauth::AuthorizationServerMetadata> server;
  try {
    auto found = oauth::discoverAuthorizationServer(x, resource->authorizationServers, o.issuer, allocator);
    if (!found) {
      return resultOf(found.error() == Error::UnsupportedAuthorizationServer ? K::reauthorizationRequired
                                                                             : K::retryLater);
    }
    server.emplace(std::move(*found));
  } catch (const std::bad_alloc&) {
    return resultOf(K::retryLater);
  }
  const auto method = oauth::parseTokenAuthMethod(o.authMethod);
  if (!method) return resultOf(K::retryLater);
  const std::string_view refresh = o.refreshToken.view();
  const auto& offered = server->tokenAuthMethods;
  // The resource's test needs memory: a shortage there is not a resource that no longer fits.
  const auto resourceValid = oauth::checkOAuthUrl(o.resource);
  if (!resourceValid) return resultOf(K::retryLater);
  if (server->issuer != std::string_view(o.issuer) || !oauth::isPrintableText(o.clientId) || !*resourceValid ||
      o.consentEpoch == 0 || o.tokenRevision == 0 || refresh.empty() || refresh.size() > 16'384 ||
      (*method == oauth::TokenEndpointAuthMethod::none) != !o.clientSecret.has_value() ||
      std::find(offered.begin(), offered.end(), *method) == offered.end()) {
    return resultOf(K::reauthorizationRequired);
  }
  // The memory the answer is read into, taken before the refresh is sent: a shortage there has
  // spent nothing and is retried later, and none can come once the server may have answered.
  StateRecord<oauth::OAuthAnswerMemory> memory;
  try {
    memory = makeStateRecord<oauth::OAuthAnswerMemory>(allocator);
  } catch (const std::bad_alloc&) {
    return resultOf(K::retryLater);
  }
  oauth::TokenClient client{o.clientId, std::nullopt, *method, o.resource};
  if (o.clientSecret) client.clientSecret = o.clientSecret->view();
  // The request's fixed buffers lie on this thread's stack, zeroed when the request ends; what
  // else it makes comes from the same allocator, taken before it is sent: a refusal sends nothing
  // and is retried later.
  oauth::OAuthCallBuffers fixed;
  StateMemoryResource buffers(allocator);
  oauth::TokenRequestResult sent =
      oauth::refreshOAuthToken(x, *server, client, refresh, o.issuedAtMs, fixed, memory.get(), &buffers);
  if (sent.outcome == oauth::TokenRequestOutcome::tokens && sent.tokens) {
    McpRefreshWorkerResult r = resultOf(K::refreshed);
    r.memory = std::move(memory);
    r.tokens = std::move(sent.tokens);
    return r;
  }
  // Nothing was sent when the request was cancelled or ran short of memory before it went out.
  if (sent.outcome == oauth::TokenRequestOutcome::notSent &&
      (sent.error == Error::CancelledBeforeSend || sent.error == Error::OutOfMemory)) {
    return resultOf(K::retryLater);
  }
  // A refresh that may have reached the server may have spent the refresh token.
  return resultOf(K::reauthorizationRequired);
}

void runMcpRefreshWorker(McpRefreshWorker& w) noexcept {
  try {
    // The metadata documents' requests are the refresh's memory, over the order's allocator.
    StateMemoryResource memory(w.order.allocator);
    const oauth::OAuthExchangeContext context{w.deadlineNs, &w.cancelWord,
                                              w.clientConfig != nullptr ? w.clientConfig : &defaultClientConfig(),
                                              &memory};
    w.result = refreshMcpGrant(oauth::guardedOAuthExchanger(context), w.order);
  } catch (const std::bad_alloc&) {
    w.result = resultOf(K::reauthorizationRequired);
  }
  const McpHostCallbacks host = w.host;
  w.finished.store(1, std::memory_order_release);
  if (host.wakeMainLoop != nullptr) host.wakeMainLoop(host.hostContext);
}

std::expected<void, Error> startMcpRefreshWorker(McpRefreshWorker& w) noexcept {
  if (!w.thread.startOver<&runMcpRefreshWorker>(w)) return std::unexpected(Error::Unexpected);
  platform::nameThread(w.thread.native_handle(), "orv-mcp-refresh");
  w.attached = true;
  return {};
}

void stopMcpRefreshWorker(McpRefreshWorker& w) noexcept {
  oauth::raiseOAuthCancelWord(w.cancelWord);
  if (w.attached && w.thread.joinable()) w.thread.join();
  w.attached = false;
  if (w.finished.load(std::memory_order_acquire) == 0) {
    w.result = resultOf(K::reauthorizationRequired);
    w.finished.store(1, std::memory_order_release);
  }
}

}  // namespace app::mcp
