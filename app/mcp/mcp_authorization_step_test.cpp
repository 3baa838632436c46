// The step that collects a sign-in's callback: only the callback of the listener the attempt
// armed goes on to a code exchange; any other ends the attempt first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/oauth/callback_server.h"
#include "app/oauth/pkce.h"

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

}  // namespace
}  // namespace app::mcp
