/*
 * Tests a scripted HTTP server in two forms: in process as FakeProvider, and as a separate program
 * started with posix_spawn. A test builds responses in code or parses them from scenario JSON,
 * hands them to the server, and drives a real http::Client against it, mostly through fetch, which
 * gathers status, headers, body and the first error into a Fetched. That result is compared with
 * the script, and the server's own record of requests is checked as well. The program tests learn
 * the port from a file the program writes, and Child makes sure the process is reaped. Log files
 * are read after the provider or program has ended.
 */
#include "tests/support/fake_provider.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the children
// inherit the environment of the test.
extern char** environ;

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using Clock = std::chrono::steady_clock;
namespace http = platform::http;

// Three events, each closed by a blank line, so sseFrames cuts the text into three frames. Tests
// rely on that count and order: pieces[1] is the content_block_delta event, and the expected
// bodies after a fault are made from the first event.
constexpr std::string_view kStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\"}\n"
    "\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}\n"
    "\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n"
    "\n";

// What one exchange gave, up to the step that ended it. A status of 0 means that no response head
// was received; body keeps the bytes read before a failure, so error and a partial body can both
// be set.
struct Fetched {
  std::uint16_t status = 0;
  std::vector<http::Header> headers;
  std::string body;
  std::optional<http::Error> error;  // of the step that failed
};

// The file is left empty for plain HTTP; the TLS tests pass the PEM of the CA that the client has
// to trust.
http::Client makeClient(std::string caFile = {}) {
  auto client = http::Client::create({.caFile = std::move(caFile)});
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Runs one request through its steps in order: parse the URL, open, send the body, receive the
// head, read to the end. The first step that fails sets error and returns what was gathered so
// far. That lets a caller tell a 404, which is a status without an error, from a broken
// connection.
Fetched fetch(const http::Client& client, const std::string& url, std::string_view body = {},
              http::Method method = http::Method::Post, std::vector<http::Header> headers = {}) {
  Fetched f;
  auto parsed = http::parseUrl(url);
  if (!parsed) {
    f.error = parsed.error();
    return f;
  }
  http::RequestOptions options{.method = method, .url = *parsed};
  options.headers = std::move(headers);
  // The length is declared before the body is sent, even when it is 0. Other methods skip both
  // this and sendBody, so a body passed with a GET is ignored.
  if (method == http::Method::Post) options.bodyLength = body.size();
  auto request = client.open(options);
  if (!request) {
    f.error = request.error();
    return f;
  }
  if (method == http::Method::Post) {
    if (auto sent = (*request)->sendBody(body); !sent) {
      f.error = sent.error();
      return f;
    }
  }
  auto head = (*request)->receiveHead();
  if (!head) {
    f.error = head.error();
    return f;
  }
  f.status = (*head)->status;
  // Names and values are copied into strings of their own because the result outlives the request,
  // which ends with this function.
  for (const auto& h : (*head)->headers) f.headers.push_back({std::string(h.name), std::string(h.value)});
  char buffer[4096];
  for (;;) {
    auto n = (*request)->read(buffer);
    if (!n) {
      f.error = n.error();
      return f;
    }
    // A read of 0 bytes is the regular end of the body and the one way out that leaves error
    // unset.
    if (*n == 0) return f;
    f.body.append(buffer, *n);
  }
}

// Returns the first match and compares the case exactly: asked for "request-id", it does not find
// "Request-Id". Nullopt means absent, which differs from a header with an empty value.
std::optional<std::string> headerOf(const Fetched& f, std::string_view name) {
  for (const auto& h : f.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// The input is the three events of kStream, a comment ended by CRLF pairs, and a tail with no
// blank line, which makes five frames. Joining them must give back the input, so the line endings
// stay in the frames and the unfinished tail is not dropped.
TEST(SseFrames, SplitsAtBlankLinesAndKeepsEveryByte) {
  const auto frames = sseFrames(std::string(kStream) + ": comment\r\n\r\ntail without end");
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].bytes, "event: message_start\ndata: {\"type\":\"message_start\"}\n\n");
  EXPECT_EQ(frames[3].bytes, ": comment\r\n\r\n");
  EXPECT_EQ(frames[4].bytes, "tail without end");
  std::string joined;
  for (const auto& f : frames) joined += f.bytes;
  EXPECT_EQ(joined, std::string(kStream) + ": comment\r\n\r\ntail without end");
}

TEST(FakeProvider, RoutesAnswerFromTheirOwnQueuesInOrder) {
  FakeScenario scenario;
  scenario.routes.push_back({.method = "POST", .path = "/v1/messages",
                             .responses = {{.status = 200, .body = "first"},
                                           {.status = 529, .body = "second"}}});
  // This route names no method and is asked with GET below. With repeatLast its single response
  // serves both fetches, while the two responses of the POST route are used up one by one.
  scenario.routes.push_back({.path = "/v1/models", .responses = {{.body = "models"}},
                             .repeatLast = true});
  FakeProvider provider(std::move(scenario));
  const http::Client client = makeClient();

  EXPECT_EQ(fetch(client, provider.url("/v1/models"), {}, http::Method::Get).body, "models");
  // The query plays no part in choosing the route, yet it stays in the logged target, as the check
  // of log[1] shows.
  EXPECT_EQ(fetch(client, provider.url("/v1/messages?beta=true"), "{}").body, "first");
  // The route is for POST only; a GET of the same path finds nothing.
  EXPECT_EQ(fetch(client, provider.url("/v1/messages"), {}, http::Method::Get).status, 404);
  // Still the second response: the GET that found nothing took none from the queue.
  const Fetched second = fetch(client, provider.url("/v1/messages"), "{}");
  EXPECT_EQ(second.status, 529);
  EXPECT_EQ(second.body, "second");
  // Both scripted responses are spent by now. A dry queue gives a 404 whose body names the method
  // and path, so a test that asks once too often can see which call it was.
  const Fetched dry = fetch(client, provider.url("/v1/messages"), "{}");
  EXPECT_EQ(dry.status, 404);
  EXPECT_THAT(dry.body, HasSubstr("no scripted response for POST /v1/messages"));
  EXPECT_EQ(fetch(client, provider.url("/v1/models"), {}, http::Method::Get).body, "models");

  const auto log = provider.requests();
  // Six fetches were made, and the two answered with 404 are logged like the others. Index 1 is
  // therefore the first POST.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1].target, "/v1/messages?beta=true");
  EXPECT_EQ(log[1].body, "{}");
}

// Both routes have the same path and differ in the body text they ask for. The one with the text
// is listed first, and the one without a condition takes what is left over.
TEST(FakeProvider, ARouteForABodyTextAnswersOnlyBodiesHoldingIt) {
  FakeScenario scenario;
  scenario.routes.push_back({.path = "/v1/messages", .responses = {{.body = "ok"}},
                             .bodyContains = "Reply with OK.", .repeatLast = true});
  scenario.routes.push_back({.path = "/v1/messages", .responses = {{.body = "tool"}}, .repeatLast = true});
  FakeProvider provider(std::move(scenario));
  const http::Client client = makeClient();
  EXPECT_EQ(fetch(client, provider.url("/v1/messages"), "{\"text\":\"Reply with OK.\"}").body, "ok");
  // Holds just the beginning of the wanted text, so the condition fails and the second route
  // answers.
  EXPECT_EQ(fetch(client, provider.url("/v1/messages"), "{\"text\":\"Reply with\"}").body, "tool");
  EXPECT_EQ(fetch(client, provider.url("/v1/messages"), "Reply with OK. again").body, "ok");

  const auto parsed = parseScenario(
      R"({"routes":[{"path":"/v1/messages","body_contains":"tool_result","responses":[{"body":"x"}]}]})", ".");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->routes[0].bodyContains, "tool_result");
  // The key must hold a string; the number 3 makes the whole scenario fail to parse.
  EXPECT_FALSE(parseScenario(R"({"routes":[{"path":"/v1/messages","body_contains":3,"responses":[]}]})", "."));
}

// The header name matches in any case, as "X-Api-Key" against "x-api-key" shows, while the value
// has to be equal. Requests that miss fall through to the second route and get its 401.
TEST(FakeProvider, ARouteForAHeaderAnswersOnlyRequestsCarryingItsValue) {
  auto scenario = parseScenario(
      R"({"routes":[{"path":"/v1/messages","header_equals":["x-api-key","sk-right"],"repeat_last":true,)"
      R"("responses":[{"body":"taken"}]},)"
      R"({"path":"/v1/messages","repeat_last":true,"responses":[{"status":401,"body":"refused"}]}]})",
      ".");
  ASSERT_TRUE(scenario.has_value()) << scenario.error();
  FakeProvider provider(std::move(*scenario));
  const http::Client client = makeClient();
  const std::string url = provider.url("/v1/messages");
  const auto post = http::Method::Post;
  EXPECT_EQ(fetch(client, url, "{}", post, {{"X-Api-Key", "sk-right"}}).body, "taken");
  EXPECT_EQ(fetch(client, url, "{}", post, {{"x-api-key", "sk-wrong"}}).status, 401);
  // The right value under another header name does not count, even though the text contains it.
  EXPECT_EQ(fetch(client, url, "{}", post, {{"authorization", "Bearer sk-right"}}).status, 401);
  EXPECT_EQ(fetch(client, url, "{}").status, 401);
  // Four malformed shapes: a bare string, an array without a value, an empty name, and a value
  // that is not a string. The error has to name the key, so that the writer of a scenario can find
  // the spot.
  for (const char* bad : {R"("x-api-key")", R"(["x-api-key"])", R"(["", "v"])", R"(["x-api-key", 3])"}) {
    const auto parsed = parseScenario(std::string(R"({"routes":[{"path":"/v1/messages","header_equals":)") + bad +
                                          R"(,"responses":[]}]})",
                                      ".");
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_THAT(parsed.error(), HasSubstr("header_equals")) << bad;
  }
}

// Runs 3 framings by 4 encodings by 2 ways of writing, 24 combinations, and expects the same
// decoded body from each. Sending one byte at a time makes chunk lines and compressed data arrive
// split at every possible place.
TEST(FakeProvider, EventBodiesDecodeUnderEveryFramingAndCoding) {
  using F = ScriptedResponse::Framing;
  using E = ScriptedResponse::Encoding;
  const http::Client client = makeClient();
  for (F framing : {F::Length, F::Chunked, F::Close}) {
    for (E encoding : {E::Identity, E::Gzip, E::Deflate, E::Zstd}) {
      for (bool byteAtATime : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "framing " << int(framing) << " encoding "
                                          << int(encoding) << " byte at a time " << byteAtATime);
        // A new provider for each combination keeps its queue down to the one response under test;
        // the client is shared by them all.
        FakeProvider provider;
        ScriptedResponse r = sseResponse(kStream, "req_017");
        r.framing = framing;
        r.encoding = encoding;
        r.byteAtATime = byteAtATime;
        provider.enqueue("/v1/messages", std::move(r));
        const Fetched f = fetch(client, provider.url("/v1/messages"), "{}");
        EXPECT_FALSE(f.error.has_value());
        EXPECT_EQ(f.status, 200);
        EXPECT_EQ(f.body, kStream);
        EXPECT_EQ(headerOf(f, "request-id"), "req_017");
        EXPECT_EQ(headerOf(f, "content-type"), "text/event-stream");
      }
    }
  }
}

// Each event is flushed through the coder on its own, so a client decodes it long before the
// next one is due. The second event waits for two minutes: the first arrives alone, and the
// test does not wait for the rest.
TEST(FakeProvider, EachEventArrivesBeforeTheNextOnesDelay) {
  // find gives the position of the first newline of the pair, so adding 2 keeps both and the text
  // ends with its blank line.
  const std::string firstEvent(kStream.substr(0, kStream.find("\n\n") + 2));
  for (auto encoding : {ScriptedResponse::Encoding::Identity, ScriptedResponse::Encoding::Gzip,
                        ScriptedResponse::Encoding::Zstd}) {
    SCOPED_TRACE(int(encoding));
    FakeProvider provider;
    ScriptedResponse r = sseResponse(kStream);
    r.encoding = encoding;
    // The delay belongs to the piece it is set on and passes before that piece is sent, so the
    // first event goes out at once.
    r.pieces[1].delay = 2min;
    provider.enqueue("/v1/messages", std::move(r));
    const http::Client client = makeClient();
    // The head is not asked for here; read is called straight after open and must get past the
    // head by itself. The request is a GET, which shows that a response queued by path alone is
    // not bound to POST.
    auto request = client.open({.method = http::Method::Get,
                                .url = *http::parseUrl(provider.url("/v1/messages"))});
    ASSERT_TRUE(request.has_value());
    std::string got;
    char buffer[256];
    // One read may return part of an event, so bytes are gathered until the blank line is there.
    // The loop must stop at that point, since one more read would block for the two minutes.
    while (got.find("\n\n") == std::string::npos) {
      auto n = (*request)->read(buffer);
      ASSERT_TRUE(n.has_value());
      ASSERT_NE(*n, 0u) << "the body ended early: " << got;
      got.append(buffer, *n);
    }
    // Equality, not a prefix check: it also shows that no byte of the second event came early.
    EXPECT_EQ(got, firstEvent);
    // The server stops (ending its pause) before the client goes.
    provider.stop();
  }
}

TEST(FakeProvider, BodyFaultsStrikeAtThePieceAndByteAsked) {
  struct Case {
    std::string_view name;
    ScriptedResponse::Fault fault;
    // Where the fault strikes: after this many whole pieces, plus this many further bytes as they
    // go over the wire, chunk framing included.
    std::size_t pieces, bytes;
    std::string want;  // the body bytes the client sees before the failure
  };
  const std::string first = sseFrames(kStream)[0].bytes;
  // In the middle case the second event is 107 bytes long, 6b in hex, so its size line "6b" with
  // CRLF takes 4 of the 7 bytes and "eve" the other 3. The client sees those 3 and not the
  // framing. A change to the second event that alters the number of hex digits changes this
  // expectation.
  const std::vector<Case> cases = {
      {"close after the first event", ScriptedResponse::Fault::CloseInBody, 1, 0, first},
      // 7 bytes into the second chunk: its two-digit size line and 3 bytes of its data.
      {"close inside a chunk", ScriptedResponse::Fault::CloseInBody, 1, 7, first + "eve"},
      {"reset after the first event", ScriptedResponse::Fault::ResetInBody, 1, 0, first},
  };
  const http::Client client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider;
    ScriptedResponse r = sseResponse(kStream);
    setBodyFault(r, c.fault, c.pieces, c.bytes);
    provider.enqueue("/v1/messages", std::move(r));
    const Fetched f = fetch(client, provider.url("/v1/messages"), "{}");
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, c.want);
    // A body cut short must be reported as a failed read and not as a regular end, while the bytes
    // that came before it are kept.
    EXPECT_EQ(f.error, http::Error::ReadFailed);
  }
}

TEST(FakeProvider, KeepalivesThenAHangSendNoEvents) {
  FakeProvider provider;
  ScriptedResponse r = sseResponse("");
  r.pieces = keepalivePieces(3, 50ms);
  // Passing the number of pieces puts the hang after the last one, so all three keepalives are
  // sent first. The pieces must be set before this call because their size is used here.
  setBodyFault(r, ScriptedResponse::Fault::HangInBody, r.pieces.size());
  provider.enqueue("/v1/messages", std::move(r));
  const http::Client client = makeClient();
  auto request = client.open({.method = http::Method::Get,
                              .url = *http::parseUrl(provider.url("/v1/messages"))});
  ASSERT_TRUE(request.has_value());
  std::string got;
  char buffer[64];
  // One keepalive is 13 bytes, so the loop ends at 39. Reading on would block, because the server
  // then hangs without closing the connection.
  while (got.size() < 3 * std::string_view(": keepalive\n\n").size()) {
    auto n = (*request)->read(buffer);
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, ": keepalive\n\n: keepalive\n\n: keepalive\n\n");
  // Nothing follows: the read stays blocked until the client cuts the request.
  std::atomic<bool> cut = false;
  // The flag is set before the cut, so a read that returned by itself earlier would find it still
  // false and fail the check below. The thread is declared after the request and so is joined
  // before the request is destroyed.
  std::jthread cutter([&] {
    std::this_thread::sleep_for(300ms);
    cut = true;
    (*request)->cut();
  });
  auto n = (*request)->read(buffer);
  EXPECT_TRUE(cut.load());
  EXPECT_THAT(n, ErrorIs(http::Error::ReadFailed));
}

// The recording has a content-length, but the expected headers do not: the parser leaves it out
// and keeps the others in their order.
TEST(FakeProvider, RecordingsKeepStatusHeadersAndBody) {
  const auto r = responseFromRecording(
      "HTTP/1.1 429 Too Many Requests\r\nretry-after: 2\r\ncontent-type: application/json\r\n"
      "content-length: 2\r\n\r\n{}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->reason, "Too Many Requests");
  EXPECT_THAT(r->headers, ElementsAre(Pair("retry-after", "2"), Pair("content-type", "application/json")));
  EXPECT_EQ(r->body, "{}");
  // Three faults that must give no response at all: a status that is not a number, a first line
  // that is not HTTP, and a header line without a colon.
  EXPECT_FALSE(responseFromRecording("HTTP/1.1 abc\r\n\r\n").has_value());
  EXPECT_FALSE(responseFromRecording("not http\n\n").has_value());
  EXPECT_FALSE(responseFromRecording("HTTP/1.1 200 OK\r\nno colon\r\n\r\n").has_value());
}

TEST(FakeProvider, ServesTlsWithAThrowAwayCa) {
  TestCa ca;
  const ServerCertificate cert = ca.issueServerCertificate();
  TempDir dir;
  const std::string caFile = dir.write("ca.pem", ca.certPem());
  // The certificate is passed by pointer, so it is declared before the provider and outlives it.
  FakeProvider provider({}, {.tls = &cert});
  provider.enqueue("/v1/messages", sseResponse(kStream));
  EXPECT_EQ(fetch(makeClient(caFile), provider.url("/v1/messages"), "{}").body, kStream);

  // A client that does not trust the CA never gets as far as a request.
  TestCa other("some other CA");
  const Fetched refused = fetch(makeClient(dir.write("other.pem", other.certPem())),
                                provider.url("/v1/messages"), "{}");
  EXPECT_EQ(refused.error, http::Error::TlsInitializationFailed);
  // The refused handshake counts as an accepted connection but not as a request: 2 connections, 1
  // request.
  EXPECT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(provider.connectionsAccepted(), 2u);
}

// ---- scenario files ----

constexpr std::string_view kScenario = R"({
  "routes": [
    {"method": "POST", "path": "/v1/messages", "responses": [
      {"recording_file": "busy.http", "headers": [["retry-after", "1"], ["x-b", "2"]]},
      {"sse_file": "stream.sse", "request_id": "req_abc", "encoding": "gzip"},
      {"events": [
         {"event": "message_start", "data": {"type": "message_start"}},
         ": comment",
         {"data": "{\"type\":\"message_stop\"}", "delay_ms": 20}],
       "keepalives": {"count": 2, "interval_ms": 10, "after_event": 1},
       "framing": "length"},
      {"fault": "hang_before_head"}
    ]}
  ]
})";

// Takes one scenario through the different body sources: a recording, a file of events, events
// written inline, and a fault with no body. The file names in it are resolved against the folder
// passed to parseScenario.
TEST(Scenario, ReadsRoutesResponsesAndFixtures) {
  TempDir dir;
  // Written with bare newlines, where the recording test above uses CRLF; both are accepted.
  dir.write("busy.http",
            "HTTP/1.1 503 Service Unavailable\ncontent-type: application/json\n\n{\"type\":\"error\"}");
  dir.write("stream.sse", kStream);
  const auto scenario = parseScenario(kScenario, dir.path());
  ASSERT_TRUE(scenario.has_value()) << scenario.error();
  ASSERT_EQ(scenario->routes.size(), 1u);
  const FakeRoute& route = scenario->routes[0];
  EXPECT_EQ(route.method, "POST");
  ASSERT_EQ(route.responses.size(), 4u);

  const ScriptedResponse& busy = route.responses[0];
  EXPECT_EQ(busy.status, 503);
  // Headers given in the scenario replace those of the recording instead of adding to them: the
  // recorded content-type is gone.
  EXPECT_THAT(busy.headers, ElementsAre(Pair("retry-after", "1"), Pair("x-b", "2")));
  EXPECT_EQ(busy.body, "{\"type\":\"error\"}");

  const ScriptedResponse& stream = route.responses[1];
  // The scenario names no framing for this response, so this is the default for an event stream.
  EXPECT_EQ(stream.framing, ScriptedResponse::Framing::Chunked);
  EXPECT_EQ(stream.encoding, ScriptedResponse::Encoding::Gzip);
  EXPECT_EQ(stream.pieces.size(), 3u);
  EXPECT_THAT(stream.headers, ElementsAre(Pair("content-type", "text/event-stream"),
                                          Pair("request-id", "req_abc")));

  const ScriptedResponse& events = route.responses[2];
  EXPECT_EQ(events.framing, ScriptedResponse::Framing::Length);
  // Three events and two keepalives. With after_event 1 the keepalives go in behind the first
  // event, at indexes 1 and 2, and push the comment to 3 and the last event to 4.
  ASSERT_EQ(events.pieces.size(), 5u);
  EXPECT_EQ(events.pieces[0].bytes, "event: message_start\ndata: {\"type\":\"message_start\"}\n\n");
  EXPECT_EQ(events.pieces[1].bytes, ": keepalive\n\n");
  EXPECT_EQ(events.pieces[2].delay, 10ms);
  EXPECT_EQ(events.pieces[3].bytes, ": comment\n\n");
  // Data given as a string is sent as it stands, while an object, as in the first event, is
  // written out as JSON. Without an "event" key there is no event line.
  EXPECT_EQ(events.pieces[4].bytes, "data: {\"type\":\"message_stop\"}\n\n");
  EXPECT_EQ(events.pieces[4].delay, 20ms);

  EXPECT_EQ(route.responses[3].fault, ScriptedResponse::Fault::HangBeforeHead);
}

// Each message must begin with the place of the fault, such as routes[0].responses[0].framing, or
// at least contain the stated text. A misspelt key is an error too, since ignoring it would let a
// test run against a response other than the one intended.
TEST(Scenario, FaultsAreNamedWithTheirPlace) {
  struct Case {
    std::string_view name, json, want;
  };
  const std::vector<Case> cases = {
      {"not json", "{", "scenario: "},
      {"unknown top-level key", R"({"routes": [], "route": 1})", "scenario: unknown key \"route\""},
      {"no routes", R"({})", "scenario.routes: an array is required"},
      {"path without slash", R"({"routes": [{"path": "v1", "responses": []}]})",
       "routes[0].path: a path beginning with \"/\" is required"},
      {"misspelt knob", R"({"routes": [{"path": "/", "responses": [{"statuss": 200}]}]})",
       "routes[0].responses[0]: unknown key \"statuss\""},
      {"bad framing", R"({"routes": [{"path": "/", "responses": [{"framing": "gzip"}]}]})",
       "routes[0].responses[0].framing: \"gzip\" is not length, chunked or close"},
      {"two bodies", R"({"routes": [{"path": "/", "responses": [{"body": "a", "sse": "b"}]}]})",
       "routes[0].responses[0]: more than one body source"},
      {"missing fixture", R"({"routes": [{"path": "/", "responses": [{"sse_file": "nope.sse"}]}]})",
       "routes[0].responses[0].sse_file: cannot open"},
      {"fault offset without a body fault",
       R"({"routes": [{"path": "/", "responses": [{"fault_after_piece": 1}]}]})",
       "need an in-body fault"},
      {"keepalives past the end",
       R"({"routes": [{"path": "/", "responses": [{"sse": "", "keepalives": {"after_event": 3}}]}]})",
       "after_event 3 but the body has 0 events"},
      {"status out of range", R"({"routes": [{"path": "/", "responses": [{"status": 42}]}]})",
       "routes[0].responses[0].status: not a status code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder does not exist, so the case with a fixture file fails on opening it; the other
    // cases name no files.
    const auto scenario = parseScenario(c.json, "/nonexistent");
    ASSERT_FALSE(scenario.has_value());
    EXPECT_THAT(scenario.error(), HasSubstr(c.want));
  }
}

TEST(FakeProvider, LogFileHoldsOneJsonLinePerRequest) {
  TempDir dir;
  const std::string logPath = dir.file("requests.jsonl");
  // Holds an escaped newline inside the JSON and a real newline and tab after it. The real ones
  // must be escaped in the log, or the count of lines and the parsing of the first line below
  // would fail.
  constexpr std::string_view kBody = "{\"a\":\"\\n\"}\n\t";
  {
    // The provider lives in this inner block so that it is destroyed, and its log finished, before
    // the file is read.
    FakeProvider provider({}, {.logFile = logPath});
    provider.enqueue("/v1/messages", {.status = 200, .body = "ok"});
    auto parsed = http::parseUrl(provider.url("/v1/messages"));
    const http::Client client = makeClient();
    auto request = client.open({.method = http::Method::Post, .url = *parsed,
                                .headers = {{"x-api-key", "k1"}, {"anthropic-version", "v"}},
                                .bodyLength = kBody.size()});
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE((*request)->sendBody(kBody).has_value());
    ASSERT_TRUE((*request)->receiveHead().has_value());
    // Nothing is scripted for this path. The request is logged all the same and gives the second
    // line.
    EXPECT_EQ(fetch(client, provider.url("/other"), {}, http::Method::Get).status, 404);
  }
  const std::string text = TempDir::read(logPath);
  const std::size_t eol = text.find('\n');
  ASSERT_NE(eol, std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  auto line = platform::json::parse(std::string_view(text).substr(0, eol));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->find("method")->asString(), "POST");
  EXPECT_EQ(line->find("target")->asString(), "/v1/messages");
  EXPECT_EQ(line->find("body")->asString(), kBody);
  EXPECT_EQ(line->find("connection")->asUint64(), 1u);
  ASSERT_TRUE(line->find("arrival_us")->asInt64().has_value());
  EXPECT_GE(*line->find("arrival_us")->asInt64(), 0);
  // Headers in the order sent: ours come after the client's own.
  std::vector<std::string> names;
  // Headers are logged as an array of [name, value] pairs, not as an object, which keeps their
  // order and leaves room for repeated names.
  for (const auto& pair : *line->find("headers")->asArray()) {
    names.emplace_back(*(*pair.asArray())[0].asString());
  }
  const auto key = std::find(names.begin(), names.end(), "x-api-key");
  ASSERT_NE(key, names.end());
  // Checked before key + 1 is dereferenced, in case x-api-key is the last header.
  ASSERT_NE(key + 1, names.end());
  EXPECT_EQ(*(key + 1), "anthropic-version");
}

// ---- the program ----

struct Child {
  // A positive value means a child that has not been reaped yet, and this object owns it. The
  // check for > 0 matters: kill with -1 would signal every process the user may signal.
  pid_t pid = -1;
  // Covers a test that leaves early through a failed ASSERT. SIGKILL cannot be caught, so the wait
  // that follows does not depend on the program behaving well.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Sends the signal, waits without a time limit and returns the raw wait status, to be read with
  // WIFEXITED and its relatives. Call it just once, while pid is positive.
  int stop(int signal) {
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The system may give a reaped pid to another process, so it is forgotten here and the
    // destructor does nothing.
    pid = -1;
    return status;
  }
};

// argv holds pointers into the strings of args, so args must not change once they are taken. The
// strings are needed just until posix_spawn returns. argv[0] has to be a path, because posix_spawn
// does not search PATH.
Child spawnProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return child;
}

// Looks every 10 ms and reads the file the moment it exists, so the writer has to make it appear
// complete. On timeout it records a failure and returns an empty string, which the caller must
// check.
std::string waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (::access(path.c_str(), F_OK) == 0) return TempDir::read(path);
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "waited " << timeout.count() << " ms for " << path;
  return {};
}

TEST(FakeProviderProgram, ServesAScenarioLogsAndStopsOnSigterm) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    TempDir dir;
    dir.write("stream.sse", kStream);
    // In the format string doubled braces stand for single ones. The bool prints as true or false,
    // which are also the JSON words.
    const std::string scenario = dir.write(
        "scenario.json",
        fmt::format(R"({{"tls": {}, "routes": [{{"path": "/v1/messages", "responses": [{{"sse_file": "stream.sse"}}]}}]}})",
                    tls));
    Child child = spawnProgram({ORVANE_FAKE_PROVIDER_PROGRAM, "--scenario", scenario, "--port-file",
                                dir.file("port"), "--log", dir.file("log.jsonl"), "--ca-file",
                                dir.file("ca.pem")});
    // The file doubles as the sign that the server can be reached, so no request is sent before it
    // is there.
    const std::string port = waitForFile(dir.file("port"), 2min);
    ASSERT_FALSE(port.empty());
    EXPECT_EQ(port.back(), '\n');
    // Drops the closing newline checked above: "40123\n" becomes 40123 in the URL.
    const std::string url = fmt::format("{}://127.0.0.1:{}/v1/messages", tls ? "https" : "http",
                                        std::string_view(port).substr(0, port.size() - 1));
    const Fetched f = fetch(makeClient(tls ? dir.file("ca.pem") : std::string{}), url, "{\"m\":1}");
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, kStream);
    // Exit status 0 shows that the program handled SIGTERM and ended by itself; a process killed
    // by the signal would fail WIFEXITED. The log is read after this, when nothing more is written
    // to it.
    const int status = child.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_THAT(TempDir::read(dir.file("log.jsonl")), HasSubstr(R"("body":"{\"m\":1}")"));
  }
}

// One run lacks the value of an option, the other has an unknown key in its scenario. Both must
// end by themselves with status 2 and leave no port file, which a waiting caller would take for a
// running server.
TEST(FakeProviderProgram, RefusesBadArgumentsAndScenarios) {
  TempDir dir;
  const std::string bad = dir.write("bad.json", R"({"routes": [{"path": "/", "responses": [{"x": 1}]}]})");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{ORVANE_FAKE_PROVIDER_PROGRAM, "--scenario"},
        std::vector<std::string>{ORVANE_FAKE_PROVIDER_PROGRAM, "--scenario", bad, "--port-file",
                                 dir.file("port"), "--log", dir.file("log")}}) {
    Child child = spawnProgram(args);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    // Already reaped by the waitpid above, so the destructor must not signal this pid.
    child.pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
  EXPECT_NE(::access(dir.file("port").c_str(), F_OK), 0);
}

// What the program left when it ended: its wait status and both output streams.
struct Finished {
  // The raw wait status, not an exit code; exitStatus turns it into one.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with the arguments until it ends, its output in files of the folder. The
// bound only keeps a program that hangs from hanging the test (the child is killed then).
Finished runToEnd(const TempDir& dir, std::vector<std::string> args) {
  // The caller passes just the options; the program's path becomes argv[0].
  args.insert(args.begin(), ORVANE_FAKE_PROVIDER_PROGRAM);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = dir.file("program.out");
  const std::string err = dir.file("program.err");
  // Output goes to files and not to pipes: a pipe that nobody reads while the child runs could
  // fill up and block it. Each run truncates the files, so a folder can be used for several runs
  // in turn.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Child child;
  const int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report it through errno.
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    return {};
  }
  Finished f;
  const auto until = Clock::now() + 2min;
  // With WNOHANG a result of 0 means that the child is still running. When the limit passes, the
  // early return lets the destructor of child kill and reap it.
  while (::waitpid(child.pid, &f.status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ADD_FAILURE() << "the program did not end";
      return {};
    }
    std::this_thread::sleep_for(10ms);
  }
  child.pid = -1;
  f.out = TempDir::read(out);
  f.err = TempDir::read(err);
  return f;
}

// Gives -1 for a program ended by a signal, which no real exit status from 0 to 255 can equal.
int exitStatus(const Finished& f) { return WIFEXITED(f.status) ? WEXITSTATUS(f.status) : -1; }

// Help that was asked for goes to standard output with status 0 and leaves standard error empty,
// unlike the usage text after a wrong argument.
TEST(FakeProviderProgram, HelpExplainsItselfAndPointsToTheReadme) {
  TempDir dir;
  for (std::string_view flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const Finished f = runToEnd(dir, {std::string(flag)});
    EXPECT_EQ(exitStatus(f), 0);
    EXPECT_THAT(f.out, HasSubstr("usage: fake-provider --scenario FILE --port-file FILE --log FILE"));
    EXPECT_THAT(f.out, HasSubstr("--ca-file FILE"));
    EXPECT_THAT(f.out, HasSubstr("described in tests/support/README.md"));
    EXPECT_EQ(f.err, "");
  }
}

// Opening a FIFO for reading normally blocks until a writer comes, and none comes here. The
// program must refuse it without waiting, or runToEnd reaches its limit. The folder is the second
// kind of path that is not a regular file.
TEST(FakeProviderProgram, AScenarioThatIsNotARegularFileIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("scenario.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(dir.file("scenario.d").c_str(), 0700), 0);
  for (const std::string& scenario : {fifo, dir.file("scenario.d")}) {
    SCOPED_TRACE(scenario);
    const Finished f = runToEnd(dir, {"--scenario", scenario, "--port-file", dir.file("port"),
                                      "--log", dir.file("log")});
    EXPECT_EQ(exitStatus(f), 2);
    EXPECT_EQ(f.err, fmt::format("fake-provider: {}: not a regular file\n", scenario));
    EXPECT_EQ(f.out, "");
  }
  EXPECT_NE(::access(dir.file("port").c_str(), F_OK), 0);
  // The same check called directly in this process; the message lacks the "fake-provider: " prefix
  // that the program adds.
  EXPECT_THAT(readTextFile(fifo), ErrorIs(fmt::format("{}: not a regular file", fifo)));
}

// The scenario is fine but the log's folder does not exist, so the start fails with status 1,
// where bad arguments and scenarios give 2. Comparing the whole of standard error shows that there
// are two lines and no gtest report around them.
TEST(FakeProviderProgram, FaultsAreOneLineEachWithoutATestReport) {
  TempDir dir;
  dir.write("stream.sse", kStream);
  const std::string scenario = dir.write(
      "scenario.json", R"({"routes": [{"path": "/v1/messages", "responses": [{"sse_file": "stream.sse"}]}]})");
  const std::string log = dir.file("no-such-folder/log.jsonl");
  const Finished f =
      runToEnd(dir, {"--scenario", scenario, "--port-file", dir.file("port"), "--log", log});
  EXPECT_EQ(exitStatus(f), 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, fmt::format("fake-provider: cannot open the request log \"{}\": No such file or "
                               "directory\nfake-provider: cannot start (listen or open {})\n",
                               log, log));
}

TEST(FakeProviderProgram, ArgumentFaultsSayWhatIsWrong) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string_view want;
  };
  // The last case gives the other two required options, so the missing --scenario is the one fault
  // left to report.
  const std::vector<Case> cases = {
      {{"--bogus", "x"}, "fake-provider: unknown option --bogus\n"},
      {{"--scenario"}, "fake-provider: --scenario needs a value\n"},
      {{"--port-file", "p", "--log", "l"}, "fake-provider: --scenario is required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Finished f = runToEnd(dir, c.args);
    EXPECT_EQ(exitStatus(f), 2);
    // The specific fault has to come first, with the usage text after it.
    EXPECT_THAT(f.err, ::testing::StartsWith(std::string(c.want)));
    EXPECT_THAT(f.err, HasSubstr("usage: fake-provider"));
  }
}

}  // namespace
}  // namespace testing_support
