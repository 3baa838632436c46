// The runtime configuration of a stdio, a static-header HTTP and an OAuth server, built over a
// test allocator: the adapter, its lists, binding records, connectors and their texts and
// secrets, and the servers' failure notes are blocks of that allocator, every one of them back
// once the binding is released (on another thread than the one that built it); and with each
// block of the build refused in turn, the build answers OutOfMemory with nothing left in the
// allocator and no lease left alive. An answer a connector hands DuvadAvaz is a block of the same
// allocator, zeroed when it goes back, on every road of a request, a refused one too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
#include "tests/support/http_server.h"

namespace app::mcp {
namespace {

using testing::BlockBook;
using testing::Samples;

const McpInheritedEnvironment kInherited{"/usr/bin:/bin", {}};

// A namespace and a tool name too long to sit inside the string itself: each copy is a block of
// its own.
constexpr std::string_view kLongNamespace = "files_of_the_workbench";
constexpr std::string_view kLongTool = "read_the_files_of_the_workbench";

// A loaded summary of three ready servers (stdio, static HTTP, OAuth), with their credentials.
struct ThreeServers {
  Samples samples;
  McpConnectionSummary summary;

  ThreeServers() {
    McpServerRecord stdio = samples.stdio("files", kLongNamespace);
    stdio.transport.environment = {{"TOKEN", OptText("files/token")}};
    stdio.tools.push_back(kLongTool);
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

  // The binding records with their ids, namespaces and tool names.
  EXPECT_TRUE(overBook(adapter.bindings.get_allocator().resource(), book));
  EXPECT_TRUE(listInside(book, adapter.bindings));
  for (const McpBindingRecord& record : adapter.bindings) {
    SCOPED_TRACE(record.serverId);
    EXPECT_TRUE(overBook(record.serverId.get_allocator().resource(), book));
    EXPECT_TRUE(overBook(record.nameSpace.get_allocator().resource(), book));
    EXPECT_TRUE(overBook(record.allowedTools.get_allocator().resource(), book));
    EXPECT_TRUE(listInside(book, record.allowedTools));
    for (const std::pmr::string& tool : record.allowedTools) EXPECT_TRUE(overBook(tool.get_allocator().resource(), book));
    EXPECT_EQ(record.bindingIdentity, mcpServerBindingIdentity(record.serverId));
  }
  const McpBindingRecord& files = adapter.bindings[0];
  EXPECT_EQ(files.nameSpace, kLongNamespace);
  EXPECT_TRUE(book.inside(files.nameSpace));
  ASSERT_EQ(files.allowedTools.size(), 3u);
  EXPECT_EQ(files.allowedTools[2], kLongTool);
  EXPECT_TRUE(book.inside(files.allowedTools[2]));
  EXPECT_EQ(adapter.bindings[2].serverId, "tracker");

  // A list over another memory copies the records into it whole; the copy leaves nothing there.
  {
    BlockBook other;
    StateMemoryResource into(other.allocator());
    {
      std::pmr::vector<McpBindingRecord> copy(&into);
      copy = adapter.bindings;
      ASSERT_EQ(copy.size(), 3u);
      EXPECT_TRUE(other.inside(copy.data(), 3 * sizeof(McpBindingRecord)));
      EXPECT_EQ(copy[0].nameSpace, kLongNamespace);
      EXPECT_TRUE(other.inside(copy[0].nameSpace));
      EXPECT_TRUE(other.inside(copy[0].allowedTools.data(), 3 * sizeof(std::pmr::string)));
      EXPECT_TRUE(other.inside(copy[0].allowedTools[2]));
      EXPECT_EQ(copy[0].bindingIdentity, files.bindingIdentity);
      EXPECT_EQ(copy[0].note, files.note);
      // A record moved into a list over a third memory is made there whole as well.
      BlockBook third;
      StateMemoryResource to(third.allocator());
      {
        std::pmr::vector<McpBindingRecord> moved(&to);
        moved.push_back(std::move(copy[0]));
        EXPECT_TRUE(third.inside(moved[0].nameSpace));
        EXPECT_TRUE(third.inside(moved[0].allowedTools.data(), 3 * sizeof(std::pmr::string)));
        EXPECT_TRUE(third.inside(moved[0].allowedTools[2]));
        EXPECT_EQ(moved[0].bindingIdentity, files.bindingIdentity);
        EXPECT_EQ(moved[0].note, files.note);
      }
      EXPECT_EQ(third.live(), 0u);
    }
    EXPECT_EQ(other.live(), 0u);
  }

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

// Hands every request to a TestStateAllocator (safe from the transports' threads; it counts and
// refuses them) and looks into every block given back: whether it was all zeros then, and whether
// it held one of the watched texts.
class GivenBackWatch {
 public:
  GivenBackWatch() = default;
  GivenBackWatch(const GivenBackWatch&) = delete;
  GivenBackWatch& operator=(const GivenBackWatch&) = delete;

  TestStateAllocator& counter() { return inner_; }
  const StateAllocator& allocator() const { return table_; }
  void watch(std::vector<std::string> texts) {
    std::lock_guard lock(mutex_);
    texts_ = std::move(texts);
  }
  // Of the last block given back at this address: whether it held nothing but zeros (none: no
  // block given back there).
  std::optional<bool> zeroedWhenGivenBack(const void* block) const {
    std::lock_guard lock(mutex_);
    const auto at = givenBack_.find(block);
    if (at == givenBack_.end()) return std::nullopt;
    return at->second;
  }
  // Blocks given back that held a watched text.
  std::size_t givenBackHoldingWatched() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }

 private:
  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    return static_cast<GivenBackWatch*>(self)->inner_.allocator().allocate(size, alignment);
  }
  static void* remap(void*, void*, std::size_t, std::size_t, std::size_t) { return nullptr; }
  static void release(void* self, void* block, std::size_t size, std::size_t alignment) {
    auto& w = *static_cast<GivenBackWatch*>(self);
    {
      std::lock_guard lock(w.mutex_);
      const auto* bytes = static_cast<const unsigned char*>(block);
      bool zeroed = true;
      for (std::size_t i = 0; i < size && zeroed; ++i) zeroed = bytes[i] == 0;
      w.givenBack_[block] = zeroed;
      for (const std::string& text : w.texts_) {
        if (memmem(block, size, text.data(), text.size()) != nullptr) ++w.holding_;
      }
    }
    w.inner_.allocator().free(block, size, alignment);
  }

  TestStateAllocator inner_;
  StateAllocator table_{this, &GivenBackWatch::allocate, &GivenBackWatch::remap, &GivenBackWatch::release};
  mutable std::mutex mutex_;
  std::map<const void*, bool> givenBack_;
  std::vector<std::string> texts_;
  std::size_t holding_ = 0;
};

// The files server answers each line with kAnswer, or with its token when the line asks for it.
// The answer is put together by the shell, so that no block of the server's command line holds
// the watched part of it.
constexpr std::string_view kAnswer = R"({"id":1,"result":{"text":"answer-of-the-files-server-to-the-request"}})";
constexpr std::string_view kAnswerText = "server-to-the-request";
constexpr std::string_view kAsk = R"({"id":1,"method":"ping"})";
constexpr std::string_view kAskForTheSecret = R"({"id":1,"method":"echo_secret"})";
constexpr std::string_view kStdioToken = "token-of-the-files-server";
constexpr std::string_view kHttpHeader = "Bearer static-header-value";
constexpr const char* kAnsweringShell =
    R"(while read -r line; do case "$line" in *echo_secret*) printf '{"id":1,"key":"%s"}\n' "$TOKEN";; )"
    R"(*) printf '{"id":1,"result":{"text":"%s-%s"}}\n' answer-of-the-files-server to-the-request;; esac; done)";

AbiText textOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string_view viewOf(AbiText t) { return {reinterpret_cast<const char*>(t.bytes), static_cast<std::size_t>(t.length)}; }

// Only one of the three servers ready: the stdio server made a shell that answers (0), or the
// HTTP server pointed at url (1), which must outlive the servers.
void oneAnsweringServer(ThreeServers& servers, std::size_t ready, std::string_view url) {
  McpServerRecord& files = servers.summary.document.servers[0];
  files.transport.command = "sh";
  files.transport.arguments = {{OptText("-c"), std::nullopt}, {OptText(kAnsweringShell), std::nullopt}};
  files.transport.cwd = std::nullopt;
  servers.summary.document.servers[1].transport.url = url;
  for (std::size_t i = 0; i < servers.summary.states.size(); ++i) {
    if (i != ready) servers.summary.states[i].state = 1;
  }
}

// What a sink saw of the bytes handed to it, and what it answers.
struct SinkSeen {
  explicit SinkSeen(const GivenBackWatch* watched = nullptr, std::uint32_t answering = 0)
      : memory(watched), answer(answering) {}

  const GivenBackWatch* memory = nullptr;
  std::uint32_t answer = 0;
  const void* bytes = nullptr;
  std::string text;
  bool aBlockOfTheAllocator = false;
};

McpMessageSinkV1 sinkOf(SinkSeen& seen) {
  McpMessageSinkV1 sink{};
  sink.struct_size = MCP_MESSAGE_SINK_V1_SIZE;
  sink.context = &seen;
  sink.on_message = [](void* context, const std::uint8_t* bytes, std::uint64_t length) -> std::uint32_t {
    auto& s = *static_cast<SinkSeen*>(context);
    s.bytes = bytes;
    s.text.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    s.aBlockOfTheAllocator = s.memory != nullptr && const_cast<GivenBackWatch*>(s.memory)->counter().holds(bytes);
    return s.answer;
  };
  sink.total_byte_limit = kMcpConnectorMaxResponse;
  return sink;
}

// The answer a connector hands DuvadAvaz is the transport's one copy of it, a block of the
// connector's allocator exactly the answer's length: releaseBuffer zeroes it, gives it back and
// empties the slice; a streaming request's sink sees that block, zeroed and given back whatever it
// answers; an answer holding the server's credential is zeroed and given back unseen. Over stdio
// and over HTTP (a local server on 127.0.0.1).
TEST(McpAdapterMemory, AnAnswerIsABlockOfTheConnectorsAllocatorZeroedAndGivenBackOnEveryRoad) {
  testing_support::HttpServer local;
  local.setHandler([](const testing_support::RecordedRequest& request) {
    const bool secret = request.body.find("echo_secret") != std::string::npos;
    return testing_support::ScriptedResponse{
        .status = 200,
        .headers = {{"Content-Type", "application/json"}},
        .body = secret ? R"({"id":1,"key":")" + std::string(kHttpHeader) + R"("})" : std::string(kAnswer)};
  });
  struct Case {
    const char* name;
    std::size_t ready;
    std::string_view secret;
  };
  const std::string url = local.url("/mcp");
  for (const Case c : {Case{"stdio", 0, kStdioToken}, Case{"http", 1, kHttpHeader}}) {
    SCOPED_TRACE(c.name);
    GivenBackWatch memory;
    memory.watch({std::string(c.secret), std::string(kAnswerText)});
    {
      ThreeServers servers;
      oneAnsweringServer(servers, c.ready, url);
      McpRuntimeBinding binding =
          buildMcpRuntimeConfig(posixStoreIo(), servers.summary, kInherited, memory.allocator());
      ASSERT_FALSE(binding.failed) << errorName(binding.error);
      ASSERT_EQ(binding.adapter->connectors.size(), 1u);
      const McpConnectorV1& table = binding.adapter->serverEntries[0].connector;
      std::uint64_t handle = 0;
      ASSERT_EQ(table.open_connection(table.context, 2, 2, 1, &handle), 0u);
      const std::uint64_t open = memory.counter().liveBlocks();

      McpConnectorResponseV1 response{};
      ASSERT_EQ(table.send_request(table.context, handle, textOf(kAsk), 30000, nullptr, &response), 0u);
      const void* body = response.body.bytes;
      EXPECT_EQ(viewOf(response.body), kAnswer);
      EXPECT_TRUE(memory.counter().holds(body));
      EXPECT_EQ(memory.counter().liveBlocks(), open + 1);  // the answer, no other copy
      table.release_response(table.context, handle, &response);
      EXPECT_EQ(response.body.bytes, nullptr);
      EXPECT_EQ(response.body.length, 0u);
      EXPECT_FALSE(memory.counter().holds(body));
      EXPECT_EQ(memory.zeroedWhenGivenBack(body), std::optional<bool>(true));

      struct SinkCase {
        const char* name;
        std::uint32_t answer;
        std::uint32_t status;
      };
      for (const SinkCase s : {SinkCase{"accepted", 0, 0}, SinkCase{"refused", 1, 6}, SinkCase{"neither", 2, 8}}) {
        SCOPED_TRACE(s.name);
        SinkSeen seen{&memory, s.answer};
        const McpMessageSinkV1 sink = sinkOf(seen);
        EXPECT_EQ(table.send_streaming_request(table.context, handle, textOf(kAsk), 30000, nullptr, &sink), s.status);
        EXPECT_EQ(seen.text, kAnswer);
        EXPECT_TRUE(seen.aBlockOfTheAllocator);
        EXPECT_EQ(memory.zeroedWhenGivenBack(seen.bytes), std::optional<bool>(true));
        EXPECT_EQ(memory.counter().liveBlocks(), open);
      }

      // The credential in the answer: refused, nothing handed on, nothing left.
      response = McpConnectorResponseV1{};
      EXPECT_EQ(table.send_request(table.context, handle, textOf(kAskForTheSecret), 30000, nullptr, &response), 8u);
      EXPECT_EQ(response.body.bytes, nullptr);
      SinkSeen unseen{&memory, 0};
      const McpMessageSinkV1 sink = sinkOf(unseen);
      EXPECT_EQ(table.send_streaming_request(table.context, handle, textOf(kAskForTheSecret), 30000, nullptr, &sink),
                8u);
      EXPECT_EQ(unseen.bytes, nullptr);
      EXPECT_EQ(memory.counter().liveBlocks(), open);

      table.close_connection(table.context, handle);
      releaseMcpRuntimeBinding(binding);
    }
    EXPECT_EQ(memory.counter().liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingWatched(), 0u);
  }
}

// Each block a request takes of the runtime's allocator refused in turn (the transport's copy of
// the answer among them): the request answers 8, never throws or stops, and once the connection
// is closed nothing of it is left; past the last block the answer comes back whole.
TEST(McpAdapterMemory, EachRefusedBlockOfARequestAnswersAStatusWithNothingLeft) {
  testing_support::HttpServer local;
  local.setHandler([](const testing_support::RecordedRequest&) {
    return testing_support::ScriptedResponse{
        .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::string(kAnswer)};
  });
  struct Case {
    const char* name;
    std::size_t ready;
    bool streaming;
  };
  const std::string url = local.url("/mcp");
  for (const Case c : {Case{"stdio", 0, false}, Case{"stdio, to a sink", 0, true}, Case{"http", 1, false},
                       Case{"http, to a sink", 1, true}}) {
    SCOPED_TRACE(c.name);
    GivenBackWatch memory;
    memory.watch({std::string(kAnswerText)});
    {
      ThreeServers servers;
      oneAnsweringServer(servers, c.ready, url);
      McpRuntimeBinding binding =
          buildMcpRuntimeConfig(posixStoreIo(), servers.summary, kInherited, memory.allocator());
      ASSERT_FALSE(binding.failed) << errorName(binding.error);
      const McpConnectorV1& table = binding.adapter->serverEntries[0].connector;
      const std::uint64_t built = memory.counter().liveBlocks();
      std::uint64_t refused = 0;
      for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        std::uint64_t handle = 0;
        ASSERT_EQ(table.open_connection(table.context, 2, 2, 1, &handle), 0u);
        memory.counter().resetCounts();
        memory.counter().refuseRequest(n);
        SinkSeen seen{&memory, 0};
        const McpMessageSinkV1 sink = sinkOf(seen);
        McpConnectorResponseV1 response{};
        const std::uint32_t status =
            c.streaming ? table.send_streaming_request(table.context, handle, textOf(kAsk), 30000, nullptr, &sink)
                        : table.send_request(table.context, handle, textOf(kAsk), 30000, nullptr, &response);
        const bool reached = memory.counter().requests() >= n;
        memory.counter().refuseRequest(0);
        const std::string answered = c.streaming ? seen.text : std::string(viewOf(response.body));
        if (status == 0) table.release_response(table.context, handle, &response);
        table.close_connection(table.context, handle);
        EXPECT_EQ(memory.counter().liveBlocks(), built);
        if (!reached) {
          EXPECT_EQ(status, 0u);
          EXPECT_EQ(answered, kAnswer);
          break;
        }
        ++refused;
        EXPECT_EQ(status, 8u);
        EXPECT_EQ(answered, "");
      }
      EXPECT_GE(refused, 1u);  // the copy of the answer at least
      releaseMcpRuntimeBinding(binding);
    }
    EXPECT_EQ(memory.counter().liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingWatched(), 0u);
  }
}

// An adapter over one allocator driving a transport made with another: DuvadAvaz is handed the
// answer as a block of the connector's allocator all the same, since releaseBuffer gives it back
// there, and the transport's copy goes back zeroed to its own allocator; that block refused, the
// request answers 8 with nothing left. A streaming request, whose answer never leaves the
// connector, delivers the transport's copy as it is.
TEST(McpAdapterMemory, AnAnswerOfAnotherAllocatorIsHandedOnAsABlockOfTheConnectors) {
  GivenBackWatch memory;
  GivenBackWatch transportMemory;
  for (GivenBackWatch* watch : {&memory, &transportMemory}) watch->watch({std::string(kAnswerText)});
  McpStdioContext* context = makeMcpStdioContext(transportMemory.allocator());
  for (const char* argument : {"sh", "-c", kAnsweringShell}) context->addArgument(argument);
  context->addVariable("PATH", "/usr/bin:/bin");
  McpServerRuntimeEntry entry;
  entry.serverId = "files";
  entry.nameSpace = "files";
  entry.owner = {context, mcpStdioOperations()};
  entry.timeoutMs = 30000;
  entry.descriptorDigest.fill(7);
  auto adapter = buildMcpAdapter(std::span(&entry, 1), memory.allocator());
  ASSERT_TRUE(adapter.has_value());
  const McpConnectorV1& table = (*adapter)->serverEntries[0].connector;
  std::uint64_t handle = 0;
  ASSERT_EQ(table.open_connection(table.context, 2, 2, 1, &handle), 0u);
  const std::uint64_t open = memory.counter().liveBlocks();
  const std::uint64_t transportOpen = transportMemory.counter().liveBlocks();

  McpConnectorResponseV1 response{};
  ASSERT_EQ(table.send_request(table.context, handle, textOf(kAsk), 30000, nullptr, &response), 0u);
  const void* body = response.body.bytes;
  EXPECT_EQ(viewOf(response.body), kAnswer);
  EXPECT_TRUE(memory.counter().holds(body));
  EXPECT_EQ(memory.counter().liveBlocks(), open + 1);
  EXPECT_EQ(transportMemory.counter().liveBlocks(), transportOpen);
  table.release_response(table.context, handle, &response);
  EXPECT_EQ(memory.zeroedWhenGivenBack(body), std::optional<bool>(true));
  EXPECT_EQ(memory.counter().liveBlocks(), open);

  // The connector's copy is the one block the request asks of its allocator.
  memory.counter().resetCounts();
  memory.counter().refuseRequest(1);
  response = McpConnectorResponseV1{};
  EXPECT_EQ(table.send_request(table.context, handle, textOf(kAsk), 30000, nullptr, &response), 8u);
  EXPECT_EQ(memory.counter().requests(), 1u);
  memory.counter().refuseRequest(0);
  EXPECT_EQ(response.body.bytes, nullptr);
  EXPECT_EQ(memory.counter().liveBlocks(), open);
  EXPECT_EQ(transportMemory.counter().liveBlocks(), transportOpen);

  SinkSeen seen{&transportMemory, 0};
  const McpMessageSinkV1 sink = sinkOf(seen);
  EXPECT_EQ(table.send_streaming_request(table.context, handle, textOf(kAsk), 30000, nullptr, &sink), 0u);
  EXPECT_EQ(seen.text, kAnswer);
  EXPECT_TRUE(seen.aBlockOfTheAllocator);
  EXPECT_EQ(memory.counter().liveBlocks(), open);
  table.close_connection(table.context, handle);
  releaseMcpAdapter(*adapter);
  for (GivenBackWatch* watch : {&memory, &transportMemory}) {
    EXPECT_EQ(watch->counter().liveBlocks(), 0u);
    EXPECT_EQ(watch->givenBackHoldingWatched(), 0u);
  }
}

}  // namespace
}  // namespace app::mcp
