// The streamable HTTP transport through the executor: the scripted peer served on 127.0.0.1, and
// everything over streamable HTTP on a port of its own.
#include "engine/mcp/mcp_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/mcp/mcp_client_fixture_test.h"
#include "engine/mcp/mcp_executor.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/mcp_peer.h"
#include "tests/support/temp_dir.h"

namespace engine::mcp {
namespace {

using testing_support::ErrorIs;
using testing_support::HeaderList;
using testing_support::IsOkAndHolds;
using testing_support::McpHttpPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

constexpr std::uint64_t kBudget = 100000;

// Matches a PlainText outcome whose text equals the expected one byte for byte. The transport and
// the executor hand a result on raw, so spacing and line feeds inside the JSON count too.
MATCHER_P(InlineText, text, "") { return arg.kind == tools::OutcomeKind::PlainText && arg.outputText == text; }

// Header names of a request after the client's own (host, user-agent, accept-encoding,
// content-length).
std::vector<std::pair<std::string, std::string>> ourHeaders(const testing_support::RecordedRequest& request) {
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : request.headers) {
    // Compared without regard to case, as HTTP field names are case-insensitive. What remains
    // keeps its order and spelling, which the ElementsAre checks below depend on.
    static constexpr std::string_view kClient[] = {"Host", "User-Agent", "Accept-Encoding", "Content-Length"};
    bool client = false;
    for (std::string_view c : kClient) client = client || ::strcasecmp(c.data(), name.c_str()) == 0;
    if (!client) ours.emplace_back(name, value);
  }
  return ours;
}

class McpHttpTest : public ::testing::Test {
 protected:
  testing_support::TempDir tmp_;
  std::string root() const { return tmp_.path() + "/state"; }

  // Overwrites the endpoint with the peer's, so a test fills in only the options it is about. A
  // failed creation is recorded as a test failure and gives a null session.
  std::unique_ptr<McpSession> session(const McpHttpPeer& peer, McpHttpOptions http = {}, McpSessionOptions options = {}) {
    http.endpoint = peer.url();
    auto made = makeMcpHttpSession(std::move(http), std::move(options));
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }
};

TEST_F(McpHttpTest, HeaderValuesAreEncodedWhenNotPlainPrintableAscii) {
  struct Case {
    std::string_view value;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"demo://a b", "demo://a b"},
      {"demo://caf\xC3\xA9", "=?base64?ZGVtbzovL2NhZsOp?="},
      {" lead", "=?base64?IGxlYWQ=?="},
      {"trail ", "=?base64?dHJhaWwg?="},
      {"=?base64?x?=", "=?base64?PT9iYXNlNjQ/eD89?="},
      {"tab\there", "=?base64?dGFiCWhlcmU=?="},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeMcpHeaderValue(c.value), c.want) << c.value;
  EXPECT_EQ(mcpHeaderValuesFor("resources/read", R"({"uri":"demo://x"})").name, "demo://x");
  // A uri that is not a string leaves the name unset instead of failing.
  EXPECT_EQ(mcpHeaderValuesFor("resources/read", R"({"uri":7})").name, std::nullopt);
  // The method decides first: a uri in the params of another method is not used.
  EXPECT_EQ(mcpHeaderValuesFor("resources/list", R"({"uri":"demo://x"})").name, std::nullopt);
}

TEST_F(McpHttpTest, HeadersGoInTheirOrderAndTheSessionIdIsSentAgain) {
  McpHttpPeer peer(R"({"initialize":[{"session_id":" abc-1 ","raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}"}],
                       "resources/list":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"resources\":[]}}"}]})");
  auto s = session(peer, {.headers = {{"Authorization", "Bearer t"}, {"X-Two", "2"}}, .protocolVersion = "2025-11-25"});
  EXPECT_THAT(runMcpRequest(*s, "initialize", "{}", root(), kBudget, nullptr), IsOkAndHolds(InlineText("{}")));
  // The peer sent " abc-1 " with blanks around it; the held id has none, and the second request
  // repeats it in that form.
  EXPECT_EQ(s->http->sessionId(), "abc-1");
  EXPECT_THAT(runMcpRequest(*s, "resources/list", "{}", root(), kBudget, nullptr),
              IsOkAndHolds(InlineText(R"({"resources":[]})")));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The initialize request goes out before any id is held, so it has no MCP-Session-Id. The
  // configured headers keep the order in which they were given.
  EXPECT_THAT(ourHeaders(requests[0]), ElementsAre(Pair("Accept", "application/json, text/event-stream"),
                                                   Pair("Authorization", "Bearer t"), Pair("X-Two", "2"),
                                                   Pair("MCP-Protocol-Version", "2025-11-25"),
                                                   Pair("Content-Type", "application/json")));
  // The id learned from the first reply now stands between the protocol version and the content
  // type.
  EXPECT_THAT(ourHeaders(requests[1]), ElementsAre(Pair("Accept", "application/json, text/event-stream"),
                                                   Pair("Authorization", "Bearer t"), Pair("X-Two", "2"),
                                                   Pair("MCP-Protocol-Version", "2025-11-25"),
                                                   Pair("MCP-Session-Id", "abc-1"),
                                                   Pair("Content-Type", "application/json")));
  // The second request on the session carries id 2, and its params are copied in unchanged.
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","id":2,"method":"resources/list","params":{}})");
}

TEST_F(McpHttpTest, RoutingHeaderModeNamesTheMethodAndEncodesTheUri) {
  McpHttpPeer peer(R"({"resources/read":[{"session_id":"ignored","raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"contents\":[]}}"}]})");
  auto s = session(peer, {.routingHeaderMode = true},
                   {.extraRoutingHeaders = {{"Mcp-Param-Tenant", "\xC3\xA9t\xC3\xA9"}, {"Mcp-Param-Plain", "p"}}});
  // The params spell the last letter as a JSON escape, but the header is made from the parsed URI.
  // It therefore holds the base64 of the UTF-8 bytes C3 A9, the same value as in the encoding
  // table above.
  EXPECT_THAT(runMcpRequest(*s, "resources/read", R"({"uri":"demo://caf\u00e9"})", root(), kBudget, nullptr),
              IsOkAndHolds(InlineText(R"({"contents":[]})")));
  // The peer did send a session id, but routing-header mode does not take it over.
  EXPECT_EQ(s->http->sessionId(), std::nullopt);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  // No MCP-Protocol-Version appears because this session was given none. The extra headers follow
  // Mcp-Name in their given order, and each is encoded only if its own value needs it.
  EXPECT_THAT(ourHeaders(requests[0]),
              ElementsAre(Pair("Accept", "application/json, text/event-stream"), Pair("Mcp-Method", "resources/read"),
                          Pair("Mcp-Name", "=?base64?ZGVtbzovL2NhZsOp?="), Pair("Mcp-Param-Tenant", "=?base64?w6l0w6k=?="),
                          Pair("Mcp-Param-Plain", "p"), Pair("Content-Type", "application/json")));
}

TEST_F(McpHttpTest, StatusesAndReplyForms) {
  // The a/events body mixes line feed and CRLF line ends, a comment line and an event field, none
  // of which may reach the message. The notification sent ahead of it must be passed over while
  // the executor waits for its own reply.
  McpHttpPeer peer(R"({"initialize":[{"session_id":"s1","raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}"}],
    "a/events":[{"events":true,"before":["{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}"],
                 "body":": comment\nevent: message\ndata:\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"two\":\r\ndata: \"lines\"}}\r\n\r\n"}],
    "b/shout":[{"content_type":"TEXT/EVENT-STREAM","raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"json\":true}}"}],
    "c/charset":[{"content_type":"text/event-stream; charset=utf-8","body":"data: {\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"last\":1}}"}],
    "d/bad":[{"status":400,"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":-32600,\"message\":\"bad\"}}"}],
    "e/accepted":[{"status":202}],
    "f/auth":[{"status":401,"raw":"{}"}],
    "g/forbidden":[{"status":403,"raw":"{}"}],
    "h/gone":[{"status":404,"raw":"{}"}],
    "i/oops":[{"status":500,"raw":"{}"}]})");
  // All requests share one session, so the order matters: initialize must come first to obtain the
  // id "s1" that h/gone depends on. The later runs also show that a failed request leaves the
  // session usable.
  auto s = session(peer);
  const auto run = [&](std::string_view method) { return runMcpRequest(*s, method, "{}", root(), kBudget, nullptr); };
  EXPECT_THAT(run("initialize"), IsOkAndHolds(InlineText("{}")));
  // The two data lines of one event join with a line feed; the empty event before yields nothing.
  EXPECT_THAT(run("a/events"), IsOkAndHolds(InlineText("{\"two\":\n\"lines\"}")));
  // The content type is compared by exact case, so upper case is not an event stream and the body
  // is read whole as JSON.
  EXPECT_THAT(run("b/shout"), IsOkAndHolds(InlineText(R"({"json":true})")));
  // Only the first 17 bytes of the content type are compared, so the charset suffix does no harm.
  // The event has no blank line after it; the end of the stream completes it.
  EXPECT_THAT(run("c/charset"), IsOkAndHolds(InlineText(R"({"last":1})")));
  // A 400 keeps its body, so the JSON-RPC error inside reaches the caller as an outcome and not as
  // a transport error.
  auto bad = run("d/bad");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->kind, tools::OutcomeKind::StructuredError);
  EXPECT_THAT(bad->outputText, HasSubstr("-32600"));
  // A 202 queues no body and opens no stream, so the wait for the reply finds the end at once,
  // which the executor reports as McpServerCrashed.
  EXPECT_THAT(run("e/accepted"), ErrorIs(Error::McpServerCrashed));
  EXPECT_THAT(run("f/auth"), ErrorIs(Error::McpAuthRequired));
  EXPECT_THAT(run("g/forbidden"), ErrorIs(Error::McpAuthRequired));
  // Expired only because the session still holds "s1"; the next test covers a 404 without that
  // condition.
  EXPECT_THAT(run("h/gone"), ErrorIs(Error::McpSessionExpired));
  EXPECT_THAT(run("i/oops"), ErrorIs(Error::McpServerError));
}

// The same 404 reply goes to three sessions: no id held, an id held in routing-header mode, and an
// id held outside it. Only the last one turns the status into McpSessionExpired; the others read
// the body as a normal reply.
TEST_F(McpHttpTest, A404WithoutASessionIdOrInRoutingModeIsAReply) {
  McpHttpPeer peer(R"({"x/y":[{"status":404,"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"found\":false}}"}]})");
  auto plain = session(peer);
  EXPECT_THAT(runMcpRequest(*plain, "x/y", "{}", root(), kBudget, nullptr), IsOkAndHolds(InlineText(R"({"found":false})")));
  auto routed = session(peer, {.routingHeaderMode = true, .sessionId = "held"});
  EXPECT_THAT(runMcpRequest(*routed, "x/y", "{}", root(), kBudget, nullptr), IsOkAndHolds(InlineText(R"({"found":false})")));
  auto held = session(peer, {.sessionId = "held"});
  EXPECT_THAT(runMcpRequest(*held, "x/y", "{}", root(), kBudget, nullptr), ErrorIs(Error::McpSessionExpired));
}

// The server sends two pings in the stream before the result. The one with the number id 7 is
// answered by a POST of its own, while the one with the string id "s" gets no answer, which leaves
// two recorded requests: the call and one reply.
TEST_F(McpHttpTest, ServerRequestsInAnEventStreamAreAnsweredByPost) {
  McpHttpPeer peer(R"({"tools/call":[{"events":true,"before":["{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"ping\"}"],
    "raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"content\":[]}}"}]})");
  auto s = session(peer, {.routingHeaderMode = true});
  EXPECT_THAT(runMcpRequest(*s, "tools/call", "{}", root(), kBudget, nullptr), IsOkAndHolds(InlineText(R"({"content":[]})")));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // A reply has no method: no routing headers.
  EXPECT_EQ(requests[1].header("Mcp-Method"), std::nullopt);
}

// The peer holds its reply for 3000 ms and the session allows 200 ms, so the deadline passes while
// the exchange is blocked. The watcher looks every 25 ms and cuts it soon after. The single
// recorded request shows that no cancel notification is posted.
TEST_F(McpHttpTest, ATimeOutCutsTheExchangeAndSendsNothing) {
  McpHttpPeer peer(R"({"slow":[{"delay_ms":3000,"raw":"{}"}]})");
  auto s = session(peer, {}, {.timeoutMs = 200});
  EXPECT_THAT(runMcpRequest(*s, "slow", "{}", root(), kBudget, nullptr), ErrorIs(Error::McpRequestTimeout));
  EXPECT_EQ(peer.requests().size(), 1u);
  // The scheme is refused when the session is made, before anything is sent.
  auto refused = makeMcpHttpSession({.endpoint = "ftp://x"});
  EXPECT_THAT(refused, ErrorIs(Error::InvalidArgument));
}

TEST_F(McpHttpTest, AnAbortCutsTheWaitingExchange) {
  McpHttpPeer peer(R"({"slow":[{"delay_ms":3000,"raw":"{}"}]})");
  auto s = session(peer);
  support::AbortFlag abort{0};
  // Waits until the peer has recorded the request, so that the abort hits an exchange in progress.
  // Raised earlier, it could end the request before it was sent, and the cut would go untested.
  std::thread user([&] {
    while (peer.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    abort.store(support::kAbortBit);
  });
  EXPECT_THAT(runMcpRequest(*s, "slow", "{}", root(), kBudget, &abort), ErrorIs(Error::Aborted));
  user.join();
  // The flag lives on this caller's stack, so the transport must not keep a pointer to it once the
  // request is over.
  EXPECT_EQ(s->http->abortFlag, nullptr);
}

TEST_F(McpHttpTest, EverythingOverStreamableHttpKeepsItsSessionAndStreamsItsReplies) {
  testing_client::EverythingHttp everything;
  auto made = makeMcpHttpSession({.endpoint = everything.url()}, {.timeoutMs = 60000});
  ASSERT_TRUE(made.has_value());
  McpSession& s = **made;
  auto initialized = runMcpRequest(s, "initialize",
                                   R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}})",
                                   root(), kBudget, nullptr);
  ASSERT_TRUE(initialized.has_value()) << errorName(initialized.error());
  EXPECT_THAT(initialized->outputText, HasSubstr("serverInfo"));
  ASSERT_TRUE(s.http->sessionId().has_value());
  EXPECT_FALSE(s.http->sessionId()->empty());
  {
    // This message goes straight to the session instead of through runMcpRequest, so the test has
    // to take the session lock that the transport requires. The block ends before the next
    // runMcpRequest. A notification has no id, so no reply is awaited.
    std::lock_guard hold(s.lock);
    EXPECT_TRUE(sendMcpMessage(s, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}).has_value());
  }
  // Without the session id sent again, everything would refuse this request.
  auto listed = runMcpRequest(s, "resources/list", "{}", root(), kBudget, nullptr);
  ASSERT_TRUE(listed.has_value()) << errorName(listed.error());
  EXPECT_THAT(listed->outputText, HasSubstr(R"("uri":"demo://resource/static/document/architecture.md")"));
  auto echoed = runMcpRequest(s, "tools/call", R"({"name":"echo","arguments":{"message":"hi"}})", root(), kBudget, nullptr);
  ASSERT_TRUE(echoed.has_value()) << errorName(echoed.error());
  EXPECT_EQ(echoed->outputText, R"({"content":[{"type":"text","text":"Echo: hi"}]})");
}

}  // namespace
}  // namespace engine::mcp
