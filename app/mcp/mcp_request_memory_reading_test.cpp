// Where the requests a catalog selection is derived with live: the servers a refresh offers and
// the requests a commit's assessment makes are made in the registry's allocator, never in the
// default memory, whatever the length of their ids and tools, and go back to it on every road;
// a rebind hands its worker the list it built, not a copy in the default memory.
// And the log's formatted lines: a line that fits the stack buffer takes no block before the
// log's own. A program of its own, since it replaces the global operator new to count (and
// refuse) the default memory's blocks.
// And a catalog document's integers: read in place whatever the length of their digits, taking
// no block of the default memory.
// And the MCP transports: a stdio connection to a real child and an HTTP exchange with a server
// on 127.0.0.1 make their paths, argument vectors, replies, URLs, clients and requests in their
// context's memory, not in the default one.
#include <array>
#include <climits>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/authority_samples_test.h"
#include "app/mcp/block_book_test.h"
#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_command_fixture_test.h"
#include "app/mcp/mcp_http_transport.h"
#include "app/mcp/mcp_registry_mutation.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/mcp_stdio_transport.h"
#include "app/mcp/registry_samples_test.h"
#include "tests/support/http_server.h"
#include "tests/support/thread_refusal.h"
#include "tests/support/tls_http_server.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;

// The blocks step takes of the default memory on this thread.
template <class Step>
long defaultMemoryBlocks(Step step) {
  testing_support::tThreadRefusal = testing_support::ThreadRefusal{LONG_MAX, 0, 0};
  step();
  const long counted = testing_support::tThreadRefusal.counted;
  testing_support::tThreadRefusal = testing_support::ThreadRefusal{};
  return counted;
}

// Ids and tools too long to be kept inside their string, so each takes a block of its own.
constexpr std::string_view kFiles = "files-of-the-workspace-server";
constexpr std::string_view kNotes = "notes-of-the-workspace-server";
constexpr std::string_view kTool = "read_file_of_the_workspace_tree";

// Whether every text and list of the requests lies in the book's blocks, made in a memory over
// its allocator.
bool heldByBook(const testing::BlockBook& book, std::span<const McpServerRequest> requests) {
  const StateMemoryResource probe(book.allocator());
  const auto ours = [&](std::pmr::memory_resource* r) { return r != nullptr && r->is_equal(probe); };
  if (requests.empty() || !book.inside(requests.data(), requests.size_bytes())) return false;
  for (const McpServerRequest& request : requests) {
    if (!ours(request.serverId.get_allocator().resource()) || !book.inside(std::string_view(request.serverId))) {
      return false;
    }
    if (!ours(request.allowedTools.get_allocator().resource()) || request.allowedTools.empty() ||
        !book.inside(request.allowedTools.data(), request.allowedTools.size() * sizeof(std::pmr::string))) {
      return false;
    }
    for (const std::pmr::string& tool : request.allowedTools) {
      if (!ours(tool.get_allocator().resource()) || !book.inside(std::string_view(tool))) return false;
    }
  }
  return true;
}

// A management record over two ready stdio servers with long ids, each offering one long tool;
// the registry's allocator is the book, the work queue holds one item, and the catalog's fetch
// answers a catalog of the two servers, its derive checking where the requests lie.
struct Fixture {
  testing::BlockBook book;  // outlives the management record
  Samples samples;
  McpManagementState m;
  McpWorkItem queued{};
  bool queueFull = false;
  int derives = 0;
  bool requestsHeld = false;
  std::vector<std::string> requestIds;

  Fixture() {
    testing::runTwoStdioServers(m, samples, {kFiles, "files"}, {kNotes, "notes"}, kTool);
    McpAuthority& a = m.authority;
    a.workQueue = {this, [](void* self, const McpWorkItem& item) noexcept -> std::expected<void, Error> {
                     auto* f = static_cast<Fixture*>(self);
                     if (f->queueFull || f->queued.run != nullptr) return std::unexpected(Error::QueueFull);
                     f->queued = item;
                     return {};
                   }};
    a.notifier = {this, [](void*) noexcept { return true; }};
    a.catalog = {this, &Fixture::fetch, &Fixture::derive};
    m.registry.allocator = book.allocator();
  }

  static McpCatalogResult* catalogOf(std::initializer_list<std::string_view> ids) {
    const StateAllocator& heap = systemStateAllocator();
    auto* result = makeStateRecord<McpCatalogResult>(heap, heap).release();
    result->catalog = makeStateRecord<McpBoundCatalog>(heap, heap);
    result->catalog->catalogGeneration = 7;
    for (std::string_view id : ids) {
      McpServerCatalogSummary summary;
      summary.serverId = std::string(id);
      result->summaries.push_back(std::move(summary));
    }
    return result;
  }

  static std::expected<McpFetchAnswer, Error> fetch(void*) noexcept {
    return McpFetchAnswer{McpFetchAnswer::Kind::catalog, catalogOf({kFiles, kNotes}), 0};
  }

  // Reads the requests and the book's record of its blocks; takes no block of the book.
  static std::expected<McpSelection*, Error> derive(void* self, const McpCatalogResult&,
                                                    std::span<const McpServerRequest> requests) noexcept {
    auto* f = static_cast<Fixture*>(self);
    ++f->derives;
    f->requestsHeld = heldByBook(f->book, requests);
    f->requestIds.clear();
    for (const McpServerRequest& r : requests) f->requestIds.emplace_back(r.serverId);
    return nullptr;
  }
};

// The offered servers are built in the allocator they are given and nowhere else: every id, tool
// list and tool in the allocator's blocks, and no block of the default memory (counted over the
// system's allocator, which takes none itself); each block refused in turn is OutOfMemory with
// every block given back.
TEST(McpRequestMemory, TheOfferedServersAreMadeInTheGivenAllocatorOnly) {
  Fixture f;
  int refused = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 50u);
    f.book.refuse(n);
    auto offered = buildMcpRefreshSelection(f.m.summary, &f.m.registry.document, f.book.allocator());
    f.book.refuse(0);
    if (offered) {
      ASSERT_EQ(offered->size(), 2u);
      EXPECT_EQ(offered->front().serverId, kFiles);
      EXPECT_EQ(offered->back().serverId, kNotes);
      ASSERT_EQ(offered->front().allowedTools.size(), 1u);
      EXPECT_EQ(offered->front().allowedTools[0], kTool);
      EXPECT_TRUE(heldByBook(f.book, *offered));
      *offered = McpServerRequestList();
      EXPECT_EQ(f.book.live(), 0u);
      break;
    }
    ++refused;
    EXPECT_EQ(offered.error(), Error::OutOfMemory) << n;
    EXPECT_EQ(f.book.live(), 0u) << n;
  }
  // The memory, the list's room, and per server its id, tool list and tool.
  EXPECT_EQ(refused, 8);

  const long blocks = defaultMemoryBlocks([&] {
    auto offered = buildMcpRefreshSelection(f.m.summary, &f.m.registry.document, systemStateAllocator());
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(offered->size(), 2u);
  });
  EXPECT_EQ(blocks, 0);
}

// A refresh on the work queue's thread: the job reads the offered servers where the request made
// them, in the registry's blocks, and the UI thread gives every block back when it collects the
// job. A job the queue drops on its thread before running it gives them back when the authority
// is released; so does a job the queue refused.
TEST(McpRequestMemory, ARefreshJobsOfferedServersStayInTheRegistrysBlocksOnEveryRoad) {
  {
    Fixture f;
    ASSERT_TRUE(refreshMcpAuthorityState(f.m, true).started);
    ASSERT_NE(f.queued.run, nullptr);
    const McpWorkItem item = f.queued;
    std::thread([item] { item.run(item.context); }).join();
    EXPECT_EQ(f.derives, 1);
    EXPECT_TRUE(f.requestsHeld);
    EXPECT_EQ(f.requestIds, (std::vector<std::string>{std::string(kFiles), std::string(kNotes)}));
    ASSERT_TRUE(collectMcpAuthorityRefresh(f.m));
    EXPECT_EQ(f.m.authority.selection.tag, 0);
    EXPECT_EQ(f.book.live(), 0u);
  }
  {
    Fixture f;
    ASSERT_TRUE(refreshMcpAuthorityState(f.m, true).started);
    const McpWorkItem item = f.queued;
    std::thread([item] { item.drop(item.context); }).join();
    EXPECT_EQ(f.derives, 0);
    EXPECT_GT(f.book.live(), 0u);
    releaseMcpAuthority(f.m.authority);
    EXPECT_EQ(f.book.live(), 0u);
  }
  {
    Fixture f;
    f.queueFull = true;
    const McpRefreshRequest request = refreshMcpAuthorityState(f.m, true);
    EXPECT_EQ(request.error, Error::QueueFull);
    EXPECT_FALSE(request.started);
    EXPECT_EQ(f.m.authority.pendingJob, nullptr);
    EXPECT_EQ(f.book.live(), 0u);
  }
}

// The requests a commit's assessment derives with are the registry's scratch: their list, every
// id, tool list and tool lie in its blocks while the derive reads them, none in the default
// memory, and all are back when the assessment returns.
TEST(McpRequestMemory, TheAssessmentsRequestsLieInTheRegistrysBlocks) {
  Fixture f;
  f.m.authority.heldCatalog = Fixture::catalogOf({kNotes, kFiles});
  auto assessed = assessMcpCommitCandidate(f.m, f.m.registry.document);
  ASSERT_TRUE(assessed.has_value());
  EXPECT_EQ(assessed->tag, 0);
  EXPECT_EQ(assessed->selection, nullptr);
  EXPECT_EQ(f.derives, 1);
  EXPECT_TRUE(f.requestsHeld);
  EXPECT_EQ(f.requestIds, (std::vector<std::string>{std::string(kNotes), std::string(kFiles)}));
  EXPECT_EQ(f.book.live(), 0u);
}

// A formatted line that fits the stack buffer, up to its last byte, takes the blocks appLog
// takes for the same line and no more; one byte longer it is formatted in a block of its own.
// Either way the line comes through whole.
TEST(McpRequestMemory, AFormattedLineThatFitsTheStackBufferTakesOnlyTheLogsOwnBlocks) {
  struct Case {
    std::size_t length;
    bool fits;
  };
  const Case cases[] = {{1, true}, {1023, true}, {1024, true}, {1025, false}, {4096, false}};
  for (const Case& c : cases) {
    const std::string filler(c.length - 1, 'x');
    const std::string message = "x" + filler;
    long logs = 0;
    {
      AppLogCapture capture;
      logs = defaultMemoryBlocks([&] { appLog(LogLevel::Error, message); });
    }
    AppLogCapture capture;
    const long formatted = defaultMemoryBlocks([&] { appLogFormat(LogLevel::Error, "x{}", filler); });
    if (c.fits) {
      EXPECT_EQ(formatted, logs) << c.length;
    } else {
      EXPECT_GT(formatted, logs) << c.length;
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.length;
    EXPECT_EQ(lines[0], "error: " + message + "\n") << c.length;
  }
}

// Whether every id, tool list and tool of a list of requests is made in the list's own memory,
// where a refresh selection makes them (a copy of the list would make them in the default one).
bool inTheListsMemory(const McpServerRequestList& requests) {
  std::pmr::memory_resource* const memory = requests.get_allocator().resource();
  for (const McpServerRequest& r : requests) {
    if (r.serverId.get_allocator().resource() != memory || r.allowedTools.get_allocator().resource() != memory) {
      return false;
    }
    for (const std::pmr::string& tool : r.allowedTools) {
      if (tool.get_allocator().resource() != memory) return false;
    }
  }
  return true;
}

// The requests a rebind hands to the MCP Runtime's worker are the selection's own list, its ids,
// tool lists and tools in its memory, not a copy of it (real registry, real stdio server, the
// engine's MCP Runtime).
TEST_F(McpCommandTest, ARebindsRequestsStayInTheirListsMemory) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(true);
  ASSERT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  settle();
  const std::string id(server(0)->id);
  ASSERT_EQ(call("orvane.mcp.setAllowedTools", R"({"serverId":")" + id +
                                                     R"(","expectedDesiredGeneration":"1","toolNames":["read_graph_of_the_memory_store","read_graph"]})"),
            R"({"outcome":"saved","desiredGeneration":"2"})");

  ASSERT_EQ(rebindMcpAuthorization(r).code, 0);
  ASSERT_NE(r.rebindJob, nullptr);
  const McpServerRequestList& rebound = r.rebindJob->serverRequests;
  ASSERT_EQ(rebound.size(), 1u);
  EXPECT_EQ(rebound[0].serverId, std::string_view(id));
  EXPECT_EQ(rebound[0].allowedTools.size(), 2u);
  EXPECT_NE(rebound.get_allocator().memory(), nullptr);
  EXPECT_TRUE(inTheListsMemory(rebound));
  settle();
}

// A catalog document whose integers carry long runs of digits (a fraction of zeros, an exponent
// written with leading zeros), as numbers and as strings holding one, is read in the given
// allocator's blocks alone: no block of the default memory, whatever the length of the runs
// (counted over the system's allocator, which takes none itself). The parse's index of the
// text's tokens is the thread's, on the heap, made or grown by the first reading of a text this
// long: the second reading is the one counted.
TEST(McpCatalogDocumentMemory, LongDigitRunsAreReadWithoutTheDefaultMemory) {
  const std::string zeros(400, '0');
  const struct {
    std::string generation;  // the members' JSON text
    std::string ttl;
    std::uint64_t ttlValue;
  } cases[] = {
      {"12.000000000000000000000", "1e0000000000000000002", 100},
      {"\"12.000000000000000000000\"", "\"1e0000000000000000002\"", 100},
      {"12." + zeros, "1" + zeros + "e-400", 1},
      {"12." + zeros + "e0", "7" + zeros + "e-399", 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generation);
    const std::string hex(64, 'a');
    const std::string text = R"({"schema":"duvadavaz.mcp-catalog/v1","catalog_generation":)" + c.generation +
                             R"(,"catalog_fingerprint":")" + hex + R"(","servers":[{"server_binding_identity":")" + hex +
                             R"(","namespace":"files","negotiated_protocol":"2025-11-25","server_fingerprint":")" + hex +
                             R"(","cache_scope":"private","fresh":true,"ttl_remaining_ms":)" + c.ttl +
                             R"(,"tool_offset":0,"tool_count":0}],"tools":[],"issues":[]})";
    bool read = false;
    std::uint64_t generation = 0;
    std::uint64_t ttl = 0;
    ASSERT_TRUE(readMcpCatalogDocument(systemStateAllocator(), text).has_value());
    const long blocks = defaultMemoryBlocks([&] {
      auto document = readMcpCatalogDocument(systemStateAllocator(), text);
      read = document.has_value();
      if (read) {
        generation = document->catalogGeneration;
        ttl = document->servers.at(0).ttlRemainingMs;
      }
    });
    ASSERT_TRUE(read);
    EXPECT_EQ(generation, 12u);
    EXPECT_EQ(ttl, c.ttlValue);
    EXPECT_EQ(blocks, 0);
  }
}

// A stdio connection over a context in the system's allocator (which takes no block of the
// default memory itself) to a shell found along PATH, whose candidate paths are longer than a
// text kept inside its string, and which asks a ping of its own before each answer: the open, two
// requests (each replying to the ping) and the close take no block of the default memory, the
// thread that reads the child's standard error started over the process's record. A first round,
// not counted, grows the parse's thread-local index of tokens.
TEST(McpTransportMemory, AStdioConnectionTakesNoBlockOfTheDefaultMemory) {
  McpStdioContext* context = makeMcpStdioContext(systemStateAllocator());
  context->addArgument("sh");
  context->addArgument("-c");
  context->addArgument(
      R"(while read -r line; do printf '{"jsonrpc":"2.0","id":7,"method":"ping"}\n'; read -r pong; )"
      R"(printf '{"id":1,"pong":%s}\n' "$pong"; done)");
  context->addVariable("PATH", "/nonexistent/orvane-test/first/bin:/nonexistent/orvane-test/second/bin:/usr/bin:/bin");
  const McpTransportOperations& operations = mcpStdioOperations();
  const auto round = [&] {
    auto connection = operations.open(context, 2, 2, 1);
    ASSERT_TRUE(connection.has_value()) << static_cast<int>(connection.error());
    for (int exchange = 0; exchange < 2; ++exchange) {
      auto reply = operations.request(*connection, R"({"id":1})", 30000, nullptr);
      ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
      EXPECT_EQ(reply->body.view(), R"({"id":1,"pong":{"jsonrpc":"2.0","id":7,"result":{}}})");
    }
    operations.close(*connection);
  };
  round();
  EXPECT_EQ(defaultMemoryBlocks(round), 0);
  operations.destroy(context);
}

// An HTTP exchange over a context in the system's allocator with a server on 127.0.0.1, its URL
// longer than a text kept inside its string, a session id taken and ended with a DELETE: the open,
// two requests and the close take no block of the default memory.
TEST(McpTransportMemory, AnHttpExchangeTakesNoBlockOfTheDefaultMemory) {
  testing_support::HttpServer local;
  local.setHandler([](const testing_support::RecordedRequest& request) {
    if (request.method == "DELETE") return testing_support::ScriptedResponse{.status = 200};
    return testing_support::ScriptedResponse{
        .status = 200,
        .headers = {{"Content-Type", "application/json"},
                    {"Mcp-Session-Id", "session-0123456789-abcdefghijklmnopqrstuvwxyz"}},
        .body = R"({"id":1,"result":{}})"};
  });
  McpHttpContext* context = makeMcpHttpContext(systemStateAllocator());
  context->url = local.url("/orvane-test/streamable/mcp");
  context->addHeader("X-Orvane-Test-Api-Key-Header", "header-secret-value-0123456789-abcdefghij");
  const McpTransportOperations& operations = mcpHttpOperations();
  const long blocks = defaultMemoryBlocks([&] {
    auto connection = operations.open(context, 2, 2, 1);
    ASSERT_TRUE(connection.has_value()) << static_cast<int>(connection.error());
    for (int exchange = 0; exchange < 2; ++exchange) {
      auto reply = operations.request(*connection, R"({"id":1})", 30000, nullptr);
      ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
      EXPECT_EQ(reply->body.view(), R"({"id":1,"result":{}})");
    }
    operations.close(*connection);
  });
  EXPECT_EQ(blocks, 0);
  operations.destroy(context);
  const auto requests = local.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[1].header("X-Orvane-Test-Api-Key-Header"),
            std::optional<std::string_view>("header-secret-value-0123456789-abcdefghij"));
}

// The same over TLS, the client trusting a CA file whose name is longer than a text kept inside
// its string: the name reaches the client from the context's memory, not through a copy in the
// default one.
TEST(McpTransportMemory, AnHttpsExchangeWithItsOwnCaFileTakesNoBlockOfTheDefaultMemory) {
  testing_support::TlsHttpServer tls;
  tls.server.setHandler([](const testing_support::RecordedRequest&) {
    return testing_support::ScriptedResponse{
        .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"id":1,"result":{}})"};
  });
  ASSERT_GT(tls.config.caFile.size(), 15u);
  McpHttpContext* context = makeMcpHttpContext(systemStateAllocator());
  context->url = tls.server.url("/orvane-test/streamable/mcp");
  context->caFile = tls.config.caFile;
  const McpTransportOperations& operations = mcpHttpOperations();
  const long blocks = defaultMemoryBlocks([&] {
    auto connection = operations.open(context, 2, 2, 1);
    ASSERT_TRUE(connection.has_value()) << static_cast<int>(connection.error());
    auto reply = operations.request(*connection, R"({"id":1})", 30000, nullptr);
    ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
    EXPECT_EQ(reply->body.view(), R"({"id":1,"result":{}})");
    operations.close(*connection);
  });
  EXPECT_EQ(blocks, 0);
  operations.destroy(context);
  EXPECT_EQ(tls.server.requests().size(), 1u);
}

// The registry's schema prescan parses in the allocator it is given, with no block of the default
// memory, whatever the members it skips hold; a refused block is OutOfMemory, not a damaged file.
TEST(McpRegistryPrescanMemory, TheSchemaVersionIsReadInTheGivenAllocator) {
  std::string text = R"({"schema_version":2,"servers":[)";
  for (int i = 0; i < 64; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":"server-of-the-workspace-)" + std::to_string(i) + R"(","tools":["read_file_of_the_workspace_tree"]})";
  }
  text += R"(],"generation":7})";
  // A first read sizes the JSON reader's own per-thread index, which is the third-party reader's
  // and takes its blocks where it takes them; the counted read after it takes none.
  ASSERT_EQ(readMcpSchemaVersion(text, systemStateAllocator()), std::uint8_t{2});
  std::expected<std::uint8_t, Error> version = std::unexpected(Error::Unexpected);
  const long blocks = defaultMemoryBlocks([&] { version = readMcpSchemaVersion(text, systemStateAllocator()); });
  EXPECT_EQ(version, std::uint8_t{2});
  EXPECT_EQ(blocks, 0);
  testing::BlockBook book;
  book.refuse(1);
  EXPECT_EQ(readMcpSchemaVersion(text, book.allocator()), std::unexpected(Error::OutOfMemory));
  EXPECT_EQ(book.live(), 0u);
  book.refuse(0);
  EXPECT_EQ(readMcpSchemaVersion(text, book.allocator()), std::uint8_t{2});
  EXPECT_EQ(book.live(), 0u);
}

// A failure note's tail read for a server's failure view: masked in the note's memory and made
// in the memory the reader gives, with no block of the default memory; read without a memory, the
// masked tail alone is the default memory's one block. A note in the system's allocator, its tail
// and its secret longer than a text kept inside its string.
TEST(McpTransportMemory, AFailuresTailIsMaskedInTheNotesMemory) {
  StateMemoryResource noteMemory(systemStateAllocator());
  auto note = std::make_shared<McpServerFailureNote>(&noteMemory);
  constexpr std::string_view kSecret = "note-secret-value-0123456789-abcdefghij";
  note->secrets.emplace_back(kSecret, &noteMemory);
  appendMcpErrorTail(note->errorTail, "starting the server\nrefused " + std::string(kSecret) + "\n");
  note->last = McpFailureReport{McpFailureReason::exited, 3, 0, {}};
  std::array<std::byte, 4096> viewBytes;
  std::pmr::monotonic_buffer_resource viewMemory(viewBytes.data(), viewBytes.size(), std::pmr::null_memory_resource());
  const std::string_view masked = "starting the server\nrefused ***";
  long blocks = defaultMemoryBlocks([&] {
    const McpFailureReport report = readMcpFailure(note, &viewMemory);
    EXPECT_EQ(report.reason, McpFailureReason::exited);
    EXPECT_EQ(report.exitStatus, 3);
    EXPECT_EQ(report.errorTail, masked);
    EXPECT_EQ(report.errorTail.get_allocator().resource(), &viewMemory);
  });
  EXPECT_EQ(blocks, 0);
  blocks = defaultMemoryBlocks([&] { EXPECT_EQ(readMcpFailure(note).errorTail, masked); });
  EXPECT_EQ(blocks, 1);
}

}  // namespace
}  // namespace app::mcp
