// The transport contexts a runtime binding builds live in the runtime's allocator: each context
// is a block of it, as are its argument texts, environment, working folder, URL, headers and CA
// file name and the secret values copied into them, and every block goes back to it, the secrets
// zeroed, when the binding is released or a build fails. A real connection runs over such a
// context.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_http_transport.h"
#include "app/mcp/mcp_runtime_config.h"
#include "app/mcp/mcp_stdio_transport.h"
#include "app/mcp/registry_samples_test.h"
#include "app/mcp/transport_blocks_test.h"
#include "tests/support/http_server.h"

namespace app::mcp {
namespace {

using testing::Samples;

// Hands every request to a TestStateAllocator (which counts and refuses them) and keeps every
// live block with its size, so a test can ask whether bytes lie inside one; every block given
// back is looked into for the watched secrets.
class SecretWatch {
 public:
  SecretWatch() = default;
  SecretWatch(const SecretWatch&) = delete;
  SecretWatch& operator=(const SecretWatch&) = delete;

  TestStateAllocator& counter() { return inner_; }
  const StateAllocator& allocator() const { return table_; }
  void watch(std::vector<std::string> secrets) {
    std::lock_guard lock(mutex_);
    secrets_ = std::move(secrets);
  }
  // Whether [p, p + n) lies inside one live block.
  bool inside(const void* p, std::size_t n) const {
    std::lock_guard lock(mutex_);
    const auto* c = static_cast<const char*>(p);
    auto at = blocks_.upper_bound(c);
    if (at == blocks_.begin()) return false;
    --at;
    return c >= at->first && c + n <= at->first + at->second;
  }
  bool inside(std::string_view text) const { return inside(text.data(), text.size()); }
  // Blocks given back that still held a watched secret.
  std::size_t givenBackHoldingSecret() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }

 private:
  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    auto& w = *static_cast<SecretWatch*>(self);
    void* block = w.inner_.allocator().allocate(size, alignment);
    if (block != nullptr) {
      std::lock_guard lock(w.mutex_);
      w.blocks_[static_cast<const char*>(block)] = size;
    }
    return block;
  }
  static void* remap(void*, void*, std::size_t, std::size_t, std::size_t) { return nullptr; }
  static void release(void* self, void* block, std::size_t size, std::size_t alignment) {
    auto& w = *static_cast<SecretWatch*>(self);
    {
      std::lock_guard lock(w.mutex_);
      for (const std::string& secret : w.secrets_) {
        if (memmem(block, size, secret.data(), secret.size()) != nullptr) ++w.holding_;
      }
      w.blocks_.erase(static_cast<const char*>(block));
    }
    w.inner_.allocator().free(block, size, alignment);
  }

  TestStateAllocator inner_;
  StateAllocator table_{this, &SecretWatch::allocate, &SecretWatch::remap, &SecretWatch::release};
  mutable std::mutex mutex_;
  std::map<const char*, std::size_t> blocks_;
  std::vector<std::string> secrets_;
  std::size_t holding_ = 0;
};

// Longer than any text kept inside its string, so each is a block of its own.
constexpr std::string_view kCommand = "/opt/orvane-test/servers/bin/files-server";
constexpr std::string_view kArgument = "--root=/srv/orvane-test/shared-data-folder";
constexpr std::string_view kFolder = "/srv/orvane-test/working-folder-of-the-server";
constexpr std::string_view kVariable = "FILES_SERVER_ACCESS_TOKEN";
constexpr std::string_view kStdioSecret = "stdio-secret-value-0123456789-abcdefghij";
constexpr std::string_view kUrl = "https://mcp.example.com/orvane-test/streamable/mcp";
constexpr std::string_view kHeader = "X-Orvane-Test-Api-Key-Header";
constexpr std::string_view kHeaderSecret = "header-secret-value-0123456789-abcdefghij";
constexpr std::string_view kAccessToken = "access-token-value-0123456789-abcdefghij";

// A loaded summary of the servers, all ready, with the given resolved credentials.
McpConnectionSummary summaryOf(McpList<McpServerRecord> servers,
                               std::initializer_list<std::pair<std::string_view, std::string_view>> resolved) {
  return testing::readySummaryOf(4, std::move(servers), resolved);
}

McpServerRecord stdioServer(Samples& samples) {
  McpServerRecord stdio = samples.stdio("files", "files");
  stdio.transport.command = kCommand;
  stdio.transport.arguments = {{OptText(kArgument), std::nullopt}};
  stdio.transport.cwd = kFolder;
  stdio.transport.environment = {{kVariable, OptText("files/token")}};
  return stdio;
}

McpServerRecord httpServer(Samples& samples) {
  McpServerRecord http = samples.http("docs", "docs", "docs/header");
  http.transport.url = kUrl;
  http.transport.headers = {{kHeader, OptText("docs/header")}};
  return http;
}

// A stdio server, an HTTP server with a header and an OAuth server (whose context holds a lease).
McpConnectionSummary threeServers(Samples& samples) {
  return summaryOf({stdioServer(samples), httpServer(samples), samples.oauth("tracker", "tracker")},
                   {{"files/token", kStdioSecret},
                    {"docs/header", kHeaderSecret},
                    {"tracker/client", "client-secret"},
                    {"tracker/access", kAccessToken},
                    {"tracker/refresh", "refresh-token"}});
}

const McpInheritedEnvironment kInherited{"/usr/bin:/bin", "/etc/orvane-test/certificates/extra-ca-file.pem"};

TEST(McpTransportMemory, TheContextsTheirTextsAndTheirSecretsAreBlocksOfTheRuntimesAllocator) {
  SecretWatch memory;
  memory.watch({std::string(kStdioSecret), std::string(kHeaderSecret), std::string(kAccessToken)});
  {
    Samples samples;
    McpConnectionSummary summary = threeServers(samples);
    McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), summary, kInherited, memory.allocator());
    ASSERT_FALSE(binding.failed) << errorName(binding.error);
    wipeResolvedCredentials(summary);
    ASSERT_EQ(binding.adapter->owners.size(), 3u);

    const auto& stdio = *static_cast<const McpStdioContext*>(binding.adapter->owners[0].context);
    EXPECT_TRUE(memory.inside(&stdio, sizeof stdio));
    EXPECT_TRUE(memory.inside(stdio.argv.data(), stdio.argv.capacity() * sizeof(stdio.argv[0])));
    ASSERT_EQ(stdio.argv.size(), 2u);
    EXPECT_EQ(stdio.argv[0], kCommand);
    for (const auto& argument : stdio.argv) EXPECT_TRUE(memory.inside(argument)) << argument;
    EXPECT_TRUE(memory.inside(stdio.environment.data(), stdio.environment.capacity() * sizeof(stdio.environment[0])));
    ASSERT_EQ(stdio.environment.size(), 2u);
    EXPECT_EQ(stdio.environment[1].name, kVariable);
    EXPECT_EQ(stdio.environment[1].value.view(), kStdioSecret);
    for (const auto& variable : stdio.environment) {
      EXPECT_TRUE(memory.inside(variable.name)) << variable.name;
      EXPECT_TRUE(memory.inside(variable.value.view())) << variable.name;
    }
    ASSERT_TRUE(stdio.workingDirectory.has_value());
    EXPECT_TRUE(memory.inside(*stdio.workingDirectory));

    for (std::size_t i : {1u, 2u}) {
      SCOPED_TRACE(i);
      const auto& http = *static_cast<const McpHttpContext*>(binding.adapter->owners[i].context);
      EXPECT_TRUE(memory.inside(&http, sizeof http));
      EXPECT_TRUE(memory.inside(http.url));
      EXPECT_TRUE(memory.inside(http.caFile));
      EXPECT_EQ(http.caFile, std::string_view(kInherited.caFile));
    }
    const auto& docs = *static_cast<const McpHttpContext*>(binding.adapter->owners[1].context);
    EXPECT_EQ(docs.url, kUrl);
    ASSERT_EQ(docs.headers.size(), 1u);
    EXPECT_TRUE(memory.inside(docs.headers.data(), sizeof(docs.headers[0])));
    EXPECT_TRUE(memory.inside(docs.headers[0].name));
    EXPECT_EQ(docs.headers[0].value.view(), kHeaderSecret);
    EXPECT_TRUE(memory.inside(docs.headers[0].value.view()));
    // What the tests that count every block of the runtime's allocator take the contexts to hold:
    // the stdio context, its two lists, two arguments, PATH's value, the variable's name and
    // value and the folder; each HTTP context, its URL and CA file, and the docs server's list of
    // headers, its name and its value.
    EXPECT_EQ(testing::blocksOfTransports(binding.adapter, memory.counter()), 9u + 6u + 3u);
    const auto& tracker = *static_cast<const McpHttpContext*>(binding.adapter->owners[2].context);
    ASSERT_NE(tracker.lease, nullptr);
    EXPECT_TRUE(memory.inside(tracker.lease, sizeof *tracker.lease));

    releaseMcpRuntimeBinding(binding);
  }
  EXPECT_EQ(memory.counter().liveBlocks(), 0u);
  EXPECT_EQ(memory.givenBackHoldingSecret(), 0u);
}

// Each block of the build refused in turn: the build answers OutOfMemory and leaves no block of
// the allocator behind, and no secret in a block it gave back; past the last block it succeeds.
TEST(McpTransportMemory, EachRefusedBlockOfABuildIsOutOfMemoryWithNothingLeft) {
  Samples samples;
  struct Case {
    const char* name;
    McpConnectionSummary summary;
  };
  Case cases[] = {
      {"stdio", summaryOf({stdioServer(samples)}, {{"files/token", kStdioSecret}})},
      {"http", summaryOf({httpServer(samples)}, {{"docs/header", kHeaderSecret}})},
      {"all three", threeServers(samples)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretWatch memory;
    memory.watch({std::string(kStdioSecret), std::string(kHeaderSecret), std::string(kAccessToken)});
    std::uint64_t refused = 0;
    for (std::uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 400u);
      SCOPED_TRACE(n);
      memory.counter().resetCounts();
      memory.counter().refuseRequest(n);
      McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), c.summary, kInherited, memory.allocator());
      const bool reached = memory.counter().requests() >= n;
      memory.counter().refuseRequest(0);
      if (!reached) {
        ASSERT_FALSE(binding.failed) << errorName(binding.error);
        releaseMcpRuntimeBinding(binding);
        break;
      }
      ++refused;
      EXPECT_TRUE(binding.failed);
      EXPECT_EQ(binding.error, Error::OutOfMemory);
      EXPECT_EQ(binding.adapter, nullptr);
      EXPECT_EQ(memory.counter().liveBlocks(), 0u);
      releaseMcpRuntimeBinding(binding);
    }
    // The context, its lists, its texts and its secrets were among the refused blocks.
    EXPECT_GE(refused, 5u);
    EXPECT_EQ(memory.counter().liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingSecret(), 0u);
  }
}

// Stdio: a shell that answers each line with an object holding its id and the credential variable
// it was given, over a context built in a test allocator.
TEST(McpTransportMemory, AStdioConnectionRunsOverAContextInTheRuntimesAllocator) {
  SecretWatch memory;
  memory.watch({std::string(kStdioSecret)});
  {
    Samples samples;
    McpServerRecord server = samples.stdio("echo", "echo");
    server.transport.command = "sh";
    server.transport.arguments = {
        {OptText("-c"), std::nullopt},
        {OptText("while read -r line; do echo \"{\\\"id\\\":1,\\\"key\\\":\\\"$FILES_SERVER_ACCESS_TOKEN\\\"}\"; done"),
         std::nullopt}};
    server.transport.cwd = std::nullopt;
    server.transport.environment = {{kVariable, OptText("files/token")}};
    McpConnectionSummary summary = summaryOf({server}, {{"files/token", kStdioSecret}});
    McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), summary, kInherited, memory.allocator());
    ASSERT_FALSE(binding.failed) << errorName(binding.error);
    wipeResolvedCredentials(summary);
    const McpConnectorOwner& owner = binding.adapter->owners[0];
    ASSERT_TRUE(memory.inside(owner.context, sizeof(McpStdioContext)));
    for (int round = 0; round < 2; ++round) {
      auto connection = owner.operations.open(owner.context, 2, 2, 1);
      ASSERT_TRUE(connection.has_value()) << static_cast<int>(connection.error());
      auto reply = owner.operations.request(*connection, R"({"id":1})", 30000, nullptr);
      ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
      EXPECT_EQ(reply->body.view(), R"({"id":1,"key":")" + std::string(kStdioSecret) + R"("})");
      owner.operations.close(*connection);
    }
    releaseMcpRuntimeBinding(binding);
  }
  EXPECT_EQ(memory.counter().liveBlocks(), 0u);
  EXPECT_EQ(memory.givenBackHoldingSecret(), 0u);
}

// HTTP: a local server on 127.0.0.1 gets the configured header from a context built in a test
// allocator.
TEST(McpTransportMemory, AnHttpConnectionRunsOverAContextInTheRuntimesAllocator) {
  testing_support::HttpServer local;
  local.setHandler([](const testing_support::RecordedRequest&) {
    return testing_support::ScriptedResponse{
        .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"id":1,"result":{}})"};
  });
  const std::string url = local.url("/mcp");
  SecretWatch memory;
  memory.watch({std::string(kHeaderSecret)});
  {
    Samples samples;
    McpServerRecord server = httpServer(samples);
    server.transport.url = url;
    McpConnectionSummary summary = summaryOf({server}, {{"docs/header", kHeaderSecret}});
    McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), summary, {std::nullopt, {}}, memory.allocator());
    ASSERT_FALSE(binding.failed) << errorName(binding.error);
    wipeResolvedCredentials(summary);
    const McpConnectorOwner& owner = binding.adapter->owners[0];
    ASSERT_TRUE(memory.inside(owner.context, sizeof(McpHttpContext)));
    auto connection = owner.operations.open(owner.context, 2, 2, 1);
    ASSERT_TRUE(connection.has_value());
    auto reply = owner.operations.request(*connection, R"({"id":1})", 30000, nullptr);
    ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
    EXPECT_EQ(reply->body.view(), R"({"id":1,"result":{}})");
    owner.operations.close(*connection);
    releaseMcpRuntimeBinding(binding);
  }
  const auto requests = local.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header(kHeader), std::optional<std::string_view>(kHeaderSecret));
  EXPECT_EQ(memory.counter().liveBlocks(), 0u);
  EXPECT_EQ(memory.givenBackHoldingSecret(), 0u);
}

}  // namespace
}  // namespace app::mcp
