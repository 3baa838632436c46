// A stdio connection copies the child's environment into "NAME=value" texts when it starts the
// child, and reads each answer into a room as the output comes in: both hold credentials (the
// value, and whatever the server answers with), so no block either leaves behind may still hold
// one. Those copies are made in the context's allocator, which the test makes over a memory that
// looks into every block given back; the same memory stands in for the default memory resource,
// so a copy made there is seen too.
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_stdio_transport.h"

namespace app::mcp {
namespace {

// Hands every block to the heap and counts the blocks given back that still held the secret.
class SecretSeeingMemory final : public std::pmr::memory_resource {
 public:
  explicit SecretSeeingMemory(std::string secret) : secret_(std::move(secret)) {}
  std::size_t blocks() const {
    std::lock_guard guard(lock_);
    return blocks_;
  }
  std::size_t givenBackHoldingSecret() const {
    std::lock_guard guard(lock_);
    return holding_;
  }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    void* block = std::pmr::new_delete_resource()->allocate(bytes, alignment);
    std::lock_guard guard(lock_);
    ++blocks_;
    return block;
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    {
      std::lock_guard guard(lock_);
      if (memmem(block, bytes, secret_.data(), secret_.size()) != nullptr) ++holding_;
    }
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  const std::string secret_;
  mutable std::mutex lock_;
  std::size_t blocks_ = 0;
  std::size_t holding_ = 0;
};

// A state allocator over memory, which must outlive it.
StateAllocator allocatorOver(std::pmr::memory_resource& memory) {
  StateAllocator allocator;
  allocator.context = &memory;
  allocator.allocateFn = [](void* m, std::size_t size, std::size_t alignment) -> void* {
    try {
      return static_cast<std::pmr::memory_resource*>(m)->allocate(size, alignment == 0 ? 1 : alignment);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  };
  allocator.remapFn = [](void*, void*, std::size_t, std::size_t, std::size_t) -> void* { return nullptr; };
  allocator.freeFn = [](void* m, void* block, std::size_t size, std::size_t alignment) {
    static_cast<std::pmr::memory_resource*>(m)->deallocate(block, size, alignment == 0 ? 1 : alignment);
  };
  return allocator;
}

// The default memory resource for as long as it lives.
class DefaultMemory {
 public:
  explicit DefaultMemory(std::pmr::memory_resource* memory) : previous_(std::pmr::set_default_resource(memory)) {}
  DefaultMemory(const DefaultMemory&) = delete;
  DefaultMemory& operator=(const DefaultMemory&) = delete;
  ~DefaultMemory() { std::pmr::set_default_resource(previous_); }

 private:
  std::pmr::memory_resource* previous_;
};

// Longer than a string keeps inside itself, under a name short enough that the text would have
// to grow more than once to take it.
constexpr std::string_view kSecret = "stdio-credential-0123456789-abcdefghijkl";

struct Case {
  const char* name;
  const char* variable;  // the credential's name in the child's environment
  const char* answer;    // what the shell prints for each line it reads
};

TEST(McpStdioSecretCopies, NoBlockAConnectionLeavesHoldsTheCredential) {
  const Case cases[] = {
      // A one-line answer; only the start copies the value.
      {"short name", "KEY", R"(printf '{"id":1}\n')"},
      {"long name", "FILES_SERVER_ACCESS_TOKEN_OF_THE_TEST", R"(printf '{"id":1}\n')"},
      // The value comes back at the head of an answer far longer than one read, so the line
      // grows several times with the value in every block it leaves.
      {"long answer", "KEY", R"(printf '{"key":"%s","pad":"%s"}\n' "$KEY" "$pad")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outlives every block made in it: the connection's texts are given back before it goes.
    SecretSeeingMemory memory{std::string(kSecret)};
    const StateAllocator allocator = allocatorOver(memory);
    McpStdioContext* context = makeMcpStdioContext(allocator);
    context->addArgument("/bin/sh");
    context->addArgument("-c");
    context->addArgument(std::string("pad=$(head -c 20000 /dev/zero | tr '\\0' x); while read -r line; do ") +
                         c.answer + "; done");
    context->addVariable("PATH", "/usr/bin:/bin");
    context->addVariable(c.variable, kSecret);
    ASSERT_TRUE(checkStdioLaunch(*context));
    const McpTransportOperations& operations = mcpStdioOperations();
    std::string body;
    {
      DefaultMemory swapped(&memory);
      auto connection = operations.open(context, 2, 2, 1);
      ASSERT_TRUE(connection.has_value()) << static_cast<int>(connection.error());
      auto reply = operations.request(*connection, R"({"id":1})", 30000, nullptr);
      ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
      body = std::string(reply->body.view());
      reply = {};
      operations.close(*connection);
    }
    operations.destroy(context);
    if (std::string_view(c.name) == "long answer") {
      EXPECT_EQ(body.substr(0, 8 + kSecret.size()), R"({"key":")" + std::string(kSecret));
      EXPECT_EQ(body.size(), 8 + kSecret.size() + 9 + 20000 + 2);
    } else {
      EXPECT_EQ(body, R"({"id":1})");
    }
    // The environment's texts and the answers were made there, so the watch saw the copies.
    EXPECT_GT(memory.blocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingSecret(), 0u);
  }
}

}  // namespace
}  // namespace app::mcp
