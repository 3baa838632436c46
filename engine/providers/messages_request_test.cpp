// End-to-end tests of the messages-API stream handle over loopback: a real HTTP server replays
// the recorded streams, the real transport sends, and the parser reads what arrives.
#include "engine/providers/messages_request.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/stream_fixture_test.h"
#include "engine/providers/transport_fixture_test.h"
#include "tests/support/http_server.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using ::testing::HasSubstr;
using stream_testing::Pulled;
using testing_support::HttpServer;
using testing_support::ScriptedResponse;
using transport_testing::makeMessagesClient;
using transport_testing::oneUserMessage;

using Clock = std::chrono::steady_clock;

// The sse helper sends this id as a response header, and the first test expects the handle to
// return it.
constexpr std::string_view kServerId = "req_011CRxDZ3tGZWaK8tqkDUpAY";

std::string readFixture(std::string_view name) {
  return stream_testing::fixtureText("messages", name);
}

// Builds a successful event-stream reply. Sending the body in pieces of 97 lets frames arrive
// split at places unrelated to their line ends, so the parser has to join them.
ScriptedResponse sse(std::string body, ScriptedResponse::Framing framing =
                                           ScriptedResponse::Framing::Chunked) {
  ScriptedResponse r;
  r.status = 200;
  r.headers = {{"content-type", "text/event-stream"},
               {"X-Sorvik-Request-Id", std::string(kServerId)}};
  r.body = std::move(body);
  r.framing = framing;
  r.pieceSize = 97;
  return r;
}

// One loopback server and a messages-API client pointed at it.
struct Loopback {
  // The url comes from the server and the handle from the url, so the order of the members below
  // matters.
  explicit Loopback(transport_testing::ClientSetup setup = {})
      : url(server.url("/v1/messages")), handle(makeMessagesClient(url, setup)) {}

  ProviderClient* client() { return handle.client.get(); }

  // Goes through streamRequest, a single attempt, so a failed open reaches the test at once and
  // uses up exactly one queued reply.
  ModelStreamResult open(const AbortFlag* abort = nullptr, std::string_view displayQuery = {}) {
    StreamRequestArgs args;
    args.messages = messages;
    args.abortFlag = abort;
    args.displayQuery = displayQuery;
    return streamRequest(client(), args);
  }

  HttpServer server;
  std::string url;
  ProviderHandle handle;
  std::vector<TranscriptMessage> messages = oneUserMessage("read main.cpp");
};

Pulled pullAll(ModelStream& stream) { return stream_testing::pullEvents(stream); }

// What the parser makes of the same bytes held in memory.
Pulled parsedInMemory(const std::string& bytes) {
  // No transport takes part here. The same parser produces the expected events, so a difference
  // from the loopback run comes from how the bytes were delivered.
  MessagesStreamState s;
  s.body = stream_testing::memoryBody(bytes);
  return stream_testing::pullEvents([&s] { return parseMessagesStream(s); });
}

// The same recording must give the same six events whatever the framing, the compression or the
// size of the pieces. The tool call is expected as one event with its full input, although the
// stream delivers that input in parts.
TEST(MessagesRequest, TextThinkingAndSplitToolOverEveryFraming) {
  using F = ScriptedResponse::Framing;
  using E = ScriptedResponse::Encoding;
  struct Case {
    std::string_view name;
    F framing;
    E encoding;
    bool byteAtATime;
  };
  const Case cases[] = {{"length", F::Length, E::Identity, false},
                        {"chunked", F::Chunked, E::Identity, false},
                        {"close", F::Close, E::Identity, false},
                        {"gzip", F::Chunked, E::Gzip, false},
                        {"zstd", F::Length, E::Zstd, false},
                        {"byte at a time", F::Chunked, E::Identity, true}};
  const std::string body = readFixture("text_thinking_tool.sse");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and client for each case keep the request ids and queued replies of one case
    // out of the next.
    Loopback lo;
    ScriptedResponse r = sse(body, c.framing);
    r.encoding = c.encoding;
    r.byteAtATime = c.byteAtATime;
    lo.server.enqueue(r);
    ModelStreamResult opened = lo.open();
    ASSERT_TRUE(opened.has_value()) << errorName(opened.error());
    ModelStream& stream = *opened;
    // Readable before the first event; the reason is filled in only as the stream is parsed.
    EXPECT_EQ(stream.stopReason(), ModelStopReason::None);
    const Pulled p = pullAll(stream);
    EXPECT_FALSE(p.error);
    ASSERT_EQ(p.events.size(), 6u);
    EXPECT_EQ(p.events[0], StreamEvent{(TokenUsage{25, 1, 10, 0})});
    EXPECT_EQ(p.events[1],
              StreamEvent{ThinkingPiece{"The user wants the entry point; read main.cpp."}});
    EXPECT_EQ(p.events[2], StreamEvent{TextPiece{"I'll read \"src/main.cpp\" first.\n"}});
    EXPECT_EQ(p.events[3], (StreamEvent{ToolUseStart{
                               "toolu_01A09q90qw90lq917835lq9", "Read",
                               "{\"file_path\": \"/work/src/main.cpp\", \"limit\": 200}"}}));
    // The closing usage carries only the 89 output tokens; the input and cache counts came with
    // the first usage event.
    EXPECT_EQ(p.events[4], StreamEvent{(TokenUsage{0, 89, 0, 0})});
    EXPECT_EQ(p.events[5], StreamEvent{StreamDone{}});
    // After the done event, further pulls give an empty result and not an error.
    EXPECT_THAT(stream.nextEvent(), IsOkAndHolds(std::nullopt));
    EXPECT_EQ(stream.stopReason(), ModelStopReason::ToolUse);
    EXPECT_EQ(stream.serverRequestId(), kServerId);
    EXPECT_EQ(stream.httpStatus(), 200);
    EXPECT_EQ(stream.retryAttempt(), 0u);
    EXPECT_EQ(stream.localRequestId().size(), kLocalRequestIdLength);
    // Only one request was sent on this client, so its last local id must be the id of this
    // stream.
    EXPECT_EQ(stream.localRequestId(), lo.client()->lastLocalRequestId());
    EXPECT_FALSE(stream.contextWindowDetails().anyPresent());
  }
}

// The list includes streams that end in an error or without a stop message, so the error is
// compared as well as the events.
TEST(MessagesRequest, EveryFixtureGivesOverLoopbackWhatItGivesInMemory) {
  for (std::string_view f :
       {"two_tool_uses.sse", "web_search_error.sse", "error_overloaded.sse",
        "error_prompt_too_long.sse", "stop_max_tokens.sse", "stop_refusal.sse", "keepalives.sse",
        "malformed_frames.sse", "long_line_20000.sse", "no_message_stop.sse"}) {
    SCOPED_TRACE(f);
    const std::string body = readFixture(f);
    Loopback lo;
    lo.server.enqueue(sse(body));
    ModelStreamResult opened = lo.open();
    ASSERT_TRUE(opened.has_value()) << errorName(opened.error());
    const Pulled got = pullAll(*opened);
    const Pulled want = parsedInMemory(body);
    EXPECT_EQ(got.events, want.events);
    EXPECT_EQ(got.error, want.error);
  }
}

// Three replies are queued and opened in the same order, each handle being closed by its block's
// end before the next one opens.
TEST(MessagesRequest, EndStateReaders) {
  Loopback lo;
  lo.server.enqueue(sse(readFixture("error_prompt_too_long.sse")));
  lo.server.enqueue(sse(readFixture("error_overloaded.sse")));
  lo.server.enqueue(sse(readFixture("stop_refusal.sse")));
  {
    ModelStreamResult s = lo.open();
    ASSERT_TRUE(s.has_value());
    // The error arrives in the stream after a 200 status, so the open succeeds and the first pull
    // fails. The next pull reports a plain end, so the error is given once.
    EXPECT_THAT(s->nextEvent(), ErrorIs(Error::ContextWindowExceeded));
    EXPECT_EQ(s->contextWindowDetails().statedLimit, 200000u);
    EXPECT_THAT(s->nextEvent(), IsOkAndHolds(std::nullopt));
  }
  {
    ModelStreamResult s = lo.open();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(pullAll(*s).error, Error::ApiError);
    // An error of another kind must leave the context-window details at their defaults.
    EXPECT_EQ(s->contextWindowDetails(), ContextWindowDetails{});
  }
  {
    ModelStreamResult s = lo.open();
    ASSERT_TRUE(s.has_value());
    pullAll(*s);
    EXPECT_EQ(s->stopReason(), ModelStopReason::Refusal);
  }
}

// The entry is present as soon as the stream opens, before a pull, and close must remove it even
// though the body was never read.
TEST(MessagesRequest, CloseRightAfterOpeningReleasesTheEntry) {
  Loopback lo;
  lo.server.enqueue(sse(readFixture("text_thinking_tool.sse")));
  ModelStreamResult s = lo.open();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(lo.client()->inFlight().requestsForTesting().size(), 1u);
  s->close();
  EXPECT_TRUE(lo.client()->inFlight().requestsForTesting().empty());
  // Pulling from a closed handle is allowed and gives the end of the stream.
  EXPECT_THAT(s->nextEvent(), IsOkAndHolds(std::nullopt));
}

TEST(MessagesRequest, CloseWithAToolBlockOpen) {
  Loopback lo;
  const std::string body = readFixture("text_thinking_tool.sse");
  // Cuts the recording just before the stop event of block 2, the tool call. A tool call is
  // reported only when its block stops, so it must not show up among the events.
  lo.server.enqueue(sse(body.substr(0, body.find("event: content_block_stop\ndata: {\"type\":"
                                                  "\"content_block_stop\",\"index\":2}"))));
  ModelStreamResult s = lo.open();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(pullAll(*s).events.size(), 3u);  // usage, thinking, text; the tool never stopped
  // Closing with the tool's input half collected must still release the registry entry.
  s->close();
  EXPECT_TRUE(lo.client()->inFlight().requestsForTesting().empty());
}

TEST(MessagesRequest, BrokenConnectionIsRequestFailed) {
  Loopback lo;
  ScriptedResponse r = sse(readFixture("text_thinking_tool.sse"));
  // The server drops the connection partway through the body. Events parsed before the break are
  // still delivered, then the error comes once, then the end.
  r.fault = ScriptedResponse::Fault::CloseInBody;
  r.faultAfter = 1000;  // inside a chunk
  lo.server.enqueue(r);
  ModelStreamResult s = lo.open();
  ASSERT_TRUE(s.has_value());
  const Pulled p = pullAll(*s);
  EXPECT_EQ(p.error, Error::RequestFailed);
  EXPECT_FALSE(p.events.empty());
  EXPECT_THAT(s->nextEvent(), IsOkAndHolds(std::nullopt));
}

TEST(MessagesRequest, LineOverTheLimitIsRequestFailed) {
  Loopback lo;
  std::string body = readFixture("no_message_stop.sse");
  // The prefix "data: " adds 6 bytes to a payload that already has the limit's length, so the line
  // is too long. The two events before it must still come out.
  body += "data: " + std::string(kMessagesMaxLineBytes, 'z') + "\n";
  lo.server.enqueue(sse(std::move(body), ScriptedResponse::Framing::Length));
  ModelStreamResult s = lo.open();
  ASSERT_TRUE(s.has_value());
  const Pulled p = pullAll(*s);
  EXPECT_EQ(p.events.size(), 2u);
  EXPECT_EQ(p.error, Error::RequestFailed);
}

// Follows the query from the arguments through the thread-local slot into the parser state. The
// events are pulled after sendMessageStream has returned and the slot is restored, so this also
// needs the stream to hold its own copy.
TEST(MessagesRequest, DisplayQueryReachesTheWebSearchEvents) {
  Loopback lo;
  lo.server.enqueue(sse(readFixture("web_search_results.sse")));
  StreamRequestArgs args;
  args.messages = lo.messages;
  args.displayQuery = "latest notes";
  args.maxAttempts = 2;
  ModelStreamResult s = sendMessageStream(lo.client(), args);
  ASSERT_TRUE(s.has_value()) << errorName(s.error());
  const Pulled p = pullAll(*s);
  ASSERT_EQ(p.events.size(), 6u);
  EXPECT_EQ(p.events[1], StreamEvent{WebSearchQuery{"latest notes"}});
  EXPECT_THAT(std::get<WebSearchResult>(p.events[2].payload).progress,
              HasSubstr("Web Search(\"latest notes\")"));
}

TEST(MessagesRequest, SendMessageStreamRetriesTheConnectButStreamRequestDoesNot) {
  Loopback lo;
  // The fixture is a complete HTTP response. Only the part after the blank line that ends its
  // headers is used, and the 4 skips that separator.
  const std::string overloaded = readFixture("http_500.http");
  ScriptedResponse busy = transport_testing::reply(
      500, overloaded.substr(overloaded.find("\r\n\r\n") + 4));
  lo.server.enqueue(busy);
  lo.server.enqueue(sse(readFixture("stop_refusal.sse")));
  StreamRequestArgs args;
  args.messages = lo.messages;
  args.maxAttempts = 3;
  // Keeps the wait between attempts short.
  args.baseDelayMs = 1;
  ModelStreamResult s = sendMessageStream(lo.client(), args);
  ASSERT_TRUE(s.has_value()) << errorName(s.error());
  EXPECT_EQ(pullAll(*s).events.size(), 4u);
  // One failed and one successful attempt make two requests.
  EXPECT_EQ(lo.server.requests().size(), 2u);

  lo.server.enqueue(busy);
  EXPECT_THAT(lo.open(), ErrorIs(Error::ServerError));
  // The count goes from 2 to 3, so the single-attempt call met the same 500 and did not send
  // again.
  EXPECT_EQ(lo.server.requests().size(), 3u);
}

// Both lists are set, and the body must hold text from the given one only.
TEST(MessagesRequest, RequestMessagesGivenByTheCallerReplaceTheTranscriptView) {
  Loopback lo;
  lo.server.enqueue(sse(readFixture("stop_refusal.sse")));
  const std::vector<RequestMessage> given{
      RequestMessage{.blocks = {RequestBlock::text("repaired list, not the transcript")}, .role = 0}};
  StreamRequestArgs args;
  args.messages = lo.messages;
  // Passed by pointer, so the list has to live until the call returns.
  args.requestMessages = &given;
  ModelStreamResult s = sendMessageStream(lo.client(), args);
  ASSERT_TRUE(s.has_value()) << errorName(s.error());
  (void)pullAll(*s);
  ASSERT_EQ(lo.server.requests().size(), 1u);
  const std::string body = lo.server.requests()[0].body;
  EXPECT_THAT(body, HasSubstr("repaired list, not the transcript"));
  EXPECT_THAT(body, ::testing::Not(HasSubstr("read main.cpp")));
}

// A reader blocked on a silent server is cut from another thread. The first event is pulled
// beforehand, so the stream is known to be open and partly read when the second pull blocks.
TEST(MessagesRequest, CancelRequestsEndsASilentStreamWithAborted) {
  // No body limit: only the cut can end the read of a server that hangs until it is stopped.
  Loopback lo({.bodyIdleMs = 0});
  const std::string body = readFixture("text_thinking_tool.sse");
  ScriptedResponse r = sse(body, ScriptedResponse::Framing::Length);
  r.pieceSize = 0;
  r.fault = ScriptedResponse::Fault::HangInBody;
  // The offset is the start of the first content block, so only the message start is sent before
  // the server goes silent.
  r.faultAfter = body.find("event: content_block_start");  // message_start, then silence
  lo.server.enqueue(r);
  AbortFlag abort{0};
  ModelStreamResult s = lo.open(&abort);
  ASSERT_TRUE(s.has_value());
  EXPECT_THAT(s->nextEvent(), IsOkAndHolds(::testing::Optional(StreamEvent{TokenUsage{25, 1, 10, 0}})));

  ProviderRecord record = lo.handle.record();
  std::thread watchdog([&] {
    // Gives the main thread time to block in nextEvent before the cut.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The flag is set before the cut, so that a read ended by it finds the flag already raised and
    // can report Aborted instead of a broken connection.
    abort.store(kAbortBit, std::memory_order_release);
    // The flag's address is also the owner tag that selects which requests to cut.
    record.cancelRequests(record.client, &abort);
  });
  // If the cut fails to end the read, the guard stops the server so the test does not hang, and
  // rescued() then makes it fail.
  transport_testing::HangGuard guard([&] { lo.server.stop(); });
  const StreamEventResult next = s->nextEvent();
  guard.finished();
  // The thread refers to abort and record on this stack, so it must be joined before they go out
  // of scope.
  watchdog.join();
  EXPECT_THAT(next, ErrorIs(Error::Aborted));
  EXPECT_FALSE(guard.rescued()) << "the cut did not end the read";
  s->close();
  EXPECT_TRUE(lo.client()->inFlight().requestsForTesting().empty());
}

// The server accepts the request but never sends a head, so the open itself fails and there is no
// handle to close. The registry must be empty all the same.
TEST(MessagesRequest, HeadThatNeverComesIsTransientNetwork) {
  Loopback lo({.headIdleMs = 400});
  ScriptedResponse r = sse("");
  r.fault = ScriptedResponse::Fault::HangBeforeHead;
  lo.server.enqueue(r);
  // Taken before the open, so the elapsed time covers the whole 400 ms wait and an early failure
  // is caught.
  const Clock::time_point start = Clock::now();
  transport_testing::HangGuard guard([&] { lo.server.stop(); });
  EXPECT_THAT(lo.open(), ErrorIs(Error::TransientNetwork));
  guard.finished();
  EXPECT_FALSE(guard.rescued()) << "the head idle limit did not end the wait";
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_TRUE(lo.client()->inFlight().requestsForTesting().empty());
}

// Keepalives every 100 ms after the head, and nothing else, under a 700 ms body limit. They go
// on for two minutes, far longer than the monitor takes to cut the stream even on a loaded
// machine: had they held the limit off, the body would end without a stall.
void keepalivesOnly(Loopback& lo) {
  std::string pings;
  // Comments and ping events alternate; neither kind yields an event for the caller.
  for (int i = 0; i < 1200; ++i) pings += i % 2 == 0 ? ": keepalive\n\n" : "event: ping\n\n";
  ScriptedResponse r = sse(pings);
  // Both texts are 13 bytes long with their blank line, so each piece is one whole frame. With
  // 1200 pieces at 100 ms, that makes 120 seconds.
  r.pieceSize = 13;
  r.pieceDelay = std::chrono::milliseconds(100);
  lo.server.enqueue(r);
}

// The bytes keep arriving well within 700 ms of each other, yet the stream must stall, since the
// limit counts from progress other than keepalives.
TEST(MessagesRequest, KeepalivesAloneStallTheStream) {
  Loopback lo({.bodyIdleMs = 700});
  keepalivesOnly(lo);
  ModelStreamResult s = lo.open();
  ASSERT_TRUE(s.has_value());
  const Pulled p = pullAll(*s);
  EXPECT_TRUE(p.events.empty());
  EXPECT_EQ(p.error, Error::StreamStalled);
  // The end check after the stall reports it again.
  EXPECT_THAT(s->nextEvent(), ErrorIs(Error::StreamStalled));
  EXPECT_THAT(s->nextEvent(), IsOkAndHolds(std::nullopt));
}

// Run only inside the child process of the next test.
TEST(MessagesRequestLogChild, DISABLED_Stall) {
  Loopback lo({.bodyIdleMs = 700});
  keepalivesOnly(lo);
  ModelStreamResult s = lo.open();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(pullAll(*s).error, Error::StreamStalled);
  // The id is printed for the parent process; it is still readable after the stall.
  fmt::print("tag={}\n", s->localRequestId());
}

// The stall happens in a child so that its log output can be captured under a filter of its own.
// The stream module is enabled at warn level, and the stall line is searched for under that
// module.
TEST(MessagesRequest, StallWritesTheStallLine) {
  const auto run =
      stream_testing::runChildTest("error,stream:warn", "MessagesRequestLogChild.DISABLED_Stall");
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->exitCode, 0u) << run->standardOutput << run->standardError;
  const auto stall = stream_testing::findStallLine(*run, "stream");
  ASSERT_TRUE(stall.has_value());
  // The read failure must carry the same prefix as the stall line, which ties both to one request.
  EXPECT_THAT(run->standardError, HasSubstr(stall->prefix + "takeLine failed: ReadFailed\n"));
  // The idle time is measured when the stall is noticed, so it may exceed the limit but not fall
  // below it.
  EXPECT_GE(stall->idleMs, 700u);
  EXPECT_EQ(stall->limitMs, 700u);
  EXPECT_LT(stall->transportMs, stall->idleMs);  // keepalives kept the transport alive
  EXPECT_TRUE(stall->text.ends_with("ms ago): stream stalled, connection shut down")) << stall->text;
}

}  // namespace
}  // namespace engine::providers
