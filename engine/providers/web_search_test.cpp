// The WebSearch handler end to end over loopback: the fake provider replays recorded streams,
// the real transport sends the side request and the messages stream parser reads the answer.
#include "engine/providers/web_search.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/stream_fixture_test.h"
#include "engine/providers/transport_fixture_test.h"
#include "tests/support/fake_provider.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::FakeProvider;
using testing_support::IsOkAndHolds;
using testing_support::ScriptedResponse;
using testing_support::sseResponse;
using transport_testing::makeMessagesClient;

std::string fixture(std::string_view name) {
  return stream_testing::fixtureText("messages", name);
}

// The exact output for web_search_results.sse with this query. The tests of the run's client and
// of a fresh provider both compare against it, so a change of format has to be made here too.
constexpr std::string_view kTwoResultsOutput =
    "Web search results for query: \"zoziri release notes\"\n"
    "\n"
    "Two sources describe the release.\n"
    "\n"
    "[Web search: 2 results]\n"
    "  - Release notes 4.5 \u2014 https://example.com/notes/4-5\n"
    "  - Changelog \u2014 https://example.org/changelog\n"
    "\n"
    "REMINDER: You MUST include the sources above in your response to the user using markdown "
    "hyperlinks.";

// The smallest stream that counts as complete: message_stop is there, so it is not taken as cut
// off, yet it brings neither text nor results.
constexpr std::string_view kEmptyStream =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{}}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// Owns its text, because the callback receives a view that need not outlive the call. The
// defaulted comparison covers all five fields.
struct ProgressCall {
  std::uint64_t word0, word1;
  WebSearchPhase phase;
  std::string text;
  std::uint32_t count;
  friend bool operator==(const ProgressCall&, const ProgressCall&) = default;
};

// A fake provider and a messages-API client pointed at it.
struct Loopback {
  Loopback() : url(provider.url("/v1/messages")), handle(makeMessagesClient(url)) {}

  // The context points into this Loopback, which must therefore outlive each search started with
  // it.
  WebSearchContext context() {
    WebSearchContext c;
    c.errorDetail = &detail;
    c.messagesClient = handle.client.get();
    c.abortFlag = &abort;
    return c;
  }

  // Members are initialised in declaration order: the provider has to exist before url is asked of
  // it, and url before handle is built from it.
  FakeProvider provider;
  std::string url;
  ProviderHandle handle;
  std::string detail;
  AbortFlag abort{0};
};

TEST(WebSearch, TwoResultSearchGivesTheAnswerTheResultLinesAndTheReminder) {
  Loopback loop;
  // One response is queued for each expected request; the second serves the later call with the
  // domain lists.
  loop.provider.enqueue("/v1/messages", sseResponse(fixture("web_search_results.sse")));
  loop.provider.enqueue("/v1/messages", sseResponse(fixture("web_search_results.sse")));
  std::vector<ProgressCall> calls;
  WebSearchContext context = loop.context();
  // Two different values, so swapped words would show in the comparison below.
  context.progress.word0 = 7;
  context.progress.word1 = 9;
  context.progress.report = [&](std::uint64_t w0, std::uint64_t w1, WebSearchPhase phase,
                                std::string_view text, std::uint32_t count) {
    calls.push_back({w0, w1, phase, std::string(text), count});
  };

  EXPECT_THAT(webSearch(context, R"({"query":"zoziri release notes"})"),
              IsOkAndHolds(std::string(kTwoResultsOutput)));
  // Started carries the query found in the stream and ResultsArrived the tool's own query; in this
  // recording they are the same text. The 2 is the number of "url" keys in the batch.
  EXPECT_THAT(calls, ElementsAre(ProgressCall{7, 9, WebSearchPhase::Started, "zoziri release notes", 0},
                                 ProgressCall{7, 9, WebSearchPhase::ResultsArrived,
                                              "zoziri release notes", 2}));
  EXPECT_TRUE(loop.detail.empty());

  // The domain lists are accepted and change nothing.
  EXPECT_THAT(webSearch(context, R"({"query":"zoziri release notes","allowed_domains":["example.com"],)"
                                 R"("blocked_domains":["example.net"]})"),
              IsOkAndHolds(std::string(kTwoResultsOutput)));

  const auto requests = loop.provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& body = requests[0].body;
  EXPECT_THAT(body, HasSubstr(R"("model":"zoziri-sonnet-4-5")"));
  EXPECT_THAT(body, HasSubstr(R"("text":"Perform a web search for the query: zoziri release notes")"));
  EXPECT_THAT(body, HasSubstr(R"(You are an assistant for performing a web search tool use)"));
  // Matches the array up to its closing bracket, so a description, a schema or a second tool would
  // break it.
  EXPECT_THAT(body, HasSubstr(R"("tools":[{"type":"web_search_20250305","name":"web_search"}])"));
  EXPECT_THAT(body, HasSubstr(R"("tool_choice":{"type":"tool","name":"web_search"})"));
  EXPECT_THAT(body, HasSubstr(R"("stream":true)"));
  // Equal bodies show that the domain lists never reach the request, which equal outputs alone
  // would not prove.
  EXPECT_EQ(requests[1].body, body);
}

// A completed stream with nothing in it is a success with a plain sentence, not an error, and that
// sentence comes without the reminder.
TEST(WebSearch, StreamWithoutTextOrResultsSaysNothingWasFound) {
  Loopback loop;
  loop.provider.enqueue("/v1/messages", sseResponse(kEmptyStream));
  WebSearchContext context = loop.context();
  EXPECT_THAT(webSearch(context, R"({"query": "nothing here"})"),
              IsOkAndHolds(std::string("No search results found for: nothing here")));
}

// No response is queued, since the query is checked before a slot or a client is looked for. These
// refusals leave errorDetail untouched: the error value says it all.
TEST(WebSearch, InputWithoutAUsableQueryIsRefusedBeforeAnyRequest) {
  Loopback loop;
  WebSearchContext context = loop.context();
  EXPECT_THAT(webSearch(context, R"({"allowed_domains":["a.com"]})"), ErrorIs(Error::MissingQuery));
  EXPECT_THAT(webSearch(context, R"({})"), ErrorIs(Error::MissingQuery));
  EXPECT_THAT(webSearch(context, R"({"query":""})"), ErrorIs(Error::EmptyQuery));
  EXPECT_TRUE(loop.detail.empty());
  EXPECT_TRUE(loop.provider.requests().empty());
}

TEST(WebSearch, ProviderProblemsMakeItUnavailable) {
  Loopback loop;
  std::string detail = "stale";
  struct Case {
    std::string_view name;
    std::function<std::expected<ProviderHandle, Error>()> source;
    ProviderClient* client;
    // The expected detail. An empty one means the handler must leave the string as it was, which
    // is checked as "stale".
    std::string_view detail;
  };
  // Aimed at the same loopback url, so a request sent through it by mistake would be seen by the
  // final check on requests().
  auto openAiProvider = [&]() {
    return makeProvider(1, "sk-other", "gpt-5", std::string_view(loop.url), false,
                        builtinDialectLookup(), {});
  };
  // The failing source and the OpenAI-style one come with a usable run client, which shows that
  // the handler does not fall back to it. The empty handle has no client at all.
  const std::vector<Case> cases = {
      {"no source, no client", {}, nullptr, ""},
      {"source fails", [] { return std::expected<ProviderHandle, Error>(std::unexpected(Error::RegistryClosed)); },
       loop.handle.client.get(), "web search provider creation failed: RegistryClosed"},
      {"source makes an OpenAI-style provider", openAiProvider, loop.handle.client.get(),
       "web search requires an Anthropic-compatible provider"},
      {"source makes an empty handle", [] { return std::expected<ProviderHandle, Error>(ProviderHandle{}); },
       nullptr, "web search requires an Anthropic-compatible provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebSearchContext context;
    // Set anew in each round, so that a text left by the previous case cannot satisfy the
    // comparison.
    detail = "stale";
    context.errorDetail = &detail;
    context.providerSource = c.source;
    context.messagesClient = c.client;
    EXPECT_THAT(webSearch(context, R"({"query":"q"})"), ErrorIs(Error::WebSearchUnavailable));
    EXPECT_EQ(detail, c.detail.empty() ? "stale" : c.detail);
  }
  // The run's client itself of another family.
  auto other = openAiProvider();
  ASSERT_TRUE(other.has_value());
  // Only the client pointer is borrowed here, so other has to stay in scope until the search has
  // returned.
  WebSearchContext context{.errorDetail = &detail, .messagesClient = other->client.get()};
  EXPECT_THAT(webSearch(context, R"({"query":"q"})"), ErrorIs(Error::WebSearchUnavailable));
  EXPECT_EQ(detail, "web search requires an Anthropic-compatible provider");
  EXPECT_TRUE(loop.provider.requests().empty());
}

TEST(WebSearch, ProviderSourceMakesAFreshClientForTheCall) {
  Loopback loop;
  loop.provider.enqueue("/v1/messages", sseResponse(fixture("web_search_results.sse")));
  int made = 0;
  // No run client, abort flag or detail string is set: a provider source is enough for a search.
  WebSearchContext context;
  context.providerSource = [&] {
    ++made;
    return makeProvider(0, "sk-fresh", "zoziri-haiku-4-5", std::string_view(loop.url), false,
                        builtinDialectLookup(), {});
  };
  EXPECT_THAT(webSearch(context, R"({"query":"zoziri release notes"})"),
              IsOkAndHolds(std::string(kTwoResultsOutput)));
  EXPECT_EQ(made, 1);
  ASSERT_EQ(loop.provider.requests().size(), 1u);
  // The run's client in Loopback sends another model name, so this one shows that the request came
  // from the fresh provider.
  EXPECT_THAT(loop.provider.requests()[0].body, HasSubstr(R"("model":"zoziri-haiku-4-5")"));
}

// The start of the detail tells the stages apart: "request failed" when the stream could not be
// opened, "stream error" when reading it failed, "cut off" when it ended too early without an
// error.
TEST(WebSearch, FailedRequestsAndStreamsGiveWebSearchFailed) {
  struct Case {
    std::string_view name;
    std::vector<ScriptedResponse> responses;
    std::string_view detail;
    // How many requests the provider must have seen; 1 means the failure was not tried again.
    std::size_t requests;
  };
  std::vector<Case> cases;
  // A 401 ends the search at once although three attempts are allowed.
  cases.push_back({"refused credential",
                   {transport_testing::reply(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})")},
                   "web search request failed: Unauthorized", 1});
  // The stream opens normally here and the error arrives as one of its events, so it comes from
  // nextEvent and not from sendMessageStream.
  cases.push_back({"error frame in the stream", {sseResponse(fixture("error_overloaded.sse"))},
                   "web search stream error: ApiError", 1});
  // The recording that succeeds elsewhere, now with a fault in its body, so the break in the
  // connection is what fails the search.
  ScriptedResponse cut = sseResponse(fixture("web_search_results.sse"));
  testing_support::setBodyFault(cut, ScriptedResponse::Fault::ResetInBody, 3);
  cases.push_back({"connection reset mid-stream", {cut}, "web search stream error: RequestFailed", 1});
  std::string unfinished = fixture("web_search_results.sse");
  // Cuts the text just before its last event. The answer and both results are still complete, and
  // nextEvent reports an ordinary end; cutShort alone makes this a failure.
  unfinished.resize(unfinished.rfind("event: message_stop"));
  cases.push_back({"body ended before message_stop", {sseResponse(unfinished)},
                   "web search stream was cut off before its end", 1});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Loopback per case starts with no requests and an empty detail, so the exact checks
    // below hold for each case by itself.
    Loopback loop;
    for (ScriptedResponse& r : c.responses) loop.provider.enqueue("/v1/messages", std::move(r));
    WebSearchContext context = loop.context();
    EXPECT_THAT(webSearch(context, R"({"query":"q"})"), ErrorIs(Error::WebSearchFailed));
    EXPECT_EQ(loop.detail, c.detail);
    EXPECT_EQ(loop.provider.requests().size(), c.requests);
  }
}

TEST(WebSearch, SideRequestIsTriedThreeTimes) {
  Loopback loop;
  const auto busy = [] {
    return transport_testing::reply(503, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})");
  };
  for (int i = 0; i < 3; ++i) loop.provider.enqueue("/v1/messages", busy());
  // A fourth response that would succeed: if the handler tried more than three times, the search
  // would return a result and the test would fail.
  loop.provider.enqueue("/v1/messages", sseResponse(fixture("web_search_results.sse")));
  WebSearchContext context = loop.context();
  EXPECT_THAT(webSearch(context, R"({"query":"q"})"), ErrorIs(Error::WebSearchFailed));
  EXPECT_EQ(loop.detail, "web search request failed: ServiceUnavailable");
  EXPECT_EQ(loop.provider.requests().size(), 3u);
}

TEST(WebSearch, AbortDuringTheRequestFailsTheSearch) {
  Loopback loop;
  loop.provider.enqueue("/v1/messages", {.fault = ScriptedResponse::Fault::HangBeforeHead});
  WebSearchContext context = loop.context();
  // The future of std::async waits for its thread when destroyed. It is declared after loop and
  // context, so they outlive the search even when an ASSERT leaves the test early.
  auto search = std::async(std::launch::async, [&] { return webSearch(context, R"({"query":"q"})"); });
  // Waiting for the request to arrive makes sure the abort hits the request. An abort during the
  // wait for a slot would give Error::Aborted instead.
  ASSERT_TRUE(loop.provider.waitForRequests(1, transport_testing::kHangBound));
  // What the batch watchdog does: the abort byte, then the owner's requests are cut.
  loop.abort.store(kAbortBit);
  const ProviderRecord record = loop.handle.record();
  record.cancelRequests(record.client, &loop.abort);
  ASSERT_EQ(search.wait_for(transport_testing::kHangBound), std::future_status::ready);
  // Once a slot is held, an abort is reported as WebSearchFailed, and the detail alone names the
  // cause.
  EXPECT_THAT(search.get(), ErrorIs(Error::WebSearchFailed));
  EXPECT_EQ(loop.detail, "web search request failed: Aborted");
}

TEST(WebSearch, AtMostTwoSearchesRunAndAWaitingOneSeesTheAbortFlag) {
  Loopback loop;
  // One response is enough: of the two searches started below, only the first gets as far as
  // sending a request.
  loop.provider.enqueue("/v1/messages", sseResponse(kEmptyStream));
  EXPECT_EQ(webSearchSlotGate().limit(), 2u);
  // Two searches in progress hold both slots.
  auto first = acquireRequestSlot(webSearchSlotGate(), nullptr);
  auto second = acquireRequestSlot(webSearchSlotGate(), nullptr);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());

  WebSearchContext context = loop.context();
  auto third = std::async(std::launch::async, [&] { return webSearch(context, R"({"query":"q"})"); });
  // 300 ms covers several of the 50 ms looks at the abort flag, so a search still pending then is
  // held up by the gate.
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(loop.provider.requests().empty());
  releaseRequestSlot(*first);
  ASSERT_EQ(third.wait_for(transport_testing::kHangBound), std::future_status::ready);
  EXPECT_THAT(third.get(), IsOkAndHolds(std::string("No search results found for: q")));
  // The finished search gave its slot back before its result became ready, which leaves the one
  // held by second.
  EXPECT_EQ(webSearchSlotGate().inUse(), 1u);

  // Both slots taken again: a search with its abort flag set gives up while waiting.
  auto again = acquireRequestSlot(webSearchSlotGate(), nullptr);
  ASSERT_TRUE(again.has_value());
  auto waiting = std::async(std::launch::async, [&] { return webSearch(context, R"({"query":"q"})"); });
  // Gives the search time to reach the wait for a slot before the flag is set.
  std::this_thread::sleep_for(100ms);
  loop.abort.store(kAbortBit);
  ASSERT_EQ(waiting.wait_for(transport_testing::kHangBound), std::future_status::ready);
  EXPECT_THAT(waiting.get(), ErrorIs(Error::Aborted));
  // Giving up in the queue writes no detail, unlike an abort during the request.
  EXPECT_EQ(loop.detail, "");
  // Still the single request of the search that finished; the aborted one sent nothing.
  EXPECT_EQ(loop.provider.requests().size(), 1u);
}

// ---- the pieces of the output ----

TEST(WebSearchResultBlock, LinesFollowTheObjectsOfTheArray) {
  struct Case {
    std::string_view name;
    std::string results;
    std::string want;
    std::uint32_t objects;
  };
  // The title is 2035 bytes: 4 for the lead, 2035, 5 for the spaced dash, 3 for the url and 1 for
  // the line feed make 2048, which still fits. One more t makes 2049 and gives the placeholder
  // line.
  const std::string longTitle(2048 - 4 - 5 - 3 - 1, 't');  // with url "u:/" the line is 2048
  // In the case with missing fields the third object has a url only inside meta, which does not
  // count as its own, so the line says "(no url)". The escaped quote in the strings case is
  // expected with its backslash.
  const std::vector<Case> cases = {
      {"empty array", "[]", "", 0},
      {"no objects at all", "[1, \"{not an object}\"]", "", 0},
      {"one result", R"([{"type":"web_search_result","title":"A","url":"https://a"}])",
       "\n[Web search: 1 result]\n  - A \u2014 https://a\n", 1},
      {"three results, missing fields",
       R"([{"title":"A","url":"u1"},{"url":"u2","page_age":null},{"title":"C","meta":{"url":"inner"}}])",
       "\n[Web search: 3 results]\n  - A \u2014 u1\n  - (no title) \u2014 u2\n  - C \u2014 (no url)\n", 3},
      {"braces and escaped quotes inside strings",
       R"([{"title":"a } \" { b","url":"x"},{"title":"second","url":"y"}])",
       "\n[Web search: 2 results]\n  - a } \\\" { b \u2014 x\n  - second \u2014 y\n", 2},
      {"a line of exactly 2048 bytes", "[{\"title\":\"" + longTitle + "\",\"url\":\"u:/\"}]",
       "\n[Web search: 1 result]\n  - " + longTitle + " \u2014 u:/\n", 1},
      {"a line of 2049 bytes", "[{\"title\":\"" + longTitle + "t\",\"url\":\"u:/\"}]",
       "\n[Web search: 1 result]\n  - (line too long)\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value no case expects, so the cases without objects prove that 0 is really
    // written.
    std::uint32_t objects = 99;
    EXPECT_EQ(webSearchResultBlock(c.results, &objects), c.want);
    EXPECT_EQ(objects, c.objects);
  }
}

TEST(WebSearchOutput, ParagraphsOnlyForWhatIsThere) {
  const std::string reminder(kWebSearchReminder);
  // Blanks on both sides count as nothing, so the short sentence is given in place of a heading
  // with no content.
  EXPECT_EQ(webSearchOutput("q", " \r\n\t", "\n"), "No search results found for: q");
  // The block's leading line feed and its last one are trimmed, which leaves exactly one blank
  // line before and after it.
  EXPECT_EQ(webSearchOutput("q", "", "\n[Web search: 1 result]\n  - A \u2014 u\n"),
            "Web search results for query: \"q\"\n\n[Web search: 1 result]\n  - A \u2014 u\n\n" + reminder);
  EXPECT_EQ(webSearchOutput("q", "  The answer.\n", ""),
            "Web search results for query: \"q\"\n\nThe answer.\n\n" + reminder);
  // Two keys and the bare string "url" at the end make 3; "urls" is not counted.
  EXPECT_EQ(countUrlKeys(R"([{"url":"a"},{"url":"b"},{"urls":"c"}, "url"])"), 3u);
  EXPECT_EQ(countUrlKeys("[]"), 0u);
}

}  // namespace
}  // namespace engine::providers
