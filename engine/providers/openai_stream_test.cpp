/*
 * Feeds recorded and handwritten server-sent-event bodies to nextOpenAiEvent and compares the
 * events, the stop reason and the error that come out. Table-driven tests go through parseText,
 * which builds a fresh state over an in-memory body, and parse, which pulls until the stream ends
 * or fails and turns the events into short strings such as "text:Hi". Tests that need an abort
 * flag, a registry or a body of their own fill in the state by hand and call the parser directly.
 * The states are independent, but the counter behind generated call ids is shared by the whole
 * process, so tests may compare such ids only with each other. The last test covers the free
 * lookup functions without a stream.
 */
#include "engine/providers/openai_stream.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/stream_fixture_test.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using stream_testing::memoryBody;

constexpr std::string_view kTag = "0badc0de0001";

std::string readFixture(std::string_view name) {
  return stream_testing::fixtureText("openai", name);
}

// Everything one run of the parser shows to its caller. Events pulled before a failure stay in
// `events`, so a test can check both what was handed out and how the stream then ended.
struct Parsed {
  std::vector<std::string> events;
  std::optional<Error> error;
  ModelStopReason stop = ModelStopReason::None;
};

Parsed parse(OpenAiStreamState& s) {
  stream_testing::Described d =
      stream_testing::describeAll(stream_testing::pullEvents([&s] { return nextOpenAiEvent(s); }));
  // The stop reason is read after the pull has finished, because the parser sets it while it reads
  // the body.
  return Parsed{std::move(d.events), d.error, s.stopReason};
}

// `chunk` is the size of the body's reads, so the same bytes can be cut at different places. The
// table defaults to the OpenAI dialect; a test that needs another reasoning slot passes its own.
Parsed parseText(std::string bytes, bool responses, std::size_t chunk = 8192,
                 DialectTable table = builtinDialect(BuiltinDialect::OpenAi)) {
  OpenAiStreamState s;
  s.body = memoryBody(std::move(bytes), chunk);
  s.localRequestId = std::string(kTag);
  s.responses = responses;
  s.table = table;
  return parse(s);
}

// The blank line after the data line is what ends an event in the server-sent-events format.
std::string chunkLine(std::string_view json) { return fmt::format("data: {}\n\n", json); }

// The item is expected back byte for byte, since a reasoning item event carries the raw JSON text
// and not a rebuilt one. Its key order and spacing therefore matter.
const std::string kReasoningItem =
    R"({"id":"rs_01","type":"reasoning","encrypted_content":"gAAAAB-opaque==","summary":[{"type":"summary_text","text":"Look at the file first."}]})";

// One recorded body and its full outcome. `want` lists the events in order, so an extra or a
// missing "done" fails the case too.
struct FixtureCase {
  std::string_view fixture;
  bool responses;
  BuiltinDialect dialect;
  std::vector<std::string> want;
  ModelStopReason stop;
  std::optional<Error> error;
};

const std::vector<FixtureCase>& fixtureCases() {
  // Built on the first call, by which time kReasoningItem has been constructed. In the usage
  // strings the first number excludes cached tokens: "6,2,4,0" stands for 10 prompt tokens of
  // which 4 were cached. Chat usage comes ahead of the tool calls even if these were streamed
  // earlier, because gathered calls wait for the end. The chat cases with tool calls expect no
  // "done" after them, while the Responses case does.
  static const std::vector<FixtureCase> cases = {
      {"chat_text_usage.sse", false, BuiltinDialect::OpenAi,
       {"text:Hi", "usage:6,2,4,0", "done"}, ModelStopReason::EndTurn, std::nullopt},
      {"chat_tool_calls.sse", false, BuiltinDialect::OpenAi,
       {"usage:120,30,0,0", R"(tool:call_a|Read|{"file_path":"src/main.cpp"})",
        R"(tool:call_b|Grep|{"pattern":"a\\tb"})"},
       ModelStopReason::ToolUse, std::nullopt},
      {"chat_tool_calls_no_done.sse", false, BuiltinDialect::OpenAi,
       {"usage:120,30,0,0", R"(tool:call_a|Read|{"file_path":"src/main.cpp"})",
        R"(tool:call_b|Grep|{"pattern":"a\\tb"})"},
       ModelStopReason::ToolUse, std::nullopt},
      {"chat_reasoning_text.sse", false, BuiltinDialect::DeepSeek,
       {"thinking:The user greets; ", "thinking:answer briefly.", "text:Hello\n", "text:there.",
        "done"},
       ModelStopReason::MaxTokens, std::nullopt},
      {"chat_crlf_spacing.sse", false, BuiltinDialect::OpenAi,
       {"text:line one", "text: two", "text:!", "done"}, ModelStopReason::None, std::nullopt},
      {"responses_reasoning_tool.sse", true, BuiltinDialect::OpenAi,
       {"reasoning_item:" + kReasoningItem, R"(text:Reading "main.cpp".)", "usage:50,40,150,0",
        R"(tool:call_r1|Read|{"file_path":"main.cpp"})", "done"},
       ModelStopReason::ToolUse, std::nullopt},
      {"responses_incomplete.sse", true, BuiltinDialect::OpenAi,
       {"text:A long answer that", "usage:12,64,0,0", "done"}, ModelStopReason::MaxTokens,
       std::nullopt},
      {"responses_failed.sse", true, BuiltinDialect::OpenAi, {"text:Start"},
       ModelStopReason::None, Error::RequestFailed},
  };
  return cases;
}

TEST(OpenAiStream, FixturesGiveTheirEventsInEveryReadSize) {
  for (const FixtureCase& c : fixtureCases()) {
    // Reads of one byte split every field name, escape and line ending; reads of 7 put the cuts at
    // shifting places; 8192 can bring many lines at once. The events must not depend on where the
    // cuts fall.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
      SCOPED_TRACE(fmt::format("{} in reads of {}", c.fixture, chunk));
      const Parsed p = parseText(readFixture(c.fixture), c.responses, chunk,
                                 builtinDialect(c.dialect));
      EXPECT_THAT(p.events, ElementsAreArray(c.want));
      EXPECT_EQ(p.stop, c.stop);
      EXPECT_EQ(p.error, c.error);
    }
  }
}

TEST(OpenAiStream, AfterTheEndEveryCallEndsAtOnce) {
  OpenAiStreamState s;
  s.body = memoryBody(readFixture("chat_text_usage.sse"), 8192);
  s.localRequestId = std::string(kTag);
  // parse has already seen the end of the stream once, so the calls below all come after it. They
  // must repeat the empty result and not fail or read on.
  EXPECT_EQ(parse(s).events.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_THAT(nextOpenAiEvent(s), IsOkAndHolds(std::nullopt));
}

TEST(OpenAiStream, CallsWithoutIdGetGeneratedIdsInCounterOrder) {
  // Two calls in one chunk, neither with an id, and the second without arguments as well. They
  // differ by index, so they must stay two calls although the name is the same.
  const std::string body =
      chunkLine(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"Glob","arguments":"{\"pattern\":\"*.h\"}"}},{"index":1,"function":{"name":"Glob"}}]}}]})") +
      "data: [DONE]\n\n";
  const Parsed p = parseText(body, false);
  // Stops the test here on a wrong count, since the lines below index both events.
  ASSERT_EQ(p.events.size(), 2u) << fmt::format("{}", fmt::join(p.events, "\n"));
  // The prefix is also used as a regular expression below, which works because neither it nor the
  // tag contains a special character.
  const std::string prefix = fmt::format("tool:call_{}_", kTag);
  EXPECT_THAT(p.events[0], MatchesRegex(prefix + "[0-9]+\\|Glob\\|\\{\"pattern\":\"\\*\\.h\"\\}"));
  EXPECT_THAT(p.events[1], MatchesRegex(prefix + "[0-9]+\\|Glob\\|\\{\\}"));  // no arguments: {}
  // Cuts the counter value out of an event. The prefix is 23 characters long, so in
  // "tool:call_0badc0de0001_17|Glob|{}" the first bar is at 25 and the substring is the 2
  // characters "17".
  const auto number = [&](const std::string& e) {
    return std::stoull(e.substr(prefix.size(), e.find('|') - prefix.size()));
  };
  // Only the distance between ids is checked, because the starting value depends on how many ids
  // the process has handed out before.
  EXPECT_EQ(number(p.events[1]), number(p.events[0]) + 1);
  // The fixture: the generated id, and the fragments of index 0 joined.
  const Parsed f = parseText(readFixture("chat_tool_call_no_id.sse"), false);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_THAT(f.events[0], MatchesRegex(prefix + "[0-9]+\\|Glob\\|\\{\"pattern\":\"\\*\\.h\"\\}"));
  // Holds only while nothing between the two parses generates an id; a further parse of a call
  // without id placed in between would shift the number.
  EXPECT_EQ(number(f.events[0]), number(p.events[1]) + 1);
}

TEST(OpenAiStream, ChatEdgeCases) {
  struct Case {
    std::string_view name;
    std::string body;
    std::vector<std::string> want;
  };
  // Bodies without "[DONE]" expect no "done": running out of bytes ends the stream without one. A
  // call without a name is dropped, and then "done" does appear, as for an answer without tools.
  // Fragments of one index are joined, "Re" and "ad" giving "Read", while the id is taken once.
  // With 3 prompt and 9 cached tokens the input count stops at 0 instead of wrapping around. "data
  // :" is no data line, because the space makes it another field name.
  const std::vector<Case> cases = {
      {"a call whose name never arrives gives no tool event",
       chunkLine(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_x","function":{"arguments":"{}"}}]}}]})") +
           "data: [DONE]\n\n",
       {"done"}},
      {"content and tool calls in one chunk: the text only",
       chunkLine(R"({"choices":[{"delta":{"content":"Hi","tool_calls":[{"index":0,"id":"c","function":{"name":"Read"}}]}}]})") +
           "data: [DONE]\n\n",
       {"text:Hi", "done"}},
      {"the first id of an index stays",
       chunkLine(R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"first","function":{"name":"Re"}}]}}]})") +
           chunkLine(R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"second","function":{"name":"ad","arguments":"{}"}}]}}]})") +
           "data: [DONE]\n\n",
       {"tool:first|Read|{}"}},
      {"usage inside a choices element, content escaped",
       chunkLine(R"({"choices":[{"delta":{"content":"a\"b\u00e9\n"},"usage":{"prompt_tokens":3,"completion_tokens":1}}]})") +
           "data: [DONE]\n\n",
       {"text:a\"b\xc3\xa9\n", "usage:3,1,0,0", "done"}},
      {"white space before the colon of a top-level usage",
       chunkLine("{\"choices\":[],\"usage\" \t: {\"prompt_tokens\":5,\"completion_tokens\":2}}"),
       {"usage:5,2,0,0"}},
      {"white space before the colon of a usage inside a choices element",
       chunkLine("{\"choices\":[{\"delta\":{},\"usage\"\t :{\"prompt_tokens\":4,\"completion_tokens\":1}}]}"),
       {"usage:4,1,0,0"}},
      {"usage only as a string value is no usage",
       chunkLine(R"({"choices":[{"delta":{"content":""}}],"note":"usage" })") + "data: [DONE]\n\n",
       {"done"}},
      {"more cached than prompt tokens gives input 0",
       chunkLine(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":9}}})"),
       {"usage:0,1,9,0"}},
      {"lines that are not data lines, and payloads that are not JSON, are skipped",
       "event: x\nid: 4\ndata :{\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\ndata\ndata: "
       "garbage\ndata: {\"choices\":[{\"delta\":{\"content\":\"yes\"}}]}\n",
       {"text:yes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parseText(c.body, false);
    EXPECT_THAT(p.events, ElementsAreArray(c.want));
    // Malformed lines and odd chunks are skipped, so no case in this table may end with an error.
    EXPECT_EQ(p.error, std::nullopt);
  }
}

TEST(OpenAiStream, ResponsesEdgeCases) {
  struct Case {
    std::string_view name;
    std::string body;
    std::vector<std::string> want;
    std::optional<Error> error;
    ModelStopReason stop;
  };
  // In the first case the same item arrives twice and once more in the completed event, yet comes
  // out once; the item with "summary":[1] differs in text and comes out as a second one. In the
  // last case the delta must vanish: joined with the final arguments it would give broken JSON.
  // That case also stops with ToolUse although "output" is empty, since the call was gathered from
  // the earlier events.
  const std::vector<Case> cases = {
      {"a reasoning item without id is told apart by its whole text",
       chunkLine(R"({"type":"response.output_item.done","item":{"type":"reasoning","summary":[]}})") +
           chunkLine(R"({"type":"response.output_item.done","item":{"type":"reasoning","summary":[]}})") +
           chunkLine(R"({"type":"response.completed","response":{"output":[{"type":"reasoning","summary":[]},{"type":"reasoning","summary":[1]}]}})"),
       {R"(reasoning_item:{"type":"reasoning","summary":[]})",
        R"(reasoning_item:{"type":"reasoning","summary":[1]})", "done"},
       std::nullopt, ModelStopReason::EndTurn},
      {"an item whose closing brace is missing is not read",
       chunkLine(R"({"type":"response.output_item.done","item":{"id":"rs_9","type":"reasoning")") +
           chunkLine(R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"content_filter"}}})"),
       {"done"}, std::nullopt, ModelStopReason::None},
      {"an error event ends the stream; without a message it says unknown",
       chunkLine(R"({"type":"error","code":"bad"})") +
           chunkLine(R"({"type":"response.output_text.delta","delta":"never"})"),
       {}, Error::RequestFailed, ModelStopReason::None},
      {"the type is the first one that names a response event",
       chunkLine(R"({"item":{"type":"message"},"type":"response.output_text.delta","delta":"ok"})") +
           chunkLine(R"({"type":"unrelated","delta":"skipped"})"),
       {"text:ok"}, std::nullopt, ModelStopReason::None},
      {"arguments done replaces the deltas",
       chunkLine(R"({"type":"response.output_item.added","output_index":4,"item":{"type":"function_call","call_id":"call_z","name":"Write"}})") +
           chunkLine(R"({"type":"response.function_call_arguments.delta","output_index":4,"delta":"{\"par"})") +
           chunkLine(R"({"type":"response.function_call_arguments.done","output_index":4,"arguments":"{\"path\":\"a\"}"})") +
           chunkLine(R"({"type":"response.completed","response":{"output":[]}})"),
       {R"(tool:call_z|Write|{"path":"a"})", "done"}, std::nullopt, ModelStopReason::ToolUse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parseText(c.body, true);
    EXPECT_THAT(p.events, ElementsAreArray(c.want));
    EXPECT_EQ(p.error, c.error);
    // The stop reason is checked for the failing case too, where it must have stayed None.
    EXPECT_EQ(p.stop, c.stop);
  }
}

TEST(OpenAiStream, ReasoningSlotFailureEndsTheStream) {
  // A local copy of the table, so replacing its slot leaves the built-in dialect as it is for
  // other tests.
  DialectTable table = builtinDialect(BuiltinDialect::OpenAi);
  table.reasoningTextOfChunk = [](DialectContext, std::string_view)
      -> std::expected<std::optional<std::string>, Error> {
    return std::unexpected(Error::OutOfMemory);
  };
  // The content is null, so the chunk has no text to hand out and the result rests on the
  // reasoning slot. Its error must come out unchanged.
  const Parsed p = parseText(chunkLine(R"({"choices":[{"delta":{"content":null}}]})"), false,
                             8192, table);
  EXPECT_EQ(p.error, Error::OutOfMemory);
}

TEST(OpenAiStream, LineLengthLimit) {
  // One data line of exactly the limit (line feed not counted) is read; one byte more is not.
  const std::string head = R"(data: {"choices":[{"delta":{"content":")";
  const std::string tail = R"("}}]})";
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra);
    // The limit counts the whole line, "data: " included. The head has 39 bytes and the tail 5, so
    // the filler is the limit minus 44, and one more in the second round.
    const std::size_t fill = kMessagesMaxLineBytes - head.size() - tail.size() + extra;
    std::string body = head + std::string(fill, 'x') + tail + "\n\ndata: [DONE]\n";
    OpenAiStreamState s;
    // Large reads keep the number of body calls low for a line of this size.
    s.body = memoryBody(std::move(body), 65536);
    s.localRequestId = std::string(kTag);
    StreamEventResult first = nextOpenAiEvent(s);
    if (extra == 0) {
      // Both layers are checked before the event is dereferenced: the call may have failed, or may
      // have succeeded without an event.
      ASSERT_TRUE(first.has_value() && first->has_value());
      EXPECT_EQ(std::get<TextPiece>((*first)->payload).text.size(), fill);
    } else {
      EXPECT_THAT(first, ErrorIs(Error::StreamTooLong));
    }
  }
}

TEST(OpenAiStream, ReadFailureAndAbort) {
  {
    OpenAiStreamState s;
    // The last argument makes the body fail once its bytes are used up. The text that arrived
    // before must still be handed out, and the failure follows on a later call.
    s.body = memoryBody(chunkLine(R"({"choices":[{"delta":{"content":"a"}}]})"), 8192, true);
    const Parsed p = parse(s);
    EXPECT_THAT(p.events, ElementsAre("text:a"));
    EXPECT_EQ(p.error, Error::ReadFailed);
  }
  {
    // The flag is raised before the first call, so even a body full of readable events must give
    // none.
    AbortFlag abort{kAbortBit};
    OpenAiStreamState s;
    s.body = memoryBody(readFixture("chat_text_usage.sse"), 8192);
    s.abortFlag = &abort;
    EXPECT_THAT(nextOpenAiEvent(s), ErrorIs(Error::Aborted));
  }
  {
    // A tool call gathered before the body failed is not handed out.
    AbortFlag abort{0};
    OpenAiStreamState s;
    s.body = memoryBody(readFixture("chat_tool_calls_no_done.sse"), 8192);
    s.abortFlag = &abort;
    // Usage is the first event of this fixture, so at this point the stream is open and its tool
    // calls have not been handed out.
    StreamEventResult usage = nextOpenAiEvent(s);
    ASSERT_TRUE(usage.has_value() && usage->has_value());
    abort.store(kAbortBit);
    EXPECT_THAT(nextOpenAiEvent(s), ErrorIs(Error::Aborted));
  }
}

// A body that never sends a line feed, so the line reader gives up with StreamTooLong; its
// first read runs `onFirstRead`.
BodyReadFn endlessLine(std::function<void()> onFirstRead) {
  // The flag lives behind a shared pointer because the lambda's call operator is const and the
  // function object may be copied: copies share one flag, so the callback runs once in total.
  auto first = std::make_shared<bool>(true);
  return [first, onFirstRead = std::move(onFirstRead)](
             std::span<char> out) -> std::expected<std::size_t, platform::http::Error> {
    if (*first) {
      *first = false;
      onFirstRead();
    }
    // Fills the whole buffer and never returns 0, which would mean the end of the body. The line
    // can thus end only by reaching the length limit.
    std::fill(out.begin(), out.end(), 'x');
    return out.size();
  };
}

// Stands in for the function that cuts a connection. Doing nothing is enough, as the test looks
// only at the registry's record that the monitor fired.
void noCut(void*) noexcept {}

// Polls until the condition holds; false when it did not within a minute.
template <typename Condition>
bool waitUntil(Condition condition) {
  // The steady clock does not jump when the system time is set, so the deadline stays a real
  // minute.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The same over-long line is read three times. An abort or a monitor cut explains a failed read
// better than the length error it surfaces as, so each must win over StreamTooLong.
TEST(OpenAiStream, EveryTakeFailureHearsTheAbortAndTheMonitorFirst) {
  {
    // The caller aborted while the over-long line was being read.
    AbortFlag abort{0};
    OpenAiStreamState s;
    s.body = endlessLine([&abort] { abort.store(kAbortBit); });
    s.abortFlag = &abort;
    EXPECT_THAT(nextOpenAiEvent(s), ErrorIs(Error::Aborted));
  }
  {
    // The monitor had cut the request.
    InFlightRegistry registry;
    // Only the address of this variable matters: it is the key of the in-flight entry, and its
    // value is not used.
    int request = 0;
    ASSERT_THAT(registry.registerInFlight(nullptr, &request, &noCut, 1), IsOk());
    // Waits until the monitor has fired before the stream starts, so the result does not depend on
    // timing.
    ASSERT_TRUE(waitUntil([&] { return registry.stallInfoFor(&request).fired; }))
        << "the monitor never fired";
    OpenAiStreamState s;
    s.body = endlessLine([] {});
    s.registry = &registry;
    // Must be the same pointer that was registered, or the parser would not find the stall.
    s.request = &request;
    s.localRequestId = std::string(kTag);
    EXPECT_THAT(nextOpenAiEvent(s), ErrorIs(Error::StreamStalled));
    // Takes the entry out while its key still exists, since `request` is destroyed before the
    // registry.
    registry.unregisterInFlight(&request);
  }
  {
    // The control case: with neither an abort nor a registry the length error itself comes
    // through.
    OpenAiStreamState s;
    s.body = endlessLine([] {});
    EXPECT_THAT(nextOpenAiEvent(s), ErrorIs(Error::StreamTooLong));
  }
}

TEST(OpenAiStream, LookupsAndTokenExpiredBodies) {
  // The key is matched with its quotes, so "a_index" does not count as "index". The third number
  // is larger than the 64-bit maximum 18446744073709551615 and gives 0, the same answer as a value
  // that is not a number.
  EXPECT_EQ(jsonKeyNumber(R"({"a_index":7,"index": 12})", "index"), 12u);
  EXPECT_EQ(jsonKeyNumber(R"({"index":"3"})", "index"), 0u);
  EXPECT_EQ(jsonKeyNumber(R"({"index":99999999999999999999})", "index"), 0u);
  // The search passes over "x" and goes on to the next "type", whatever its depth.
  EXPECT_EQ(responsesEventType(R"({"item":{"type":"x"},"type":"error"})"), "error");
  EXPECT_EQ(responsesEventType(R"({"type":"session.created"})"), std::nullopt);

  struct Case {
    std::string_view body;
    bool want;
  };
  // The value must be a whole string: a longer one with the same start, or the bare word without
  // quotes, does not count. A "code" with another value does not end the search.
  const Case cases[] = {
      {R"({"error":{"code":"token_expired"}})", true},
      {"{\"error\":{\"code\" \t:\r\n \"token_expired\",\"x\":1}}", true},
      {R"({"code":"other","error":{"code":"token_expired"}})", true},
      {R"({"error":{"code":"token_expired_x"}})", false},
      {R"({"error":{"code":token_expired}})", false},
      {R"({"error":{"message":"token_expired"}})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(isTokenExpiredBody(c.body), c.want);
  }
}

}  // namespace
}  // namespace engine::providers
