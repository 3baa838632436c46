/*
 * Runs adapters made by buildMcpAdapter against real child processes and local HTTP endpoints, and
 * checks the numeric status that each entry of the connector table answers. A test makes a
 * transport context with its operations, wraps both in a runtime entry, builds the adapter from it
 * and then calls through the C-style table: open a connection, send a request or notification,
 * release the response, close the handle. Handles have to be closed before the adapter is
 * released, because releasing one with live connections ends the process. The later tests cover
 * the shared round that gives up silent servers, the limits checked at build time, and the
 * counters whose corruption is fatal.
 */
#include "app/mcp/mcp_adapter.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/mcp/mcp_http_transport.h"
#include "app/mcp/mcp_stdio_transport.h"
#include "tests/support/http_server.h"
#include "tests/support/source_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace app::mcp {
namespace {

using testing::HasSubstr;
using testing_support::HttpServer;
using testing_support::ScriptedResponse;

// Every byte gets the same value, so one byte is enough to recognise a digest later: entryFor uses
// 7 and the first test finds 7 in the connection fingerprint. A fill of 0 makes the zero digest
// that the build refuses.
Digest digestOf(std::uint8_t fill) {
  Digest digest{};
  digest.fill(fill);
  return digest;
}

// The texts are the caller's (literals here): an entry only views them.
McpServerRuntimeEntry entryFor(std::string_view id, std::string_view nameSpace, McpConnectorOwner owner) {
  McpServerRuntimeEntry entry;
  entry.serverId = id;
  entry.nameSpace = nameSpace;
  entry.owner = owner;
  entry.timeoutMs = 30000;
  entry.descriptorDigest = digestOf(7);
  return entry;
}

// The context comes back as a raw pointer inside the owner, so whoever holds the owner has to hand
// it to an adapter that gets built or destroy it through its operations. PATH is added by hand
// because the tests name programs such as sh and node without a directory; getenv answers null
// when the variable is unset, hence the fallback.
McpConnectorOwner stdioOwner(std::vector<std::string> argv) {
  auto* context = makeMcpStdioContext(systemStateAllocator());
  for (const std::string& argument : argv) context->addArgument(argument);
  const char* path = std::getenv("PATH");
  context->addVariable("PATH", path != nullptr ? path : "/usr/bin:/bin");
  return {context, mcpStdioOperations()};
}

// Makes the owner without any network traffic: a test can open a connection on a port where nobody
// listens and sees the failure at its first request. Ownership of the context is as for
// stdioOwner.
McpConnectorOwner httpOwner(std::string url, std::string caFile, std::vector<McpHttpHeader> headers = {}) {
  auto* context = makeMcpHttpContext(systemStateAllocator());
  context->url = url;
  context->caFile = caFile;
  for (McpHttpHeader& header : headers) context->addHeader(header.name, header.value.view());
  return {context, mcpHttpOperations()};
}

// The result views the characters and carries no terminator, so the string has to live through the
// call it is passed to. A temporary such as std::to_string(n) does, since it lasts until the end
// of the full expression.
AbiText text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// An adapter of one server, released at the end; the table and a sink that keeps what it got.
class OneServer {
 public:
  // A failed build leaves the transport context with the caller, so it is destroyed here through
  // its own operations. After a successful build that would be wrong: the destructor then has just
  // the adapter to release.
  explicit OneServer(McpServerRuntimeEntry entry) {
    auto adapter = buildMcpAdapter(std::span(&entry, 1), systemStateAllocator());
    EXPECT_TRUE(adapter.has_value());
    if (!adapter) {
      entry.owner.operations.destroy(entry.owner.context);
      return;
    }
    adapter_ = *adapter;
  }
  // The order matters: releasing an adapter that still counts an open connection ends the process,
  // so every handle that open() noted is closed first.
  ~OneServer() {
    for (std::uint64_t handle : handles_) table().close_connection(table().context, handle);
    releaseMcpAdapter(adapter_);
  }
  const McpConnectorV1& table() const { return adapter_->serverEntries[0].connector; }
  McpAdapter& adapter() { return *adapter_; }
  // Notes the handle on status 0 alone, so the destructor does not close one that was never
  // opened. Connections therefore stay open until the end of the test and count towards the
  // server's limit, even after a request on them has failed.
  std::uint32_t open(std::uint64_t& handle, std::uint32_t mode = 2, std::uint32_t protocol = 2) {
    const std::uint32_t status = table().open_connection(table().context, mode, protocol, 30000, &handle);
    if (status == 0) handles_.push_back(handle);
    return status;
  }
  // The streamed request; the delivered body in got.
  std::uint32_t stream(std::uint64_t handle, std::string_view message, std::uint32_t sinkAnswer = 0,
                       std::uint64_t limit = 135266304, const McpCancelCheckV1* cancel = nullptr,
                       std::uint32_t timeoutMs = 30000) {
    // Emptied before the call, so that an empty string afterwards proves that this request
    // delivered nothing, whatever an earlier one left here.
    got.clear();
    answer_ = sinkAnswer;
    McpMessageSinkV1 sink{};
    sink.struct_size = MCP_MESSAGE_SINK_V1_SIZE;
    sink.context = this;
    // A lambda without captures converts to the plain function pointer the sink needs, so the
    // object travels through sink.context instead. The bytes are copied into got during the
    // callback, and answer_ lets the test choose whether the sink accepts (0) or objects (1 or 2).
    sink.on_message = [](void* self, const std::uint8_t* bytes, std::uint64_t length) -> std::uint32_t {
      auto* server = static_cast<OneServer*>(self);
      server->got.assign(reinterpret_cast<const char*>(bytes), length);
      return server->answer_;
    };
    sink.total_byte_limit = limit;
    return table().send_streaming_request(table().context, handle, text(message), timeoutMs, cancel, &sink);
  }
  // The raw request; its body, given back at once, in got.
  std::uint32_t raw(std::uint64_t handle, std::string_view message, const McpCancelCheckV1* cancel = nullptr,
                    std::uint32_t timeoutMs = 30000) {
    got.clear();
    McpConnectorResponseV1 response{};
    response.struct_size = MCP_CONNECTOR_RESPONSE_V1_SIZE;
    const std::uint32_t status =
        table().send_request(table().context, handle, text(message), timeoutMs, cancel, &response);
    // The copy has to come before the release, which zeroes the body's bytes and empties the
    // slice. When a request fails the length is 0, so got stays empty and nothing is released.
    got.assign(reinterpret_cast<const char*>(response.body.bytes), response.body.length);
    if (response.body.length != 0) table().release_response(table().context, handle, &response);
    return status;
  }
  std::string got;

 private:
  McpAdapter* adapter_ = nullptr;
  // The handles of the successful opens, closed together in the destructor.
  std::vector<std::uint64_t> handles_;
  std::uint32_t answer_ = 0;
};

// Needs node and the installed npm package, and fails at once with a hint when the script is
// absent. It walks a whole MCP session in protocol order: initialize, the initialized
// notification, then requests for the tool list.
TEST(McpAdapter, DrivesTheEverythingServerThroughItsConnector) {
  const std::filesystem::path script =
      testing_support::sourcePath("tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
  ASSERT_TRUE(std::filesystem::exists(script)) << "missing MCP server " << script << " (run scripts/install-deps)";
  OneServer server(entryFor("everything", "ev", stdioOwner({"node", script.string(), "stdio"})));
  const McpServerEntryV1& entry = server.adapter().serverEntries[0];
  // These numbers pin the binary layout and the mapping from the runtime entry: a stdio server is
  // transport 1, and the negotiation that entryFor leaves at its default comes out as 1. The HTTP
  // test below sees 2 and 3 instead.
  EXPECT_EQ(entry.struct_size, 232u);
  EXPECT_EQ(entry.transport, 1u);
  EXPECT_EQ(entry.negotiation, 1u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(entry.name_space.bytes), entry.name_space.length), "ev");
  EXPECT_EQ(std::memcmp(entry.binding_identity, mcpServerBindingIdentity("everything").data(), 32), 0);
  EXPECT_EQ(entry.connection_fingerprint[0], 7);
  EXPECT_EQ(entry.limits, nullptr);
  std::uint64_t handle = 0;
  ASSERT_EQ(server.open(handle), 0u);
  EXPECT_NE(handle, 0u);
  McpConnectorResponseV1 response{};
  ASSERT_EQ(server.table().send_request(
                server.table().context, handle,
                text(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Orvane","version":"0.2.4"}}})"),
                30000, nullptr, &response),
            0u);
  // The test did not set the size before the call, so the 40 was written by the connector. The
  // status is 0 because a stdio answer has no HTTP status; over HTTP the same field carries the
  // one the server sent.
  EXPECT_EQ(response.struct_size, 40u);
  EXPECT_EQ(response.status, 0);
  EXPECT_THAT(std::string(reinterpret_cast<const char*>(response.body.bytes), response.body.length),
              HasSubstr("protocolVersion"));
  server.table().release_response(server.table().context, handle, &response);
  EXPECT_EQ(response.body.length, 0u);
  EXPECT_EQ(server.table().send_notification(server.table().context, handle,
                                             text(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 30000,
                                             nullptr),
            0u);
  ASSERT_EQ(server.stream(handle, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"), 0u);
  EXPECT_THAT(server.got, HasSubstr(R"("name":"echo")"));
  // The tool list arrives again, but now the sink objects: its answer 1 is expected to end the
  // request with 6, and its answer 2 with 8.
  EXPECT_EQ(server.stream(handle, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", 1), 6u);
  EXPECT_EQ(server.stream(handle, R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", 2), 8u);
}

TEST(McpAdapter, OpenArgumentsAndTheStdioConnectionLimit) {
  OneServer server(entryFor("s", "s", stdioOwner({"sh", "-c", "sleep 30"})));
  // Starts at 99, so that the 0 found after the refused open was written by that open.
  std::uint64_t handle = 99;
  EXPECT_EQ(server.open(handle, 3), 6u);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(server.open(handle, 2, 4), 6u);
  EXPECT_EQ(server.open(handle, 0), 6u);
  // These two go straight to the table because open() passes a fixed time-out of 30000 and the
  // address of a real handle; here the time-out is 0 and then the handle pointer is null.
  EXPECT_EQ(server.table().open_connection(server.table().context, 2, 2, 0, &handle), 6u);
  EXPECT_EQ(server.table().open_connection(server.table().context, 2, 2, 1, nullptr), 6u);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(server.open(handle), 0u) << i;
  // Exactly 8, so the five refused opens above did not take up places.
  EXPECT_EQ(server.adapter().connectors[0]->openConnections.load(), 8u);
  EXPECT_EQ(server.open(handle), 6u);  // the ninth
  // A program that cannot be started already fails the open, with 5 rather than the 6 of a bad
  // argument or a full server.
  OneServer missing(entryFor("m", "m", stdioOwner({"/nonexistent/server"})));
  EXPECT_EQ(missing.open(handle), 5u);
}

// The order of the members is their order of construction: the authority issues the certificate,
// the server keeps a pointer to that certificate, and the authority's PEM file goes into the
// directory. Destruction runs in reverse, so the server goes before the certificate it points to.
// Moving a member above one it uses would break this.
struct TlsServer {
  testing_support::TempDir dir;
  testing_support::TestCa ca;
  testing_support::ServerCertificate certificate = ca.issueServerCertificate();
  HttpServer server{HttpServer::Options{.tls = &certificate}};
  std::string caFile = dir.write("ca.pem", ca.certPem());
};

TEST(McpAdapter, KeepsCredentialValuesOutOfWhatGoesAndComes) {
  TlsServer tls;
  std::vector<McpHttpHeader> headers;
  headers.push_back({"X-Api-Key", oauth::SecretBytes("sekret-value-1")});
  auto entry = entryFor("h", "h", httpOwner(tls.server.url("/mcp"), tls.caFile, std::move(headers)));
  // With these two values the built entry reports transport 2 and negotiation 3. The numbers of
  // the runtime entry and of the table are different scales.
  entry.isHttp = 1;
  entry.negotiation = 2;
  // The entry holds a view of this array, so the array is static and outlives the adapter. It
  // repeats the header's value: the header is what goes out to the server, while this list is what
  // messages are searched for.
  static constexpr std::string_view kSecrets[] = {"sekret-value-1"};
  entry.secretValues = kSecrets;
  OneServer server(std::move(entry));
  EXPECT_EQ(server.adapter().serverEntries[0].transport, 2u);
  EXPECT_EQ(server.adapter().serverEntries[0].negotiation, 3u);
  std::uint64_t handle = 0;
  ASSERT_EQ(server.open(handle), 0u);
  // A tool argument that echoes the header value: refused, nothing sent.
  EXPECT_EQ(server.stream(handle, R"({"id":1,"method":"tools/call","params":{"arguments":{"x":"sekret-value-1"}}})"), 8u);
  EXPECT_EQ(server.table().send_notification(server.table().context, handle, text(R"({"x":"sekret-value-1"})"), 30000,
                                             nullptr),
            1u);
  // Shows that neither refused message reached the server, and also that opening an HTTP
  // connection sends no request by itself.
  EXPECT_TRUE(tls.server.requests().empty());

  struct Case {
    const char* name;
    ScriptedResponse response;
    // The connector's status for the streamed request, not the HTTP status, which is in the
    // response beside it.
    std::uint32_t streamed;
  };
  // The expected mapping: 401 and 403 give 3 with or without a body, a JSON 500 or 300 gives 4,
  // and a JSON 200 or 299 is delivered with 0. An answer without a body (202), one in HTML (404)
  // and one that contains the secret give 8. The 299 and 300 rows mark the upper edge of success.
  const Case cases[] = {
      {"a response echoing the secret",
       {.headers = {{"Content-Type", "application/json"}}, .body = R"({"echo":"sekret-value-1"})"}, 8},
      {"401", {.status = 401, .headers = {{"Content-Type", "application/json"}}, .body = "{}"}, 3},
      {"403 without body", {.status = 403}, 3},
      {"403 with body", {.status = 403, .headers = {{"Content-Type", "application/json"}}, .body = "{}"}, 3},
      {"500", {.status = 500, .headers = {{"Content-Type", "application/json"}}, .body = "{}"}, 4},
      {"300", {.status = 300, .headers = {{"Content-Type", "application/json"}}, .body = "{}"}, 4},
      {"299 json", {.status = 299, .headers = {{"Content-Type", "application/json"}}, .body = R"({"id":1})"}, 0},
      {"202 without body", {.status = 202}, 8},
      {"404 html", {.status = 404, .headers = {{"Content-Type", "text/html"}}, .body = "<p>"}, 8},
      {"200 json", {.headers = {{"Content-Type", "application/json"}}, .body = R"({"id":1})"}, 0},
  };
  // Each case opens a connection of its own, so the state a failed request leaves behind cannot
  // decide the next result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls.server.enqueue(c.response);
    std::uint64_t one = 0;
    ASSERT_EQ(server.open(one), 0u);
    EXPECT_EQ(server.stream(one, R"({"id":1})"), c.streamed);
  }
  // A raw request hands on any status from 100 to 599, but never a secret.
  struct RawCase {
    const char* name;
    ScriptedResponse response;
    // What the call itself answers; the HTTP status is compared with response.status further down.
    // So 500 is a success here, although the streamed request turned it into 4.
    std::uint32_t status;
  };
  const RawCase raws[] = {
      {"500", {.status = 500, .headers = {{"Content-Type", "application/json"}}, .body = "{}"}, 0},
      {"599", {.status = 599, .headers = {{"Content-Type", "application/json"}}, .body = "{}"}, 0},
      {"600", {.status = 600, .headers = {{"Content-Type", "application/json"}}, .body = "{}"}, 8},
      {"200 echoing the secret",
       {.headers = {{"Content-Type", "application/json"}}, .body = R"({"echo":"sekret-value-1"})"}, 8},
  };
  for (const RawCase& c : raws) {
    SCOPED_TRACE(c.name);
    tls.server.enqueue(c.response);
    std::uint64_t one = 0;
    ASSERT_EQ(server.open(one), 0u);
    McpConnectorResponseV1 response{};
    // Calls the table rather than raw(), which keeps the body but drops the response's HTTP
    // status.
    EXPECT_EQ(server.table().send_request(server.table().context, one, text("{}"), 30000, nullptr, &response), c.status);
    if (c.status == 0) {
      EXPECT_EQ(response.status, c.response.status);
      server.table().release_response(server.table().context, one, &response);
    } else {
      // A refused answer leaves no body behind, so there is nothing to release on this branch.
      EXPECT_EQ(response.body.length, 0u);
    }
  }
  // A notification answered 200 fails.
  tls.server.enqueue({.status = 200});
  // The sixteenth open of this test: 1 at the top, 10 streamed cases, 4 raw cases and this one,
  // none of them closed before the end. One more case above would go past the limit and make this
  // open answer 6.
  std::uint64_t one = 0;
  ASSERT_EQ(server.open(one), 0u);
  EXPECT_EQ(server.table().send_notification(server.table().context, one, text("{}"), 30000, nullptr), 1u);
  // Sixteen connections at most: the seventeenth open is refused as that server's failure.
  while (server.adapter().connectors[0]->openConnections.load() < 16) ASSERT_EQ(server.open(one), 0u);
  EXPECT_EQ(server.open(one), 6u);
}

TEST(McpAdapter, RequestArgumentsAndCancellationRecords) {
  // The child answers {} to each line it reads, so a refusal below comes from the arguments and
  // not from a silent server.
  OneServer server(entryFor("s", "s", stdioOwner({"sh", "-c", "while read -r l; do echo '{}'; done"})));
  std::uint64_t handle = 0;
  ASSERT_EQ(server.open(handle), 0u);
  McpConnectorResponseV1 response{};
  const auto& t = server.table();
  // Refused in turn: a time-out of 0, no place for the response, a handle that was not given out,
  // and a null text with a length of 2. The same handle still works further down, so such refusals
  // do not close the connection.
  EXPECT_EQ(t.send_request(t.context, handle, text("{}"), 0, nullptr, &response), 8u);
  EXPECT_EQ(t.send_request(t.context, handle, text("{}"), 30000, nullptr, nullptr), 8u);
  EXPECT_EQ(t.send_request(t.context, handle + 8, text("{}"), 30000, nullptr, &response), 8u);
  EXPECT_EQ(t.send_request(t.context, handle, AbiText{nullptr, 2}, 30000, nullptr, &response), 8u);
  McpCancelCheckV1 cancel{};
  cancel.struct_size = 40;
  EXPECT_EQ(t.send_request(t.context, handle, text("{}"), 30000, &cancel, &response), 8u);  // no callback
  cancel.check = [](void*) -> std::uint32_t { return 1; };
  // Here the record is valid and its callback asks for cancellation, which gives 6; a malformed
  // record gives 8.
  EXPECT_EQ(t.send_request(t.context, handle, text("{}"), 30000, &cancel, &response), 6u);
  cancel.check = [](void*) -> std::uint32_t { return 0; };
  // A record that is not exactly the 40-byte record with its reserved words zero is refused.
  for (int fault = 0; fault < 4; ++fault) {
    SCOPED_TRACE(fault);
    // A copy of a record that would let the request through (its callback answers 0), with one
    // field spoilt, so the refusal can come from that field alone.
    McpCancelCheckV1 bad = cancel;
    if (fault == 0) bad.struct_size = 48;
    if (fault == 1) bad.reserved0 = 1;
    if (fault == 2) bad.reserved1[0] = 1;
    if (fault == 3) bad.reserved1[1] = 1;
    EXPECT_EQ(t.send_request(t.context, handle, text("{}"), 30000, &bad, &response), 8u);
  }
  ASSERT_EQ(t.send_request(t.context, handle, text("{}"), 30000, &cancel, &response), 0u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(response.body.bytes), response.body.length), "{}");
  // Without its connector a slice is zeroed and emptied but not given back: there is no allocator
  // it could go to. With it, it goes back.
  McpConnectorResponseV1 slice = response;
  // The slice is a shallow copy that points at the same bytes as response. Zeroing through it
  // therefore shows in response, which still has its pointer and its length of 2 for the real
  // release below. The expected view is given its length because a plain literal would end at the
  // first zero byte.
  t.release_response(nullptr, handle, &slice);
  EXPECT_EQ(slice.body.bytes, nullptr);
  EXPECT_EQ(slice.body.length, 0u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(response.body.bytes), response.body.length),
            std::string_view("\0\0", 2));
  t.release_response(t.context, handle, &response);
  EXPECT_EQ(response.body.bytes, nullptr);
  McpMessageSinkV1 sink{};
  sink.struct_size = 56;
  // This sink has neither a callback nor a limit.
  EXPECT_EQ(t.send_streaming_request(t.context, handle, text("{}"), 30000, nullptr, &sink), 8u);
  // A sink that would accept the answer, but with a reserved word set, or no limit: refused.
  sink.on_message = [](void*, const std::uint8_t*, std::uint64_t) -> std::uint32_t { return 0; };
  sink.total_byte_limit = 1024;
  for (int fault = 0; fault < 5; ++fault) {
    SCOPED_TRACE(fault);
    McpMessageSinkV1 bad = sink;
    if (fault < 3) bad.reserved[fault] = 1;
    if (fault == 3) bad.total_byte_limit = 0;
    // The low 32 bits of this size are still 56, so a check that narrowed it to 32 bits would take
    // it for valid.
    if (fault == 4) bad.struct_size = 56 + (std::uint64_t{1} << 32);
    EXPECT_EQ(t.send_streaming_request(t.context, handle, text("{}"), 30000, nullptr, &bad), 8u);
  }
  // The unspoilt sink on the same connection: it proves that each refusal above was due to its one
  // fault and that the connection outlived them.
  EXPECT_EQ(t.send_streaming_request(t.context, handle, text("{}"), 30000, nullptr, &sink), 0u);
}

// The status of each failure a transport gives a request, through the raw and the streaming
// request alike: the deadline passed 1, the connection refused 2, the child's input closed 5, a
// cancellation asked for once the request is under way 6, and the connection the transport closed
// after an earlier failure 8. Nothing is handed on.
TEST(McpAdapter, ATransportFailureAnswersItsStatusOnBothRequests) {
  struct Case {
    const char* name;
    std::vector<std::string> command;  // a stdio server, or none: HTTP to a port nobody listens on
    std::uint32_t timeoutMs;
    bool cancelOnceUnderWay;
    std::uint32_t firstTimeoutMs;  // a first request, answered 0 or timed out (0: none)
    std::uint32_t status;
  };
  const std::string sleeps = "exec sleep 30";
  // In the input-closed case the child reads the first line, closes its input and just then
  // answers. Once that answer has arrived the pipe has no reader, so the second request meets a
  // closed input for certain; the final sleep keeps the child alive, so it is not an exit that is
  // seen. In the last case the first request times out after 100 ms and its connection answers 8
  // from then on, although the second request has 30 seconds.
  const Case cases[] = {
      {"timed out", {"sh", "-c", sleeps}, 100, false, 0, 1},
      {"network failure", {}, 30000, false, 0, 2},
      {"input closed", {"sh", "-c", "read -r l; exec <&-; echo '{}'; exec sleep 30"}, 30000, false, 30000, 5},
      {"cancelled once under way", {"sh", "-c", sleeps}, 30000, true, 0, 6},
      {"closed after a time-out", {"sh", "-c", sleeps}, 30000, false, 100, 8},
  };
  // Answers 0 at the connector's own check before the request starts, 1 once it runs.
  struct Asked {
    int calls = 0;
  };
  for (const Case& c : cases) {
    // Both kinds of request get a new server and connection, since a failure can close the
    // connection and would turn the second result into 8.
    for (const bool streaming : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streaming ? ", streaming" : ", raw"));
      auto entry = c.command.empty() ? entryFor("h", "h", httpOwner("https://127.0.0.1:1/mcp", {}))
                                     : entryFor("s", "s", stdioOwner(c.command));
      entry.isHttp = c.command.empty() ? 1 : 0;
      OneServer server(entry);
      std::uint64_t handle = 0;
      ASSERT_EQ(server.open(handle), 0u);
      if (c.firstTimeoutMs != 0) {
        // A first time-out of 30000 belongs to the child that answers, so 0 is expected; the 100
        // belongs to the one that sleeps, so 1.
        EXPECT_EQ(server.raw(handle, "{}", nullptr, c.firstTimeoutMs), c.firstTimeoutMs == 30000 ? 0u : 1u);
      }
      Asked asked;
      McpCancelCheckV1 cancel{};
      cancel.struct_size = MCP_CANCEL_CHECK_V1_SIZE;
      cancel.context = &asked;
      // The first call makes the count 1 and answers 0, the second makes it 2 and answers 1. The
      // cancellation thus falls after the request has started, which the check for at least 2
      // calls confirms.
      cancel.check = [](void* context) -> std::uint32_t { return ++static_cast<Asked*>(context)->calls > 1 ? 1 : 0; };
      const McpCancelCheckV1* check = c.cancelOnceUnderWay ? &cancel : nullptr;
      const std::uint32_t status = streaming ? server.stream(handle, "{}", 0, 135266304, check, c.timeoutMs)
                                             : server.raw(handle, "{}", check, c.timeoutMs);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(server.got, "");
      if (c.cancelOnceUnderWay) {
        EXPECT_GE(asked.calls, 2);
      }
    }
  }
}

// An answer of exactly the connector's 8 MiB is handed on by both requests; one a byte longer than
// the sink takes is refused with 8, as is one longer than 8 MiB.
TEST(McpAdapter, TheLongestAnswerAndTheSinksLimit) {
  constexpr std::uint64_t kMost = kMcpConnectorMaxResponse;
  // The message is the length wanted: the child reads a number, prints that many letters and ends
  // the line. The request "1000" is answered with 1000 bytes of "a" and a newline.
  OneServer server(entryFor(
      "s", "s",
      stdioOwner({"sh", "-c",
                  "while read -r l; do head -c \"$l\" /dev/zero | tr '\\0' a; echo; done"})));
  std::uint64_t handle = 0;
  ASSERT_EQ(server.open(handle), 0u);
  EXPECT_EQ(server.raw(handle, std::to_string(kMost)), 0u);
  EXPECT_EQ(server.got.size(), kMost);
  EXPECT_EQ(server.stream(handle, std::to_string(kMost), 0, kMost), 0u);
  EXPECT_EQ(server.got.size(), kMost);
  // The newline that ends the answer is not counted: 1000 letters pass a limit of 1000 and fail
  // one of 999.
  EXPECT_EQ(server.stream(handle, "1000", 0, 1000), 0u);
  EXPECT_EQ(server.stream(handle, "1000", 0, 999), 8u);
  EXPECT_EQ(server.got, "");
  // A fresh connection, so that the 8 below is due to the length of the answer and not to the
  // refusal just before.
  std::uint64_t longer = 0;
  ASSERT_EQ(server.open(longer), 0u);
  EXPECT_EQ(server.raw(longer, std::to_string(kMost + 1)), 8u);
}

// Two stdio servers in one adapter, each with its failure note: one answers every line (the
// first after `firstDelay`), the other never answers.
struct AnswersAndHangs {
  std::shared_ptr<McpServerFailureNote> answersNote = std::make_shared<McpServerFailureNote>();
  std::shared_ptr<McpServerFailureNote> hangsNote = std::make_shared<McpServerFailureNote>();
  McpAdapter* adapter = nullptr;
  std::uint64_t answers = 0, hangs = 0;

  explicit AnswersAndHangs(const std::string& answerScript) {
    std::vector<McpServerRuntimeEntry> entries;
    entries.push_back(entryFor("answers", "answers", stdioOwner({"sh", "-c", answerScript})));
    entries.push_back(entryFor("hangs", "hangs", stdioOwner({"sh", "-c", "exec sleep 100000"})));
    entries[0].note = answersNote;
    entries[1].note = hangsNote;
    // The transport's context and the adapter's entry share one note, and the test holds it as
    // well, so it can read the reason for a failure. The cast is valid because stdioOwner made
    // this context as a stdio one.
    static_cast<McpStdioContext*>(entries[0].owner.context)->note = answersNote;
    static_cast<McpStdioContext*>(entries[1].owner.context)->note = hangsNote;
    entries[1].descriptorDigest = digestOf(8);
    auto built = buildMcpAdapter(entries, systemStateAllocator());
    EXPECT_TRUE(built.has_value());
    adapter = *built;
    EXPECT_EQ(table(0).open_connection(table(0).context, 2, 2, 30000, &answers), 0u);
    EXPECT_EQ(table(1).open_connection(table(1).context, 2, 2, 30000, &hangs), 0u);
  }
  // Closes both handles before the release, which would end the process while a connection is
  // open. The threads that use request() have to be joined before this runs.
  ~AnswersAndHangs() {
    table(0).close_connection(table(0).context, answers);
    table(1).close_connection(table(1).context, hangs);
    releaseMcpAdapter(adapter);
  }
  const McpConnectorV1& table(std::size_t i) const { return adapter->serverEntries[i].connector; }
  // Works on local variables and on handles fixed since construction, so a test can call it from
  // several threads at once, one for each server.
  std::uint32_t request(std::size_t i, std::uint32_t timeoutMs) {
    McpConnectorResponseV1 response{};
    response.struct_size = MCP_CONNECTOR_RESPONSE_V1_SIZE;
    const std::uint32_t status = table(i).send_request(table(i).context, i == 0 ? answers : hangs, text("{}"),
                                                       timeoutMs, nullptr, &response);
    if (status == 0) table(i).release_response(table(i).context, i == 0 ? answers : hangs, &response);
    return status;
  }
};

TEST(McpAdapter, TheApplyGivesUpAServerThatHasNotAnsweredWhenTheOthersAreDone) {
  // While the apply runs: the server that never answers is given up once the other has answered
  // and nothing more came, long before its own time-out, and its note says it still connects.
  {
    AnswersAndHangs servers("while read -r l; do echo '{}'; done");
    // Starts the first-contact round with a quiet time of 300 ms. The silent server is asked with
    // a time-out of ten minutes, so the join below returns soon only because that server was given
    // up.
    setMcpFirstContact(*servers.adapter, true, 300);
    std::atomic<bool> hangsReturned{false};
    std::uint32_t hangsStatus = 99;
    std::thread waiting([&] {
      hangsStatus = servers.request(1, 600000);
      hangsReturned = true;
    });
    EXPECT_EQ(servers.request(0, 30000), 0u);
    waiting.join();
    setMcpFirstContact(*servers.adapter, false);
    EXPECT_EQ(hangsStatus, 1u);  // DuvadAvaz sees a time-out
    EXPECT_EQ(readMcpFailure(servers.hangsNote).reason, McpFailureReason::connecting);
    EXPECT_EQ(readMcpFailure(servers.answersNote).reason, McpFailureReason::none);
  }
  // A request of a server that has answered, still under way, keeps the apply waiting for the
  // other: it is given up only once the quiet time has passed after that answer came.
  {
    // The script answers the first line at once and the second after a second, then stays silent.
    // The quiet time of 300 ms would run out during that second if a request under way did not
    // hold it back.
    AnswersAndHangs servers("read -r l; echo '{}'; read -r l; sleep 1; echo '{}'; exec sleep 100000");
    setMcpFirstContact(*servers.adapter, true, 300);
    EXPECT_EQ(servers.request(0, 30000), 0u);
    std::uint32_t secondStatus = 99;
    std::thread second([&] { secondStatus = servers.request(0, 30000); });
    // The second request is under way before the other server is asked.
    for (bool underWay = false; !underWay;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard guard(servers.adapter->round->lock);
      underWay = servers.adapter->round->underWay != 0;
    }
    std::chrono::steady_clock::time_point givenUpAt;
    std::thread waiting([&] {
      (void)servers.request(1, 600000);
      givenUpAt = std::chrono::steady_clock::now();
    });
    second.join();
    waiting.join();
    EXPECT_EQ(secondStatus, 0u);
    std::lock_guard guard(servers.adapter->round->lock);
    // If the first answer comes at 0 ms, the second comes at about 1000 and giving up is due at
    // 1300 or later. Had the quiet time been counted from the first answer, the server would have
    // been given up near 300, before lastAnswer, and the difference would be negative.
    EXPECT_GE(givenUpAt - servers.adapter->round->lastAnswer, std::chrono::milliseconds(300))
        << "given up while the other server's answer was under way";
    EXPECT_EQ(readMcpFailure(servers.hangsNote).reason, McpFailureReason::connecting);
  }
  // While no server has answered, none is given up: they may all be slow to start. The quiet time
  // of a refresh an apply waits for (0) gives up at once all the same.
  {
    AnswersAndHangs servers("while read -r l; do echo '{}'; done");
    setMcpFirstContact(*servers.adapter, true, 1);
    // A quiet time of 1 ms has no effect while no server has answered, so the request lasts its
    // full 1500 ms. Both ways of ending answer 1; the note tells them apart, with timedOut here
    // and connecting for a server given up.
    EXPECT_EQ(servers.request(1, 1500), 1u);
    const McpFailureReport report = readMcpFailure(servers.hangsNote);
    EXPECT_EQ(report.reason, McpFailureReason::timedOut);
    EXPECT_EQ(report.timeoutMs, 1500u);
  }
  {
    AnswersAndHangs servers("while read -r l; do echo '{}'; done");
    setMcpFirstContact(*servers.adapter, true, 0);
    EXPECT_EQ(servers.request(1, 600000), 1u);
    EXPECT_EQ(readMcpFailure(servers.hangsNote).reason, McpFailureReason::connecting);
  }
  // Outside an apply nothing is given up: the server runs into its own time-out.
  {
    AnswersAndHangs servers("while read -r l; do echo '{}'; done");
    // The other server has answered and stays quiet, which during a round would be enough to give
    // this one up.
    EXPECT_EQ(servers.request(0, 30000), 0u);
    EXPECT_EQ(servers.request(1, 1500), 1u);
    const McpFailureReport report = readMcpFailure(servers.hangsNote);
    EXPECT_EQ(report.reason, McpFailureReason::timedOut);
    EXPECT_EQ(report.timeoutMs, 1500u);
  }
}

TEST(McpAdapter, BuildChecks) {
  // The entries view their texts and lists: these keep them for the test.
  std::deque<std::string> texts;
  auto keep = [&](std::string text) -> std::string_view { return texts.emplace_back(std::move(text)); };
  std::deque<std::vector<std::string_view>> lists;
  auto listOf = [&](std::vector<std::string_view> list) -> std::span<const std::string_view> {
    return lists.emplace_back(std::move(list));
  };
  // The smallest entry the build accepts, as the case "one" proves. It has no transport behind it,
  // which is enough because no connection is opened here.
  auto good = [] {
    McpServerRuntimeEntry entry;
    entry.serverId = "a";
    entry.nameSpace = "a";
    entry.timeoutMs = 1;
    entry.descriptorDigest = digestOf(1);
    return entry;
  };
  struct Case {
    const char* name;
    std::vector<McpServerRuntimeEntry> entries;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"none", {}, true});
  cases.push_back({"one", {good()}, true});
  {
    std::vector<McpServerRuntimeEntry> many;
    for (int i = 0; i < 65; ++i) {
      auto e = good();
      e.serverId = keep("s" + std::to_string(i));
      e.nameSpace = keep("n" + std::to_string(i));
      many.push_back(e);
    }
    // The case takes a copy of the list, so the pop_back that follows makes the list of 64 without
    // shortening this one.
    cases.push_back({"65 servers", many, false});
    many.pop_back();
    cases.push_back({"64 servers", many, true});
  }
  // Changes one field of an entry known to be good, so a refusal can be put down to that field.
  auto with = [&](const char* name, auto change, bool ok) {
    auto e = good();
    change(e);
    cases.push_back({name, {e}, ok});
  };
  with("namespace of 24", [&](auto& e) { e.nameSpace = keep(std::string(24, 'a')); }, true);
  with("namespace of 25", [&](auto& e) { e.nameSpace = keep(std::string(25, 'a')); }, false);
  with("namespace with a digit first", [](auto& e) { e.nameSpace = "1a"; }, false);
  with("namespace with a dash", [](auto& e) { e.nameSpace = "a-b"; }, false);
  with("id of 128", [&](auto& e) { e.serverId = keep(std::string(128, 'i')); }, true);
  with("id of 129", [&](auto& e) { e.serverId = keep(std::string(129, 'i')); }, false);
  // The byte 0xff occurs nowhere in valid UTF-8. The 0xc3 of the client name below fails
  // differently: it starts a two-byte character whose second byte is absent.
  with("id not UTF-8", [](auto& e) { e.serverId = "\xff"; }, false);
  with("time-out 0", [](auto& e) { e.timeoutMs = 0; }, false);
  with("zero digest", [](auto& e) { e.descriptorDigest = digestOf(0); }, false);
  with("empty client name", [](auto& e) { e.clientName = {}; }, false);
  with("repeated tool", [&](auto& e) { e.allowedTools = listOf({"x", "x"}); }, false);
  with("empty tool", [&](auto& e) { e.allowedTools = listOf({""}); }, false);
  with("repeated secret", [&](auto& e) { e.secretValues = listOf({"s", "s"}); }, false);
  with("empty secret", [&](auto& e) { e.secretValues = listOf({""}); }, false);
  with("empty client version", [](auto& e) { e.clientVersion = {}; }, false);
  with("client name not UTF-8", [](auto& e) { e.clientName = "\xc3"; }, false);
  with("1024 tools on one server", [&](auto& e) {
    std::vector<std::string_view> tools;
    for (int i = 0; i < 1024; ++i) tools.push_back(keep("t" + std::to_string(i)));
    e.allowedTools = listOf(tools);
  }, true);
  with("1025 tools on one server", [&](auto& e) {
    std::vector<std::string_view> tools;
    for (int i = 0; i < 1025; ++i) tools.push_back(keep("t" + std::to_string(i)));
    e.allowedTools = listOf(tools);
  }, false);
  // At most 128 secret values, together at most 16,384 bytes.
  for (const std::size_t count : {128u, 129u}) {
    std::vector<std::string_view> secrets;
    for (std::size_t i = 0; i < count; ++i) secrets.push_back(keep("secret-" + std::to_string(i)));
    cases.push_back({count == 128 ? "128 secrets" : "129 secrets", {good()}, count == 128});
    cases.back().entries[0].secretValues = listOf(secrets);
  }
  for (const std::size_t total : {16384u, 16385u}) {
    // The sums are 8192 + 8192 = 16384 and 8192 + 8193 = 16385. The two use different letters
    // because equal values would be refused as a repeated secret, whatever their total.
    const std::string_view first = keep(std::string(8192, 'x'));
    const std::string_view second = keep(std::string(total - 8192, 'y'));
    cases.push_back({total == 16384 ? "secrets of 16384 bytes" : "secrets of 16385 bytes", {good()}, total == 16384});
    cases.back().entries[0].secretValues = listOf({first, second});
  }
  {
    auto a = good();
    auto b = good();
    b.serverId = "b";
    cases.push_back({"same namespace", {a, b}, false});
    b.nameSpace = "b";
    b.serverId = "a";
    cases.push_back({"same id", {a, b}, false});
    b.serverId = "b";
    // The limit of 1024 tools counts over the servers together: 600 + 425 = 1025 is refused and
    // 600 + 424 = 1024 passes. Both lists start at t0, so the passing case also shows that two
    // servers may allow the same tool name; a repeat is refused within one server.
    std::vector<std::string_view> toolsOfA, toolsOfB;
    for (int i = 0; i < 600; ++i) toolsOfA.push_back(keep("t" + std::to_string(i)));
    for (int i = 0; i < 425; ++i) toolsOfB.push_back(keep("t" + std::to_string(i)));
    a.allowedTools = listOf(toolsOfA);
    b.allowedTools = listOf(toolsOfB);
    cases.push_back({"1025 tools over two servers", {a, b}, false});
    // Shortens the view held by b; the case added just before has its own copy of the span and
    // keeps 425.
    b.allowedTools = b.allowedTools.first(424);
    cases.push_back({"1024 tools over two servers", {a, b}, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = buildMcpAdapter(c.entries, systemStateAllocator());
    EXPECT_EQ(adapter.has_value(), c.ok);
    if (!adapter) {
      EXPECT_EQ(adapter.error(), Error::InvalidConfig);
      continue;
    }
    EXPECT_EQ((*adapter)->serverEntries.size(), c.entries.size());
    EXPECT_TRUE(mcpAdapterIdle(**adapter));
    releaseMcpAdapter(*adapter);
  }
}

// The pair leaves the count where it was, at 0. The death test relies on this, as its next release
// has to be one too many.
void retainAndReleaseOnce(McpAdapter& adapter) {
  const McpConnectorV1& table = adapter.serverEntries[0].connector;
  table.retain(table.context);
  EXPECT_FALSE(mcpAdapterIdle(adapter));
  table.release(table.context);
  EXPECT_TRUE(mcpAdapterIdle(adapter));
}

// EXPECT_DEATH runs its statement in a child process and matches the message against the child's
// error output. The extra retain and the altered counters below stay in that child, so each check
// starts from the same idle adapter and the release at the end succeeds.
TEST(McpAdapterDeathTest, BrokenInvariantsEndTheProcess) {
  McpServerRuntimeEntry entry;
  entry.serverId = "a";
  entry.nameSpace = "a";
  entry.timeoutMs = 1;
  entry.descriptorDigest = digestOf(1);
  auto adapter = buildMcpAdapter(std::span(&entry, 1), systemStateAllocator());
  ASSERT_TRUE(adapter.has_value());
  retainAndReleaseOnce(**adapter);
  const McpConnectorV1& table = (*adapter)->serverEntries[0].connector;
  EXPECT_DEATH(table.release(table.context), "DuvadAvaz released an unretained MCP connector");
  EXPECT_DEATH(table.release(nullptr), "DuvadAvaz released a null MCP connector");
  EXPECT_DEATH(table.retain(nullptr), "DuvadAvaz retained a null MCP connector");
  EXPECT_DEATH(
      {
        table.retain(table.context);
        releaseMcpAdapter(*adapter);
      },
      "MCP Runtime released an adapter still retained by DuvadAvaz");
  // The count is set by hand, which reaches the check without starting a server.
  EXPECT_DEATH(
      {
        (*adapter)->connectors[0]->openConnections = 1;
        releaseMcpAdapter(*adapter);
      },
      "MCP Runtime released an adapter with live connections");
  // With the count at the largest 64-bit value one more retain would wrap it to 0, and a retained
  // adapter would look idle.
  EXPECT_DEATH(
      {
        (*adapter)->connectors[0]->retainCount = std::numeric_limits<std::uint64_t>::max();
        table.retain(table.context);
      },
      "DuvadAvaz MCP connector retain overflow");
  releaseMcpAdapter(*adapter);
}

TEST(McpTransportDeathTest, AConnectionCountGoneWrongEndsTheProcess) {
  // The owner is made inside the statement, so it exists just in the child process and the parent
  // has nothing to clean up. Setting the transport's count to 0 with one connection open makes the
  // close take it below zero.
  EXPECT_DEATH(
      {
        McpConnectorOwner owner = stdioOwner({"cat"});
        auto connection = owner.operations.open(owner.context, 2, 2, 1);
        static_cast<McpStdioContext*>(owner.context)->liveConnections = 0;
        owner.operations.close(*connection);
      },
      "MCP stdio connection reference underflow");
  EXPECT_DEATH(
      {
        McpConnectorOwner owner = httpOwner("https://127.0.0.1:1/mcp", {});
        auto connection = owner.operations.open(owner.context, 2, 2, 1);
        static_cast<McpHttpContext*>(owner.context)->liveConnections = 0;
        owner.operations.close(*connection);
      },
      "MCP HTTP connection reference underflow");
  // The same fault one level up: the connector keeps its own openConnections beside the
  // transport's liveConnections, with its own message. The adapter is built in the parent, where
  // no connection is opened, so it can be released afterwards.
  McpServerRuntimeEntry entry = entryFor("s", "s", stdioOwner({"cat"}));
  auto adapter = buildMcpAdapter(std::span(&entry, 1), systemStateAllocator());
  ASSERT_TRUE(adapter.has_value());
  const McpConnectorV1& table = (*adapter)->serverEntries[0].connector;
  EXPECT_DEATH(
      {
        std::uint64_t handle = 0;
        (void)table.open_connection(table.context, 2, 2, 1, &handle);
        (*adapter)->connectors[0]->openConnections = 0;
        table.close_connection(table.context, handle);
      },
      "MCP connector connection reference underflow");
  releaseMcpAdapter(*adapter);
}

}  // namespace
}  // namespace app::mcp
