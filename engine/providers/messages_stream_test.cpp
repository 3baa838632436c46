/*
 * Checks the messages stream parser by feeding it bodies in chosen read sizes and comparing the
 * events, errors and leftover state with expected values. Most stream tests build a state with
 * stateOver, drain it until the end or the first error, then inspect the same state, since the
 * parser leaves its flags and buffers there. The field scanner is also compared with a slow
 * byte-by-byte reference over cut and random texts. Log output is tested in two halves: disabled
 * scenarios run in a child process, and the parent filters that child's standard error by the
 * request tag stateOver sets.
 */
#include "engine/providers/messages_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/stream_fixture_test.h"
#include "engine/support/clock.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using stream_testing::memoryBody;
using stream_testing::Pulled;

std::string readFixture(std::string_view name) {
  return stream_testing::fixtureText("messages", name);
}

// Pulls until the end or the first error.
Pulled drain(MessagesStreamState& state) {
  // The state is captured by reference, so after the drain a test can still read its stopReason,
  // tool fields and error details.
  return stream_testing::pullEvents([&state] { return parseMessagesStream(state); });
}

// Returning the state by value is allowed here because no parse call has been made yet; after the
// first one it must stay where it is. The request tag is the one streamLogLines searches for, so
// the two strings have to change together.
MessagesStreamState stateOver(BodyReadFn body) {
  MessagesStreamState s;
  s.body = std::move(body);
  s.localRequestId = "0000abcd0001";
  return s;
}

// The argument order follows TokenUsage: input, output, cache read, cache creation. So usage(25,
// 1, 10) means 25 input, 1 output and 10 cache-read tokens.
StreamEvent usage(std::uint64_t in, std::uint64_t out, std::uint64_t read = 0,
                  std::uint64_t created = 0) {
  return StreamEvent{TokenUsage{in, out, read, created}};
}
StreamEvent text(std::string t) { return StreamEvent{TextPiece{std::move(t)}}; }
StreamEvent thinking(std::string t) { return StreamEvent{ThinkingPiece{std::move(t)}}; }
StreamEvent tool(std::string id, std::string name, std::string input) {
  return StreamEvent{ToolUseStart{std::move(id), std::move(name), std::move(input)}};
}
StreamEvent query(std::string q) { return StreamEvent{WebSearchQuery{std::move(q)}}; }
StreamEvent done() { return StreamEvent{StreamDone{}}; }

// What one recorded body must give. The events are those handed out before the end or the error,
// and an empty error means that the stream ended without a failure.
struct FixtureCase {
  std::string_view file;
  std::vector<StreamEvent> events;
  std::optional<Error> error;
  ModelStopReason stop;
};

// Usage shows up twice in a normal stream: the message start gives the input count with a first
// output count, and the message delta gives the output total with input 0, as in usage(25, 1, 10)
// and later usage(0, 89). A stream without message_stop has no done() at its end and still no
// error. The long-line text is 20000 - 86 = 19914 bytes, more than the 8192-byte read buffer, so
// that line takes the copying path.
std::vector<FixtureCase> fixtureCases() {
  return {
      {"text_thinking_tool.sse",
       {usage(25, 1, 10), thinking("The user wants the entry point; read main.cpp."),
        text("I'll read \"src/main.cpp\" first.\n"),
        tool("toolu_01A09q90qw90lq917835lq9", "Read",
             "{\"file_path\": \"/work/src/main.cpp\", \"limit\": 200}"),
        usage(0, 89), done()},
       std::nullopt,
       ModelStopReason::ToolUse},
      {"two_tool_uses.sse",
       {usage(410, 1), tool("toolu_01", "Glob", "{\"pattern\":\"**/*.h\"}"),
        tool("toolu_02", "TodoRead", "{}"), usage(0, 57), done()},
       std::nullopt,
       ModelStopReason::ToolUse},
      // A failed search leaves the server tool open, so every later block stop repeats the
      // query.
      {"web_search_error.sse",
       {usage(2100, 1), query("weather today"), query("weather today"),
        text("The search is not available."), query("weather today"), usage(0, 12), done()},
       std::nullopt,
       ModelStopReason::EndTurn},
      {"error_overloaded.sse", {usage(30, 1)}, Error::ApiError, ModelStopReason::None},
      {"error_prompt_too_long.sse", {}, Error::ContextWindowExceeded, ModelStopReason::None},
      {"stop_max_tokens.sse",
       {usage(12, 1), text("The list goes on: one, two"), usage(0, 4096), done()},
       std::nullopt,
       ModelStopReason::MaxTokens},
      {"stop_refusal.sse",
       {usage(12, 1), text("I can't help with that."), usage(0, 9), done()},
       std::nullopt,
       ModelStopReason::Refusal},
      {"keepalives.sse",
       {usage(7, 1), text("typeless piece"), text(" and a piece without a type"), usage(0, 6),
        done()},
       std::nullopt,
       ModelStopReason::EndTurn},
      {"malformed_frames.sse",
       {usage(7, 1), text("still going"), done()},
       std::nullopt,
       ModelStopReason::None},
      {"long_line_20000.sse",
       {usage(5, 1), text(std::string(20000 - 86, 'x')), usage(0, 5000), done()},
       std::nullopt,
       ModelStopReason::EndTurn},
      {"no_message_stop.sse", {usage(5, 1), text("cut here")}, std::nullopt,
       ModelStopReason::None},
  };
}

// Whole body in one read, one byte per read, odd small reads, and reads just under the buffer.
constexpr std::size_t kChunkings[] = {SIZE_MAX, 1, 7, 8191};

// Runs each fixture under each read size, because a line feed, an escape or a multi-byte character
// may fall on a read boundary. With one byte per read, every line is pieced together from many
// reads and must still give the same events.
TEST(MessagesStream, FixturesGiveTheirEventsWhateverTheReadSizes) {
  for (const FixtureCase& c : fixtureCases()) {
    const std::string bytes = readFixture(c.file);
    for (std::size_t chunk : kChunkings) {
      SCOPED_TRACE(::testing::Message() << c.file << " chunk " << chunk);
      MessagesStreamState s = stateOver(memoryBody(bytes, chunk));
      const Pulled d = drain(s);
      EXPECT_EQ(d.events, c.events);
      EXPECT_EQ(d.error, c.error);
      EXPECT_EQ(s.stopReason, c.stop);
      // Whatever ended it, the next call reports the end at once.
      EXPECT_THAT(parseMessagesStream(s), IsOkAndHolds(std::nullopt));
      // Holds for the failed streams as well as the complete ones: no fixture may leave a
      // half-collected tool call marked as open.
      EXPECT_FALSE(s.toolInProgress);
    }
  }
}

TEST(MessagesStream, EventLinesChangeNothing) {
  const std::string bytes = readFixture("text_thinking_tool.sse");
  std::string withoutEvents;
  std::istringstream lines(bytes);
  for (std::string line; std::getline(lines, line);) {
    // getline drops the line feed, so it is put back; the blank lines between frames survive, and
    // the event lines are the sole difference between the two bodies.
    if (!line.starts_with("event:")) withoutEvents += line + "\n";
  }
  MessagesStreamState a = stateOver(memoryBody(bytes, SIZE_MAX));
  MessagesStreamState b = stateOver(memoryBody(withoutEvents, SIZE_MAX));
  EXPECT_EQ(drain(a).events, drain(b).events);
}

TEST(MessagesStream, WebSearchGivesQueryThenProgressAndResults) {
  const std::string bytes = readFixture("web_search_results.sse");
  for (std::size_t chunk : kChunkings) {
    SCOPED_TRACE(chunk);
    MessagesStreamState s = stateOver(memoryBody(bytes, chunk));
    const Pulled d = drain(s);
    ASSERT_FALSE(d.error);
    // Asserted, not merely expected, because the lines below index into the vector and would read
    // past its end if events were missing.
    ASSERT_EQ(d.events.size(), 6u);
    EXPECT_EQ(d.events[1], query("zoziri release notes"));
    const auto* result = std::get_if<WebSearchResult>(&d.events[2].payload);
    ASSERT_NE(result, nullptr);
    EXPECT_THAT(result->progress,
                StartsWith("\n⏺ Web Search(\"zoziri release notes\")\n  ⎿  Did 1 search in "));
    // The "ms" ending holds while less than a second passes between the search's start and its
    // result; from 1000 ms on the text switches to whole seconds. A run held up that long between
    // the two blocks would fail here.
    EXPECT_TRUE(result->progress.ends_with("ms\n")) << result->progress;
    EXPECT_THAT(result->content, StartsWith("[{\"type\":\"web_search_result\""));
    EXPECT_TRUE(result->content.ends_with("}]")) << result->content;
    EXPECT_TRUE(isCompleteJson(result->content).has_value());
    EXPECT_EQ(d.events[3], text("Two sources describe the release."));
    // A result block whose content is an array closes the server tool.
    // SearchErrorKeepsTheServerToolOpen covers the opposite case, where the content is an object.
    EXPECT_FALSE(s.serverToolInProgress);
  }
}

// The display query has to replace the model's query in two places, the query event and the
// progress text of the result; the recorded body still carries the model's own words.
TEST(MessagesStream, DisplayQueryReplacesTheModelsQuery) {
  MessagesStreamState s = stateOver(memoryBody(readFixture("web_search_results.sse"), SIZE_MAX));
  s.displayQuery = "what changed in 4.5?";
  const Pulled d = drain(s);
  ASSERT_EQ(d.events.size(), 6u);
  EXPECT_EQ(d.events[1], query("what changed in 4.5?"));
  EXPECT_THAT(std::get<WebSearchResult>(d.events[2].payload).progress,
              HasSubstr("Web Search(\"what changed in 4.5?\")"));
}

TEST(MessagesStream, SearchErrorKeepsTheServerToolOpen) {
  // After a result block whose content is an object, the server tool still takes fragments.
  std::string bytes = readFixture("web_search_error.sse");
  // Cuts the fixture just before its third block, so that the stream has no message_stop and the
  // line appended next is still read. If the fixture's text changed and find gave npos, substr
  // would keep the whole body and the extra fragment would come after the end of the message.
  bytes = bytes.substr(0, bytes.find("event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":2"));
  bytes +=
      "data: {\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":"
      "\"input_json_delta\",\"partial_json\":\"{\\\"more\\\":1}\"}}\n";
  MessagesStreamState s = stateOver(memoryBody(bytes, SIZE_MAX));
  drain(s);
  EXPECT_TRUE(s.serverToolInProgress);
  // Two JSON objects back to back show that the failed result did not clear the collected input:
  // the new fragment was appended to the old query. The fragments are stored decoded, so \" in the
  // payload is a plain quote here.
  EXPECT_EQ(s.serverToolInput, "{\"query\":\"weather today\"}{\"more\":1}");
}

// The collected input has an open string and no closing brace, yet the block stop hands it out
// byte for byte. Consumers of a tool event therefore can't assume that its input is valid JSON. No
// done() follows, because the body ends without message_stop.
TEST(MessagesStream, UnfinishedToolInputIsEmittedAnyway) {
  const std::string bytes =
      "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\","
      "\"id\":\"t1\",\"name\":\"Bash\",\"input\":{}}}\n"
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\"{\\\"command\\\": \\\"ls\"}}\n"
      "data: {\"type\":\"content_block_stop\"}\n";
  MessagesStreamState s = stateOver(memoryBody(bytes, SIZE_MAX));
  EXPECT_EQ(drain(s).events, std::vector<StreamEvent>{tool("t1", "Bash", "{\"command\": \"ls")});
}

// Trace: t1 opens and collects {"x": , then the start of t2 drops both the call and its fragment.
// t2 stops without any fragment, so its input becomes "{}". t3 is still open when message_stop
// arrives and gives no event, since a call is handed out at its block stop.
TEST(MessagesStream, NewToolStartDiscardsTheOpenOne) {
  const std::string bytes =
      "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\","
      "\"id\":\"t1\",\"name\":\"A\"}}\n"
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\"{\\\"x\\\":\"}}\n"
      "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\","
      "\"id\":\"t2\",\"name\":\"B\"}}\n"
      "data: {\"type\":\"content_block_stop\"}\n"
      "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\","
      "\"id\":\"t3\",\"name\":\"C\"}}\n"
      "data: {\"type\":\"message_stop\"}\n";
  MessagesStreamState s = stateOver(memoryBody(bytes, SIZE_MAX));
  EXPECT_EQ(drain(s).events, (std::vector<StreamEvent>{tool("t2", "B", "{}"), done()}));
  // The end of the message must also clear the abandoned t3, both the flag and the id, though no
  // block stop came for it.
  EXPECT_FALSE(s.toolInProgress);
  EXPECT_TRUE(s.toolId.empty());
}

TEST(MessagesStream, ErrorFrameOfTheContextWindowKeepsItsDetails) {
  MessagesStreamState s =
      stateOver(memoryBody(readFixture("error_prompt_too_long.sse"), SIZE_MAX));
  EXPECT_THAT(parseMessagesStream(s), ErrorIs(Error::ContextWindowExceeded));
  // The details must equal those read directly from the inner error object, which shows that the
  // parser passes on that object and not the whole frame. In this message 210345 is the size of
  // the prompt and 200000 the limit.
  EXPECT_EQ(s.contextWindowDetails,
            readContextWindowDetails("{\"type\":\"invalid_request_error\",\"message\":\"prompt is "
                                     "too long: 210345 tokens > 200000 maximum\"}"));
  EXPECT_EQ(s.contextWindowDetails.statedLimit, 200000u);
  EXPECT_THAT(parseMessagesStream(s), IsOkAndHolds(std::nullopt));

  MessagesStreamState other = stateOver(memoryBody(readFixture("error_overloaded.sse"), SIZE_MAX));
  EXPECT_THAT(drain(other).error, Error::ApiError);
  // An ordinary API error must leave the details empty, so that a caller can tell from them
  // whether any sizes were stated.
  EXPECT_FALSE(other.contextWindowDetails.anyPresent());
}

// Events read before the connection broke are still delivered, and the failure follows them. The
// same fixture with a clean end gives no error at all, so the outcome depends on how the body ends
// and not on the absent message_stop.
TEST(MessagesStream, BrokenBodyIsRequestFailed) {
  const std::string bytes = readFixture("no_message_stop.sse");
  for (std::size_t chunk : kChunkings) {
    SCOPED_TRACE(chunk);
    MessagesStreamState s = stateOver(memoryBody(bytes, chunk, /*failAtEnd=*/true));
    const Pulled d = drain(s);
    EXPECT_EQ(d.events, (std::vector<StreamEvent>{usage(5, 1), text("cut here")}));
    EXPECT_EQ(d.error, Error::RequestFailed);
    EXPECT_TRUE(s.terminal);
    EXPECT_THAT(parseMessagesStream(s), IsOkAndHolds(std::nullopt));
  }
}

TEST(MessagesStream, AbortFlagEndsTheStream) {
  AbortFlag abort{0};
  // With one byte per read, most of the body is still unread when the flag is set, so the second
  // call's Aborted comes from the flag and not from the end of the data.
  MessagesStreamState s = stateOver(memoryBody(readFixture("text_thinking_tool.sse"), 1));
  s.abortFlag = &abort;
  EXPECT_THAT(parseMessagesStream(s), IsOkAndHolds(::testing::Optional(usage(25, 1, 10))));
  abort.store(kAbortBit);
  EXPECT_THAT(parseMessagesStream(s), ErrorIs(Error::Aborted));
  // An abort is reported again on every call made here, unlike the other failures, after which the
  // next call reports a plain end.
  EXPECT_THAT(parseMessagesStream(s), ErrorIs(Error::Aborted));

  // A read failure after the abort is the abort too, and so is the end check after it.
  MessagesStreamState cut = stateOver(memoryBody("", 1, /*failAtEnd=*/true));
  AbortFlag later{0};
  cut.abortFlag = &later;
  // Replaces the body before the first call, which is when the parser sets up its reader. Setting
  // the flag inside the read puts the abort between the start of the read and its failure, so the
  // parser has to look at the flag again after a failed read or it would answer RequestFailed.
  cut.body = [&later](std::span<char>) -> std::expected<std::size_t, platform::http::Error> {
    later.store(kAbortBit);
    return std::unexpected(platform::http::Error::ReadFailed);
  };
  EXPECT_THAT(parseMessagesStream(cut), ErrorIs(Error::Aborted));
  EXPECT_THAT(parseMessagesStream(cut), ErrorIs(Error::Aborted));
  EXPECT_TRUE(cut.finished);
}

// A body of `size` bytes of 'a' with no line feed, then a text delta line and message_stop.
std::string bodyWithLongLine(std::size_t size) {
  // The run of 'a' doesn't begin with "data: ", so the line itself gives no event. The "after"
  // text that follows shows that the reader picked up again exactly at the next line. Its delta
  // has no "type" of its own and is still taken as text.
  std::string body(size, 'a');
  body +=
      "\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"after\"}}\n"
      "data: {\"type\":\"message_stop\"}\n";
  return body;
}

// A line of 16777216 bytes passes and one of 16777217 fails, counted without the line feed. Both
// read sizes matter: whole buffers at a time, and as much as the reader asks for.
TEST(MessagesStream, LineAtTheLimitIsReadAndOneMoreFails) {
  for (std::size_t chunk : {std::size_t{8192}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    MessagesStreamState ok = stateOver(memoryBody(bodyWithLongLine(kMessagesMaxLineBytes), chunk));
    EXPECT_EQ(drain(ok).events, (std::vector<StreamEvent>{text("after"), done()}));

    MessagesStreamState over =
        stateOver(memoryBody(bodyWithLongLine(kMessagesMaxLineBytes + 1), chunk));
    const Pulled d = drain(over);
    // The over-long line isn't skipped: the stream fails there, and the valid text line after it
    // is not delivered.
    EXPECT_TRUE(d.events.empty());
    EXPECT_EQ(d.error, Error::RequestFailed);
    EXPECT_THAT(parseMessagesStream(over), IsOkAndHolds(std::nullopt));
  }
}

TEST(MessagesStream, LongLineBufferIsReused) {
  std::string bytes;
  for (int i = 0; i < 3; ++i) bytes += readFixture("long_line_20000.sse");
  // At 4096 bytes per read, the 19914-byte text alone needs five reads or more, so the long-line
  // buffer is filled in several steps.
  MessagesStreamState s = stateOver(memoryBody(bytes, 4096));
  std::size_t texts = 0;
  std::size_t capacity = 0;
  for (;;) {
    auto next = parseMessagesStream(s);
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    if ((*next)->kind() == StreamEventKind::Text) {
      // Records the capacity at the first text event, when the long line has just been copied;
      // later texts would have to find it unchanged.
      if (texts++ == 0) capacity = s.reader.longLineCapacity();
      EXPECT_EQ(s.reader.longLineCapacity(), capacity);
    }
    if ((*next)->kind() == StreamEventKind::Done) break;  // the first copy ends the stream
  }
  // The fixture is in the body three times, but reading stops at the first Done, so one text is
  // counted.
  EXPECT_EQ(texts, 1u);
  EXPECT_GE(capacity, 20000u);
}

// A body with no payload is an empty stream, not a failure, and has no done() event because no
// message_stop was seen. The comment body also lacks a final line feed, so the last, unterminated
// line must be handled too.
TEST(MessagesStream, AStreamWithoutDataEndsCleanly) {
  for (std::string_view body : {"", "\n", ": only a comment", "event: ping\n\n"}) {
    SCOPED_TRACE(body);
    MessagesStreamState s = stateOver(memoryBody(std::string(body), SIZE_MAX));
    const Pulled d = drain(s);
    EXPECT_TRUE(d.events.empty());
    EXPECT_FALSE(d.error);
  }
}

TEST(MessagesStream, ThePayloadsFirstTypeAndFirstObjectOfEachNameDecide) {
  // Each payload's kind comes from its first "type" member and each object the handler reads
  // from the first object member of that name, wherever they stand and whatever repeats.
  struct Case {
    std::string_view name, payload;
    std::vector<StreamEvent> want;
  };
  // The two lookups treat repeats differently. The string lookup settles on the first "type": if
  // that is an object, there is no type and the payload gives nothing. The object lookup passes
  // over scalars, so "delta":"s" is skipped and the later object is used. In the "lost" case the
  // string "open," ends at the quote before delta; what follows is no key, the scan stops there,
  // and the delta is not found.
  const Case cases[] = {
      {"two deltas", R"({"type":"content_block_delta","delta":{"text":"first"},"delta":{"text":"second"}})",
       {text("first")}},
      {"a string delta before the object", R"({"delta":"s","type":"content_block_delta","delta":{"text":"obj"}})",
       {text("obj")}},
      {"type after its delta", R"({"delta":{"text":"late"},"index":0,"type":"content_block_delta"})",
       {text("late")}},
      {"an object type first", R"({"type":{"a":1},"type":"content_block_delta","delta":{"text":"x"}})", {}},
      {"a second type", R"({"type":"ping","type":"content_block_delta","delta":{"text":"x"}})", {}},
      {"a second type before the delta", R"({"type":"content_block_delta","type":"ping","delta":{"text":"x"}})",
       {text("x")}},
      {"two usages before the type", R"({"usage":{"output_tokens":7},"usage":{"output_tokens":9},"type":"message_delta"})",
       {usage(0, 7)}},
      {"usage before the delta", R"({"usage":{"output_tokens":7},"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})",
       {usage(0, 7)}},
      {"a malformed member after the delta", R"({"type":"content_block_delta","delta":{"text":"kept"},"x":)",
       {text("kept")}},
      {"the delta after a malformed member", R"({"type":"content_block_delta","x":"open,"delta":{"text":"lost"}})", {}},
      {"a message usage", R"({"message":{"usage":{"input_tokens":4}},"type":"message_start"})", {usage(4, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // There is no message_stop in these bodies, so a payload that gives nothing leaves an empty
    // event list and the stream ends without an error.
    const std::string bytes = "data: " + std::string(c.payload) + "\n\n";
    MessagesStreamState s = stateOver(memoryBody(bytes, SIZE_MAX));
    const Pulled p = drain(s);
    EXPECT_EQ(p.error, std::nullopt);
    EXPECT_EQ(p.events, c.want);
  }
}

// ---- registry interplay ----

void noCancel(void*) noexcept {}

// Sixteen reads 100 ms apart take about 1600 ms, more than twice the 700 ms limit. Output lines
// renew the entry about every 100 ms and it survives; comment lines don't count as output, so the
// entry fires some 700 ms after registration.
TEST(MessagesStream, OutputLinesStampTheEntryAndKeepalivesDoNot) {
  // An entry with a 700 ms limit: keepalives alone let it fire, output lines keep it alive.
  for (const bool output : {false, true}) {
    SCOPED_TRACE(output);
    InFlightRegistry registry;
    int key = 0;
    // The address of key is the entry's identity; the state's request field and the later
    // unregister call must use the same address. The cancel callback does nothing, so the body
    // keeps delivering after the entry has fired and the parser has to learn of the stall from the
    // registry.
    ASSERT_TRUE(registry.registerInFlight(nullptr, &key, &noCancel, 700).has_value());
    const std::string line = output ? "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"x\"}}\n"
                                    : ": keepalive\n";
    int reads = 0;
    MessagesStreamState s = stateOver(
        [&](std::span<char> out) -> std::expected<std::size_t, platform::http::Error> {
          // Reads 0 to 15 each deliver one whole line; the seventeenth call returns 0, the clean
          // end of the body. In the keepalive run even this clean end must come out as
          // StreamStalled.
          if (reads++ == 16) return 0;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          std::copy(line.begin(), line.end(), out.begin());
          return line.size();
        });
    s.registry = &registry;
    s.request = &key;
    const Pulled d = drain(s);
    EXPECT_EQ(d.error, output ? std::nullopt : std::optional(Error::StreamStalled));
    EXPECT_EQ(registry.stallInfoFor(&key).fired, !output);
    if (!output) {
      // The keepalives stamped the transport after the last output (the registration).
      const StallInfo info = registry.stallInfoFor(&key);
      // Transport was stamped by a keepalive roughly 100 ms or less before firing, while the
      // output idle time had reached the 700 ms limit. If keepalives were counted as output, or
      // not counted at all, the two values would not differ this way.
      EXPECT_LT(info.sinceTransportAtFire, info.idleAtFire);
    }
    registry.unregisterInFlight(&key);
  }
}

// ---- helpers ----

TEST(MessagesFieldScan, TopLevelLookups) {
  // Each text is given to both lookups, so a row also states which of the two must find nothing.
  struct Case {
    std::string_view text, key;
    std::optional<std::string_view> string, value;
  };
  // Some rows worth knowing: with "o" first a string and then an array, each lookup finds its own
  // kind. A bare number needs a ',' or '}' after it, so {"a":1,"b":2 has no "b": the 2 might be
  // the start of a longer number. A missing final brace does no harm to members already complete,
  // and a key with an escape matches only in its escaped spelling.
  const Case cases[] = {
      {R"({"type":"ping"})", "type", "ping", std::nullopt},
      {R"( {"a":{"type":"inner"},"type":"outer"})", "type", "outer", std::nullopt},
      {R"({"text":"a \"q\" b","type":"text_delta"})", "text", R"(a \"q\" b)", std::nullopt},
      {R"({"n" :  42 , "m":true})", "n", "42", std::nullopt},
      {R"({"n":42})", "m", std::nullopt, std::nullopt},
      {R"({"o":{"x":"}"},"o":[1])", "o", std::nullopt, R"({"x":"}"})"},
      {R"({"o":"str","o":[1,[2]]})", "o", "str", "[1,[2]]"},
      {"{\t\"k\"\t:\t\"v\"}", "k", "v", std::nullopt},
      {R"([{"type":"ping"}])", "type", std::nullopt, std::nullopt},
      {R"({"type":"unterminated)", "type", std::nullopt, std::nullopt},
      {R"({"a":{"b":1)", "a", std::nullopt, std::nullopt},
      {R"({"a":1,"b":2)", "b", std::nullopt, std::nullopt},
      {R"({"k\"ey":1})", "k\\\"ey", "1", std::nullopt},
      {"", "type", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(topLevelStringField(c.text, c.key), c.string);
    EXPECT_EQ(topLevelValueField(c.text, c.key), c.value);
  }
}

// The top level of one object read byte by byte, as the lookups define it: a backslash escapes
// the byte after it, a bracketed value ends at the bracket of its own kind that closes it
// (strings skipped), a bare value runs to the next ',' or '}' and is trimmed of spaces and
// tabs. The members up to the first malformed one.
struct ReferenceMember {
  // Both views point into the scanned text, which lets placeOf compare positions. A quoted value
  // excludes its quotes, a bracketed one includes its brackets, and a bare value has both flags
  // false.
  std::string_view key, value;
  bool quoted = false, bracketed = false;
};

std::vector<ReferenceMember> referenceTopLevel(std::string_view t) {
  constexpr std::size_t npos = std::string_view::npos;
  // Takes the index after an opening quote and returns that of the closing one. The byte after a
  // backslash is skipped unseen, so in q\\" the second backslash is used up by the first and the
  // quote does close the string.
  const auto stringEnd = [&](std::size_t i) {
    for (; i < t.size(); ++i) {
      if (t[i] == '\\') {
        ++i;
      } else if (t[i] == '"') {
        return i;
      }
    }
    return npos;
  };
  // Counts brackets of the opening kind alone, so {"a":[} ends at its brace although the '[' is
  // still open. In [1,{"b":"]"}] the inner ']' lies in a string and is jumped over, and the last
  // one brings the depth from 1 to 0. The opening bracket itself sets the depth to 1, so the count
  // can't go below zero.
  const auto bracketEnd = [&](std::size_t i) {
    const char open = t[i];
    const char close = open == '{' ? '}' : ']';
    std::size_t depth = 0;
    for (; i < t.size(); ++i) {
      if (t[i] == '"') {
        i = stringEnd(i + 1);
        if (i == npos) return npos;
      } else if (t[i] == open) {
        ++depth;
      } else if (t[i] == close && --depth == 0) {
        return i;
      }
    }
    return npos;
  };
  const auto isTrim = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<ReferenceMember> members;
  std::size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n')) ++i;
  // Anything but an object gives no members, including an array that holds objects. Only space,
  // tab and line feed may come before the brace; a carriage return there also means no members.
  if (i >= t.size() || t[i] != '{') return members;
  // Steps over the opening brace and loops until a return. The closing '}' leaves through the same
  // test as a malformed key, since neither is a quote, so what was collected so far is returned in
  // both cases. Extra commas between members are tolerated.
  for (++i;;) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == ',')) ++i;
    if (i >= t.size() || t[i] != '"') return members;
    const std::size_t keyEnd = stringEnd(i + 1);
    if (keyEnd == npos) return members;
    ReferenceMember m;
    m.key = t.substr(i + 1, keyEnd - i - 1);
    // Skips any mix of spaces, tabs and colons, so a missing or doubled colon is accepted. A line
    // feed is not skipped here: a value that starts on the next line is read as a bare value, line
    // feed and quotes included.
    for (i = keyEnd + 1; i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == ':');) ++i;
    if (i >= t.size()) return members;
    if (t[i] == '"') {
      const std::size_t e = stringEnd(i + 1);
      if (e == npos) return members;
      m.value = t.substr(i + 1, e - i - 1);
      m.quoted = true;
      i = e + 1;
    } else if (t[i] == '{' || t[i] == '[') {
      const std::size_t e = bracketEnd(i);
      if (e == npos) return members;
      m.value = t.substr(i, e - i + 1);
      m.bracketed = true;
      i = e + 1;
    } else {
      std::size_t e = i;
      while (e < t.size() && t[e] != ',' && t[e] != '}') ++e;
      // A bare value that runs into the end of the text is dropped, because a cut number looks
      // just like a complete one.
      if (e == t.size()) return members;
      std::string_view v = t.substr(i, e - i);
      while (!v.empty() && isTrim(v.front())) v.remove_prefix(1);
      while (!v.empty() && isTrim(v.back())) v.remove_suffix(1);
      m.value = v;
      // Stays on the ',' or '}' that ended the value: the comma is skipped on the next round, and
      // the brace ends the scan. An empty value, as in {"a":}, still counts as a member.
      i = e;
    }
    members.push_back(m);
  }
}

// A lookup's answer as the text it points at, so that equal answers are the same bytes.
std::optional<std::pair<const char*, std::size_t>> placeOf(std::optional<std::string_view> v) {
  // Compares address and length instead of content. In {"a":1,"a":1} a lookup that wrongly took
  // the second member would return equal text and pass a plain comparison.
  if (!v) return std::nullopt;
  return std::pair(v->data(), v->size());
}

TEST(MessagesFieldScan, TopLevelLookupsReadRandomObjectsAsAByteByByteReading) {
  // The pieces mix whole members with fragments such as a lone quote, a lone backslash and
  // unmatched brackets, so that joining them gives objects broken in many places as well as valid
  // ones.
  static constexpr std::string_view kPieces[] = {
      R"("type":"content_block_delta")", R"("type":)", R"("index":0)", R"("delta":{)",
      R"("text":"a \"q\" b")", R"("text":)", R"("partial_json":"{\"a\":1}")", R"("usage":{"output_tokens":3})",
      R"("a":[1,{"b":"]"}])", R"("a":)", R"("s":"q\\")", R"(\")", R"(\\)", R"(\)", "\"", "{", "}", "[",
      "]", ":", ",", " ", "\t", "\n", "x", "12", "true", R"(x"y)", R"("k\"ey":1)",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t1","name":"Read","input":{}}})"};
  static constexpr std::string_view kKeys[] = {"type", "delta", "text", "a", "usage", "index",
                                               "s", "content_block", "k\\\"ey"};
  // The seed is fixed and numbers are taken with % rather than a library distribution. The
  // standard defines mt19937's output but not that of the distributions, so a failing text comes
  // up again on every platform.
  std::mt19937 rng(20261227);
  std::vector<std::string> texts;
  const std::string recorded = readFixture("text_thinking_tool.sse");
  for (std::size_t at = recorded.find("data: "); at != std::string::npos;
       at = recorded.find("data: ", at + 1)) {
    // Takes the payload between the 6-byte "data: " and the line feed: with the prefix at 100 and
    // the line feed at 130, 24 bytes from 106. Each payload is then added at every cut length,
    // from empty to whole, which puts the end of input after each byte once.
    const std::string line = recorded.substr(at + 6, recorded.find('\n', at) - at - 6);
    for (std::size_t cut = 0; cut <= line.size(); ++cut) texts.push_back(line.substr(0, cut));
  }
  for (int k = 0; k < 6000; ++k) {
    std::string text = rng() % 5 == 0 ? "" : "{";
    for (std::size_t n = rng() % 60; n > 0; --n) text += kPieces[rng() % std::size(kPieces)];
    // Cuts about a third of the texts to a shorter length. The check for an empty text comes first
    // because a remainder by zero is undefined.
    if (rng() % 3 == 0 && !text.empty()) text.resize(rng() % text.size());
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::vector<ReferenceMember> members = referenceTopLevel(text);
    for (std::string_view key : kKeys) {
      std::optional<std::string_view> string, value;
      // Mirrors the string lookup: the first member with the key decides, and a bracketed one
      // means no answer even if a string follows under the same key.
      for (const ReferenceMember& m : members) {
        if (m.key != key) continue;
        if (!m.bracketed) string = m.value;
        break;
      }
      // Mirrors the object lookup, which goes on past strings and scalars until it meets a
      // bracketed member with that key.
      for (const ReferenceMember& m : members) {
        if (m.key == key && m.bracketed) {
          value = m.value;
          break;
        }
      }
      EXPECT_EQ(placeOf(topLevelStringField(text, key)), placeOf(string)) << key;
      EXPECT_EQ(placeOf(topLevelValueField(text, key)), placeOf(value)) << key;
    }
  }
}

TEST(MessagesFieldScan, LongValuesWithEscapesAtEveryOffset) {
  // Escaped quotes and backslashes on both sides of the scanner's 16-byte steps.
  for (std::size_t length = 0; length < 80; ++length) {
    // Steps of 3 alternate between even and odd offsets, so both the escaped quote and the escaped
    // backslash get tried. Each replaces one byte with two, which makes raw one byte longer than
    // length.
    for (std::size_t at = 0; at < length; at += 3) {
      std::string raw(length, 'a');
      raw.replace(at, 1, at % 2 == 0 ? "\\\"" : "\\\\");
      // The nested string ends in a brace, which must not close the object around it. The second
      // copy of raw starts at byte 21 + length, so a growing length slides it across the 16-byte
      // steps. The inner "s" differs from the outer one by that brace, so a lookup that went into
      // nested objects would be noticed.
      const std::string object = "{\"x\":{\"s\":\"" + raw + "}\"},\"s\":\"" + raw + "\"}";
      SCOPED_TRACE(object);
      EXPECT_EQ(topLevelStringField(object, "s"), raw);
      EXPECT_EQ(topLevelValueField(object, "x"), "{\"s\":\"" + raw + "}\"}");
    }
  }
}

TEST(MessagesFieldScan, Classification) {
  struct Case {
    std::string_view payload;
    MessagesEventKind kind;
  };
  // Type names are case-sensitive, and a "type" inside a nested object doesn't count. Text that
  // isn't an object is Other and not an error.
  const Case cases[] = {
      {R"({"type":"message_start"})", MessagesEventKind::MessageStart},
      {R"({"type":"content_block_start"})", MessagesEventKind::ContentBlockStart},
      {R"({"index":0,"type":"content_block_delta"})", MessagesEventKind::ContentBlockDelta},
      {R"({"type":"content_block_stop"})", MessagesEventKind::ContentBlockStop},
      {R"({"type":"message_delta"})", MessagesEventKind::MessageDelta},
      {R"({"type":"message_stop"})", MessagesEventKind::MessageStop},
      {R"({"type": "ping"})", MessagesEventKind::Ping},
      {R"({"type":"error"})", MessagesEventKind::Error},
      {R"({"type":"Ping"})", MessagesEventKind::Other},
      {R"({"delta":{"type":"ping"}})", MessagesEventKind::Other},
      {"not json", MessagesEventKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(classifyMessagesEvent(c.payload), c.kind);
  }
}

TEST(MessagesFieldScan, KeepaliveLines) {
  struct Case {
    std::string_view line;
    bool keepalive;
  };
  // A line that isn't recognised counts as model output and would refresh the in-flight entry;
  // "id: 1" and an empty "data:" are such lines. The event name must match as a whole, so "pings"
  // is no ping. The space after the colon is optional here, although the parser itself takes
  // payloads only from lines that begin with "data: ".
  const Case cases[] = {
      {"", true},
      {" \t\r", true},
      {": comment", true},
      {"  :x", true},
      {"event: ping", true},
      {"event:ping\r", true},
      {"event: pings", false},
      {"event: message_start", false},
      {"data: {\"type\":\"ping\"}", true},
      {"data:{\"type\": \"ping\"}\r", true},
      {"data: {\"type\":\"content_block_delta\"}", false},
      {"data: ping", false},
      {"data:", false},
      {"id: 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(isKeepaliveLine(c.line), c.keepalive);
  }
}

TEST(MessagesFieldScan, Usage) {
  EXPECT_EQ(parseMessagesUsage(R"({"input_tokens":12,"cache_read_input_tokens":5})"),
            (TokenUsage{12, 0, 5, 0}));
  EXPECT_EQ(parseMessagesUsage(R"({"cache_creation_input_tokens": 7,"output_tokens":	3})"),
            (TokenUsage{0, 3, 0, 7}));
  // The largest 64-bit count is read exactly, and one more gives 0: an overflowing number is
  // treated as unreadable, neither wrapped nor held at the maximum.
  EXPECT_EQ(parseMessagesUsage(R"({"input_tokens":18446744073709551615})").inputTokens,
            UINT64_MAX);
  EXPECT_EQ(parseMessagesUsage(R"({"input_tokens":18446744073709551616})").inputTokens, 0u);
  EXPECT_EQ(parseMessagesUsage(R"({"input_tokens":null})").inputTokens, 0u);
}

TEST(MessagesFieldScan, WebSearchProgress) {
  MessagesStreamState s;
  s.serverToolInput = R"({"query": "zoziri"})";
  struct Case {
    std::optional<std::uint64_t> elapsed;
    std::string_view duration;
  };
  // Below 1000 ms the time is shown in milliseconds, from there on in seconds rounded to the
  // nearest, so 1499 gives 1s and 1500 gives 2s.
  const Case cases[] = {{1499, "1s"}, {1500, "2s"}, {999, "999ms"}, {1000, "1s"},
                        {0, "0ms"},   {std::nullopt, "0ms"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    s.serverToolStartMs = c.elapsed ? std::optional<std::uint64_t>(100000) : std::nullopt;
    // In the row without an elapsed time the clock reads 100007 and the start is unset; the answer
    // must be 0ms, not the clock reading itself.
    auto got = formatWebSearchProgressAt(s, 100000 + c.elapsed.value_or(7));
    EXPECT_THAT(got, IsOkAndHolds(fmt::format(
                         "\n⏺ Web Search(\"zoziri\")\n  ⎿  Did 1 search in {}\n", c.duration)));
  }
  // A clock reading before the start counts as 0.
  s.serverToolStartMs = 5000;
  EXPECT_THAT(formatWebSearchProgressAt(s, 10), IsOkAndHolds(HasSubstr("in 0ms\n")));
}

// Thirty-five two-byte characters make 70 bytes, and the cut at 60 falls between two of them,
// leaving 30. With "a" in front, characters start at odd offsets, so byte 60 is the second half of
// the one at 59; the cut moves back to 59 bytes, "a" and 29 characters. A query of exactly 60
// bytes is left whole.
TEST(MessagesFieldScan, ProgressQueryIsCutAtACharacterBoundary) {
  MessagesStreamState s;
  std::string twoByte;
  for (int i = 0; i < 35; ++i) twoByte += "é";  // 70 bytes
  s.displayQuery = twoByte;
  EXPECT_THAT(formatWebSearchProgressAt(s, 0),
              IsOkAndHolds(HasSubstr("(\"" + twoByte.substr(0, 60) + "\")")));
  s.displayQuery = "a" + twoByte;  // offset 60 is a continuation byte
  EXPECT_THAT(formatWebSearchProgressAt(s, 0),
              IsOkAndHolds(HasSubstr("(\"" + s.displayQuery.substr(0, 59) + "\")")));
  s.displayQuery = std::string(60, 'q');
  EXPECT_THAT(formatWebSearchProgressAt(s, 0),
              IsOkAndHolds(HasSubstr("(\"" + std::string(60, 'q') + "\")")));
}

TEST(MessagesFieldScan, CompleteJson) {
  EXPECT_THAT(isCompleteJson("{}"), IsOk());
  EXPECT_THAT(isCompleteJson(R"({"a":[1,2,{"b":null}]})"), IsOk());
  EXPECT_THAT(isCompleteJson(R"({"a":)"), ErrorIs(Error::InvalidJson));
  // Each half is valid alone; the text fails because something follows the first document. Empty
  // text fails too, since it holds no document.
  EXPECT_THAT(isCompleteJson("{} {}"), ErrorIs(Error::InvalidJson));
  EXPECT_THAT(isCompleteJson(""), ErrorIs(Error::InvalidJson));
}

// ---- log lines ----

// The child side: each scenario runs only inside the child process of LogLines below, with the
// logger at debug for module "stream".
TEST(MessagesStreamLogChild, DISABLED_Malformed) {
  // The child scenarios make no expectations on events. They exist to write log lines, which the
  // parent test reads and judges.
  MessagesStreamState s = stateOver(memoryBody(readFixture("malformed_frames.sse"), SIZE_MAX));
  drain(s);
}
TEST(MessagesStreamLogChild, DISABLED_TooLong) {
  MessagesStreamState s =
      stateOver(memoryBody(bodyWithLongLine(kMessagesMaxLineBytes + 1), 8192));
  drain(s);
}
TEST(MessagesStreamLogChild, DISABLED_Broken) {
  // The last argument makes the body fail at its end, after the ping line has been read in 4-byte
  // pieces.
  MessagesStreamState s = stateOver(memoryBody("data: {\"type\":\"ping\"}\n", 4, true));
  drain(s);
}
TEST(MessagesStreamLogChild, DISABLED_Frames) {
  // The order of the files fixes the order of the lines expected by FrameLines; a new fixture here
  // needs its lines at the matching place there.
  for (std::string_view f : {"stop_max_tokens.sse", "error_overloaded.sse",
                             "error_prompt_too_long.sse", "two_tool_uses.sse"}) {
    MessagesStreamState s = stateOver(memoryBody(readFixture(f), SIZE_MAX));
    drain(s);
  }
  // A tool call whose input stops at {"a": , five bytes that are not complete JSON, to bring out
  // the warning for invalid input.
  MessagesStreamState bad = stateOver(memoryBody(
      "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\","
      "\"id\":\"t1\",\"name\":\"Bash\"}}\n"
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\"{\\\"a\\\":\"}}\n"
      "data: {\"type\":\"content_block_stop\"}\n",
      SIZE_MAX));
  drain(bad);
}

// Runs one child scenario and returns its "stream" lines as "LEVEL text".
std::vector<std::string> streamLogLines(std::string_view scenario) {
  const auto run = stream_testing::runChildTest(
      "error,stream:debug", fmt::format("MessagesStreamLogChild.DISABLED_{}", scenario), 120000);
  // ASSERT macros return without a value and can't be used in a function that returns a vector, so
  // the failure is recorded here and the next line leaves by hand.
  EXPECT_TRUE(run.has_value());
  if (!run) return {};
  EXPECT_EQ(run->exitCode, 0u) << run->standardOutput;
  std::vector<std::string> out;
  std::istringstream lines(run->standardError);
  // Matches the module, the request tag and the colour reset that ends a line's prefix. Lines from
  // other modules or other requests don't contain it and are dropped.
  const std::string tagged = " stream req=0000abcd0001]\x1b[0m ";
  for (std::string line; std::getline(lines, line);) {
    // The "m[" is the end of a colour code followed by the bracket that opens the prefix, so the
    // level stands between it and the tag. A line with m[WARN, the tag and then "takeLine failed:
    // ReadFailed" becomes "WARN takeLine failed: ReadFailed".
    const std::size_t open = line.find("m[");
    const std::size_t at = line.find(tagged);
    if (open == std::string::npos || at == std::string::npos) continue;
    out.push_back(line.substr(open + 2, at - open - 2) + " " + line.substr(at + tagged.size()));
  }
  return out;
}

TEST(MessagesStreamLogs, MalformedFramesLogOnlyTheirEventLine) {
  const auto lines = streamLogLines("Malformed");
  auto has = [&](std::string_view want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  };
  // line_len counts the whole line with its 6-byte "data: ": 15 bytes of "not json at all" give
  // 21, and "[]" gives 8.
  EXPECT_TRUE(has("DEBUG event: unknown line_len=21 data=not json at all"));
  EXPECT_TRUE(has("DEBUG event: unknown line_len=8 data=[]"));
  EXPECT_TRUE(has("DEBUG event: unknown line_len=48 data={\"type\":\"mystery_event\",\"payload\":{\"a\":1}}"));
  EXPECT_TRUE(has("INFO stop_reason: something_new"));
  EXPECT_TRUE(has("INFO message_stop"));
  // Bad payloads from the server must not raise warnings; the debug event line is their only
  // trace.
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("WARN")) << l;
}

TEST(MessagesStreamLogs, TooLongLine) {
  // One failure is logged at three levels, from the long-line copy outwards, and the order is
  // checked. The log names the cause, StreamTooLong, while the caller of the parser gets
  // RequestFailed.
  EXPECT_THAT(streamLogLines("TooLong"),
              ElementsAre("WARN streamDelimiterLimit failed: StreamTooLong",
                          "WARN takeLine failed: StreamTooLong",
                          "WARN event_iter.next failed: StreamTooLong"));
}

TEST(MessagesStreamLogs, BrokenConnection) {
  // There is no streamDelimiterLimit line here, because that one belongs to the copying of long
  // lines and this body's line fits the buffer.
  EXPECT_THAT(streamLogLines("Broken"),
              ElementsAre("DEBUG event: ping line_len=21 data={\"type\":\"ping\"}",
                          "WARN takeLine failed: ReadFailed",
                          "WARN event_iter.next failed: ReadFailed"));
}

TEST(MessagesStreamLogs, FrameLines) {
  std::vector<std::string> lines;
  for (const std::string& l : streamLogLines("Frames")) {
    // Debug lines are left out because every payload writes one; what remains is the sequence an
    // operator sees at the info level.
    if (!l.starts_with("DEBUG")) lines.push_back(l);
  }
  EXPECT_THAT(
      lines,
      ElementsAre(
          "INFO message_start",
          "WARN response hit max_tokens limit — increase max_tokens in request to get longer "
          "replies",
          "INFO message_stop", "INFO message_start",
          "WARN API error event: {\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}",
          "WARN API error event surfaced",
          "WARN API error event: {\"type\":\"invalid_request_error\",\"message\":\"prompt is too "
          "long: 210345 tokens > 200000 maximum\"}",
          "WARN context-window-exceeded error event surfaced", "INFO message_start",
          "INFO tool_use_start id=toolu_01 name=Glob",
          "INFO tool_use complete id=toolu_01 name=Glob input_bytes=20",
          "INFO tool_use_start id=toolu_02 name=TodoRead",
          "INFO tool_use complete id=toolu_02 name=TodoRead input_bytes=2",
          "INFO stop_reason: tool_use", "INFO message_stop", "INFO tool_use_start id=t1 name=Bash",
          "WARN tool input invalid JSON (emitted anyway, repaired downstream): {\"a\":",
          "INFO tool_use complete id=t1 name=Bash input_bytes=5"));
}

}  // namespace
}  // namespace engine::providers
