// The MCP runtime's hot paths against their baselines in the same run:
// - reading, binding and selecting a catalog of 64 servers, 1,024 tools and 4,096 issues, against
//   json::parse of the same document alone;
// - stdio requests to an echoing child (cat) through the transport, against the same lines on a
//   raw pipe pair to the same child;
// - streamable HTTP requests to a loopback HttpServer through the transport, against bare
//   platform/http POSTs to it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_fingerprint.h"
#include "app/mcp/mcp_http_transport.h"
#include "app/mcp/mcp_stdio_transport.h"
#include "platform/http/client.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "platform/process/spawn.h"
#include "tests/support/http_server.h"

namespace {

using namespace app::mcp;
namespace json = platform::json;

// The catalog text together with the caller's side of it: the bindings it is matched to and the
// tools requested from each server. All three are built in the same server order.
struct Catalog {
  std::string text;
  std::vector<McpBindingRecord> bindings;
  std::vector<McpServerRequest> requests;
};

Catalog makeCatalog() {
  Catalog c;
  json::Value top = json::Value::object();
  top.set("schema", "duvadavaz.mcp-catalog/v1");
  // Has to equal publishedCatalogGeneration in BM_CatalogReadBindSelect, which is also 7.
  top.set("catalog_generation", std::uint64_t{7});
  top.set("catalog_fingerprint", std::string(64, 'a'));
  json::Value servers = json::Value::array();
  json::Value tools = json::Value::array();
  json::Value issues = json::Value::array();
  for (int s = 0; s < 64; ++s) {
    const std::string id = "server-" + std::to_string(s);
    const std::string ns = "ns" + std::to_string(s);
    const Digest identity = mcpServerBindingIdentity(id);
    // The same identity goes into the binding as a digest and into the document as hex, on the
    // server, its tools and its issues, so the two sides can be matched.
    const std::string hex = digestHex(identity);
    McpBindingRecord binding;
    binding.serverId = id;
    binding.nameSpace = ns;
    binding.bindingIdentity = identity;
    json::Value server = json::Value::object();
    server.set("server_binding_identity", hex);
    server.set("namespace", ns);
    server.set("negotiated_protocol", "2025-11-25");
    server.set("server_fingerprint", std::string(64, 'b'));
    server.set("cache_scope", "private");
    server.set("fresh", true);
    server.set("ttl_remaining_ms", std::uint64_t{60000});
    // The tools of all servers lie in one flat array, 16 per server in server order. Server 3
    // therefore starts at 48 and owns entries 48 to 63; the offset, the count and the inner loop's
    // bound must change together.
    server.set("tool_offset", static_cast<std::uint64_t>(s * 16));
    server.set("tool_count", std::uint64_t{16});
    servers.push(std::move(server));
    for (int t = 0; t < 16; ++t) {
      const std::string name = "tool_" + std::to_string(t);
      json::Value tool = json::Value::object();
      tool.set("server_binding_identity", hex);
      tool.set("canonical_name", name);
      tool.set("schema_fingerprint", std::string(64, 'c'));
      tool.set("permission_binding", std::string(64, 'd'));
      tools.push(std::move(tool));
      binding.allowedTools.emplace_back(name);
    }
    for (int i = 0; i < 64; ++i) {
      json::Value issue = json::Value::object();
      issue.set("issue_id", std::string(64, 'e'));
      issue.set("server_binding_identity", hex);
      // No tool is named absent_, so the issues add 4,096 entries to read without naming a tool
      // that the bindings allow.
      issue.set("tool_name", "absent_" + std::to_string(i));
      issue.set("kind", "schema_rejected");
      issue.set("detail", "the tool's input schema is not an object");
      issues.push(std::move(issue));
    }
    // The request copies the names out of binding.allowedTools, so it has to be built before the
    // binding is moved away below.
    c.requests.push_back({std::pmr::string(id), std::pmr::vector<std::pmr::string>(binding.allowedTools.begin(),
                                                                                 binding.allowedTools.end())});
    c.bindings.push_back(std::move(binding));
  }
  top.set("servers", std::move(servers));
  top.set("tools", std::move(tools));
  top.set("issues", std::move(issues));
  c.text = json::write(top);
  return c;
}

void BM_CatalogJsonParseBaseline(benchmark::State& state) {
  const Catalog c = makeCatalog();
  for (auto _ : state) {
    auto value = json::parse(c.text, json::Limits{kMcpCatalogMaxBytes, 256});
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_CatalogJsonParseBaseline);

void BM_CatalogReadBindSelect(benchmark::State& state) {
  const Catalog c = makeCatalog();
  McpRuntimeState runtime;
  // The identity 3 is also the one passed to bindMcpCatalog, and the generation 7 is the one
  // written in the document, so the selection runs against a runtime state that agrees with the
  // catalog.
  runtime.runtimeIdentity = 3;
  runtime.catalogPublished = true;
  runtime.publishedCatalogGeneration = 7;
  for (auto _ : state) {
    auto document = readMcpCatalogDocument(app::systemStateAllocator(), c.text);
    auto bound = bindMcpCatalog(app::systemStateAllocator(), 3, *document, c.bindings);
    McpCatalogResult result(app::systemStateAllocator());
    result.catalog = std::move(*bound);
    std::pmr::vector<McpSelectedTool> selected;
    evaluateMcpCatalogBindings(*result.catalog, c.bindings, result, selected);
    auto selection = selectMcpTools(runtime, result, c.requests);
    // 64 servers with 16 allowed tools each must give 1,024 entries. A selection that came out
    // short would otherwise pass for a fast one.
    if (!selection || *selection == nullptr || (*selection)->entries.size() != 1024) state.SkipWithError("selection");
    // Released in every iteration, so selections do not pile up and the release is part of the
    // measured time.
    releaseMcpSelection(selection ? *selection : nullptr);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_CatalogReadBindSelect);

// Shaped as a JSON-RPC response although it is sent as the request: the echoing child returns what
// it was given, so the line itself has to be acceptable as the reply. It carries no line end; the
// raw pipe baseline adds its own.
constexpr std::string_view kLine = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hello"}]}})";

McpStdioContext* catContext() {
  auto* context = makeMcpStdioContext(app::systemStateAllocator());
  context->addArgument("cat");
  // The command is the bare name cat, so the context is given a search path, with a fixed one when
  // the environment has none. The caller owns the context and ends it with ops.destroy.
  const char* path = std::getenv("PATH");
  context->addVariable("PATH", path != nullptr ? path : "/usr/bin:/bin");
  return context;
}

void BM_StdioRequest(benchmark::State& state) {
  McpStdioContext* context = catContext();
  const McpTransportOperations& ops = mcpStdioOperations();
  // Opened once, before the loop, so starting the child is not timed. If opening fails there is no
  // connection to close and only the context is destroyed; otherwise the connection is closed
  // before its context.
  auto connection = ops.open(context, 2, 2, 1);
  if (!connection) {
    state.SkipWithError("open");
    ops.destroy(context);
    return;
  }
  for (auto _ : state) {
    auto reply = ops.request(*connection, kLine, 30000, nullptr);
    if (!reply || reply->body.size() != kLine.size()) state.SkipWithError("reply");
  }
  ops.close(*connection);
  ops.destroy(context);
}
BENCHMARK(BM_StdioRequest)->Iterations(10000);

void BM_StdioRawPipeBaseline(benchmark::State& state) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If cat inherited in[1], it would
  // hold its own input open and never see end of file when the parent closes that end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  // cat reads from in[0] and writes to out[1]. The parent then closes its copies of both, since
  // while it held out[1] a read from out[0] could not report end of file after the child's exit.
  auto child = platform::process::spawnProcess({"/bin/cat", {"cat"}}, {}, std::array{in[0], out[1]});
  ::close(in[0]);
  ::close(out[1]);
  std::string line(kLine);
  line.push_back('\n');
  std::array<char, 4096> buffer{};
  for (auto _ : state) {
    // The line is 79 bytes with its newline, far below PIPE_BUF, so the pipe takes it whole or not
    // at all.
    if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) state.SkipWithError("write");
    std::size_t got = 0;
    // A pipe may deliver the echo in parts, say 50 bytes and then 29, so reads are added up until
    // the whole line is back.
    while (got < line.size()) {
      pollfd p{out[0], POLLIN, 0};
      (void)::poll(&p, 1, 30000);
      const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(in[1]);
  ::close(out[0]);
}
BENCHMARK(BM_StdioRawPipeBaseline)->Iterations(10000);

testing_support::ScriptedResponse jsonReply() {
  return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::string(kLine)};
}

void BM_HttpRequest(benchmark::State& state) {
  // Declared before the connection is opened and destroyed after it is closed, so the server is
  // there for the connection's whole life.
  testing_support::HttpServer server;
  server.setHandler([](const testing_support::RecordedRequest&) { return jsonReply(); });
  auto* context = makeMcpHttpContext(app::systemStateAllocator());
  context->url = server.url("/mcp");
  const McpTransportOperations& ops = mcpHttpOperations();
  auto connection = ops.open(context, 2, 2, 1);
  for (auto _ : state) {
    auto reply = ops.request(*connection, kLine, 30000, nullptr);
    if (!reply || reply->body.size() != kLine.size()) state.SkipWithError("reply");
  }
  ops.close(*connection);
  ops.destroy(context);
}
BENCHMARK(BM_HttpRequest)->Iterations(2000);

void BM_HttpBarePostBaseline(benchmark::State& state) {
  testing_support::HttpServer server;
  server.setHandler([](const testing_support::RecordedRequest&) { return jsonReply(); });
  // Parsed once outside the loop, so the baseline times the exchange alone.
  auto url = platform::http::parseUrl(server.url("/mcp"));
  std::array<char, 4096> buffer{};
  for (auto _ : state) {
    // One client per exchange, as the transport makes.
    auto client = platform::http::Client::create({});
    platform::http::RequestOptions options;
    options.method = platform::http::Method::Post;
    options.url = *url;
    options.headers = {{"Content-Type", "application/json"}};
    // The length is declared before the body is sent, so it must equal what sendBody is given;
    // both come from kLine.
    options.bodyLength = kLine.size();
    options.decodeBody = false;
    auto request = client->open(options);
    // The steps run in order and stop at the first failure: open, send the body, receive the head.
    if (!request || !(*request)->sendBody(kLine) || !(*request)->receiveHead()) {
      state.SkipWithError("post");
      break;
    }
    // A read of zero bytes marks the end of the body. Draining it puts the whole response into the
    // measured time, and the bytes themselves are overwritten in the buffer.
    while (true) {
      auto n = (*request)->read(buffer);
      if (!n || *n == 0) break;
    }
  }
}
BENCHMARK(BM_HttpBarePostBaseline)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
