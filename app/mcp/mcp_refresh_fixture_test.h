// The refresh scheduler over the real registry callbacks: a grant made through the real
// authorization against the fake OAuth server, a secret lease lending its access token, the
// "QZMCPOAU" timer recorded, and a clock the test moves. Shared by the scheduler's tests and the
// program that runs them under refused allocations.
#pragma once

#include <gtest/gtest.h>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"
#include "app/mcp/mcp_oauth_transitions.h"
#include "app/mcp/mcp_refresh_callbacks.h"
#include "app/mcp/mcp_refresh_scheduler.h"
#include "tests/support/fake_browser.h"
#include "tests/support/fake_oauth_server.h"

namespace app::mcp::testing {

using testing_support::FakeBrowser;
using testing_support::FakeOAuthServer;

// The blocks of allocator the runtime's lease lists hold: each list's buffer, and each list
// memory once (a binding's list moved in brings its memory along).
inline std::uint64_t blocksOfLeaseLists(const McpAuthorizationRuntime& r, const TestStateAllocator& allocator) {
  std::uint64_t blocks = 0;
  const void* memories[2] = {nullptr, nullptr};
  int i = 0;
  for (const McpSecretLeaseList* list : {&r.leases, &r.demandLeases}) {
    if (list->capacity() != 0 && allocator.holds(list->data())) ++blocks;
    const void* memory = list->get_allocator().memory();
    if (memory != nullptr && memory != memories[0] && allocator.holds(memory)) ++blocks;
    memories[i++] = memory;
  }
  return blocks;
}

// The blocks of allocator the connection summary of the running configuration and its proofs
// hold: the summary's document (as a read of its text would make it), its lists' memory when it
// is not the document's, the states' and resolved credentials' buffers, the proofs' buffer and
// each server id that does not fit in the string itself.
inline std::uint64_t blocksOfSummary(const McpConnectionSummary& s, const McpProofSet& proofs,
                                     const TestStateAllocator& allocator) {
  std::uint64_t blocks = 0;
  const void* documentMemory = s.document.memory();
  if (documentMemory != nullptr && allocator.holds(documentMemory)) blocks += blocksOfDocument(s.document);
  const void* counted[4] = {documentMemory, nullptr, nullptr, nullptr};
  int n = 1;
  const auto memoryOnce = [&](const void* memory) {
    if (memory == nullptr || !allocator.holds(memory)) return;
    for (int i = 0; i < n; ++i) {
      if (counted[i] == memory) return;
    }
    counted[n++] = memory;
    ++blocks;
  };
  const auto buffer = [&](const auto& list) {
    memoryOnce(list.get_allocator().memory());
    if (list.capacity() != 0 && allocator.holds(list.data())) ++blocks;
  };
  buffer(s.states);
  buffer(s.resolved);
  buffer(proofs.proofs);
  for (const McpServerProof& p : proofs.proofs) blocks += allocator.holds(p.server_id.data()) ? 1 : 0;
  return blocks;
}

class McpRefreshSchedulerTest : public McpCommandTest {
 protected:
  void SetUp() override {
    McpCommandTest::SetUp();
    config_.caFile = fake_.caFile();
    openManagement();
    McpAuthorizationRuntime& r = composeRuntime(true);
    r.oauthClientConfig = &config_;
    r.config.inherited.caFile = fake_.caFile();
    management_->runtimeReady = true;  // as the composition sets it over the engine's catalog
    r.host.hostContext = this;
    r.host.openUrl = &McpRefreshSchedulerTest::openUrl;
    r.host.showConfirmationPrompt = &McpRefreshSchedulerTest::prompt;
    r.host.readClock = &McpRefreshSchedulerTest::clock;
    r.host.wakeMainLoop = &McpRefreshSchedulerTest::wake;
    now_ = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  void TearDown() override {
    scheduler_.reset();
    McpCommandTest::TearDown();
  }
  static bool openUrl(void* self, std::string_view url) noexcept {
    static_cast<McpRefreshSchedulerTest*>(self)->opened_ = std::string(url);
    return true;
  }
  static std::uint8_t prompt(void* self, std::string_view, std::string_view message, std::string_view) noexcept {
    auto* t = static_cast<McpRefreshSchedulerTest*>(self);
    t->prompts_.emplace_back(message);
    return t->promptAnswer_;
  }
  static McpClockReading clock(void* self) noexcept { return {static_cast<McpRefreshSchedulerTest*>(self)->now_, true}; }
  static void wake(void* self) noexcept { Wakes::wake(&static_cast<McpRefreshSchedulerTest*>(self)->wakes_); }
  static bool arm(void* self, std::uint64_t due) noexcept {
    auto* t = static_cast<McpRefreshSchedulerTest*>(self);
    t->armedAt_ = due;
    return t->timerWorks_;
  }
  static void cancel(void* self) noexcept {
    auto* t = static_cast<McpRefreshSchedulerTest*>(self);
    t->armedAt_.reset();
    ++t->cancels_;
  }

  McpAuthorizationRuntime& runtime() { return *runtimeRecord_; }
  template <class F>
  bool stepUntil(F done) {
    return stepFlowUntil(runtime(), wakes_, done);
  }

  // A ready server whose grant expires in a second, its access token lent by a lease.
  void authorized() {
    createOAuthServer();
    if (::testing::Test::HasFatalFailure()) return;
    signIn();
    if (::testing::Test::HasFatalFailure()) return;
    makeScheduler();
  }
  // The HTTP server of the fake OAuth server, registered for dynamic registration, its grants
  // expiring in a second; not signed in.
  void createOAuthServer() {
    fake_.setExpiresIn(1);
    const std::string payload = R"({"displayName":"Tracker","endpoint":")" + fake_.url("/mcp") +
                                R"(","headerNames":[],"negotiation":"compat_only","timeoutMs":30000,"authMode":"oauth",)"
                                R"("registration":{"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":null},)"
                                R"("expectedDesiredGeneration":"0"})";
    ASSERT_EQ(call("orvane.mcp.createHttpServer", payload), R"({"outcome":"saved","desiredGeneration":"1"})");
  }
  // The refresh scheduler over the runtime, enabled.
  void makeScheduler() {
    scheduler_ = std::make_unique<McpRefreshScheduler>();
    scheduler_->callbacks = mcpRefreshCallbacksFor(runtime(), {this, arm, cancel});
    scheduler_->clientConfig = &config_;
    scheduler_->enabled = true;
  }
  // Signs the server in through the browser; its lease lends the new access token.
  void signIn() {
    opened_.clear();
    ASSERT_EQ(authorizeMcpServer(runtime(), management_->registry.document.generation, server(0)->id).code, 0);
    ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); }));
    FakeBrowser browser({.caFile = fake_.caFile()});
    ASSERT_EQ(browser.open(opened_).status, 200);
    ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
    ASSERT_EQ(oauth().status, kOAuthReady);
    settle();  // the rebind that lends the access token to the connections
    ASSERT_EQ(runtime().leases.size(), 1u);
  }
  const McpOAuthState& oauth() const { return *server(0)->auth.oauth; }
  // Runs the due refresh to its collection.
  bool refreshNow() {
    startDueMcpRefresh(*scheduler_);
    if (scheduler_->attempt == nullptr) return false;
    for (int i = 0; i < 100; ++i) {
      const std::uint64_t seen = wakes_.seen();
      if (scheduleMcpTokenRefresh(*scheduler_)) return true;
      if (!wakes_.waitPast(seen, std::chrono::seconds(60))) return false;
    }
    return false;
  }
  std::size_t refreshRequests() {
    std::size_t n = 0;
    for (const auto& q : fake_.http().requests()) n += q.target == "/token" && q.body.rfind("grant_type=refresh_token", 0) == 0;
    return n;
  }

  FakeOAuthServer fake_;
  platform::http::ClientConfig config_;
  std::string opened_;
  std::vector<std::string> prompts_;
  std::uint8_t promptAnswer_ = 0;
  std::uint64_t now_ = 0;
  std::optional<std::uint64_t> armedAt_;
  int cancels_ = 0;
  bool timerWorks_ = true;
  std::unique_ptr<McpRefreshScheduler> scheduler_;
};

}  // namespace app::mcp::testing
