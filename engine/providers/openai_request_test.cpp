// End-to-end tests of the OpenAI-style request over loopback: the fake provider replays the
// recorded streams, the real send posts the real body, and the parser reads what arrives.
#include "engine/providers/openai_request.h"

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
#include "tests/support/fake_provider.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using stream_testing::Described;
using testing_support::FakeProvider;
using testing_support::ScriptedResponse;

// Two distinct credentials let a test tell from the authorization header which one a request
// carried: this one goes into every client built here, the fresh one comes only from Refresher.
constexpr std::string_view kCredential = "sk-openai-test-0123456789";
constexpr std::string_view kFreshCredential = "sk-openai-fresh-9876543210";
constexpr std::string_view kServerId = "req_7f3a9c";
constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::string_view kResponsesPath = "/v1/responses";

std::string readFixture(std::string_view name) {
  return stream_testing::fixtureText("openai", name);
}

// Builds a streamed answer from an event fixture and adds the server's request id as a header, so
// that serverRequestId() has something to pick up. Answers made by recorded() bring their own
// status and headers instead.
ScriptedResponse sse(std::string_view fixture) {
  ScriptedResponse r = testing_support::sseResponse(readFixture(fixture));
  r.headers.emplace_back("x-sorvik-request-id", std::string(kServerId));
  return r;
}

// Replays a whole recorded HTTP answer, status included. A recording that does not parse marks the
// test as failed but still yields a default response, so the caller runs on and its own
// expectations report as well.
ScriptedResponse recorded(std::string_view fixture) {
  auto r = testing_support::responseFromRecording(readFixture(fixture));
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(ScriptedResponse{});
}

// Drains the stream into event descriptions plus the error that ended it, if there was one. Tests
// that must look between two events call nextEvent() themselves.
Described pullAll(ModelStream& stream) {
  return stream_testing::describeAll(stream_testing::pullEvents(stream));
}

// Stands in for the credential source. The client is given a plain function and a context pointer,
// so the state lives here and the static function casts its way back to it; the object must
// outlive any open that may refresh.
struct Refresher {
  int calls = 0;
  bool fail = false;
  static std::expected<SecretText, Error> refresh(void* context, std::string_view) {
    auto* self = static_cast<Refresher*>(context);
    // Counted before the failure check, so a refresh that fails still shows up as one call.
    ++self->calls;
    if (self->fail) return std::unexpected(Error::Unauthorized);
    return SecretText::copyOf(kFreshCredential);
  }
};

// What a test may vary, written with designated initialisers. An unset head limit becomes the
// default one, while an unset body limit is handed on as unset.
struct Setup {
  bool responses = false;
  std::string_view model = "gpt-5-mini";
  std::optional<std::uint64_t> headIdleMs{};
  std::optional<std::uint64_t> bodyIdleMs{};
};

// One fake provider and an OpenAI-style client pointed at its endpoint.
struct Loopback {
  // The parameter s picks the path and the options; the url comes from the provider member, which
  // must already be running when the initialiser asks it for one.
  explicit Loopback(Setup s = {})
      : setup(s), url(provider.url(s.responses ? kResponsesPath : kChatPath)) {
    ProviderOptions options;
    options.headIdleTimeoutMs = s.headIdleMs.value_or(kDefaultHeadIdleTimeoutMs);
    options.bodyIdleTimeoutMs = s.bodyIdleMs;
    handle = transport_testing::makeClient(1, kCredential, s.model, std::string_view(url), options,
                                           s.responses);
  }

  ProviderClient& client() { return *handle.client; }
  // Queues the answer under the same path the client posts to. Both sides derive it from
  // setup.responses, so they cannot drift apart.
  void enqueue(ScriptedResponse r) {
    provider.enqueue(setup.responses ? kResponsesPath : kChatPath, std::move(r));
  }
  // Goes through the provider record's function table, as a caller of the engine would, and so
  // covers the refresh and resend that a direct sendOpenAiRequest call leaves to its caller.
  ModelStreamResult open(const AbortFlag* abort = nullptr) {
    StreamRequestArgs args;
    args.messages = messages;
    args.system = "be brief";
    args.abortFlag = abort;
    return handle.record().sendMessageStream(handle.client.get(), args);
  }

  Setup setup;
  // Declaration order matters: the provider is built before url and handle, which depend on it,
  // and is destroyed after the handle, so the client goes away while its server still exists.
  FakeProvider provider;
  std::string url;
  ProviderHandle handle;
  // Open to the tests: one that needs a longer transcript appends to this before open().
  std::vector<TranscriptMessage> messages = transport_testing::oneUserMessage("read main.cpp");
};

TEST(OpenAiRequest, ChatStreamOverLoopback) {
  Loopback lo;
  lo.enqueue(sse("chat_text_usage.sse"));
  ModelStreamResult s = lo.open();
  ASSERT_TRUE(s.has_value()) << errorName(s.error());
  // The parser takes cached tokens out of the prompt count. Read in the field order of TokenUsage,
  // 6,2,4,0 is a prompt of 10 tokens with 4 from the cache, so 6 input, 2 output, 4 cache reads
  // and no cache creation.
  EXPECT_THAT(pullAll(*s).events, ElementsAre("text:Hi", "usage:6,2,4,0", "done"));
  EXPECT_EQ(s->stopReason(), ModelStopReason::EndTurn);
  EXPECT_EQ(s->httpStatus(), 200);
  EXPECT_EQ(s->retryAttempt(), 0u);
  EXPECT_EQ(s->serverRequestId(), kServerId);
  EXPECT_EQ(s->localRequestId(), lo.client().lastLocalRequestId());
  EXPECT_EQ(s->localRequestId().size(), kLocalRequestIdLength);
  EXPECT_EQ(s->contentType(), "text/event-stream");
  // Closing drops the response's header text and takes the request out of the in-flight registry,
  // so whatever is wanted from the headers has to be read before this point.
  s->close();
  EXPECT_EQ(s->contentType(), "");
  EXPECT_TRUE(lo.client().inFlight().requestsForTesting().empty());

  const auto requests = lo.provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, kChatPath);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("authorization"), fmt::format("Bearer {}", kCredential));
  // The header of another provider's dialect must not leak into this request.
  EXPECT_EQ(r.header("anthropic-version"), std::nullopt);
  EXPECT_THAT(r.body, StartsWith(R"({"model":"gpt-5-mini")"));
  // Chat streams report usage only when asked to, so without include_usage the usage event
  // expected above would not arrive.
  EXPECT_THAT(r.body, HasSubstr(R"("stream":true,"stream_options":{"include_usage":true})"));
  EXPECT_THAT(r.body, HasSubstr(R"({"role":"system","content":"be brief"})"));
}

TEST(OpenAiRequest, EveryFixtureOverLoopback) {
  struct Case {
    std::string_view fixture;
    bool responses;
    std::string_view model;
    std::vector<std::string> want;
    std::optional<Error> error;
    ModelStopReason stop;
  };
  const std::string reasoning =
      R"(reasoning_item:{"id":"rs_01","type":"reasoning","encrypted_content":"gAAAAB-opaque==","summary":[{"type":"summary_text","text":"Look at the file first."}]})";
  // The chat cases with tool calls expect no done event: at "[DONE]" the parser queues the
  // gathered calls and hands those out instead. A Responses stream sets donePending, so there
  // usage comes first, then the queued calls, then done. The fixture without "[DONE]" ends with
  // the same calls because the end of the body flushes them too.
  const std::vector<Case> cases = {
      {"chat_tool_calls.sse", false, "gpt-5-mini",
       {"usage:120,30,0,0", R"(tool:call_a|Read|{"file_path":"src/main.cpp"})",
        R"(tool:call_b|Grep|{"pattern":"a\\tb"})"},
       std::nullopt, ModelStopReason::ToolUse},
      {"chat_tool_calls_no_done.sse", false, "gpt-5-mini",
       {"usage:120,30,0,0", R"(tool:call_a|Read|{"file_path":"src/main.cpp"})",
        R"(tool:call_b|Grep|{"pattern":"a\\tb"})"},
       std::nullopt, ModelStopReason::ToolUse},
      {"chat_reasoning_text.sse", false, "deepseek-reasoner",
       {"thinking:The user greets; ", "thinking:answer briefly.", "text:Hello\n", "text:there.",
        "done"},
       std::nullopt, ModelStopReason::MaxTokens},
      {"responses_reasoning_tool.sse", true, "gpt-5",
       {reasoning, R"(text:Reading "main.cpp".)", "usage:50,40,150,0",
        R"(tool:call_r1|Read|{"file_path":"main.cpp"})", "done"},
       std::nullopt, ModelStopReason::ToolUse},
      {"responses_incomplete.sse", true, "gpt-5",
       {"text:A long answer that", "usage:12,64,0,0", "done"}, std::nullopt,
       ModelStopReason::MaxTokens},
      {"responses_failed.sse", true, "gpt-5", {"text:Start"}, Error::RequestFailed,
       ModelStopReason::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // A new provider for each case keeps the request count at one and leaves no queued answer
    // behind for the next case.
    Loopback lo({.responses = c.responses, .model = c.model});
    lo.enqueue(sse(c.fixture));
    ModelStreamResult s = lo.open();
    ASSERT_TRUE(s.has_value()) << errorName(s.error());
    const Described p = pullAll(*s);
    // Events that came before a failure are still delivered: the failed response yields its
    // "Start" text first, then the error.
    EXPECT_THAT(p.events, ElementsAreArray(c.want));
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(s->stopReason(), c.stop);
    const auto requests = lo.provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.responses ? kResponsesPath : kChatPath);
    // The Responses API takes the system prompt as a top-level field, where the chat body carries
    // it as a system message.
    if (c.responses) {
      EXPECT_THAT(requests[0].body, HasSubstr(R"("instructions":"be brief")"));
    }
  }
}

// Calls the single send directly, below the layer that refreshes and resends. The ids are passed
// by reference, and whether they are emptied tells the caller if the request is finished with: a
// final refusal clears them, an expired token does not.
TEST(OpenAiRequest, RefusedAnswersAreRequestFailedAndReleaseTheIds) {
  Loopback lo;
  lo.enqueue(recorded("http_429.http"));
  std::vector<std::string> ids = {"toolu_1"};
  const DialectTable table = builtinDialect(BuiltinDialect::OpenAi);
  EXPECT_THAT(sendOpenAiRequest(lo.client(), "{}", nullptr, table, ids, 0),
              ErrorIs(Error::RequestFailed));
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(lo.client().lastHttpStatus(), 429);

  // An expired token leaves the ids with the caller for its resend.
  lo.enqueue(recorded("http_401_token_expired.http"));
  ids = {"toolu_2"};
  EXPECT_THAT(sendOpenAiRequest(lo.client(), "{}", nullptr, table, ids, 0),
              ErrorIs(Error::TokenExpired));
  EXPECT_THAT(ids, ElementsAre("toolu_2"));

  // A 401 without the code is a plain refusal.
  ScriptedResponse other;
  // Same status as the expired token but another error code, which shows that the code in the body
  // decides, not the 401 alone.
  other.status = 401;
  other.body = R"({"error":{"code":"invalid_api_key"}})";
  lo.enqueue(other);
  // The ids still hold "toolu_2" from the call before, so finding them empty afterwards proves
  // that this refusal cleared them.
  EXPECT_THAT(sendOpenAiRequest(lo.client(), "{}", nullptr, table, ids, 0),
              ErrorIs(Error::RequestFailed));
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(lo.client().inFlight().requestsForTesting().empty());
}

// The two answers are used up in order: the 401 meets the first send, the stream meets the resend
// with the fresh credential.
TEST(OpenAiRequest, TokenExpiredIsRefreshedAndSentOnce) {
  Loopback lo;
  Refresher refresher;
  lo.client().setCredentialRefresher({&refresher, &Refresher::refresh});
  lo.enqueue(recorded("http_401_token_expired.http"));
  lo.enqueue(sse("chat_text_usage.sse"));
  ModelStreamResult s = lo.open();
  ASSERT_TRUE(s.has_value()) << errorName(s.error());
  EXPECT_EQ(refresher.calls, 1);
  // Attempts count from zero, so the one resend is attempt 1, both on the stream and on the
  // client.
  EXPECT_EQ(s->retryAttempt(), 1u);
  EXPECT_EQ(lo.client().lastRetryAttempt(), 1u);
  EXPECT_THAT(pullAll(*s).events, ElementsAre("text:Hi", "usage:6,2,4,0", "done"));
  const auto requests = lo.provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), fmt::format("Bearer {}", kCredential));
  EXPECT_EQ(requests[1].header("authorization"), fmt::format("Bearer {}", kFreshCredential));
  // The resend differs in its credential alone; the body goes out again byte for byte.
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST(OpenAiRequest, RefreshThatCannotHelpIsRequestFailed) {
  struct Case {
    std::string_view name;
    bool withRefresher;
    bool refresherFails;
    // The number of 401 answers queued, one for each send that the case should cause. With a
    // working refresher that is two: the first triggers the refresh, the second ends the open,
    // since a token is refreshed once per open.
    int answers401;
    std::size_t wantRequests;
  };
  const Case cases[] = {
      {"expired again after the refresh", true, false, 2, 2},
      {"no refresher", false, false, 1, 1},
      {"the refresher fails", true, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lo;
    Refresher refresher{.fail = c.refresherFails};
    if (c.withRefresher) lo.client().setCredentialRefresher({&refresher, &Refresher::refresh});
    for (int i = 0; i < c.answers401; ++i) lo.enqueue(recorded("http_401_token_expired.http"));
    // TokenExpired stays inside the send layers; a caller of open() hears RequestFailed once
    // refreshing is no longer an option.
    EXPECT_THAT(lo.open(), ErrorIs(Error::RequestFailed));
    EXPECT_EQ(lo.provider.requests().size(), c.wantRequests);
    EXPECT_EQ(refresher.calls, c.withRefresher ? 1 : 0);
  }
}

// A chat provider whose endpoint is a loopback port nobody listens on any more: its server was
// started and stopped, so the connection is refused.
auto unreachableChatProvider() {
  // Declared outside the inner block because the provider is destroyed at that block's end, while
  // its address is still needed afterwards.
  std::string url;
  {
    FakeProvider gone;
    url = gone.url(kChatPath);
  }
  return makeProvider(1, kCredential, "gpt-5-mini", std::string_view(url), false, builtinDialectLookup(), {});
}

// Opens a stream of no messages on the provider.
auto openEmptyStream(ProviderClient* client) {
  std::vector<TranscriptMessage> none;
  StreamRequestArgs args;
  args.messages = none;
  return openAiStreamRequest(client, args);
}

// A refused connect is reported as RequestFailed, unlike a head that does not arrive in time,
// which is TransientNetwork. The failed request must also leave the in-flight registry.
TEST(OpenAiRequest, ConnectionRefusedIsRequestFailed) {
  auto made = unreachableChatProvider();
  ASSERT_TRUE(made.has_value());
  EXPECT_THAT(openEmptyStream(made->client.get()), ErrorIs(Error::RequestFailed));
  EXPECT_TRUE(made->client->inFlight().requestsForTesting().empty());
}

TEST(OpenAiRequest, HeadThatNeverComesIsTransientNetwork) {
  Loopback lo({.headIdleMs = 400});
  ScriptedResponse hang;
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  lo.enqueue(hang);
  const auto t0 = std::chrono::steady_clock::now();
  // If the idle limit fails to end the wait, the guard stops the provider so that the test fails
  // instead of hanging. It then counts as rescued, which is why the error alone is not enough
  // evidence and rescued() is checked too.
  transport_testing::HangGuard guard([&] { lo.provider.stop(); });
  EXPECT_THAT(lo.open(), ErrorIs(Error::TransientNetwork));
  guard.finished();
  EXPECT_FALSE(guard.rescued()) << "the head idle limit did not end the wait";
  // Only a lower bound is checked: it shows that the limit of 400 ms ran out and that no earlier
  // failure produced the error. An upper bound would depend on the load of the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
}

TEST(OpenAiRequest, CancelRequestsEndsAStreamWithAborted) {
  Loopback lo;
  // The fixture without "[DONE]" is needed here: that marker would finish the stream and hand out
  // the tool calls, and the second nextEvent() would return one of them rather than wait in a
  // read.
  ScriptedResponse r = sse("chat_tool_calls_no_done.sse");
  // The index equals the number of pieces, so the hang comes after the last one. A body that ended
  // there would flush the calls as well; a hanging one keeps the parser reading.
  testing_support::setBodyFault(r, ScriptedResponse::Fault::HangInBody, r.pieces.size());
  lo.enqueue(r);
  AbortFlag abort{0};
  ModelStreamResult s = lo.open(&abort);
  ASSERT_TRUE(s.has_value()) << errorName(s.error());
  StreamEventResult usage = s->nextEvent();  // every piece read; the body then hangs
  ASSERT_TRUE(usage.has_value() && usage->has_value());
  // Declared last, so it is destroyed first: the join finishes while the flag, the stream and the
  // provider that the thread uses are still alive.
  std::jthread canceller([&] {
    // Gives the main thread time to block inside nextEvent(), so that the cancel has to break a
    // waiting read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The flag is set before the request is cut. The parser looks at it when the read fails, and
    // with the order reversed it could report the plain read error instead of Aborted.
    abort.store(kAbortBit);
    lo.handle.record().cancelRequests(lo.handle.client.get(), &abort);
  });
  EXPECT_THAT(s->nextEvent(), ErrorIs(Error::Aborted));
}

// One text chunk, then keepalives 100 ms apart for two minutes and nothing else, under a 700 ms
// body limit: the monitor cuts the stream long before the keepalives end, even on a loaded
// machine; had they held the limit off, the body would end without a stall.
constexpr std::uint64_t kStallLimitMs = 700;

void textThenKeepalives(Loopback& lo) {
  ScriptedResponse r =
      testing_support::sseResponse("data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n");
  // With pieces 100 ms apart, about seven arrive within one 700 ms limit. Bytes keep flowing, so
  // the limit can run out only if keepalives do not count as model output.
  const auto keepalives = testing_support::keepalivePieces(1200, std::chrono::milliseconds(100));
  r.pieces.insert(r.pieces.end(), keepalives.begin(), keepalives.end());
  lo.enqueue(r);
}

TEST(OpenAiRequest, KeepalivesAloneStallTheBody) {
  Loopback lo({.bodyIdleMs = kStallLimitMs});
  textThenKeepalives(lo);
  ModelStreamResult s = lo.open();
  ASSERT_TRUE(s.has_value()) << errorName(s.error());
  const Described d = pullAll(*s);
  EXPECT_THAT(d.events, ElementsAre("text:Hi"));
  EXPECT_EQ(d.error, Error::StreamStalled);
  // The failure marks the stream as finished, so a further call gives a plain end and not the same
  // error a second time.
  EXPECT_THAT(s->nextEvent(), IsOkAndHolds(std::nullopt));
  s->close();
  EXPECT_TRUE(lo.client().inFlight().requestsForTesting().empty());
}

// Run only inside the child process of the next test.
TEST(OpenAiRequestLogChild, DISABLED_Stall) {
  // The DISABLED_ prefix keeps this out of a normal run; the parent test starts it by name in a
  // process with its own log configuration.
  Loopback lo({.bodyIdleMs = kStallLimitMs});
  textThenKeepalives(lo);
  ModelStreamResult s = lo.open();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(pullAll(*s).error, Error::StreamStalled);
  // The local request id is made up inside this process, so it goes to standard output, where the
  // parent can find it and match it with the log on standard error.
  fmt::print("tag={}\n", s->localRequestId());
}

TEST(OpenAiRequest, BodyStallWritesTheStallLine) {
  const auto run =
      stream_testing::runChildTest("error,openai:warn", "OpenAiRequestLogChild.DISABLED_Stall");
  ASSERT_TRUE(run.has_value());
  // A zero exit code means that the child's own expectations held; its output is shown only when
  // they did not.
  ASSERT_EQ(run->exitCode, 0u) << run->standardOutput << run->standardError;
  const auto stall = stream_testing::findStallLine(*run, "openai");
  ASSERT_TRUE(stall.has_value());
  EXPECT_GE(stall->idleMs, kStallLimitMs);
  EXPECT_EQ(stall->limitMs, kStallLimitMs);
  EXPECT_LT(stall->transportMs, stall->idleMs);  // the keepalives kept the transport alive
  const std::string& err = run->standardError;
  // The search resumes past the start of the line already found, so a hit would be a second
  // report. The parser reports a stall as it finishes the stream and does not get back to that
  // check.
  EXPECT_EQ(err.find("no model output for ", stall->at + stall->prefix.size() + 1), std::string::npos)
      << "stall line twice: " << err;
}

// An image in a tool result is left out of the body for this model, with a note in its place. The
// stream carries the ids of the affected calls, so the caller can learn which images the model did
// not see.
TEST(OpenAiRequest, OmittedImageIdsTravelWithTheStream) {
  Loopback lo({.model = "deepseek-chat"});
  // The call and its result form a pair and must share the id "toolu_img", the id expected back
  // from the stream.
  TranscriptMessage call;
  call.assistant = true;
  call.blocks.push_back(ContentBlock::toolUse("toolu_img", "Read", R"({"file_path":"a.png"})"));
  TranscriptMessage result;
  result.blocks.push_back(ContentBlock::toolResult(
      "toolu_img", R"({"type":"image","media_type":"image/png","data":"iVBORw0KGgo="})"));
  lo.messages.push_back(std::move(call));
  lo.messages.push_back(std::move(result));
  lo.enqueue(sse("chat_text_usage.sse"));
  ModelStreamResult s = lo.open();
  ASSERT_TRUE(s.has_value()) << errorName(s.error());
  EXPECT_THAT(s->omittedImageToolIds(), ElementsAre("toolu_img"));
  EXPECT_THAT(lo.provider.requests().at(0).body, HasSubstr("was read successfully but omitted"));
}

// With no URL given, the responses flag alone picks the default endpoint. The test opens no
// stream; it just asks the client where it would post.
TEST(OpenAiRequest, DefaultEndpoints) {
  for (bool responses : {false, true}) {
    auto made = makeProvider(1, kCredential, "gpt-5", std::nullopt, responses,
                             builtinDialectLookup(), {});
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(openAiEndpoint(*made->client),
              responses ? kDefaultOpenAiResponsesEndpoint : kDefaultOpenAiChatEndpoint);
  }
}

// ---- Log lines (the logger reads its configuration once per process: a child runs them) ----

TEST(OpenAiRequestLogChild, DISABLED_Lines) {
  {
    Loopback lo({.responses = true, .model = "gpt-5"});
    lo.enqueue(sse("responses_failed.sse"));
    ModelStreamResult s = lo.open();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(pullAll(*s).error, Error::RequestFailed);
    // The URL holds a port chosen at run time and the body size depends on the built request, so
    // both are printed for the parent instead of being written into its expectations.
    fmt::print("failed={} url={} body={}\n", s->localRequestId(), lo.url,
               lo.provider.requests().at(0).body.size());
  }
  {
    Loopback lo;
    lo.enqueue(recorded("http_429.http"));
    EXPECT_THAT(lo.open(), ErrorIs(Error::RequestFailed));
    // A refused open returns no stream to ask, so the id comes from the client, which remembers
    // the last one it gave out.
    fmt::print("refused={}\n", lo.client().lastLocalRequestId());
  }
  {
    auto made = unreachableChatProvider();
    ASSERT_TRUE(made.has_value());
    EXPECT_THAT(openEmptyStream(made->client.get()), ErrorIs(Error::RequestFailed));
    fmt::print("unreachable={}\n", made->client->lastLocalRequestId());
  }
}

// Reads one value of the child's "key=value" output, up to the next space or newline. From
// "failed=ab12 url=u body=90", the key "url=" gives "u". With no separator left the value runs to
// the end of the text, and an absent key gives an empty string.
std::string valueAfter(const std::string& out, std::string_view key) {
  const std::size_t at = out.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return out.substr(from, out.find_first_of(" \n", from) - from);
}

TEST(OpenAiRequest, LogLines) {
  // The info level for this module is needed for the POST line; the other lines expected below are
  // errors.
  const auto run =
      stream_testing::runChildTest("error,openai:info", "OpenAiRequestLogChild.DISABLED_Lines");
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->exitCode, 0u) << run->standardOutput << run->standardError;
  const std::string& out = run->standardOutput;
  const std::string& err = run->standardError;
  const std::string failed = valueAfter(out, "failed=");
  const std::string refused = valueAfter(out, "refused=");
  // Checked before the ids are put into the expected lines: an empty one, from a key not printed,
  // would otherwise show up as a confusing mismatch in the log text.
  ASSERT_EQ(failed.size(), kLocalRequestIdLength) << out;
  ASSERT_EQ(refused.size(), kLocalRequestIdLength) << out;
  // The escape sequence resets the terminal colour after the tag, so the match covers the exact
  // bytes between the tag and the message.
  EXPECT_THAT(err, HasSubstr(fmt::format(
                       "[INFO openai req={}]\x1b[0m POST {} model=gpt-5 body_bytes={} "
                       "cache_mode=automatic_prefix reasoning_effort=default\n",
                       failed, valueAfter(out, "url="), valueAfter(out, "body="))));
  // The text after the colon is the message string of the failed event in the fixture, as the
  // parser found it in the payload.
  EXPECT_THAT(err, HasSubstr(fmt::format(
                       "[ERROR openai req={}]\x1b[0m responses stream failed: The model had an "
                       "internal error.\n",
                       failed)));
  // Doubled braces are literal braces to fmt. The expected text stops inside the JSON body, so the
  // rest of the logged body is left open.
  EXPECT_THAT(err, HasSubstr(fmt::format(
                       "[ERROR openai req={}]\x1b[0m HTTP 429 too_many_requests: body="
                       "{{\"error\":{{\"message\":\"Rate limit reached for requests\"",
                       refused)));
  // A refused connect is logged with the HTTP client's own error name.
  const std::string unreachable = valueAfter(out, "unreachable=");
  ASSERT_EQ(unreachable.size(), kLocalRequestIdLength) << out;
  EXPECT_THAT(err, HasSubstr(fmt::format("[ERROR openai req={}]\x1b[0m request init failed: Unexpected\n",
                                         unreachable)));
}

}  // namespace
}  // namespace engine::providers
