// Tests of the Gemini stream parser over recorded bodies (whole and in small reads) and of the
// Gemini streaming request over loopback: a real HTTP server replays the recordings, the
// request is sent by the real client, and the parser reads what arrives.
#include "engine/providers/gemini_stream.h"

#include <chrono>
#include <strings.h>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/stream_fixture_test.h"
#include "engine/providers/transport_fixture_test.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_server.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using stream_testing::memoryBody;
using stream_testing::Pulled;
using transport_testing::oneUserMessage;
using testing_support::ErrorIs;
using testing_support::FakeProvider;
using testing_support::IsOk;
using testing_support::ScriptedResponse;
namespace testing_logs = engine::support::testing_logs;

// The parser copies this tag into every tool id, so the ids in these tests begin with
// "call_0123abcd0001_".
constexpr std::string_view kTag = "0123abcd0001";
constexpr std::string_view kModel = "gemini-2.5-flash";
// The log test searches the child's whole stderr for this text, so it must stay distinctive and
// must not occur in the model name or the URL path.
constexpr std::string_view kKey = "AIza-test-key-0123456789";
// Must spell the suite and test name of the disabled child test below exactly; rename the two
// together.
constexpr std::string_view kLogChild = "GeminiLogChild.DISABLED_Run";

std::string readFixture(std::string_view name) {
  return stream_testing::fixtureText("gemini", name);
}

// Drives the bare parser state instead of a GeminiStream, so a test can still look at stopReason
// and other parser fields once the events are out.
Pulled pullAll(GeminiStreamState& s) {
  return stream_testing::pullEvents([&s] { return nextGeminiEvent(s); });
}

StreamEvent text(std::string t) { return StreamEvent{TextPiece{std::move(t)}}; }
// The first number is what usageOf computes, the prompt count less the cached count, not the raw
// prompt count: a prompt of 9 with 2 cached tokens is expected as usage(7, out, 2). The fourth
// field stays 0 because this family's usageOf never fills it.
StreamEvent usage(std::uint64_t in, std::uint64_t out, std::uint64_t cacheRead) {
  return StreamEvent{TokenUsage{in, out, cacheRead, 0}};
}

// The two numbers after the tag in "call_<tag>_<sequence>_<counter>".
std::pair<std::uint64_t, std::uint64_t> callNumbers(std::string_view id, std::string_view tag) {
  // For "call_0123abcd0001_5_2" the prefix is cut off, "5_2" is left, and the result is {5, 2}.
  // The prefix check is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value; an id without numbers then makes stoull throw, which fails the test as well.
  const std::string prefix = fmt::format("call_{}_", tag);
  EXPECT_TRUE(id.starts_with(prefix)) << id;
  const std::string rest(id.substr(prefix.size()));
  const std::size_t underscore = rest.find('_');
  return {std::stoull(rest.substr(0, underscore)), std::stoull(rest.substr(underscore + 1))};
}

// ---- Shallow scans ----

TEST(JsonObjectMember, FindsTopLevelMembersOnly) {
  struct Case {
    std::string_view name, text, key;
    std::optional<std::string_view> want;
  };
  // Wanted values are raw slices of the input: strings keep their quotes and escapes. In the
  // unterminated case the value closes at the quote before k, and the scan gives up because a k
  // stands where a comma must be. The last case spells the letter k as an escape, which does not
  // match since keys are compared byte for byte.
  const Case cases[] = {
      {"object value", R"({"a":1,"usageMetadata":{"x":2}})", "usageMetadata", R"({"x":2})"},
      {"string value raw", R"({"k":"v\"w"})", "k", R"("v\"w")"},
      {"array", " \n{ \"k\" : [1,{\"k\":2}] }", "k", "[1,{\"k\":2}]"},
      {"scalar", R"({"a":true,"n":-12.5e3})", "n", "-12.5e3"},
      {"nested key never matches", R"({"o":{"k":1},"p":2})", "k", std::nullopt},
      {"key inside a string never matches", R"({"s":"\"k\":1"})", "k", std::nullopt},
      {"not an object", R"(["k",1])", "k", std::nullopt},
      {"malformed before the key", R"({"a" 1,"k":2})", "k", std::nullopt},
      {"unterminated value before the key", R"({"a":"open,"k":2})", "k", std::nullopt},
      {"absent", R"({"a":1})", "k", std::nullopt},
      {"keys compare undecoded", R"({"\u006b":1})", "k", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonObjectMember(c.text, c.key), c.want);
  }
}

TEST(JsonValueEnd, StepsOverOneValue) {
  struct Case {
    std::string_view text;
    std::size_t at;
    std::optional<std::size_t> want;
  };
  // The wanted number is the index just past the value: the first string has six bytes, its
  // escaped quote included, so 6. In the second case the brace inside the string does not count,
  // and the object ends at 9. The object with an unclosed array gives none because "}" only brings
  // the depth from 2 to 1 before the text runs out. The last case starts at the end of the text.
  const Case cases[] = {
      {R"("a\"b",)", 0, 6},  {R"({"x":"}"},1)", 0, 9}, {"[[1],[2]] ", 0, 9}, {"12,3", 0, 2},
      {"true}", 0, 4},       {"null", 0, 4},            {" 1", 0, std::nullopt},
      {",1", 0, std::nullopt}, {":1", 0, std::nullopt}, {"]", 0, std::nullopt},
      {"}", 0, std::nullopt}, {"\"open", 0, std::nullopt}, {"{\"a\":[1}", 0, std::nullopt},
      {"1", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonValueEnd(c.text, c.at), c.want);
  }
}

// ---- The parser ----

class GeminiParser : public ::testing::TestWithParam<std::size_t> {
 protected:
  // The test parameter is the size of each body read. The state is a fixture member because it
  // must not move after the first call, and each test gets a fresh one, so callCounter starts at
  // 0.
  Pulled parse(std::string body) {
    state_.body = memoryBody(std::move(body), GetParam());
    state_.requestTag = std::string(kTag);
    return pullAll(state_);
  }
  GeminiStreamState state_;
};

// Every body is parsed whole, in reads of 7 bytes and byte by byte. The small sizes split the
// "data:" prefix, keys and escapes across reads, so a result that depended on read boundaries
// would differ between the three runs.
INSTANTIATE_TEST_SUITE_P(ReadSizes, GeminiParser, ::testing::Values(SIZE_MAX, 7, 1));

TEST_P(GeminiParser, TextThenPendingUsageAfterEachChunk) {
  const Pulled p = parse(readFixture("text_stop.sse"));
  EXPECT_FALSE(p.error);
  // Each chunk that has both text and usage yields two events: handleChunk returns the text and
  // parks the usage in pendingUsage, which the next call hands out before it reads another line.
  EXPECT_THAT(p.events, ::testing::ElementsAre(text("Hel"), usage(9, 1, 0),
                                               text("lo, \"world\"\n"), usage(7, 4, 2)));
  EXPECT_EQ(state_.stopReason, ModelStopReason::EndTurn);
  // After the end every call answers the same.
  EXPECT_THAT(nextGeminiEvent(state_), testing_support::IsOkAndHolds(std::nullopt));
}

TEST_P(GeminiParser, TwoCallsInOneChunkThenTheirUsage) {
  const Pulled p = parse(readFixture("two_calls.sse"));
  EXPECT_FALSE(p.error);
  // The first call is returned directly, the second waits in the queue, and the usage waits in
  // pendingUsage until the queue is empty.
  ASSERT_EQ(p.events.size(), 3u);
  const auto* first = std::get_if<ToolUseStart>(&p.events[0].payload);
  const auto* second = std::get_if<ToolUseStart>(&p.events[1].payload);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name, "Read");
  // Arguments are a slice of the chunk, never rewritten, so the space after the colon must
  // survive.
  EXPECT_EQ(first->input, R"({"file_path": "/tmp/a.txt"})");
  EXPECT_EQ(second->name, "Grep");
  // The escaped quote does not end the string, so the brace after it is still text and does not
  // upset the bracket count.
  EXPECT_EQ(second->input, R"({"pattern": "a\"b{","path": "."})");
  const auto [seq1, n1] = callNumbers(first->id, kTag);
  const auto [seq2, n2] = callNumbers(second->id, kTag);
  // Only the difference is checked: the sequence is process-wide, so its absolute value depends on
  // which tests ran before.
  EXPECT_EQ(seq2, seq1 + 1);
  // Unlike the sequence, the last number of the id counts within one stream and starts at 1.
  EXPECT_EQ(n1, 1u);
  EXPECT_EQ(n2, 2u);
  EXPECT_EQ(p.events[2], usage(120, 30, 0));
  // The family never reports tool_use as its stop reason.
  EXPECT_EQ(state_.stopReason, ModelStopReason::EndTurn);
}

TEST_P(GeminiParser, StopWordsEmptyTextsAndUsageOnlyChunks) {
  const Pulled p = parse(readFixture("safety_then_stop.sse"));
  EXPECT_FALSE(p.error);
  // SAFETY sets nothing, the empty text is skipped, only the first of two parts is taken, and a
  // usage-only chunk (cached above prompt) is handed out at once with input 0.
  EXPECT_THAT(p.events,
              ::testing::ElementsAre(text("Partial"), text("first"), usage(0, 7, 8)));
  // handleChunk assigns stopReason anew for each chunk that carries a finish reason, so the last
  // one in the body decides.
  EXPECT_EQ(state_.stopReason, ModelStopReason::EndTurn);
}

TEST_P(GeminiParser, BodyWithoutFinishReasonEndsWithItsPendingUsage) {
  const Pulled p = parse(readFixture("no_finish.sse"));
  EXPECT_FALSE(p.error);
  EXPECT_THAT(p.events, ::testing::ElementsAre(text("Cut"), usage(3, 1, 0)));
  // A reason of None at the end of the body is also the condition on which bodyEnded sets
  // cutShort.
  EXPECT_EQ(state_.stopReason, ModelStopReason::None);
}

TEST_P(GeminiParser, CallsWithoutArgsOrNameAndOtherLines) {
  // The first four lines lack the "data:" prefix and are skipped. The first data line has no space
  // after the colon and ends in CR LF, and the last has no line end at all; both must still be
  // parsed.
  const Pulled p = parse(
      ": comment\n"
      "event: ping\n"
      "id: 3\n"
      "\n"
      "data:{\"parts\":[{\"functionCall\": {\"name\":\"Ls\"}},"
      "{\"functionCall\":{\"args\":{\"a\":1}}},"
      "{\"functionCall\":{\"name\":\"Echo\",\"args\":\"not an object\"}},"
      "{\"functionCall\":{\"name\":\"Nest\",\"args\":{\"functionCall\":{\"name\":\"X\"}}}}]}\r\n"
      "data: {\"candidates\":[{\"finishReason\":\"MAX_TOKENS\"}]}");
  EXPECT_FALSE(p.error);
  // Four call objects give three events, as the one without a name is dropped. The functionCall
  // key inside Nest's arguments makes no event either, because collectCalls resumes after the end
  // of the whole call object.
  ASSERT_EQ(p.events.size(), 3u);
  const auto* ls = std::get_if<ToolUseStart>(&p.events[0].payload);
  const auto* echo = std::get_if<ToolUseStart>(&p.events[1].payload);
  const auto* nest = std::get_if<ToolUseStart>(&p.events[2].payload);
  ASSERT_TRUE(ls && echo && nest);
  EXPECT_EQ(ls->name, "Ls");
  EXPECT_EQ(ls->input, "{}");
  // Arguments that are not an object, here a string, are replaced by an empty object just like
  // missing ones.
  EXPECT_EQ(echo->input, "{}");
  EXPECT_EQ(nest->input, R"({"functionCall":{"name":"X"}})");
  // A nameless call does not advance the counter: Ls is 1, Echo 2 and Nest 3.
  EXPECT_EQ(callNumbers(nest->id, kTag).second, 3u);
  EXPECT_EQ(state_.stopReason, ModelStopReason::MaxTokens);
}

TEST_P(GeminiParser, CallObjectsWithBackslashesOutsideStringsAreReadByteByByte) {
  // A backslash outside a string escapes nothing for the call's bracket scan: the quote after
  // it opens a string, which its next quote closes.
  const Pulled p = parse(
      "data: {\"parts\":[{\"functionCall\":{\"name\":\"A\",\"args\":{\"a\": \\\"}\"}, \"x\": 1}},"
      "{\"functionCall\":{\"name\":\"B\",\"args\":{\"b\":\"\\\\\"}}}]}\n");
  EXPECT_FALSE(p.error);
  ASSERT_EQ(p.events.size(), 2u);
  const auto* a = std::get_if<ToolUseStart>(&p.events[0].payload);
  const auto* b = std::get_if<ToolUseStart>(&p.events[1].payload);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->name, "A");
  // The string opened after the backslash holds just "}", so the next brace closes the arguments.
  // Had the backslash escaped the quote, the slice would have stopped one brace early.
  EXPECT_EQ(a->input, R"({"a": \"}"})");
  EXPECT_EQ(b->name, "B");
  // Two backslashes stand before the closing quote, an even run, so that quote does end the
  // string.
  EXPECT_EQ(b->input, R"({"b":"\\"})");
}

TEST_P(GeminiParser, TextWithABadEscapeIsDecodedLikeEveryStreamText) {
  const Pulled p = parse("data: {\"text\":\"bad \\q escape \\u12\"}\n");
  EXPECT_FALSE(p.error);
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0], StreamEvent{TextPiece{"bad q escape \\u12"}});
}

TEST(GeminiParserLimits, OneMebibyteCallLineIsParsed) {
  const std::string big(1 << 20, 'x');
  GeminiStreamState s;
  s.requestTag = std::string(kTag);
  // Doubled braces are literal ones for fmt; the single "{}" takes the 1,048,576 bytes of filler.
  s.body = memoryBody(fmt::format("data: {{\"candidates\":[{{\"content\":{{\"parts\":[{{\"functionCall\":"
                                  "{{\"name\":\"Write\",\"args\":{{\"content\":\"{}\"}}}}}}]}}}}]}}\n\n",
                                  big));
  const Pulled p = pullAll(s);
  EXPECT_FALSE(p.error);
  ASSERT_EQ(p.events.size(), 1u);
  const auto* call = std::get_if<ToolUseStart>(&p.events[0].payload);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->name, "Write");
  // The 14 extra bytes are the wrapping {"content":""}: two braces, nine bytes of quoted key, a
  // colon and two quotes.
  EXPECT_EQ(call->input.size(), big.size() + 14);
}

TEST(GeminiParserLimits, LineAtTheLimitPassesOnePastFails) {
  for (const std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    const std::string prefix = "data: {\"text\":\"";
    const std::string suffix = "\"}";
    std::string line = prefix;
    // The prefix has 15 bytes and the suffix 2, so the filler is the limit plus extra minus 17,
    // which makes the line exactly the limit or one byte more.
    line.append(kGeminiMaxLineBytes + extra - prefix.size() - suffix.size(), 'y');
    line += suffix;
    GeminiStreamState s;
    s.requestTag = std::string(kTag);
    // The newline does not count towards the limit: the line of exactly the limit still passes
    // with it appended.
    s.body = memoryBody(line + "\n");
    const Pulled p = pullAll(s);
    if (extra == 0) {
      EXPECT_FALSE(p.error);
      ASSERT_EQ(p.events.size(), 1u);
    } else {
      EXPECT_EQ(p.error, Error::StreamTooLong);
    }
  }
}

TEST(GeminiParserLimits, AbortFlagEndsTheStream) {
  // The flag is set before the first call. The parser looks at it ahead of taking a line, so the
  // answer is Aborted although the body has events to give.
  AbortFlag abort{kAbortBit};
  GeminiStreamState s;
  s.requestTag = std::string(kTag);
  s.abortFlag = &abort;
  s.body = memoryBody(readFixture("text_stop.sse"));
  EXPECT_THAT(nextGeminiEvent(s), ErrorIs(Error::Aborted));
}

// ---- The request over loopback ----

struct Loopback {
  explicit Loopback(const ProviderOptions& options = {})
      : base(provider.url("")),
        handle(transport_testing::makeClient(2, kKey, kModel, std::string_view(base), options)) {}
  // Opens through the record's sendMessageStream, while the tests that build their own provider
  // use streamRequest, so both record entries are exercised.
  ModelStreamResult open(const AbortFlag* abort = nullptr) {
    StreamRequestArgs args;
    args.messages = messages;
    args.abortFlag = abort;
    return handle.record().sendMessageStream(handle.client.get(), args);
  }
  // Without the query: responses are queued under the path alone, and the "?alt=sse" part is
  // checked on the recorded target instead.
  static std::string path() {
    return fmt::format("/v1beta/models/{}:streamGenerateContent", kModel);
  }

  // The order of these members matters: base is made from provider and handle from base, and
  // members are initialised as declared. Destruction runs backwards, so the client goes before the
  // server it talks to.
  FakeProvider provider;
  std::string base;
  ProviderHandle handle;
  std::vector<TranscriptMessage> messages = oneUserMessage();
};

Pulled pullStream(ModelStream& stream) { return stream_testing::pullEvents(stream); }

TEST(GeminiRequest, PostsToTheModelEndpointWithTheKeyHeader) {
  Loopback lo;
  lo.provider.enqueue(Loopback::path(), testing_support::sseResponse(readFixture("two_calls.sse")));
  ModelStreamResult s = lo.open();
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->localRequestId().size(), kLocalRequestIdLength);
  // The server did answer 200, but this family's stream reports 0 by design and has no server
  // request id.
  EXPECT_EQ(s->httpStatus(), 0);
  EXPECT_EQ(s->serverRequestId(), "");
  // The opener handed its registration over to the stream, so the entry must outlive the call that
  // opened it.
  EXPECT_EQ(lo.handle.client->inFlight().requestsForTesting().size(), 1u);

  const Pulled p = pullStream(*s);
  EXPECT_FALSE(p.error);
  ASSERT_EQ(p.events.size(), 3u);
  const auto& a = std::get<ToolUseStart>(p.events[0].payload);
  const auto& b = std::get<ToolUseStart>(p.events[1].payload);
  EXPECT_EQ(callNumbers(b.id, s->localRequestId()).first,
            callNumbers(a.id, s->localRequestId()).first + 1);
  EXPECT_EQ(p.events[2], usage(120, 30, 0));
  // Reaching the end of the body does not unregister the request; closing the handle does, hence
  // the close before the registry is checked.
  s->close();
  EXPECT_TRUE(lo.handle.client->inFlight().requestsForTesting().empty());

  const auto requests = lo.provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, fmt::format("{}?alt=sse", Loopback::path()));
  // Collects every value of a header, so a header sent twice fails the ElementsAre checks. Names
  // are compared without regard to case, as HTTP header names are.
  auto header = [&](std::string_view name) -> std::vector<std::string> {
    std::vector<std::string> values;
    for (const auto& [n, v] : r.headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) values.push_back(v);
    }
    return values;
  };
  EXPECT_THAT(header("x-goog-api-key"), ::testing::ElementsAre(std::string(kKey)));
  EXPECT_THAT(header("content-type"), ::testing::ElementsAre("application/json"));
  EXPECT_TRUE(header("authorization").empty());
  EXPECT_THAT(r.body, HasSubstr("\"contents\""));
}

TEST(GeminiRequest, StatusOtherThan200IsRequestFailed) {
  Loopback lo;
  auto refusal = testing_support::responseFromRecording(readFixture("http_429.http"));
  ASSERT_TRUE(refusal.has_value()) << refusal.error();
  lo.provider.enqueue(Loopback::path(), *refusal);
  EXPECT_THAT(lo.open(), ErrorIs(Error::RequestFailed));
  // The registration was never handed over on this path, so it removes the entry when the opener
  // returns.
  EXPECT_TRUE(lo.handle.client->inFlight().requestsForTesting().empty());
  // The slot is given back once the head has arrived, before the status is examined. The gate is
  // not tied to this client, so a slot kept here could hold up other requests.
  EXPECT_EQ(modelRequestSlotGate().inUse(), 0u);
}

TEST(GeminiRequest, RefusedConnectIsTheHttpClientsOwnError) {
  std::string base;
  {
    // The server lives only for this block: its address was really bound, and once it is gone a
    // connect there is refused.
    FakeProvider gone;
    base = gone.url("");
  }
  auto made = makeProvider(2, kKey, kModel, std::string_view(base), false, builtinDialectLookup(), {});
  ASSERT_TRUE(made.has_value());
  StreamRequestArgs args;
  const auto messages = oneUserMessage();
  args.messages = messages;
  // The HTTP client reports a refused connect as Unexpected; this family passes it on as it is.
  EXPECT_THAT(made->record().streamRequest(made->client.get(), args), ErrorIs(Error::Unexpected));
  // Opening fails before the request is registered, but after a slot was taken, so the slot check
  // below is the one that guards cleanup here.
  EXPECT_TRUE(made->client->inFlight().requestsForTesting().empty());
  EXPECT_EQ(modelRequestSlotGate().inUse(), 0u);
}

TEST(GeminiRequest, UnparsableBaseUrlIsInvalidUrl) {
  auto made = makeProvider(2, kKey, kModel, std::string_view("not a url"), false,
                           builtinDialectLookup(), {});
  ASSERT_TRUE(made.has_value());
  StreamRequestArgs args;
  const auto messages = oneUserMessage();
  args.messages = messages;
  // The URL is parsed before a slot is acquired or a connection opened, so no server is needed.
  EXPECT_THAT(made->record().streamRequest(made->client.get(), args), ErrorIs(Error::InvalidUrl));
}

TEST(GeminiRequest, NoHeadWithinTheHeadIdleLimitIsTransientNetwork) {
  ProviderOptions options;
  options.headIdleTimeoutMs = 400;
  Loopback lo(options);
  ScriptedResponse r;
  r.fault = ScriptedResponse::Fault::HangBeforeHead;
  lo.provider.enqueue(Loopback::path(), r);
  // The read of the head fails because the monitor cut it; the opener asks the registry whether a
  // stall fired and, if so, answers TransientNetwork instead of the HTTP client's error.
  EXPECT_THAT(lo.open(), ErrorIs(Error::TransientNetwork));
  EXPECT_TRUE(lo.handle.client->inFlight().requestsForTesting().empty());
  EXPECT_EQ(modelRequestSlotGate().inUse(), 0u);
}

TEST(GeminiRequest, KeepalivesDoNotHoldOffTheBodyIdleLimit) {
  ProviderOptions options;
  // Six times the 100 ms between keepalives, so if they counted as output the limit would never be
  // reached.
  options.bodyIdleTimeoutMs = 600;
  Loopback lo(options);
  ScriptedResponse r = testing_support::sseResponse(readFixture("no_finish.sse"));
  // Two minutes of keepalives, far longer than the monitor takes to cut the stream even on a
  // loaded machine: had they held the limit off, the body would end without a stall.
  auto keepalives = testing_support::keepalivePieces(1200, 100ms);
  r.pieces.insert(r.pieces.end(), keepalives.begin(), keepalives.end());
  lo.provider.enqueue(Loopback::path(), r);
  ModelStreamResult s = lo.open();
  ASSERT_THAT(s, IsOk());
  const Pulled p = pullStream(*s);
  // bodyEnded checks for a fired stall before it passes on the read's own error, so the caller
  // learns the cause.
  EXPECT_EQ(p.error, Error::StreamStalled);
  EXPECT_THAT(p.events, ::testing::ElementsAre(text("Cut"), usage(3, 1, 0)));
}

TEST(GeminiRequest, AbortWhileStreamingIsAborted) {
  Loopback lo;
  ScriptedResponse r = testing_support::sseResponse(readFixture("no_finish.sse"));
  // The fault index is the number of pieces, so the hang comes only after the whole recording has
  // been sent.
  setBodyFault(r, ScriptedResponse::Fault::HangInBody, r.pieces.size());
  lo.provider.enqueue(Loopback::path(), r);
  AbortFlag abort{0};
  ModelStreamResult s = lo.open(&abort);
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(s->nextEvent(), IsOk());  // "Cut"
  EXPECT_THAT(s->nextEvent(), IsOk());  // its usage
  std::thread canceller([&] {
    // Gives the main thread time to block in the body read, so the cancel has to wake a waiting
    // reader.
    std::this_thread::sleep_for(100ms);
    // The flag is set before the request is cancelled: bodyEnded tests it when the read fails, and
    // would otherwise report a plain read failure.
    abort.store(kAbortBit, std::memory_order_release);
    lo.handle.record().cancelRequests(lo.handle.client.get(), &abort);
  });
  // An EXPECT rather than an ASSERT, because leaving here without the join would destroy a running
  // thread and end the process.
  EXPECT_THAT(s->nextEvent(), ErrorIs(Error::Aborted));
  canceller.join();
}

TEST(GeminiRequest, BodyIdleLimitFollowsTheFamilyOutputLimit) {
  auto made = makeProvider(2, kKey, kModel, std::nullopt, false, builtinDialectLookup(), {});
  ASSERT_TRUE(made.has_value());
  const std::uint32_t maxTokens = made->record().maxOutputTokens(made->client.get());
  // The same calculation the opener makes before it arms the body idle limit, here with no body
  // limit configured. The next check shows that a head limit of 0 gives a body limit of 0.
  EXPECT_EQ(bodyIdleLimitFor(std::nullopt, kDefaultHeadIdleTimeoutMs, maxTokens), 819200u);
  EXPECT_EQ(bodyIdleLimitFor(std::nullopt, 0, maxTokens), 0u);
  EXPECT_EQ(made->client->baseUrl(), kDefaultGeminiEndpoint);
}

// ---- Log lines (the logger reads its configuration once per process: a child runs them) ----

TEST(GeminiLogChild, DISABLED_Run) {
  // The DISABLED_ prefix keeps this out of ordinary runs; the log test starts it in a child
  // process and names the scenario.
  const char* scenario = testing_logs::loggerScenario();
  ASSERT_NE(scenario, nullptr);
  Loopback lo;
  if (std::string_view(scenario) == "status") {
    auto refusal = testing_support::responseFromRecording(readFixture("http_429.http"));
    ASSERT_TRUE(refusal.has_value());
    lo.provider.enqueue(Loopback::path(), *refusal);
    EXPECT_THAT(lo.open(), ErrorIs(Error::RequestFailed));
  }
}

TEST(GeminiLog, RequestLineAndStatusLine) {
  const auto run = testing_logs::runLoggerScenario(kLogChild, "status", {"QUARNIKS_LOG=gemini:info"});
  const auto lines = testing_logs::splitLines(run.err);
  // These are views into text owned by run and lines, so both must outlive them.
  std::vector<std::string_view> gemini;
  for (std::string_view l : lines) {
    if (l.find(" gemini req=") != std::string_view::npos) gemini.push_back(l);
  }
  ASSERT_EQ(gemini.size(), 2u) << run.err;
  const std::size_t tagAt = gemini[0].find("req=") + 4;
  // The tag is new for each request, so it is read from the first line and then required in the
  // second, which ties the two lines to one request.
  const std::string tag(gemini[0].substr(tagAt, kLocalRequestIdLength));
  const std::string info = testing_logs::linePrefix(engine::support::LogLevel::Info, "gemini", tag);
  const std::string error =
      testing_logs::linePrefix(engine::support::LogLevel::Error, "gemini", tag);
  EXPECT_TRUE(gemini[0].starts_with(info + "POST http://127.0.0.1:")) << gemini[0];
  // The value of the query parameter is masked in the log, unlike in the request itself.
  EXPECT_THAT(std::string(gemini[0]),
              HasSubstr(fmt::format("{}?alt=*** body_bytes=", Loopback::path())));
  EXPECT_TRUE(gemini[0].ends_with(" cache_mode=stateful_object\n")) << gemini[0];
  EXPECT_EQ(gemini[1], error + "HTTP 429 too_many_requests\n");
  EXPECT_EQ(run.err.find(kKey), std::string::npos);  // the key never reaches a log
}

}  // namespace
}  // namespace engine::providers
