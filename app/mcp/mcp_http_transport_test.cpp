#include "app/mcp/mcp_http_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/wiped_append.h"
#include "platform/process/spawn.h"
#include "tests/support/http_server.h"
#include "tests/support/mcp_peer.h"
#include "tests/support/source_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace app::mcp {
namespace {

using testing::HasSubstr;
using testing_support::HttpServer;
using testing_support::ScriptedResponse;

const McpTransportOperations& ops() { return mcpHttpOperations(); }

// A context for url and the connections the test opened; closed and destroyed at the end.
class Endpoint {
 public:
  explicit Endpoint(const std::string& url, const std::string& caFile = {})
      : context_(makeMcpHttpContext(systemStateAllocator())) {
    context_->url = url;
    context_->caFile = caFile;
  }
  ~Endpoint() {
    for (void* connection : connections_) ops().close(connection);
    ops().destroy(context_);
  }
  McpHttpContext& context() { return *context_; }
  std::expected<void*, McpTransportCode> open() {
    auto connection = ops().open(context_, 2, 2, 1);
    if (connection) connections_.push_back(*connection);
    return connection;
  }
  void close(void* connection) {
    std::erase(connections_, connection);
    ops().close(connection);
  }

 private:
  McpHttpContext* context_;
  std::vector<void*> connections_;
};

// A TLS server of the throw-away CA, and the CA file the client trusts.
struct TlsServer {
  testing_support::TempDir dir;
  testing_support::TestCa ca;
  testing_support::ServerCertificate certificate = ca.issueServerCertificate();
  HttpServer server{HttpServer::Options{.tls = &certificate}};
  std::string caFile = dir.write("ca.pem", ca.certPem());
};

ScriptedResponse json(std::string body, int status = 200) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// An allocator that hands out zeroed memory and counts the buffers freed with a byte left in them.
int gDirtyFrees = 0;
int gFrees = 0;
template <class T>
struct CheckingAllocator {
  using value_type = T;
  CheckingAllocator() = default;
  template <class U>
  CheckingAllocator(const CheckingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n * sizeof(T); ++i) {
      if (bytes[i] != 0) {
        ++gDirtyFrees;
        break;
      }
    }
    ++gFrees;
    std::free(p);
  }
  template <class U>
  bool operator==(const CheckingAllocator<U>&) const noexcept { return true; }
};

// A body that grows piece by piece leaves no copy of itself in the buffers it outgrew.
TEST(McpHttpTransport, AGrowingBodyWipesEveryBufferItLeaves) {
  using Text = std::basic_string<char, std::char_traits<char>, CheckingAllocator<char>>;
  gDirtyFrees = 0;
  gFrees = 0;
  {
    Text body;
    std::string want;
    for (int i = 0; i < 2000; ++i) {
      const std::string piece = "token-" + std::to_string(i) + ";";
      appendWiped(body, piece);
      want += piece;
    }
    EXPECT_EQ(std::string_view(body.data(), body.size()), want);
    wipeBytes(body.data(), body.size());  // the owner wipes the last buffer itself
  }
  EXPECT_GT(gFrees, 3);
  EXPECT_EQ(gDirtyFrees, 0);
}

TEST(McpHttpTransport, AnswersAndTheRulesOfTheirBodies) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::optional<std::string> body;  // none: fails
    McpTransportCode code = McpTransportCode::unusable;
    int status = 200;
  };
  const std::string big(kMcpHttpMaxBody, 'x');
  std::vector<Case> cases;
  cases.push_back({"json", json(R"({"id":1})"), R"({"id":1})"});
  cases.push_back({"json with a charset in mixed case",
                   {.headers = {{"Content-Type", "Application/JSON; charset=utf-8"}}, .body = "{}"}, "{}"});
  cases.push_back({"a media type that only begins with json",
                   {.headers = {{"Content-Type", "application/jsonx"}}, .body = "{}"}, std::nullopt});
  cases.push_back({"ping event then a data-only event",
                   {.headers = {{"Content-Type", "text/event-stream"}},
                    .body = "event: ping\ndata: {\"p\":1}\n\ndata: {\"id\":2}\n\n"},
                   R"({"id":2})"});
  cases.push_back({"two data lines", {.headers = {{"Content-Type", "text/event-stream"}}, .body = "data: a\ndata: b\n\n"},
                   "a\nb"});
  cases.push_back({"a notification streamed ahead of the reply",
                   {.headers = {{"Content-Type", "text/event-stream"}},
                    .body = "data: {\"method\":\"notifications/message\"}\n\r\ndata: {\"id\":3}\r\n\r\n"},
                   R"({"id":3})"});
  cases.push_back({"byte order mark and comments",
                   {.headers = {{"Content-Type", "text/event-stream"}}, .body = "\xEF\xBB\xBF: hi\r\ndata:x\r\r"}, "x"});
  cases.push_back({"a data field without a colon is an empty data line",
                   {.headers = {{"Content-Type", "text/event-stream"}}, .body = "data\ndata: b\n\n"}, "\nb"});
  cases.push_back({"an event line without a value is a message",
                   {.headers = {{"Content-Type", "text/event-stream"}}, .body = "event:\ndata: x\n\n"}, "x"});
  cases.push_back({"an event type longer than sixteen bytes is not a message",
                   {.headers = {{"Content-Type", "text/event-stream"}},
                    .body = "event: message-and-then-some-more\ndata: {\"p\":1}\n\ndata: z\n\n"},
                   "z"});
  cases.push_back({"a field name longer than sixteen bytes is ignored",
                   {.headers = {{"Content-Type", "text/event-stream"}}, .body = "data-and-then-some-more: q\ndata: r\n\n"},
                   "r"});
  cases.push_back({"one space after the colon is skipped",
                   {.headers = {{"Content-Type", "text/event-stream"}}, .body = "data:  two\n\n"}, " two"});
  cases.push_back({"eight mebibytes of event data",
                   {.headers = {{"Content-Type", "text/event-stream"}}, .body = ": hi\ndata: " + big + "\n\n"}, big});
  cases.push_back({"one byte more of event data",
                   {.headers = {{"Content-Type", "text/event-stream"}}, .body = "data: x" + big + "\n\n"}, std::nullopt});
  cases.push_back({"the line feed joining two data lines counts",
                   {.headers = {{"Content-Type", "text/event-stream"}}, .body = "data: " + big + "\ndata\n\n"},
                   std::nullopt});
  // Line ends, fields and the byte order mark, as the event stream defines them.
  const auto events = [](std::string body) -> ScriptedResponse {
    return {.headers = {{"Content-Type", "text/event-stream"}}, .body = std::move(body)};
  };
  cases.push_back({"a carriage return and line feed end one line", events("data: a\r\ndata: b\r\n\r\n"), "a\nb"});
  cases.push_back({"a lone carriage return ends a line", events("data: a\rdata: b\r\r"), "a\nb"});
  cases.push_back({"data without the space", events("data:x\n\n"), "x"});
  cases.push_back({"a byte order mark only at the very start",
                   events("\xEF\xBB\xBF" "data: \xEF\xBB\xBF" "x\n\n"), "\xEF\xBB\xBF" "x"});
  cases.push_back({"a first byte EF that begins no byte order mark", events("\xEF" "data: x\n\n"), std::nullopt});
  cases.push_back({"a byte order mark cut short", events("\xEF\xBB" "data: x\n\n"), std::nullopt});
  cases.push_back({"the last event line of an event decides",
                   events("event: message\nevent: ping\ndata: p\n\nevent: ping\nevent: message\ndata: m\n\n"), "m"});
  cases.push_back({"the event type is compared in its letter case", events("event: Message\ndata: p\n\ndata: m\n\n"),
                   "m"});
  cases.push_back({"other fields, comments and field names in another case are ignored",
                   events("id: 7\nretry: 10\n: a note\nDATA: no\ndata: yes\n: after\n\n"), "yes"});
  cases.push_back({"an event whose data is empty is discarded", events("data:\n\ndata: y\n\n"), "y"});
  cases.push_back({"the first message ends the reading", events("data: a\n\ndata: b\n\n\xEF"), "a"});
  cases.push_back({"a stream cut after a data line", events("data: x\n"), std::nullopt});
  cases.push_back({"a stream cut inside a data line", events("data: x"), std::nullopt});
  // The stream may run to the buffer size and 64 KiB before the answer completes, not a byte more.
  const std::string answerEvent = "data: x\n\n";
  const std::string comment = ": " + std::string(kMcpHttpMaxBody + 65536 - answerEvent.size() - 3, 'c') + "\n";
  cases.push_back({"a stream of the buffer size and 64 KiB", events(comment + answerEvent), "x"});
  cases.push_back({"one byte more of stream", events(":" + comment + answerEvent), std::nullopt});
  cases.push_back({"a stream ending after an event without data",
                   {.headers = {{"Content-Type", "text/event-stream"}}, .body = "event: message\n\n"}, std::nullopt});
  cases.push_back({"an empty stream", {.headers = {{"Content-Type", "text/event-stream"}}}, ""});
  cases.push_back({"202 without body or type", {.status = 202}, "", McpTransportCode::unusable, 202});
  cases.push_back({"a body without a type", {.body = "{}"}, std::nullopt});
  cases.push_back({"404 html", {.status = 404, .headers = {{"Content-Type", "text/html"}}, .body = "<p>"}, std::nullopt});
  cases.push_back({"404 json", json("{}", 404), "{}", McpTransportCode::unusable, 404});
  cases.push_back({"404 with a body and no type", {.status = 404, .body = "not here"}, "not here",
                   McpTransportCode::unusable, 404});
  cases.push_back({"500 with a body and no type", {.status = 500, .body = big}, big, McpTransportCode::unusable, 500});
  // Only a 2xx answer is read as an event stream; an error status's stream is its body as sent.
  cases.push_back({"503 with an event stream",
                   {.status = 503, .headers = {{"Content-Type", "text/event-stream"}}, .body = "event: busy\n\n"},
                   "event: busy\n\n", McpTransportCode::unusable, 503});
  cases.push_back({"302 is not followed", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, "",
                   McpTransportCode::unusable, 302});
  cases.push_back({"two session ids",
                   {.headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "a"}, {"Mcp-Session-Id", "a"}},
                    .body = "{}"},
                   std::nullopt});
  cases.push_back({"a session id with a space",
                   {.headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "a b"}}, .body = "{}"},
                   std::nullopt});
  // A session id is 1 to 1024 visible ASCII bytes, "!" to "~".
  const auto withSessionId = [](std::string id) -> ScriptedResponse {
    return {.headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", std::move(id)}}, .body = "{}"};
  };
  cases.push_back({"a session id of 1024 bytes", withSessionId(std::string(kMcpHttpMaxSessionId, 's')), "{}"});
  cases.push_back({"a session id of 1025 bytes", withSessionId(std::string(kMcpHttpMaxSessionId + 1, 's')),
                   std::nullopt});
  cases.push_back({"a session id of the first and last visible bytes", withSessionId("!~"), "{}"});
  cases.push_back({"a session id with DEL", withSessionId("a\x7F"), std::nullopt});
  cases.push_back({"a session id with a byte past ASCII", withSessionId("a\xC3\xA9"), std::nullopt});
  // An error body names no session: its session ids are neither kept nor judged.
  cases.push_back({"an error status's two session ids, one with a space",
                   {.status = 404,
                    .headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "a b"}, {"Mcp-Session-Id", "a"}},
                    .body = "{}"},
                   "{}", McpTransportCode::unusable, 404});
  cases.push_back({"two content types",
                   {.headers = {{"Content-Type", "application/json"}, {"content-type", "application/json"}}, .body = "{}"},
                   std::nullopt});
  cases.push_back({"eight mebibytes of json", json(big), big});
  cases.push_back({"one byte more", json(big + "x"), std::nullopt});
  TlsServer tls;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls.server.enqueue(c.response);
    Endpoint endpoint(tls.server.url("/mcp"), tls.caFile);
    auto connection = endpoint.open();
    ASSERT_TRUE(connection.has_value());
    auto reply = ops().request(*connection, R"({"jsonrpc":"2.0","id":1,"method":"x"})", 30000, nullptr);
    if (c.body) {
      ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
      EXPECT_EQ(reply->body.view(), *c.body);
      EXPECT_EQ(reply->httpStatus, c.status);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), c.code);
      // A failed request closes the connection.
      EXPECT_EQ(ops().request(*connection, "{}", 30000, nullptr).error(), McpTransportCode::unusable);
    }
  }
  const auto requests = tls.server.requests();
  ASSERT_FALSE(requests.empty());
  const auto& first = requests.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(first.header("MCP-Protocol-Version"), "2025-11-25");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.body, R"({"jsonrpc":"2.0","id":1,"method":"x"})");
  // The 302's target was never asked for.
  for (const auto& request : requests) EXPECT_NE(request.target, "/elsewhere");
}

TEST(McpHttpTransport, NotificationsWantA202WithoutBody) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::optional<McpTransportCode> code;
  };
  const Case cases[] = {
      {"202", {.status = 202}, std::nullopt},
      {"200", {.status = 200}, McpTransportCode::serverFailure},
      {"202 with a body", {.status = 202, .body = "{}"}, McpTransportCode::unusable},
      {"401", {.status = 401}, McpTransportCode::authenticationRefused},
      {"403", {.status = 403}, McpTransportCode::authenticationRefused},
  };
  TlsServer tls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls.server.enqueue(c.response);
    Endpoint endpoint(tls.server.url("/mcp"), tls.caFile);
    auto connection = endpoint.open();
    ASSERT_TRUE(connection.has_value());
    auto sent = ops().notify(*connection, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 30000, nullptr);
    if (c.code) {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error(), *c.code);
    } else {
      EXPECT_TRUE(sent.has_value());
    }
  }
}

// The server's card names the status of an answer that was not 2xx: the note keeps the last one,
// and a 2xx answer after it clears it.
TEST(McpHttpTransport, AnErrorStatusIsNotedForTheServersCardUntilA2xxAnswer) {
  TlsServer tls;
  Endpoint endpoint(tls.server.url("/mcp"), tls.caFile);
  auto note = std::make_shared<McpServerFailureNote>();
  endpoint.context().note = note;
  const std::string message = R"({"jsonrpc":"2.0","id":1,"method":"x"})";
  struct Step {
    const char* name;
    ScriptedResponse response;
    bool request;  // else a notification
    McpFailureReason reason;
    std::uint16_t status;
  };
  const Step steps[] = {
      {"a 500 with a JSON body", json(R"({"error":"boom"})", 500), true, McpFailureReason::httpStatus, 500},
      {"a 200 after it", json("{}"), true, McpFailureReason::none, 0},
      {"a 404 with no body", {.status = 404}, true, McpFailureReason::httpStatus, 404},
      {"a notification answered 503", {.status = 503}, false, McpFailureReason::httpStatus, 503},
      {"a notification answered 202", {.status = 202}, false, McpFailureReason::none, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    tls.server.enqueue(step.response);
    auto connection = endpoint.open();
    ASSERT_TRUE(connection.has_value());
    if (step.request) {
      (void)ops().request(*connection, message, 30000, nullptr);
    } else {
      (void)ops().notify(*connection, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 30000, nullptr);
    }
    endpoint.close(*connection);
    const McpFailureReport report = readMcpFailure(note);
    EXPECT_EQ(report.reason, step.reason);
    EXPECT_EQ(report.httpStatus, step.status);
  }
}

TEST(McpHttpTransport, AdoptsTheSessionIdSendsItAfterAndDeletesTheSessionOnClose) {
  TlsServer tls;
  tls.server.enqueue({.headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}}, .body = "{}"});
  tls.server.enqueue({.status = 202});
  tls.server.enqueue({.headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}}, .body = "{}"});
  tls.server.enqueue({.status = 204});
  tls.server.enqueue({.headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}}, .body = "{}"});
  tls.server.enqueue({.headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-2"}}, .body = "{}"});
  Endpoint endpoint(tls.server.url("/mcp"), tls.caFile);
  endpoint.context().addHeader("X-Api-Key", "k\tv");
  {
    auto connection = endpoint.open();
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(ops().request(*connection, R"({"id":1})", 30000, nullptr).has_value());
    ASSERT_TRUE(ops().notify(*connection, "{}", 30000, nullptr).has_value());
    ASSERT_TRUE(ops().request(*connection, R"({"id":2})", 30000, nullptr).has_value());
    endpoint.close(*connection);
  }
  {
    auto connection = endpoint.open();
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(ops().request(*connection, R"({"id":1})", 30000, nullptr).has_value());
    EXPECT_EQ(ops().request(*connection, R"({"id":2})", 30000, nullptr).error(), McpTransportCode::unusable);
  }
  const auto requests = tls.server.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("Mcp-Session-Id"), std::nullopt);
  EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(requests[0].header("X-Api-Key"), "k\tv");
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(requests[3].header("MCP-Protocol-Version"), "2025-11-25");
  EXPECT_EQ(requests[3].header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[3].body, "");
}

// A lease of the token "tok-123" (consent epoch 4, token revision 9) on the endpoint's context,
// whose wakes are counted in *wakes; null when it cannot be made.
McpSecretLease* attachWakingLease(Endpoint& endpoint, int* wakes) {
  McpSecretLease* lease = createSecretLease(posixStoreIo(), "srv", "tok-123", 4, 9);
  if (lease == nullptr) return nullptr;
  lease->wakeHook = {wakes, [](void* counter) { ++*static_cast<int*>(counter); }, 1};
  endpoint.context().lease = lease;
  return lease;
}

// The names of a request's headers that the transport sends, in the order sent (the client's own
// framing and coding headers left out).
std::vector<std::string> transportHeaders(const testing_support::RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) {
    if (name == "Host" || name == "User-Agent" || name == "Accept-Encoding" || name == "Content-Length") continue;
    names.push_back(name);
  }
  return names;
}

// The session id of an error answer is not taken: the next answer's id is the session's, and
// every later exchange, the DELETE included, carries the transport's headers in their order with
// the configured ones and the bearer after them. A connection that never got a session id sends
// nothing when it closes.
TEST(McpHttpTransport, HeadersGoInTheirOrderAndOnlyASuccessfulAnswerNamesTheSession) {
  TlsServer tls;
  tls.server.enqueue({.status = 404,
                      .headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "e-1"}},
                      .body = R"({"error":"gone"})"});
  tls.server.enqueue({.headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}}, .body = "{}"});
  tls.server.enqueue(json("{}"));
  tls.server.enqueue({.status = 204});
  Endpoint endpoint(tls.server.url("/mcp"), tls.caFile);
  endpoint.context().addHeader("X-One", "1");
  endpoint.context().addHeader("X-Two", "2");
  int wakes = 0;
  ASSERT_NE(attachWakingLease(endpoint, &wakes), nullptr);

  auto silent = endpoint.open();
  ASSERT_TRUE(silent.has_value());
  endpoint.close(*silent);  // no session id: nothing is sent

  auto connection = endpoint.open();
  ASSERT_TRUE(connection.has_value());
  auto refused = ops().request(*connection, R"({"id":1})", 30000, nullptr);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->httpStatus, 404);
  ASSERT_TRUE(ops().request(*connection, R"({"id":2})", 30000, nullptr).has_value());
  ASSERT_TRUE(ops().request(*connection, R"({"id":3})", 30000, nullptr).has_value());
  endpoint.close(*connection);

  const auto requests = tls.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].header("Mcp-Session-Id"), std::nullopt);
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer tok-123");
  EXPECT_THAT(transportHeaders(requests[0]),
              testing::ElementsAre("Accept", "MCP-Protocol-Version", "Content-Type", "X-One", "X-Two", "Authorization"));
  EXPECT_THAT(transportHeaders(requests[2]), testing::ElementsAre("Accept", "MCP-Protocol-Version", "Content-Type",
                                                                  "Mcp-Session-Id", "X-One", "X-Two", "Authorization"));
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_THAT(transportHeaders(requests[3]),
              testing::ElementsAre("Accept", "MCP-Protocol-Version", "Mcp-Session-Id", "X-One", "X-Two", "Authorization"));
  EXPECT_EQ(requests[3].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(wakes, 0);
}

// A request carries at most 136 headers, its own three and the configured ones together: one
// more fails it with code 7 before anything is sent.
TEST(McpHttpTransport, ARequestCarriesAtMost136Headers) {
  TlsServer tls;
  tls.server.enqueue(json("{}"));
  for (const std::size_t configured : {std::size_t{133}, std::size_t{134}}) {
    SCOPED_TRACE(configured);
    Endpoint endpoint(tls.server.url("/mcp"), tls.caFile);
    for (std::size_t i = 0; i < configured; ++i) endpoint.context().addHeader("X-H" + std::to_string(i), "v");
    auto connection = endpoint.open();
    ASSERT_TRUE(connection.has_value());
    auto reply = ops().request(*connection, R"({"id":1})", 30000, nullptr);
    if (configured == 133) {
      ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), McpTransportCode::unusable);
    }
  }
  const auto requests = tls.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-H132"), "v");
}

TEST(McpHttpTransport, ABearerRejectionLeavesADemandAndWakes) {
  TlsServer tls;
  const ScriptedResponse refused{.status = 401,
                                 .headers = {{"WWW-Authenticate", R"(Bearer scope="write read")"},
                                             {"Content-Type", "application/json"}},
                                 .body = "{}"};
  tls.server.enqueue(refused);
  tls.server.enqueue({.status = 401, .headers = {{"WWW-Authenticate", R"(Basic realm="x", Bearer scope="admin read")"}}});
  tls.server.enqueue({.status = 403});
  tls.server.enqueue(json("{}", 500));
  Endpoint endpoint(tls.server.url("/mcp"), tls.caFile);
  int wakes = 0;
  McpSecretLease* lease = attachWakingLease(endpoint, &wakes);
  ASSERT_NE(lease, nullptr);
  auto request = [&] {
    auto connection = endpoint.open();
    EXPECT_TRUE(connection.has_value());
    auto reply = ops().request(*connection, R"({"id":1})", 30000, nullptr);
    endpoint.close(*connection);
    return reply;
  };
  auto first = request();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->httpStatus, 401);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(lease->demand.pending, 1);
  EXPECT_EQ(lease->demand.consentEpoch, 4u);
  EXPECT_EQ(lease->demand.tokenRevision, 9u);
  EXPECT_THAT(lease->demand.scopes, testing::ElementsAre("read", "write"));
  auto second = request();  // no content type and no body: status 401 handed on
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->httpStatus, 401);
  EXPECT_EQ(wakes, 2);
  EXPECT_THAT(lease->demand.scopes, testing::ElementsAre("admin", "read", "write"));
  auto third = request();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->httpStatus, 403);
  EXPECT_EQ(wakes, 2);  // no Bearer challenge: nothing recorded
  auto fourth = request();
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(fourth->httpStatus, 500);
  const auto requests = tls.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-123");
}

// A rejection under the consent epoch on record keeps the larger token revision and adds its
// scopes; one under another epoch replaces the record whole.
TEST(McpHttpTransport, ARejectionKeepsTheLargerRevisionOfItsEpochAndReplacesAnotherEpochs) {
  TlsServer tls;
  tls.server.enqueue({.status = 401, .headers = {{"WWW-Authenticate", R"(Bearer scope="read")"}}});
  tls.server.enqueue({.status = 401, .headers = {{"WWW-Authenticate", R"(Bearer scope="write")"}}});
  Endpoint endpoint(tls.server.url("/mcp"), tls.caFile);
  int wakes = 0;
  McpSecretLease* lease = attachWakingLease(endpoint, &wakes);
  ASSERT_NE(lease, nullptr);
  auto request = [&] {
    auto connection = endpoint.open();
    ASSERT_TRUE(connection.has_value());
    auto reply = ops().request(*connection, R"({"id":1})", 30000, nullptr);
    endpoint.close(*connection);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->httpStatus, 401);
  };
  request();
  ASSERT_EQ(lease->demand.pending, 1);
  lease->demand.tokenRevision = 12;  // a later token of the same consent was refused before
  request();
  EXPECT_EQ(lease->demand.consentEpoch, 4u);
  EXPECT_EQ(lease->demand.tokenRevision, 12u);
  EXPECT_THAT(lease->demand.scopes, testing::ElementsAre("read", "write"));
  tls.server.enqueue({.status = 401, .headers = {{"WWW-Authenticate", R"(Bearer scope="admin")"}}});
  lease->demand.consentEpoch = 3;  // the record is of an earlier consent
  request();
  EXPECT_EQ(lease->demand.consentEpoch, 4u);
  EXPECT_EQ(lease->demand.tokenRevision, 9u);
  EXPECT_THAT(lease->demand.scopes, testing::ElementsAre("admin"));
  EXPECT_EQ(wakes, 3);
}

// The WWW-Authenticate values of a rejection, joined with ", ", are read up to 16384 bytes in
// all; a longer collection is dropped, even when the Bearer challenge came before the byte past
// the limit, and the 401 is answered all the same.
TEST(McpHttpTransport, TheChallengesOfARejectionAreReadUpToTheirLimit) {
  const std::string bearer = R"(Bearer scope="read")";
  for (const std::size_t total : {std::size_t{16384}, std::size_t{16385}}) {
    SCOPED_TRACE(total);
    TlsServer tls;
    const std::string basic = R"(Basic realm=")" + std::string(total - bearer.size() - 2 - 14, 'r') + R"(")";
    ASSERT_EQ(basic.size() + 2 + bearer.size(), total);
    tls.server.enqueue({.status = 401, .headers = {{"www-authenticate", bearer}, {"WWW-Authenticate", basic}}});
    Endpoint endpoint(tls.server.url("/mcp"), tls.caFile);
    int wakes = 0;
    McpSecretLease* lease = attachWakingLease(endpoint, &wakes);
    ASSERT_NE(lease, nullptr);
    auto connection = endpoint.open();
    ASSERT_TRUE(connection.has_value());
    auto reply = ops().request(*connection, R"({"id":1})", 30000, nullptr);
    ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
    EXPECT_EQ(reply->httpStatus, 401);
    if (total == 16384) {
      EXPECT_EQ(wakes, 1);
      EXPECT_EQ(lease->demand.pending, 1);
      EXPECT_THAT(lease->demand.scopes, testing::ElementsAre("read"));
    } else {
      EXPECT_EQ(wakes, 0);
      EXPECT_EQ(lease->demand.pending, 0);
    }
  }
}

// A lease's allocator that notes, for each block it hands out and takes back, whether the
// lease's lock was held at that moment.
class LockWatchingAllocator {
 public:
  const StateAllocator& allocator() const { return allocator_; }
  void watch(const McpSecretLease* lease) {
    std::lock_guard guard(mutex_);
    lease_ = lease;
    counts_ = {};
    made_.clear();  // only blocks made from here on are followed
  }
  void stopWatching() {
    std::lock_guard guard(mutex_);
    lease_ = nullptr;
  }
  struct Counts {
    int madeUnlocked = 0;       // blocks asked for while the lock was free
    int madeLocked = 0;         // ... while it was held
    int unlockedGivenBack = 0;  // blocks made and given back while it was free
    int lockedGivenBack = 0;    // blocks made and given back while it was held
  };
  Counts counts() {
    std::lock_guard guard(mutex_);
    return counts_;
  }
  bool holds(const void* block) const { return inner_.holds(block); }
  std::uint64_t liveBlocks() const { return inner_.liveBlocks(); }

 private:
  bool locked() const { return lease_ != nullptr && lease_->lockWord.load() != 0; }
  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    auto& a = *static_cast<LockWatchingAllocator*>(self);
    void* block = a.inner_.allocator().allocate(size, alignment);
    std::lock_guard guard(a.mutex_);
    if (block != nullptr && a.lease_ != nullptr) {
      const bool locked = a.locked();
      a.made_[block] = locked;
      ++(locked ? a.counts_.madeLocked : a.counts_.madeUnlocked);
    }
    return block;
  }
  static void* remap(void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
    auto& a = *static_cast<LockWatchingAllocator*>(self);
    return a.inner_.allocator().remap(block, oldSize, alignment, newSize);
  }
  static void release(void* self, void* block, std::size_t size, std::size_t alignment) {
    auto& a = *static_cast<LockWatchingAllocator*>(self);
    {
      std::lock_guard guard(a.mutex_);
      if (const auto it = a.made_.find(block); it != a.made_.end()) {
        const bool locked = a.locked();
        if (it->second == locked) ++(locked ? a.counts_.lockedGivenBack : a.counts_.unlockedGivenBack);
        a.made_.erase(it);
      }
    }
    a.inner_.allocator().free(block, size, alignment);
  }

  TestStateAllocator inner_;
  StateAllocator allocator_{this, &allocate, &remap, &release};
  std::mutex mutex_;
  const McpSecretLease* lease_ = nullptr;
  std::unordered_map<void*, bool> made_;
  Counts counts_;
};

// The scopes of a rejection's challenge are parsed in the lease's memory before its lock is
// taken and given back after; under the lock only the demand's list is made, and the copy of a
// held list that a second rejection merges with, given back before the lock is.
TEST(McpHttpTransport, ARejectionsScopesAreParsedInTheLeasesMemoryOutsideItsLock) {
  const std::string read = "https://tracker.example.com/scopes/files.read";
  const std::string write = "https://tracker.example.com/scopes/files.write";
  TlsServer tls;
  tls.server.enqueue({.status = 401, .headers = {{"WWW-Authenticate", "Bearer scope=\"" + write + " " + read + "\""}}});
  tls.server.enqueue({.status = 401, .headers = {{"WWW-Authenticate", "Bearer scope=\"admin " + read + "\""}}});
  LockWatchingAllocator memory;
  {
    Endpoint endpoint(tls.server.url("/mcp"), tls.caFile);
    McpSecretLease* lease = createSecretLease(posixStoreIo(), "srv", "tok-123", 4, 9, memory.allocator());
    ASSERT_NE(lease, nullptr);
    endpoint.context().lease = lease;
    auto request = [&] {
      auto connection = endpoint.open();
      ASSERT_TRUE(connection.has_value());
      memory.watch(lease);
      auto reply = ops().request(*connection, R"({"id":1})", 30000, nullptr);
      memory.stopWatching();
      endpoint.close(*connection);
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->httpStatus, 401);
    };

    // A new demand: the parsed list, its two long scopes and their views, all given back; the
    // demand's list and its two texts, made under the lock and kept.
    request();
    LockWatchingAllocator::Counts seen = memory.counts();
    EXPECT_EQ(seen.madeUnlocked, 4);
    EXPECT_EQ(seen.unlockedGivenBack, 4);
    EXPECT_EQ(seen.madeLocked, 3);
    EXPECT_EQ(seen.lockedGivenBack, 0);
    ASSERT_EQ(lease->demand.pending, 1);
    ASSERT_THAT(lease->demand.scopes, testing::ElementsAre(std::string_view(read), std::string_view(write)));
    EXPECT_TRUE(memory.holds(lease->demand.scopes.data()));
    EXPECT_TRUE(memory.holds(lease->demand.scopes[0].data()));

    // The same consent again: the parsed list, its long scope and their views outside the lock;
    // under it, the views of the held list (given back), the merged list and its two long texts.
    request();
    seen = memory.counts();
    EXPECT_EQ(seen.madeUnlocked, 3);
    EXPECT_EQ(seen.unlockedGivenBack, 3);
    EXPECT_EQ(seen.madeLocked, 4);
    EXPECT_EQ(seen.lockedGivenBack, 1);
    EXPECT_THAT(lease->demand.scopes,
                testing::ElementsAre("admin", std::string_view(read), std::string_view(write)));
    EXPECT_TRUE(memory.holds(lease->demand.scopes.data()));
  }
  EXPECT_EQ(memory.liveBlocks(), 0u);  // the context let the lease go, its demand with it
}

TEST(McpHttpTransport, DeadlinesCancellationAndOpenLimits) {
  TlsServer tls;
  tls.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  tls.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  Endpoint endpoint(tls.server.url("/mcp"), tls.caFile);
  auto connection = endpoint.open();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(ops().request(*connection, "{}", 300, nullptr).error(), McpTransportCode::timedOut);
  auto second = endpoint.open();
  ASSERT_TRUE(second.has_value());
  std::atomic<int> calls{0};
  McpCancelCheck later{&calls, [](void* counter) -> std::uint32_t {
                         return static_cast<std::atomic<int>*>(counter)->fetch_add(1) >= 5 ? 1 : 0;
                       }};
  EXPECT_EQ(ops().request(*second, "{}", 30000, &later).error(), McpTransportCode::cancelled);
  std::uint32_t raised = 1;
  McpCancelCheck already{&raised, [](void* flag) { return *static_cast<std::uint32_t*>(flag); }};
  auto third = endpoint.open();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(ops().request(*third, "{}", 30000, &already).error(), McpTransportCode::cancelled);
  EXPECT_EQ(ops().request(*third, "{}", 0, nullptr).error(), McpTransportCode::unusable);
  // Neither refusal sent anything, so the connection stays open and answers the next request.
  tls.server.enqueue(json(R"({"id":3})"));
  auto answered = ops().request(*third, "{}", 30000, nullptr);
  ASSERT_TRUE(answered.has_value()) << static_cast<int>(answered.error());
  EXPECT_EQ(answered->body.view(), R"({"id":3})");

  while (endpoint.context().liveConnections.load() < kMcpHttpMaxConnections) ASSERT_TRUE(endpoint.open().has_value());
  EXPECT_EQ(endpoint.open().error(), McpTransportCode::unusable);  // the seventeenth
  EXPECT_EQ(ops().open(&endpoint.context(), 2, 2, 0).error(), McpTransportCode::unusable);

  Endpoint refused("https://127.0.0.1:1/mcp", tls.caFile);
  auto nowhere = refused.open();
  ASSERT_TRUE(nowhere.has_value());
  EXPECT_EQ(ops().request(*nowhere, "{}", 30000, nullptr).error(), McpTransportCode::networkFailure);
  Endpoint invalid("not a url");
  auto bad = invalid.open();
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(ops().request(*bad, "{}", 30000, nullptr).error(), McpTransportCode::unusable);
}

// Whether the bytes of marker lie anywhere in the room: read byte by byte, outside the sanitizer's
// view, since a stack the thread has left keeps the poison of its frames.
__attribute__((no_sanitize("address"))) bool holdsMarker(const char* room, std::size_t size, std::string_view marker) {
  for (std::size_t i = 0; i + marker.size() <= size; ++i) {
    std::size_t k = 0;
    while (k < marker.size() && room[i + k] == marker[k]) ++k;
    if (k == marker.size()) return true;
  }
  return false;
}

// Runs body on a thread whose stack is a mapping of ours, and tells whether marker is left on that
// stack once the thread has ended.
bool leavesOnItsStack(const std::function<void()>& body, std::string_view marker) {
  constexpr std::size_t kStack = std::size_t{16} << 20;  // the sanitizer's frames are large
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(stack, MAP_FAILED);
  if (stack == MAP_FAILED) return false;
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstack(&attributes, stack, kStack);
  pthread_t thread;
  const int made = ::pthread_create(
      &thread, &attributes,
      [](void* run) -> void* {
        (*static_cast<const std::function<void()>*>(run))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&body));
  ::pthread_attr_destroy(&attributes);
  EXPECT_EQ(made, 0);
  if (made == 0) ::pthread_join(thread, nullptr);
  const bool left = made == 0 && holdsMarker(static_cast<const char*>(stack), kStack, marker);
  ::munmap(stack, kStack);
  return left;
}

// The pieces an answer's body is read through are zeroed on every way out of the exchange, the
// failed ones and a close's included: no byte of the answer stays on the calling thread's stack.
TEST(McpHttpTransport, NoByteOfAnAnswerStaysOnTheCallersStack) {
  const std::string marker = "answer-bytes-left-behind-7Qz";
  std::string markers;
  for (int i = 0; i < 400; ++i) markers += marker;  // a whole copy in the last piece, wherever it is cut
  const std::string big(kMcpHttpMaxBody, 'x');
  enum class Step : std::uint8_t { request, notify, close };
  struct Case {
    const char* name;
    Step step;
    ScriptedResponse response;
  };
  const ScriptedResponse session = {
      .headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}}, .body = "{}"};
  const Case cases[] = {
      {"a json answer", Step::request, json(R"({"id":")" + marker + R"("})")},
      {"a notification answered with a body", Step::notify, {.status = 202, .body = marker}},
      {"a body without a type", Step::request, {.body = marker}},
      {"an event stream that breaks", Step::request,
       {.headers = {{"Content-Type", "text/event-stream"}}, .body = "\xEF" + marker}},
      {"a json body one piece too long", Step::request, json(big + markers)},
      {"the answer to a close", Step::close, {.status = 200, .body = marker}},
      {"the answer to a close, too long", Step::close, {.status = 200, .body = big + markers}},
  };
  HttpServer server;
  // The first pass binds the library calls each road makes: the dynamic linker's first-call
  // resolution saves the vector registers, which the last copy may have left holding answer
  // bytes, on the stack. Only the second pass is the exchange's own.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(pass);
      Endpoint endpoint(server.url("/mcp"));
      auto connection = endpoint.open();
      ASSERT_TRUE(connection.has_value());
      if (c.step == Step::close) {
        server.enqueue(session);
        ASSERT_TRUE(ops().request(*connection, R"({"id":1})", 30000, nullptr).has_value());
      }
      server.enqueue(c.response);
      const std::size_t before = server.requests().size();
      const bool left = leavesOnItsStack(
          [&] {
            if (c.step == Step::request) (void)ops().request(*connection, R"({"id":2})", 30000, nullptr);
            if (c.step == Step::notify) (void)ops().notify(*connection, "{}", 30000, nullptr);
            if (c.step == Step::close) endpoint.close(*connection);
          },
          marker);
      EXPECT_EQ(server.requests().size(), before + 1);  // the answer was asked for
      if (pass == 1) {
        EXPECT_FALSE(left);
      }
    }
  }
}

// The everything server over streamable HTTP on a free loopback port; killed with its group.
class EverythingHttp {
 public:
  EverythingHttp() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(s);
    const std::filesystem::path script =
        testing_support::sourcePath("tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
    EXPECT_TRUE(std::filesystem::exists(script)) << "missing MCP server " << script << " (run scripts/install-deps)";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("PORT=" + std::to_string(port_));
    std::vector<const char*> envp;
    for (const std::string& e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string node = "/usr/bin/node";
    if (!std::filesystem::exists(node)) node = "/usr/local/bin/node";
    auto child = platform::process::spawnProcess({node, {"node", script.string(), "streamableHttp"}}, {},
                                                 std::array{-1, out[1], out[1]}, envp.data());
    ::close(out[1]);
    out_ = out[0];
    EXPECT_TRUE(child.has_value());
    if (child) child_ = std::move(*child);
    std::string seen;
    while (seen.find("listening on port") == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      seen.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_THAT(seen, HasSubstr("listening on port"));
  }
  ~EverythingHttp() { ::close(out_); }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  platform::process::ChildProcess child_;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

TEST(McpHttpTransport, SpeaksToTheEverythingServer) {
  EverythingHttp everything;
  Endpoint endpoint(everything.url());
  auto connection = endpoint.open();
  ASSERT_TRUE(connection.has_value());
  auto init = ops().request(
      *connection,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Orvane","version":"0.2.4"}}})",
      30000, nullptr);
  ASSERT_TRUE(init.has_value()) << static_cast<int>(init.error());
  EXPECT_THAT(std::string(init->body.view()), HasSubstr(R"("protocolVersion")"));
  ASSERT_TRUE(ops().notify(*connection, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 30000, nullptr));
  auto tools = ops().request(*connection, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", 30000, nullptr);
  ASSERT_TRUE(tools.has_value()) << static_cast<int>(tools.error());
  EXPECT_THAT(std::string(tools->body.view()), HasSubstr(R"("name":"echo")"));
}

TEST(McpHttpTransportDeathTest, DestroyingAContextWithLiveConnectionsStops) {
  EXPECT_DEATH(
      {
        auto* context = makeMcpHttpContext(systemStateAllocator());
        context->liveConnections = 1;
        mcpHttpOperations().destroy(context);
      },
      "MCP HTTP owner released with live connections");
}

}  // namespace
}  // namespace app::mcp
