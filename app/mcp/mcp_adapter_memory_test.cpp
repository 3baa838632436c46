// The runtime configuration of a stdio, a static-header HTTP and an OAuth server, built over a
// test allocator: the adapter, its lists, connectors and their texts and secrets, and the
// servers' failure notes are blocks of that allocator, every one of them back once the binding is
// released (on another thread than the one that built it); and with each block of the build
// refused in turn, the build answers OutOfMemory with nothing left in the allocator and no lease
// left alive.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/mcp/adapter_blocks_test.h"
#include "app/mcp/block_book_test.h"
#include "app/mcp/mcp_runtime_config.h"
#include "app/mcp/registry_samples_test.h"
#include "app/mcp/transport_blocks_test.h"

namespace app::mcp {
namespace {

using testing::BlockBook;
using testing::Samples;

const McpInheritedEnvironment kInherited{"/usr/bin:/bin", {}};

// A namespace too long to sit inside the string itself: its copy is a block of its own.
constexpr std::string_view kLongNamespace = "files_of_the_workbench";

// A loaded summary of three ready servers (stdio, static HTTP, OAuth), with their credentials.
struct ThreeServers {
  Samples samples;
  McpConnectionSummary summary;

  ThreeServers() {
    McpServerRecord stdio = samples.stdio("files", kLongNamespace);
    stdio.transport.environment = {{"TOKEN", OptText("files/token")}};
    McpServerRecord http = samples.http("docs", "docs", "docs/header");
    McpServerRecord tracker = samples.oauth("tracker", "tracker");
    summary = testing::readySummaryOf(7, {stdio, http, tracker},
                                      {{"files/token", "token-of-the-files-server"},
                                       {"docs/header", "Bearer static-header-value"},
                                       {"tracker/client", "client-secret-of-the-tracker"},
                                       {"tracker/access", "access-token-of-the-tracker"},
                                       {"tracker/refresh", "refresh-token-of-the-tracker"}});
  }
};

// Whether the memory is one over the book's allocator.
bool overBook(const std::pmr::memory_resource* memory, const BlockBook& book) {
  const auto* state = dynamic_cast<const StateMemoryResource*>(memory);
  return state != nullptr && state->stateAllocator().context == book.allocator().context;
}

template <class List>
bool listInside(const BlockBook& book, const List& list) {
  return list.capacity() == 0 || book.inside(list.data(), list.capacity() * sizeof(*list.data()));
}

TEST(McpAdapterMemory, TheBindingsAdapterConnectorsAndNotesAreBlocksOfTheRuntimesAllocator) {
  BlockBook book;  // outlives everything made in it
  ThreeServers servers;
  const std::size_t before = book.live();
  const std::uint64_t leasesBefore = liveSharedSecretsForTesting();

  McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), servers.summary, kInherited, book.allocator());
  ASSERT_FALSE(binding.failed);
  ASSERT_NE(binding.adapter, nullptr);
  const McpAdapter& adapter = *binding.adapter;
  ASSERT_EQ(adapter.connectors.size(), 3u);

  EXPECT_TRUE(book.inside(&adapter, sizeof(McpAdapter)));
  EXPECT_TRUE(book.inside(adapter.round.get(), sizeof(McpContactRound)));
  EXPECT_TRUE(overBook(adapter.owners.get_allocator().resource(), book));
  EXPECT_TRUE(book.inside(adapter.owners.data(), 3 * sizeof(McpConnectorOwner)));
  EXPECT_TRUE(book.inside(adapter.connectors.data(), 3 * sizeof(StateRecord<McpConnector>)));
  EXPECT_TRUE(book.inside(adapter.serverEntries.data(), 3 * sizeof(McpServerEntryV1)));
  for (std::size_t i = 0; i < adapter.connectors.size(); ++i) {
    SCOPED_TRACE(i);
    const McpConnector& connector = *adapter.connectors[i];
    EXPECT_TRUE(book.inside(&connector, sizeof(McpConnector)));
    EXPECT_EQ(connector.allocator.context, book.allocator().context);
    EXPECT_FALSE(connector.secretValues.empty());
    EXPECT_TRUE(listInside(book, connector.secretValues));
    for (const oauth::SecretBytes& secret : connector.secretValues) {
      EXPECT_TRUE(book.inside(secret.view()));
      EXPECT_TRUE(overBook(secret.memory(), book));
    }
    for (const std::pmr::string* text : {&connector.nameSpace, &connector.clientName, &connector.clientVersion}) {
      EXPECT_TRUE(overBook(text->get_allocator().resource(), book));
    }
    // The engine reads the connector's own copies.
    EXPECT_EQ(adapter.serverEntries[i].name_space.bytes, reinterpret_cast<const std::uint8_t*>(connector.nameSpace.data()));
  }
  EXPECT_EQ(adapter.connectors[0]->nameSpace, kLongNamespace);
  EXPECT_TRUE(book.inside(adapter.connectors[0]->nameSpace));
  EXPECT_EQ(adapter.connectors[2]->secretValues.size(), 3u);  // client secret, access, refresh

  // Each note, its list of secrets and their bytes, and the error tail as it grows.
  for (std::size_t i = 0; i < adapter.bindings.size(); ++i) {
    SCOPED_TRACE(i);
    const std::shared_ptr<McpServerFailureNote>& note = adapter.bindings[i].note;
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(adapter.connectors[i]->note, note);
    EXPECT_TRUE(book.inside(note.get(), sizeof(McpServerFailureNote)));
    EXPECT_TRUE(overBook(note->errorTail.get_allocator().resource(), book));
    EXPECT_TRUE(overBook(note->secrets.get_allocator().resource(), book));
  }
  McpServerFailureNote& stdioNote = *adapter.bindings[0].note;
  ASSERT_EQ(stdioNote.secrets.size(), 1u);
  EXPECT_EQ(stdioNote.secrets[0].view(), "token-of-the-files-server");
  EXPECT_TRUE(listInside(book, stdioNote.secrets));
  EXPECT_TRUE(book.inside(stdioNote.secrets[0].view()));
  {
    std::lock_guard guard(stdioNote.lock);
    appendMcpErrorTail(stdioNote.errorTail, std::string(200, 'e'));
  }
  EXPECT_TRUE(book.inside(stdioNote.errorTail));

  // Released on another thread, as the MCP runtime's worker does: every block goes back, the
  // lease list's too, while the binding itself still lives.
  std::thread([&] { releaseMcpRuntimeBinding(binding); }).join();
  EXPECT_EQ(book.live(), before);
  EXPECT_EQ(liveSharedSecretsForTesting(), leasesBefore);
}

// A connection handle is a block of the adapter's allocator, given back when it is closed; and
// what the build left in the allocator is exactly what the block counts of the adapter and its
// transport say.
TEST(McpAdapterMemory, AConnectionHandleIsABlockOfTheAdaptersAllocator) {
  TestStateAllocator memory;  // safe from the transport's threads; outlives the binding
  ThreeServers servers;
  McpServerRecord& files = servers.summary.document.servers[0];
  files.transport.command = "/bin/cat";
  files.transport.arguments = {};
  files.transport.cwd = std::nullopt;
  servers.summary.states[1].state = 1;  // only the stdio server is ready
  servers.summary.states[2].state = 1;
  const std::uint64_t before = memory.liveBlocks();
  {
    McpRuntimeBinding binding =
        buildMcpRuntimeConfig(posixStoreIo(), servers.summary, kInherited, memory.allocator());
    ASSERT_FALSE(binding.failed);
    // The counting the runtime's block tests rely on: the adapter's and the transport's blocks
    // are all the build left.
    const auto counted = [&] {
      return testing::blocksOfAdapter(binding.adapter, memory) + testing::blocksOfTransports(binding.adapter, memory);
    };
    EXPECT_EQ(memory.liveBlocks() - before, counted());
    const McpConnectorV1& table = binding.adapter->serverEntries[0].connector;
    std::uint64_t handle = 0;
    ASSERT_EQ(table.open_connection(table.context, 2, 2, 1, &handle), 0u);
    const std::uint64_t open = memory.liveBlocks();
    EXPECT_EQ(open - before, counted());
    EXPECT_TRUE(memory.holds(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(handle))));
    table.close_connection(table.context, handle);
    EXPECT_LT(memory.liveBlocks(), open);
    EXPECT_FALSE(memory.holds(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(handle))));
    releaseMcpRuntimeBinding(binding);
  }
  EXPECT_EQ(memory.liveBlocks(), before);
}

TEST(McpAdapterMemory, EveryRefusedBlockOfTheBuildIsOutOfMemoryWithNothingLeft) {
  struct Case {
    const char* name;
    bool anyReady;
  };
  for (const Case c : {Case{"three ready servers", true}, Case{"none ready: an adapter without servers", false}}) {
    SCOPED_TRACE(c.name);
    BlockBook book;
    ThreeServers servers;
    if (!c.anyReady) {
      for (McpConnectionState& state : servers.summary.states) state.state = 1;
    }
    const std::size_t before = book.live();
    const std::uint64_t leasesBefore = liveSharedSecretsForTesting();
    std::uint64_t refused = 0;
    for (std::uint64_t n = 1;; ++n) {
      book.refuse(n);
      McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), servers.summary, kInherited, book.allocator());
      if (!binding.failed) {
        // n went past the build's last block.
        ASSERT_NE(binding.adapter, nullptr);
        EXPECT_EQ(binding.adapter->connectors.size(), c.anyReady ? 3u : 0u);
        releaseMcpRuntimeBinding(binding);
        binding = McpRuntimeBinding{};
        EXPECT_EQ(book.live(), before);
        break;
      }
      ++refused;
      EXPECT_EQ(binding.error, Error::OutOfMemory) << n;
      EXPECT_EQ(binding.adapter, nullptr) << n;
      EXPECT_TRUE(binding.secretLeases.empty()) << n;
      EXPECT_EQ(book.live(), before) << n;
      EXPECT_EQ(liveSharedSecretsForTesting(), leasesBefore) << n;
    }
    // The adapter's memory, its record, its round at least.
    EXPECT_GE(refused, 3u);
    book.refuse(0);
  }
}

}  // namespace
}  // namespace app::mcp
