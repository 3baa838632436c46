// The transport contexts a runtime binding builds live in the runtime's allocator: each context
// is a block of it, as are its argument texts, environment, working folder, URL, headers and CA
// file name and the secret values copied into them, and every block goes back to it, the secrets
// zeroed, when the binding is released or a build fails. A real connection runs over such a
// context, and its records and the rooms of its exchanges are blocks of that allocator too, given
// back zeroed once the exchange or the connection ends; each refused in turn fails the open or the
// exchange and leaves nothing behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
#include "app/mcp/wiped_room.h"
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
  // Refuses the next request of exactly size bytes, whatever its number (0: none).
  void refuseSize(std::size_t size) {
    std::lock_guard lock(mutex_);
    refuseSize_ = size;
  }
  // Blocks of exactly that size given back so far.
  std::size_t givenBackOfSize(std::size_t size) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const std::size_t given : givenBack_) count += given == size ? 1 : 0;
    return count;
  }

 private:
  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    auto& w = *static_cast<SecretWatch*>(self);
    {
      std::lock_guard lock(w.mutex_);
      if (w.refuseSize_ != 0 && size == w.refuseSize_) {
        w.refuseSize_ = 0;
        return nullptr;
      }
    }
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
      w.givenBack_.push_back(size);
    }
    w.inner_.allocator().free(block, size, alignment);
  }

  TestStateAllocator inner_;
  StateAllocator table_{this, &SecretWatch::allocate, &SecretWatch::remap, &SecretWatch::release};
  mutable std::mutex mutex_;
  std::map<const char*, std::size_t> blocks_;
  std::vector<std::string> secrets_;
  std::size_t holding_ = 0;
  std::size_t refuseSize_ = 0;
  std::vector<std::size_t> givenBack_;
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

// A shell that answers each line with a log notice carrying the credential variable it was given
// past the answer's length (the transport skips the notice as a server message) and then an object
// holding its id and the credential.
constexpr std::string_view kNoticeThenAnswer =
    R"(pad=$(head -c 3000 /dev/zero | tr '\0' x); while read -r line; do )"
    R"(printf '{"method":"notifications/message","params":{"data":"%s %s"}}\n' "$pad" "$FILES_SERVER_ACCESS_TOKEN"; )"
    R"(printf '{"id":1,"key":"%s"}\n' "$FILES_SERVER_ACCESS_TOKEN"; done)";

// A room is one block, handed out here filled with 0xA5; when it goes back, every byte it was
// written (as far as it ever reached, across clears) is zero and the bytes past them untouched.
TEST(McpTransportMemory, ARoomZeroesEveryByteItWasWrittenBeforeItGoesBack) {
  struct Book {
    std::size_t allocations = 0;
    bool refuse = false;
    std::string givenBack;  // the last block given back, as it was
  } book;
  StateAllocator allocator;
  allocator.context = &book;
  allocator.allocateFn = [](void* self, std::size_t size, std::size_t) -> void* {
    auto& b = *static_cast<Book*>(self);
    ++b.allocations;
    if (b.refuse) return nullptr;
    void* block = std::malloc(size);
    std::memset(block, 0xA5, size);
    return block;
  };
  allocator.remapFn = [](void*, void*, std::size_t, std::size_t, std::size_t) -> void* { return nullptr; };
  allocator.freeFn = [](void* self, void* block, std::size_t size, std::size_t) {
    static_cast<Book*>(self)->givenBack.assign(static_cast<const char*>(block), size);
    std::free(block);
  };
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // "" clears the room
  };
  const Case cases[] = {
      {"nothing written", {}},
      {"one text", {"answer-secret"}},
      {"the room full", {std::string(64, 's')}},
      {"a clear, then less", {"answer-secret", "", "ab"}},
      {"a clear, then more", {"ab", "", "answer-secret-and-more"}},
      {"pieces", {"ab", "cd", "ef"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t reached = 0;  // the most bytes the room ever held
    {
      McpWipedRoom room(allocator, 64);
      ASSERT_TRUE(room.ok());
      std::string held;
      for (const std::string& write : c.writes) {
        if (write.empty()) {
          room.clear();
          held.clear();
          EXPECT_EQ(room.size(), 0u);
          continue;
        }
        ASSERT_TRUE(room.append(write));
        held += write;
        EXPECT_EQ(room.view(), held);
        reached = std::max(reached, held.size());
      }
      // A text that does not fit leaves the room as it was; one byte that fits is taken.
      EXPECT_FALSE(room.append(std::string(64 - held.size() + 1, 'o')));
      EXPECT_EQ(room.view(), held);
      if (held.size() < 64) {
        EXPECT_TRUE(room.push('p'));
        EXPECT_EQ(room.view(), held + 'p');
        reached = std::max(reached, held.size() + 1);
      } else {
        EXPECT_FALSE(room.push('p'));
      }
    }
    ASSERT_EQ(book.givenBack.size(), 64u);
    EXPECT_EQ(book.givenBack.substr(0, reached), std::string(reached, '\0'));
    EXPECT_EQ(book.givenBack.substr(reached), std::string(64 - reached, '\xA5'));
  }
  // A refused room holds nothing, takes nothing and gives nothing back.
  book.refuse = true;
  book.givenBack.clear();
  {
    McpWipedRoom room(allocator, 64);
    EXPECT_FALSE(room.ok());
    EXPECT_EQ(room.capacity(), 0u);
    EXPECT_FALSE(room.push('x'));
    EXPECT_TRUE(room.append(""));
  }
  EXPECT_TRUE(book.givenBack.empty());
}

// A failure note's tail is masked in copies made in the note's memory: none of them goes back
// holding what the secret was, neither the bytes a "***" shorter than the secret leaves past the
// text's end, nor the block a "***" longer than a short secret would outgrow. The note's tail,
// its secrets and every copy are blocks of the watch, and each watched text is one the child
// printed unmasked: the secret whole, and its end, which the shorter text leaves behind it.
TEST(McpTransportMemory, AFailuresTailIsMaskedInCopiesGivenBackWithoutTheSecret) {
  constexpr std::string_view kSecret = "tail-secret-value-0123456789-klmnopqrst";
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string printed;
    std::string_view masked;
  };
  const Case cases[] = {
      {"a secret at the end", {std::string(kSecret)}, "refused " + std::string(kSecret) + "\n", "refused ***"},
      {"a secret inside", {std::string(kSecret)}, "refused " + std::string(kSecret) + " at start\n",
       "refused *** at start"},
      {"a short secret before a long one", {"ab", std::string(kSecret)},
       "refused " + std::string(kSecret) + " with ab\n", "refused *** with ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretWatch memory;
    memory.watch({std::string(kSecret), std::string(kSecret.substr(8))});
    {
      StateMemoryResource noteMemory(memory.allocator());
      auto note = std::make_shared<McpServerFailureNote>(&noteMemory);
      for (const std::string& secret : c.secrets) note->secrets.emplace_back(secret, &noteMemory);
      appendMcpErrorTail(note->errorTail, c.printed);
      note->last = McpFailureReport{McpFailureReason::exited, 1, 0, {}};
      const std::size_t before = memory.counter().liveBlocks();
      EXPECT_EQ(readMcpFailure(note).errorTail, c.masked);
      EXPECT_EQ(memory.counter().liveBlocks(), before);
      EXPECT_EQ(memory.givenBackHoldingSecret(), 0u);
    }
    EXPECT_EQ(memory.counter().liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingSecret(), 0u);
  }
}

// Each block of the note's memory refused in turn while a failure is read: the report keeps the
// failure, with the masked tail or none, never an unmasked one, and nothing is left or given back
// holding the secret.
TEST(McpTransportMemory, AFailureReadShortOfMemoryKeepsItsReason) {
  constexpr std::string_view kSecret = "tail-secret-value-0123456789-klmnopqrst";
  bool refused = true;
  std::size_t bare = 0;
  for (std::uint64_t n = 1; refused; ++n) {
    SCOPED_TRACE(n);
    SecretWatch memory;
    memory.watch({std::string(kSecret)});
    {
      StateMemoryResource noteMemory(memory.allocator());
      auto note = std::make_shared<McpServerFailureNote>(&noteMemory);
      note->secrets.emplace_back(kSecret, &noteMemory);
      appendMcpErrorTail(note->errorTail, "refused " + std::string(kSecret) + "\n");
      note->last = McpFailureReport{McpFailureReason::exited, 4, 0, {}};
      const std::uint64_t taken = memory.counter().requests();
      memory.counter().refuseRequest(taken + n);
      std::array<std::byte, 1024> viewBytes;
      std::pmr::monotonic_buffer_resource view(viewBytes.data(), viewBytes.size(), std::pmr::null_memory_resource());
      const McpFailureReport report = readMcpFailure(note, &view);
      refused = memory.counter().requests() >= taken + n;
      memory.counter().refuseRequest(0);
      EXPECT_EQ(report.reason, McpFailureReason::exited);
      EXPECT_EQ(report.exitStatus, 4);
      if (refused) {
        EXPECT_TRUE(report.errorTail.empty()) << report.errorTail;
        bare += 1;
      } else {
        EXPECT_EQ(report.errorTail, "refused ***");
      }
    }
    EXPECT_EQ(memory.counter().liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingSecret(), 0u);
  }
  EXPECT_GE(bare, 2u);  // the list of secrets, then the masking's copies
}

// Stdio, over a context built in a test allocator: each connection is two blocks of it (the
// connection and its process record), and the child's environment block and each request's
// answer room (the line limit whole) are blocks of it given back zeroed.
TEST(McpTransportMemory, AStdioConnectionRunsOverAContextInTheRuntimesAllocator) {
  SecretWatch memory;
  memory.watch({std::string(kStdioSecret)});
  {
    Samples samples;
    McpServerRecord server = samples.stdio("echo", "echo");
    server.transport.command = "sh";
    server.transport.arguments = {{OptText("-c"), std::nullopt}, {OptText(kNoticeThenAnswer), std::nullopt}};
    server.transport.cwd = std::nullopt;
    server.transport.environment = {{kVariable, OptText("files/token")}};
    McpConnectionSummary summary = summaryOf({server}, {{"files/token", kStdioSecret}});
    McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), summary, kInherited, memory.allocator());
    ASSERT_FALSE(binding.failed) << errorName(binding.error);
    wipeResolvedCredentials(summary);
    const McpConnectorOwner& owner = binding.adapter->owners[0];
    ASSERT_TRUE(memory.inside(owner.context, sizeof(McpStdioContext)));
    const std::uint64_t built = memory.counter().liveBlocks();
    std::size_t requests = 0;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto connection = owner.operations.open(owner.context, 2, 2, 1);
      ASSERT_TRUE(connection.has_value()) << static_cast<int>(connection.error());
      EXPECT_TRUE(memory.inside(*connection, 1));
      EXPECT_EQ(memory.counter().liveBlocks(), built + 2);
      for (int exchange = 0; exchange < 2; ++exchange) {
        auto reply = owner.operations.request(*connection, R"({"id":1})", 30000, nullptr);
        ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
        EXPECT_EQ(reply->body.view(), R"({"id":1,"key":")" + std::string(kStdioSecret) + R"("})");
        EXPECT_EQ(memory.givenBackOfSize(kMcpStdioMaxLine), ++requests);
      }
      EXPECT_EQ(memory.counter().liveBlocks(), built + 2);
      owner.operations.close(*connection);
      EXPECT_EQ(memory.counter().liveBlocks(), built);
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

// A stdio context in the watch's allocator whose child, command started along path, prints the
// notice and the answer above.
McpStdioContext* noticeThenAnswerContext(SecretWatch& memory, std::string_view command = "/bin/sh",
                                         std::string_view path = "/usr/bin:/bin") {
  McpStdioContext* context = makeMcpStdioContext(memory.allocator());
  context->addArgument(command);
  context->addArgument("-c");
  context->addArgument(kNoticeThenAnswer);
  context->addVariable("PATH", path);
  context->addVariable(kVariable, kStdioSecret);
  return context;
}

// Each block a stdio connection takes refused in turn, in the order they are taken: the open or
// the request answers 7 (unusable), a request after a refused one too, and once the connection is
// closed no block of it is left and none given back holds the credential. What each refusal did
// is written down ("open 7", "request 7") and the list compared at the end.
TEST(McpTransportMemory, EachRefusedBlockOfAStdioConnectionIsUnusableWithNothingLeft) {
  // A command with a "/" is run as it is; one without is looked up along PATH, each candidate
  // path written in one text of the context's memory, longer here than a text kept inside its
  // string: one block more for the open.
  struct Case {
    const char* command;
    const char* path;
    std::size_t openBlocks;
  };
  for (const Case& c : {Case{"/bin/sh", "/usr/bin:/bin", 5}, Case{"sh", "/nonexistent/orvane-test/bin::/bin", 6}}) {
    SCOPED_TRACE(c.command);
    SecretWatch memory;
    memory.watch({std::string(kStdioSecret)});
    McpStdioContext* context = noticeThenAnswerContext(memory, c.command, c.path);
    const McpTransportOperations& operations = mcpStdioOperations();
    const std::uint64_t built = memory.counter().liveBlocks();
    std::vector<std::string> refusals;
    for (std::uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 20u);
      SCOPED_TRACE(n);
      memory.counter().resetCounts();
      memory.counter().refuseRequest(n);
      auto connection = operations.open(context, 2, 2, 1);
      if (!connection) {
        memory.counter().refuseRequest(0);
        refusals.push_back("open " + std::to_string(static_cast<int>(connection.error())));
        EXPECT_EQ(context->liveConnections.load(), 0u);
        EXPECT_EQ(memory.counter().liveBlocks(), built);
        continue;
      }
      auto reply = operations.request(*connection, R"({"id":1})", 30000, nullptr);
      const bool reached = memory.counter().requests() >= n;
      memory.counter().refuseRequest(0);
      if (reply) {
        EXPECT_FALSE(reached);
        EXPECT_EQ(reply->body.view(), R"({"id":1,"key":")" + std::string(kStdioSecret) + R"("})");
      } else {
        refusals.push_back("request " + std::to_string(static_cast<int>(reply.error())));
        auto again = operations.request(*connection, R"({"id":2})", 30000, nullptr);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), McpTransportCode::unusable);
      }
      reply = std::unexpected(McpTransportCode::unusable);
      operations.close(*connection);
      EXPECT_EQ(memory.counter().liveBlocks(), built);
      if (!reached) break;
    }
    // The process record, the connection, the program's path when looked up, the argument vector
    // handed to exec, the environment's
    // texts and its list; then the answer's room, the blocks of the notice's parse (at least one:
    // it holds the credential) and the answer's copy, each refused a request that answers 7.
    ASSERT_GE(refusals.size(), c.openBlocks + 3);
    std::vector<std::string> want(c.openBlocks, "open 7");
    want.resize(refusals.size(), "request 7");
    EXPECT_EQ(refusals, want);
    operations.destroy(context);
    EXPECT_EQ(memory.counter().liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingSecret(), 0u);
  }
}

// An HTTP server on 127.0.0.1 that gives each POST a session id too long to sit inside a string
// and an answer carrying a secret, as JSON or as an event stream whose first event (a ping)
// carries it too, past the answer's length, and whose second is a notification carrying it (read
// to tell it from the answer); a DELETE gets 200.
constexpr std::string_view kAnswerSecret = "answer-secret-value-0123456789-abcdefghij";
constexpr std::string_view kSessionId = "session-0123456789-abcdefghijklmnopqrstuvwxyz";

testing_support::ScriptedResponse answerOf(const testing_support::RecordedRequest& request, bool events) {
  if (request.method == "DELETE") return {.status = 200};
  const std::string answer = R"({"id":1,"result":{"key":")" + std::string(kAnswerSecret) + R"("}})";
  if (!events) {
    return {.status = 200,
            .headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", std::string(kSessionId)}},
            .body = answer};
  }
  return {.status = 200,
          .headers = {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", std::string(kSessionId)}},
          .body = "event: ping\ndata: " + std::string(3000, 'x') + std::string(kAnswerSecret) +
                  "\n\ndata: {\"method\":\"notifications/message\",\"params\":{\"data\":\"" +
                  std::string(kAnswerSecret) + "\"}}\n\ndata: " + answer + "\n\n"};
}

// The outcomes with each run of equal ones written once, and the length of each run: how many
// blocks a step of the HTTP client takes is its own affair, the order of the steps is not.
struct Runs {
  std::vector<std::string> outcomes;
  std::vector<std::size_t> lengths;
};
Runs runsOf(const std::vector<std::string>& outcomes) {
  Runs runs;
  for (const std::string& outcome : outcomes) {
    if (!runs.outcomes.empty() && runs.outcomes.back() == outcome) {
      ++runs.lengths.back();
    } else {
      runs.outcomes.push_back(outcome);
      runs.lengths.push_back(1);
    }
  }
  return runs;
}

// A context in the watch's allocator for url with the configured header and a lease of the
// access token.
McpHttpContext* leasedContext(SecretWatch& memory, const std::string& url) {
  McpHttpContext* context = makeMcpHttpContext(memory.allocator());
  context->url = url;
  context->addHeader(kHeader, kHeaderSecret);
  context->lease = createSecretLease(posixStoreIo(), "docs", kAccessToken, 1, 1, memory.allocator());
  return context;
}

// HTTP, over a context in a test allocator: a connection is a block of it and so is its session
// id; each exchange's answer room (the body limit whole) and its authorization text are blocks of
// it given back zeroed, for an event stream as for a JSON body.
TEST(McpTransportMemory, AnHttpConnectionsRecordsAndRoomsAreBlocksOfTheRuntimesAllocator) {
  for (const bool events : {false, true}) {
    SCOPED_TRACE(events ? "event stream" : "json");
    testing_support::HttpServer local;
    local.setHandler([events](const testing_support::RecordedRequest& request) { return answerOf(request, events); });
    SecretWatch memory;
    memory.watch({std::string(kHeaderSecret), std::string(kAccessToken), std::string(kAnswerSecret)});
    McpHttpContext* context = leasedContext(memory, local.url("/mcp"));
    ASSERT_NE(context->lease, nullptr);
    const McpTransportOperations& operations = mcpHttpOperations();
    const std::uint64_t built = memory.counter().liveBlocks();
    auto connection = operations.open(context, 2, 2, 1);
    ASSERT_TRUE(connection.has_value());
    EXPECT_TRUE(memory.inside(*connection, 1));
    EXPECT_EQ(memory.counter().liveBlocks(), built + 1);
    for (std::size_t exchange = 1; exchange <= 2; ++exchange) {
      auto reply = operations.request(*connection, R"({"id":1})", 30000, nullptr);
      ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
      EXPECT_EQ(reply->body.view(), R"({"id":1,"result":{"key":")" + std::string(kAnswerSecret) + R"("}})");
      EXPECT_EQ(memory.givenBackOfSize(kMcpHttpMaxBody), exchange);
      EXPECT_EQ(memory.givenBackOfSize(7 + kAccessToken.size()), exchange);
    }
    // The connection and the session id it took.
    EXPECT_EQ(memory.counter().liveBlocks(), built + 2);
    operations.close(*connection);
    EXPECT_EQ(memory.givenBackOfSize(kMcpHttpMaxBody), 3u);
    EXPECT_EQ(memory.counter().liveBlocks(), built);
    operations.destroy(context);
    EXPECT_EQ(memory.counter().liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingSecret(), 0u);

    const auto requests = local.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Mcp-Session-Id"), std::nullopt);
    for (const auto& request : requests) {
      EXPECT_EQ(request.header(kHeader), std::optional<std::string_view>(kHeaderSecret));
      EXPECT_EQ(request.header("Authorization"), std::optional<std::string_view>("Bearer " + std::string(kAccessToken)));
    }
    EXPECT_EQ(requests[1].header("Mcp-Session-Id"), std::optional<std::string_view>(kSessionId));
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[2].header("Mcp-Session-Id"), std::optional<std::string_view>(kSessionId));
  }
}

// Each block an HTTP connection takes refused in turn, in the order they are taken: the open or
// the request answers 7 (unusable), or 1 for the authorization text, as a network failure, and a
// request after a refused one answers 7; a room or an authorization text refused before an
// exchange sends nothing (a close then sends no DELETE), and once the connection is closed no
// block of it is left and none given back holds a secret. What each refusal did is written down
// (the code of the open or the request, and the POSTs and DELETEs sent) and the list compared at
// the end.
TEST(McpTransportMemory, EachRefusedBlockOfAnHttpConnectionFailsItWithNothingLeft) {
  std::size_t jsonSentAndFailed = 0;
  for (const bool events : {false, true}) {
    SCOPED_TRACE(events ? "event stream" : "json");
    testing_support::HttpServer local;
    local.setHandler([events](const testing_support::RecordedRequest& request) { return answerOf(request, events); });
    SecretWatch memory;
    memory.watch({std::string(kHeaderSecret), std::string(kAccessToken), std::string(kAnswerSecret)});
    McpHttpContext* context = leasedContext(memory, local.url("/mcp"));
    ASSERT_NE(context->lease, nullptr);
    const McpTransportOperations& operations = mcpHttpOperations();
    const std::uint64_t built = memory.counter().liveBlocks();
    std::vector<std::string> refusals;
    for (std::uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 120u);
      SCOPED_TRACE(n);
      const std::size_t before = local.requests().size();
      memory.counter().resetCounts();
      memory.counter().refuseRequest(n);
      std::string outcome;
      auto connection = operations.open(context, 2, 2, 1);
      if (!connection) {
        outcome = "open " + std::to_string(static_cast<int>(connection.error()));
        EXPECT_EQ(context->liveConnections.load(), 0u);
      } else {
        auto reply = operations.request(*connection, R"({"id":1})", 30000, nullptr);
        if (!reply) {
          outcome = "request " + std::to_string(static_cast<int>(reply.error()));
          // The failed request closed the connection: the next one is refused before it is sent.
          auto again = operations.request(*connection, R"({"id":2})", 30000, nullptr);
          ASSERT_FALSE(again.has_value());
          EXPECT_EQ(again.error(), McpTransportCode::unusable);
        } else {
          outcome = "request ok";
          EXPECT_EQ(reply->body.view(), R"({"id":1,"result":{"key":")" + std::string(kAnswerSecret) + R"("}})");
        }
        reply = std::unexpected(McpTransportCode::unusable);
        operations.close(*connection);
      }
      const bool reached = memory.counter().requests() >= n;
      memory.counter().refuseRequest(0);
      EXPECT_EQ(memory.counter().liveBlocks(), built);
      const auto requests = local.requests();
      std::size_t posts = 0;
      std::size_t deletes = 0;
      for (std::size_t i = before; i < requests.size(); ++i) {
        posts += requests[i].method == "POST" ? 1 : 0;
        deletes += requests[i].method == "DELETE" ? 1 : 0;
      }
      outcome += ", " + std::to_string(posts) + " sent, " + std::to_string(deletes) + " deleted";
      if (!reached) {
        EXPECT_EQ(outcome, "request ok, 1 sent, 1 deleted");
        break;
      }
      refusals.push_back(outcome);
    }
    // The connection; the request's room and the parsed URL's texts, its authorization text, the
    // client's record and the request's state, all before anything is sent; then the blocks the
    // request takes for the answer (its head, in an event stream the blocks of the
    // notification's parse, at least one: it holds the secret) and the session id it takes. The
    // answer's copy, when the connector's allocator, which makes it, is this one too, comes after
    // the session id, which the close then ends. Then the close's: its room, URL, authorization
    // text, client and request before the DELETE is sent, and its answer's after.
    const Runs runs = runsOf(refusals);
    const bool copied = std::find(runs.outcomes.begin(), runs.outcomes.end(), "request 7, 1 sent, 1 deleted") !=
                        runs.outcomes.end();
    std::vector<std::string> want = {"open 7, 0 sent, 0 deleted",   "request 7, 0 sent, 0 deleted",
                                     "request 1, 0 sent, 0 deleted", "request 7, 0 sent, 0 deleted",
                                     "request 7, 1 sent, 0 deleted"};
    if (copied) want.push_back("request 7, 1 sent, 1 deleted");
    want.push_back("request ok, 1 sent, 0 deleted");
    want.push_back("request ok, 1 sent, 1 deleted");
    EXPECT_EQ(runs.outcomes, want);
    ASSERT_EQ(runs.lengths.size(), want.size());
    EXPECT_EQ(runs.lengths[0], 1u);  // the connection
    EXPECT_GE(runs.lengths[1], 2u);  // the room and the URL's text
    EXPECT_EQ(runs.lengths[2], 1u);  // the authorization text
    // The copy is one block; the sweep can fall on it twice when the client took one block fewer
    // for the answer in the round after.
    if (copied) {
      EXPECT_GE(runs.lengths[5], 1u);
      EXPECT_LE(runs.lengths[5], 2u);
    }
    // The close's room, URL and authorization text at least.
    EXPECT_GE(runs.lengths[want.size() - 2], 3u);
    // An event stream's notification is parsed once the request is sent: more blocks of a sent
    // request than a JSON body takes.
    const std::size_t sentAndFailed = runs.lengths[4];
    if (events) {
      EXPECT_GT(sentAndFailed, jsonSentAndFailed);
    } else {
      jsonSentAndFailed = sentAndFailed;
    }
    operations.destroy(context);
    EXPECT_EQ(memory.counter().liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingSecret(), 0u);
  }
}

// A 401 to a bearer request, each block of the exchange refused in turn, over a context and lease
// made afresh in a test allocator each round: the challenges' room refused drops them, so the
// request still answers the 401 and its body but leaves no demand on the lease; a block of the
// demand's scopes refused leaves a demand without its list; any other block fails the request as
// before. The outcome of each refusal is written down and the list compared at the end.
TEST(McpTransportMemory, ARefusedChallengeTextDropsTheChallengeAndKeepsTheAnswer) {
  testing_support::HttpServer local;
  local.setHandler([](const testing_support::RecordedRequest&) {
    return testing_support::ScriptedResponse{
        .status = 401,
        .headers = {{"Content-Type", "application/json"},
                    {"WWW-Authenticate", R"(Bearer scope="files:read-everything-in-the-folder")"},
                    {"WWW-Authenticate", R"(Basic realm="x")"}},
        .body = R"({"error":"refused"})"};
  });
  // One round over a context and lease made afresh, refusing once they are built the request of
  // number n and the next one of size bytes (0: neither): its outcome, and whether the allocator
  // was asked n times.
  const auto round = [&](SecretWatch& memory, std::uint64_t n, std::size_t size) {
    memory.watch({std::string(kHeaderSecret), std::string(kAccessToken)});
    McpHttpContext* context = leasedContext(memory, local.url("/mcp"));
    EXPECT_NE(context->lease, nullptr);
    const McpTransportOperations& operations = mcpHttpOperations();
    memory.counter().resetCounts();
    memory.counter().refuseRequest(n);
    memory.refuseSize(size);
    std::string outcome;
    auto connection = operations.open(context, 2, 2, 1);
    if (!connection) {
      outcome = "open " + std::to_string(static_cast<int>(connection.error()));
    } else {
      auto reply = operations.request(*connection, R"({"id":1})", 30000, nullptr);
      if (!reply) {
        outcome = "request " + std::to_string(static_cast<int>(reply.error()));
      } else {
        EXPECT_EQ(reply->body.view(), R"({"error":"refused"})");
        const McpReauthorizationDemand& demand = context->lease->demand;
        outcome = std::to_string(reply->httpStatus) +
                  (demand.pending == 0          ? ", no demand"
                   : demand.listPresent == 0    ? ", a demand without its list"
                   : demand.scopes.size() == 1 ? ", a demand of its scope"
                                                : ", a demand of another list");
      }
      reply = std::unexpected(McpTransportCode::unusable);
      operations.close(*connection);
    }
    const bool reached = n != 0 && memory.counter().requests() >= n;
    memory.counter().refuseRequest(0);
    memory.refuseSize(0);
    operations.destroy(context);
    EXPECT_EQ(memory.counter().liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingSecret(), 0u);
    return std::pair{outcome, reached};
  };
  std::vector<std::string> outcomes;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 120u);
    SCOPED_TRACE(n);
    SecretWatch memory;
    const auto [outcome, reached] = round(memory, n, 0);
    if (!reached) {
      EXPECT_EQ(outcome, "401, a demand of its scope");
      break;
    }
    outcomes.push_back(outcome);
  }
  // The connection, the request's room and the URL's texts, its authorization text, the client's
  // record, the request's state and the answer's head; the challenges' room; the blocks of the
  // demand's scopes (at least one); the answer's copy. How many blocks the client takes for the
  // answer varies by one from round to round, so the sweep by number can fall twice or never on
  // a one-block step after them: the challenges' room and the answer's copy may each be missed
  // (the room is refused by its size below), and no run after the client's is counted exactly.
  const Runs runs = runsOf(outcomes);
  ASSERT_GE(runs.outcomes.size(), 5u);
  std::vector<std::string> want = {"open 7", "request 7", "request 1", "request 7"};
  const auto seenAfterClient = [&](std::string_view outcome) {
    return std::find(runs.outcomes.begin() + 4, runs.outcomes.end(), outcome) != runs.outcomes.end();
  };
  if (seenAfterClient("401, no demand")) want.push_back("401, no demand");
  want.push_back("401, a demand without its list");
  if (seenAfterClient("request 7")) want.push_back("request 7");
  EXPECT_EQ(runs.outcomes, want);
  EXPECT_EQ(runs.lengths[0], 1u);  // the connection
  EXPECT_GE(runs.lengths[1], 2u);  // the room and the URL's text
  EXPECT_EQ(runs.lengths[2], 1u);  // the authorization text
  // The challenges' room refused by its size, whichever number it has.
  SecretWatch memory;
  constexpr std::size_t kChallengesRoomBytes = 16384;  // the limit of the joined challenges
  EXPECT_EQ(round(memory, 0, kChallengesRoomBytes).first, "401, no demand");
}

}  // namespace
}  // namespace app::mcp
