// A runtime binding's adapter over a test allocator, on the roads the block-counting tests do not
// walk: a connection handle the allocator refuses, a failure note the catalog still holds after
// the binding that made it is gone, and what the child printed given back zeroed.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/mcp/mcp_runtime_config.h"
#include "app/mcp/mcp_stdio_transport.h"
#include "app/mcp/registry_samples_test.h"

namespace app::mcp {
namespace {

using testing::Samples;

const McpInheritedEnvironment kInherited{"/usr/bin:/bin", {}};
constexpr std::string_view kToken = "token-of-the-cat-server";

// A loaded summary of one ready stdio server that runs /bin/cat with one credential variable.
struct CatServer {
  Samples samples;
  McpConnectionSummary summary;

  CatServer() {
    McpServerRecord cat = samples.stdio("cat", "cat");
    cat.transport.command = "/bin/cat";
    cat.transport.arguments = {};
    cat.transport.cwd = std::nullopt;
    cat.transport.environment = {{"TOKEN", OptText("cat/token")}};
    summary = testing::readySummaryOf(3, {cat}, {{"cat/token", kToken}});
  }
};

// The engine opens a connection while the allocator refuses the handle's block: the open answers
// 6 with no handle, the transport's connection is closed again and nothing stays counted, so the
// adapter is idle and releasable; the next open, with memory, works.
TEST(McpAdapterReading, ARefusedConnectionHandleIsSixAndClosesTheTransportsConnection) {
  TestStateAllocator memory;  // safe from the transport's threads; outlives the binding
  CatServer server;
  const std::uint64_t before = memory.liveBlocks();
  {
    McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), server.summary, kInherited, memory.allocator());
    ASSERT_FALSE(binding.failed);
    ASSERT_NE(binding.adapter, nullptr);
    McpAdapter& adapter = *binding.adapter;
    const McpConnectorV1& table = adapter.serverEntries[0].connector;
    const McpConnector& connector = *adapter.connectors[0];
    const auto& context = *static_cast<const McpStdioContext*>(adapter.owners[0].context);

    // How many blocks an open takes: the handle is its last.
    memory.resetCounts();
    std::uint64_t handle = 0;
    ASSERT_EQ(table.open_connection(table.context, 2, 2, 1, &handle), 0u);
    const std::uint64_t requestsOfAnOpen = memory.requests();
    ASSERT_GE(requestsOfAnOpen, 1u);
    table.close_connection(table.context, handle);
    ASSERT_EQ(context.liveConnections.load(), 0u);

    memory.resetCounts();
    memory.refuseRequest(requestsOfAnOpen);
    handle = 0x5a5a;
    EXPECT_EQ(table.open_connection(table.context, 2, 2, 1, &handle), 6u);
    memory.refuseRequest(0);
    EXPECT_EQ(memory.requests(), requestsOfAnOpen);  // the handle's was the refused request
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(connector.openConnections.load(), 0u);
    EXPECT_EQ(context.liveConnections.load(), 0u);
    EXPECT_TRUE(mcpAdapterIdle(adapter));

    ASSERT_EQ(table.open_connection(table.context, 2, 2, 1, &handle), 0u);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(context.liveConnections.load(), 1u);
    table.close_connection(table.context, handle);
    releaseMcpRuntimeBinding(binding);
  }
  EXPECT_EQ(memory.liveBlocks(), before);
}

// The catalog keeps a server's failure note beyond the adapter: once the binding is released the
// note still takes the child's error output in its memory and masks the server's credential in
// what it reports (its own copy of the secret, not a view of the adapter's), and its blocks are
// the only ones left until the last holder lets it go.
TEST(McpAdapterReading, AFailureNoteOutlivesItsBindingInItsOwnMemory) {
  TestStateAllocator memory;
  CatServer server;
  const std::uint64_t before = memory.liveBlocks();
  std::shared_ptr<McpServerFailureNote> kept;
  {
    McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), server.summary, kInherited, memory.allocator());
    ASSERT_FALSE(binding.failed);
    ASSERT_NE(binding.adapter, nullptr);
    kept = binding.adapter->bindings[0].note;
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(memory.holds(kept->secrets.data()));
    releaseMcpRuntimeBinding(binding);
  }
  // The summary's copy of the secret goes, as the service wipes it after a build.
  wipeResolvedCredentials(server.summary);
  ASSERT_EQ(kept.use_count(), 1);
  const std::uint64_t heldByTheNote = memory.liveBlocks() - before;
  EXPECT_GE(heldByTheNote, 3u);  // the note, its memory, its list of secrets (and their bytes)

  const std::string output = std::string(100, 'x') + " refused " + std::string(kToken) + "\n";
  {
    std::lock_guard guard(kept->lock);
    appendMcpErrorTail(kept->errorTail, output);
    kept->last = McpFailureReport{McpFailureReason::exited, 1, 0, {}};
  }
  EXPECT_TRUE(memory.holds(kept->errorTail.data()));
  const McpFailureReport report = readMcpFailure(kept);
  EXPECT_EQ(report.reason, McpFailureReason::exited);
  EXPECT_NE(report.errorTail.find("refused ***"), std::string::npos) << report.errorTail;
  EXPECT_EQ(report.errorTail.find(kToken), std::string::npos) << report.errorTail;

  kept.reset();
  EXPECT_EQ(memory.liveBlocks(), before);
}

// Hands every request to a TestStateAllocator and counts the blocks given back still holding the
// watched text.
class TextWatch {
 public:
  explicit TextWatch(std::string_view text) : text_(text) {}
  TextWatch(const TextWatch&) = delete;
  TextWatch& operator=(const TextWatch&) = delete;

  [[nodiscard]] const StateAllocator& allocator() const { return table_; }
  [[nodiscard]] std::uint64_t liveBlocks() const { return inner_.liveBlocks(); }
  [[nodiscard]] std::size_t givenBackHolding() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }

 private:
  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    return static_cast<TextWatch*>(self)->inner_.allocator().allocate(size, alignment);
  }
  static void* remap(void*, void*, std::size_t, std::size_t, std::size_t) { return nullptr; }
  static void release(void* self, void* block, std::size_t size, std::size_t alignment) {
    auto& w = *static_cast<TextWatch*>(self);
    {
      std::lock_guard lock(w.mutex_);
      if (::memmem(block, size, w.text_.data(), w.text_.size()) != nullptr) ++w.holding_;
    }
    w.inner_.allocator().free(block, size, alignment);
  }

  TestStateAllocator inner_;
  StateAllocator table_{this, &TextWatch::allocate, &TextWatch::remap, &TextWatch::release};
  std::string text_;
  mutable std::mutex mutex_;
  std::size_t holding_ = 0;
};

// The child's error output is kept unmasked and may echo the server's credential: the tail's
// blocks go back zeroed, as it grows and when the note goes.
TEST(McpAdapterReading, TheErrorTailGoesBackZeroed) {
  TextWatch memory(kToken);
  CatServer server;
  const std::uint64_t before = memory.liveBlocks();
  {
    McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), server.summary, kInherited, memory.allocator());
    ASSERT_FALSE(binding.failed);
    McpServerFailureNote& note = *binding.adapter->bindings[0].note;
    {
      std::lock_guard guard(note.lock);
      appendMcpErrorTail(note.errorTail, "starting " + std::string(kToken) + "\n");
      for (int i = 0; i < 20; ++i) appendMcpErrorTail(note.errorTail, std::string(40, static_cast<char>('a' + i)) + "\n");
      appendMcpErrorTail(note.errorTail, "refused " + std::string(kToken) + "\n");
    }
    releaseMcpRuntimeBinding(binding);
  }
  wipeResolvedCredentials(server.summary);
  EXPECT_EQ(memory.liveBlocks(), before);
  EXPECT_EQ(memory.givenBackHolding(), 0u);
}

}  // namespace
}  // namespace app::mcp
