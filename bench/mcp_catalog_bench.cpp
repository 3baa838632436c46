// The MCP catalog's hot paths, each against a baseline:
//   BM_ListPageOf1024Tools: listMcpTools over an in-process channel answering one page of 1,024
//     tool descriptors, against BM_ParsePageOf1024Tools, json::parse of the same bytes (aim:
//     within 2x: the listing scans, parses, walks, checks and fingerprints every descriptor,
//     in the parsed document, where json::parse also copies it into a tree).
//   BM_CoveredReapplyOf64Servers: applyMcpServers of an unchanged configuration whose catalog is
//     fresh and live (no connector call), against BM_CompareDefinitionsOf64Servers, the least
//     work that finds the same (nothing to do): the 64 definitions compared with the 64 the
//     manager holds. BM_RebuildOf64Servers, a refresh that contacts all 64 in-process servers
//     again, is kept beside them (aim of the re-apply: 1/50 of it).
//   BM_DescribeOf64x16: the catalog view and document of 64 servers with 16 tools each, against
//     BM_PlainWriterOf64x16, json::write of the same document parsed (aim: within 2x).
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/mcp/mcp_catalog.h"
#include "engine/mcp/mcp_catalog_document.h"
#include "engine/mcp/mcp_host_transport.h"
#include "engine/mcp/mcp_tools_list.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace {

namespace mcp = engine::mcp;
namespace json = platform::json;

// In-process servers stand behind a connector table of plain callbacks, so the benchmarks time the
// catalog code with no network or child process. A page or initialize text carries the placeholder
// $ID, which withId replaces with the id of the request being answered. entryFor ties a server to
// the callbacks, and Fleet parses 64 such entries into definitions and creates a manager over
// them. Each benchmark does its setup before the timed loop, and each baseline works on the same
// pages, definitions or document as the path it is compared with.
std::string pageOf(std::size_t tools, bool hints) {
  std::string out = R"({"jsonrpc":"2.0","id":$ID,"result":{"tools":[)";
  for (std::size_t i = 0; i < tools; ++i) {
    if (i != 0) out += ',';
    out += R"({"name":"tool_)" + std::to_string(i) +
           R"(","title":"A tool","description":"Reads a thing and tells what it found.","inputSchema":{"type":"object","properties":{"path":{"type":"string","description":"where"},"limit":{"type":"integer","minimum":1}},"required":["path"]},"annotations":{"readOnlyHint":true}})";
  }
  out += "]";
  if (hints) out += R"(,"ttlMs":300000,"cacheScope":"public")";
  return out + "}}";
}

// An in-process server: answers initialize and tools/list with fixed texts, ids filled in.
struct InProcessServer {
  std::string page;
  std::string init = R"({"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"bench","version":"1"}}})";
  // Raised by each sendRequest, so a benchmark can show that a stretch of work contacted no
  // server.
  std::uint64_t calls = 0;
};

// Copies the id as raw text, from just after the five characters of "id": up to the next comma, so
// the request must have a field after its id. A request with "id":7,"method" yields 7, and the
// first $ID in the reply becomes 7.
std::string withId(const std::string& text, std::string_view request) {
  const auto at = request.find("\"id\":");
  const auto end = request.find(',', at);
  const std::string id(request.substr(at + 5, end - at - 5));
  std::string out = text;
  out.replace(out.find("$ID"), 3, id);
  return out;
}

std::uint32_t openChannel(void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t* handle) {
  *handle = 1;
  return 0;
}
std::uint32_t sendRequest(void* context, std::uint64_t, AbiText request, std::uint32_t, const McpCancelCheckV1*,
                          McpConnectorResponseV1* out) {
  auto* server = static_cast<InProcessServer*>(context);
  ++server->calls;
  const std::string_view text(reinterpret_cast<const char*>(request.bytes), request.length);
  // Anything that isn't an initialize request gets the tools page.
  const std::string reply =
      withId(text.find("\"method\":\"initialize\"") != std::string_view::npos ? server->init : server->page, text);
  // Allocated with malloc because the caller keeps the body until it calls releaseResponse, which
  // frees it. The reply string itself is gone when this function returns.
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(reply.size()));
  std::memcpy(bytes, reply.data(), reply.size());
  out->body = AbiText{bytes, reply.size()};
  return 0;
}
std::uint32_t sendStreaming(void*, std::uint64_t, AbiText, std::uint32_t, const McpCancelCheckV1*,
                            const McpMessageSinkV1*) {
  return 8;
}
std::uint32_t sendNotification(void*, std::uint64_t, AbiText, std::uint32_t, const McpCancelCheckV1*) { return 0; }
void closeChannel(void*, std::uint64_t) {}
void releaseResponse(void*, std::uint64_t, McpConnectorResponseV1* r) { std::free(const_cast<std::uint8_t*>(r->body.bytes)); }
void nothing(void*) {}

// The entry borrows rather than copies: its name points into ns and its context is the server, so
// both must stay in place while the entry is used. The id byte fills all 32 bytes of the identity
// and of the fingerprint, so servers need different ids to be told apart.
McpServerEntryV1 entryFor(InProcessServer& server, std::uint8_t id, const std::string& ns) {
  McpServerEntryV1 e{};
  e.struct_size = MCP_SERVER_ENTRY_V1_SIZE;
  e.transport = 1;
  e.negotiation = 3;
  std::memset(e.binding_identity, id, 32);
  std::memset(e.connection_fingerprint, id, 32);
  e.name_space = AbiText{reinterpret_cast<const std::uint8_t*>(ns.data()), ns.size()};
  e.client_name = AbiText{reinterpret_cast<const std::uint8_t*>("bench"), 5};
  e.client_version = AbiText{reinterpret_cast<const std::uint8_t*>("1"), 1};
  e.request_timeout_ms = 1000;
  McpConnectorV1& t = e.connector;
  t.table_size = MCP_CONNECTOR_V1_SIZE;
  t.context = &server;
  t.open_connection = openChannel;
  t.send_request = sendRequest;
  t.send_streaming_request = sendStreaming;
  t.send_notification = sendNotification;
  t.close_connection = closeChannel;
  t.release_response = releaseResponse;
  // Retain and release do nothing because the benchmark owns the server; it must outlive whatever
  // holds the connector.
  t.retain = nothing;
  t.release = nothing;
  return e;
}

// 64 servers of `tools` tools each, their definitions, and a manager over them.
struct Fleet {
  // Sized once to 64 and never resized, since the connectors keep pointers to its elements. The
  // manager is declared last, so it is destroyed while the servers still exist.
  std::vector<InProcessServer> servers;
  std::vector<std::string> names;
  mcp::McpServerDefinitions definitions;
  std::unique_ptr<mcp::McpCatalogManager> manager;

  explicit Fleet(std::size_t tools) : servers(64) {
    std::vector<McpServerEntryV1> entries;
    // The entries point at the characters of these names. Names this short usually sit inside the
    // string object, so growing the vector would move them and leave earlier entries dangling.
    names.reserve(64);
    for (std::size_t i = 0; i < 64; ++i) {
      servers[i].page = pageOf(tools, false);
      names.push_back("server" + std::to_string(i));
      // Ids run from 1 to 64, so they are distinct, nonzero and fit the byte.
      entries.push_back(entryFor(servers[i], static_cast<std::uint8_t>(i + 1), names.back()));
    }
    std::uint64_t total = 0;
    definitions = std::move(*mcp::parseMcpServerDeclarations(entries.data(), entries.size(), 64, total));
    manager = std::move(*mcp::createMcpManager(definitions, {}));
  }
  std::uint64_t calls() const {
    std::uint64_t n = 0;
    for (const InProcessServer& s : servers) n += s.calls;
    return n;
  }
};

void BM_ListPageOf1024Tools(benchmark::State& state) {
  InProcessServer server;
  server.page = pageOf(1024, false);
  const std::string ns = "bench";
  McpServerEntryV1 entry = entryFor(server, 1, ns);
  std::uint64_t total = 0;
  auto defs = mcp::parseMcpServerDeclarations(&entry, 1, 64, total);
  for (auto _ : state) {
    // A new slot each time means a new session, so the timing covers the initialize exchange as
    // well as the listing. The slot points into defs, which outlives it.
    mcp::McpServerSlot slot;
    slot.definition = &defs->front();
    // 64 MiB, far above a page of 1,024 descriptors of a few hundred bytes each, so the budget
    // doesn't cut the listing short.
    slot.catalogByteBudget = 67108864;
    (void)mcp::openMcpSession(slot, 1);
    auto listing = mcp::listMcpTools(slot, 1);
    if (!listing || listing->tools.size() != 1024) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listing);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * server.page.size()));
}
BENCHMARK(BM_ListPageOf1024Tools)->Unit(benchmark::kMillisecond);

void BM_ParsePageOf1024Tools(benchmark::State& state) {
  std::string page = pageOf(1024, false);
  // A bare $ID is not valid JSON, so it must be replaced before the page can be parsed.
  page.replace(page.find("$ID"), 3, "1");
  for (auto _ : state) {
    auto value = json::parse(page);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ParsePageOf1024Tools)->Unit(benchmark::kMillisecond);

void BM_CoveredReapplyOf64Servers(benchmark::State& state) {
  Fleet fleet(4);
  (void)mcp::applyMcpServers(*fleet.manager, 1, fleet.definitions);
  // Taken after the first apply, which may contact the servers, so the check after the loop sees
  // only calls made by the repeated ones.
  const std::uint64_t before = fleet.calls();
  for (auto _ : state) {
    auto applied = mcp::applyMcpServers(*fleet.manager, 1, fleet.definitions);
    benchmark::DoNotOptimize(applied);
  }
  if (fleet.calls() != before) state.SkipWithError("a covered re-apply called a connector");
}
BENCHMARK(BM_CoveredReapplyOf64Servers)->Unit(benchmark::kMicrosecond);

void BM_CompareDefinitionsOf64Servers(benchmark::State& state) {
  Fleet fleet(4);
  mcp::McpServerDefinitions held;
  for (const mcp::McpServerDefinition& d : fleet.definitions) held.push_back(*mcp::shareMcpServerDefinition(d));
  for (auto _ : state) {
    bool same = held.size() == fleet.definitions.size();
    // Stops at the first difference. The two lists are equal here, so all 64 pairs are compared,
    // which is the full cost of finding nothing to do.
    for (std::size_t i = 0; same && i < held.size(); ++i) same = mcp::mcpServerDefinitionsEqual(held[i], fleet.definitions[i]);
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_CompareDefinitionsOf64Servers)->Unit(benchmark::kMicrosecond);

void BM_RebuildOf64Servers(benchmark::State& state) {
  Fleet fleet(4);
  for (auto _ : state) {
    auto generation = mcp::refreshMcpCatalogNow(*fleet.manager);
    benchmark::DoNotOptimize(generation);
  }
}
BENCHMARK(BM_RebuildOf64Servers)->Unit(benchmark::kMicrosecond);

// The view is built while the snapshot is held and takes its time from the catalog's own clock.
// The snapshot is released once per reading, before the document is written from the view alone.
std::string describeOnce(mcp::McpCatalogManager& manager) {
  auto reading = mcp::readMcpCatalog(manager);
  auto view = mcp::buildMcpCatalogView(*reading, reading->catalog->clock());
  mcp::releaseMcpCatalogSnapshot(reading->catalog);
  return *mcp::writeMcpCatalogDocument(*view);
}

void BM_DescribeOf64x16(benchmark::State& state) {
  Fleet fleet(16);
  (void)mcp::refreshMcpCatalogNow(*fleet.manager);
  // The refresh before the loop fills the catalog, so each iteration only reads it: 64 servers of
  // 16 tools, 1,024 in all.
  for (auto _ : state) {
    std::string doc = describeOnce(*fleet.manager);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_DescribeOf64x16)->Unit(benchmark::kMicrosecond);

void BM_PlainWriterOf64x16(benchmark::State& state) {
  Fleet fleet(16);
  (void)mcp::refreshMcpCatalogNow(*fleet.manager);
  // Made from the text describeOnce writes, so the plain writer puts out the same content; the
  // parse stays outside the timing.
  const json::Value doc = *json::parse(describeOnce(*fleet.manager));
  for (auto _ : state) {
    std::string text = json::write(doc);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PlainWriterOf64x16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
