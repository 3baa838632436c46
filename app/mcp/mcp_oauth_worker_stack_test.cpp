// The sign-in worker's registration and code exchange keep their requests' fixed buffers on the
// worker thread's stack: run on a thread started with no attributes, as the worker's is, against
// the fake OAuth server on 127.0.0.1, neither asks the runtime's allocator for a block of them.
#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_oauth_worker_order_test.h"
#include "app/oauth/exchange_guard.h"
#include "tests/support/fake_oauth_server.h"

namespace app::mcp {
namespace {

// The process allocator, noting the size of every block asked of it.
class SizeNotingAllocator {
 public:
  const StateAllocator& allocator() const noexcept { return table_; }
  std::vector<std::size_t> sizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  void note(std::size_t size) {
    std::lock_guard lock(mutex_);
    sizes_.push_back(size);
  }
  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    static_cast<SizeNotingAllocator*>(self)->note(size);
    return systemStateAllocator().allocate(size, alignment);
  }
  static void* remap(void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
    static_cast<SizeNotingAllocator*>(self)->note(newSize);
    return systemStateAllocator().remap(block, oldSize, alignment, newSize);
  }
  static void free(void*, void* block, std::size_t size, std::size_t alignment) {
    systemStateAllocator().free(block, size, alignment);
  }

  StateAllocator table_{this, allocate, remap, free};
  mutable std::mutex mutex_;
  std::vector<std::size_t> sizes_;
};

TEST(McpOAuthWorkerStack, TheRequestsFixedBuffersAreNoBlockOfTheRuntimesAllocator) {
  using M = oauth::TokenEndpointAuthMethod;
  struct Case {
    const char* what;
    McpOAuthOrderKind kind;
    M method;
    const char* target;
  };
  const Case cases[] = {
      {"a registration", McpOAuthOrderKind::registration, M::none, "/register"},
      {"a code exchange with none", McpOAuthOrderKind::exchange, M::none, "/token"},
      {"a code exchange with client_secret_basic", McpOAuthOrderKind::exchange, M::client_secret_basic, "/token"},
  };
  testing_support::FakeOAuthServer fake;
  platform::http::ClientConfig config;
  config.caFile = fake.caFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SizeNotingAllocator noting;
    McpDiscoveryResult discovery = testing::discoveredServer(fake.origin(), fake.url("/token"), fake.url("/register"));
    discovery.server.tokenAuthMethods = {c.method};
    const std::size_t sentBefore = fake.http().requests().size();
    {
      McpOAuthWorker w(noting.allocator());
      w.clientConfig = &config;
      testing::fillSoundOrder(w, c.kind, discovery, fake.url("/mcp"));
      if (c.method != M::none) w.order.clientSecret = oauth::SecretBytes(std::string_view("s3cret"));
      w.order.method = c.method;
      std::thread worker([&] { runMcpOAuthWorker(w); });
      worker.join();
      ASSERT_EQ(w.finished.load(), 1);
      if (c.kind == McpOAuthOrderKind::registration) {
        EXPECT_EQ(w.result.kind, McpOAuthResultKind::registered);
      }
    }
    const auto& requests = fake.http().requests();
    ASSERT_EQ(requests.size(), sentBefore + 1);
    EXPECT_EQ(requests.back().target, c.target);
    const std::vector<std::size_t> sizes = noting.sizes();
    EXPECT_FALSE(sizes.empty());  // the answer memory and the exchange's request are the allocator's
    for (std::size_t size : sizes) {
      EXPECT_NE(size, sizeof(oauth::OAuthRequestBuffers));
      EXPECT_NE(size, sizeof(oauth::BasicCredentialBuffers));
      EXPECT_LT(size, sizeof(oauth::OAuthRequestBuffers) + sizeof(oauth::BasicCredentialBuffers));
    }
  }
}

}  // namespace
}  // namespace app::mcp
