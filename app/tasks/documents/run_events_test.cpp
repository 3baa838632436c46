/*
 * Checks the run-event reader by feeding it JSON documents written out by hand and comparing
 * either the error number or the fields of the event that comes back. Small helper functions build
 * documents from fragments of raw JSON, so a row can change a single member and leave the rest
 * sound. The shared fixture hands its counting allocator to the parser and requires all blocks
 * back when a test ends. Further tests refuse one allocation after another, look into freed blocks
 * for leftover text, cut texts to a limit, and call the kind lookup, ordinal, tool identity and
 * classifying functions directly.
 */
#include "app/tasks/documents/run_events.h"

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

// One line of a table test: the document, and the error number its parse must give, 0 for a
// document that is read.
struct Row {
  std::string document;
  std::uint16_t error;
};

// The parsed events own memory taken from alloc, so they have to be gone before the fixture is.
// Events declared in a test body meet this without further care, as the body's locals are
// destroyed before TearDown runs.
class RunEventsTest : public ::testing::Test {
 protected:
  // Runs after the test body has returned and its events are destroyed, so a block still live here
  // was lost by the parser or by cutShownTexts, not merely held by an event in use.
  void TearDown() override { EXPECT_EQ(alloc.liveBlocks(), 0u); }
  ParsedRunEvent parse(std::string_view document) { return parseRunEvent(alloc.allocator(), document); }
  // Parses each row in turn and lets its event go before the next one. The failure message shows
  // the first 200 bytes of the document, because some rows carry texts of more than 260,000 bytes.
  void expectRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      ParsedRunEvent e = parse(row.document);
      EXPECT_EQ(e.error, row.error) << row.document.substr(0, 200);
      // A failed record must hold no arena by the time it is returned. This is asked while the
      // event is still alive, so a release left to its destructor would not pass.
      if (e.error != 0) {
        EXPECT_FALSE(e.arena.active()) << row.document.substr(0, 200);
      }
    }
  }
  TestStateAllocator alloc;
};

constexpr std::uint16_t kOk = 0;
// The expected numbers are taken from errorNumber, so the tables follow the Error enumeration and
// need no edit if its numbering changes.
const std::uint16_t kMalformed = errorNumber(Error::MalformedJson);
const std::uint16_t kInvalid = errorNumber(Error::InvalidPayload);
const std::uint16_t kUnknownTag = errorNumber(Error::UnknownTag);

// Separates the two refusals at the outermost level. Text that is not well-formed JSON is
// MalformedJson, while well-formed JSON of the wrong shape is InvalidPayload. The rows also fix
// which of the two is reported when a document has both faults.
TEST_F(RunEventsTest, EnvelopeAndSyntax) {
  // A first token that already rules out an event wins over later damage: "[1," is InvalidPayload
  // though the array never closes. A fault inside the text read so far still counts, so "["
  // followed by the byte 0xFF is MalformedJson. After a non-empty object the rest matters too: a
  // complete text_chunk followed by x is MalformedJson, while trailing spaces and a newline are
  // accepted. The single-member rule holds for unknown kinds as well, hence the refusal of
  // future_kind beside x.
  expectRows({
      {"{\"text_chunk\":\"hi\"}", kOk},
      {"{\"stream_done\":{}}", kOk},
      {"{\"stream_done\":null}", kInvalid},
      {"{\"stream_done\":{\"a\":1}}", kInvalid},
      {"[1]", kInvalid},
      {"\"text\"", kInvalid},
      {"{}", kInvalid},
      {"", kMalformed},
      {"{\"text_chunk\":\"hi\"}x", kMalformed},
      {"{\"text_chunk\":\"hi\"", kMalformed},
      {"{\"text_chunk\":\"hi\"}  \n", kOk},
      // The first token decides before a fault further on: no object, or an empty one.
      {"[1,", kInvalid},
      {" {} x", kInvalid},
      {"{}{", kInvalid},
      {"\"a\" x", kInvalid},
      {"1 2", kInvalid},
      {"true false", kInvalid},
      {"tru", kMalformed},
      {"  ", kMalformed},
      {"{", kMalformed},
      {"{ x", kMalformed},
      {"{\"a\" 1}", kMalformed},
      {"\"a", kMalformed},
      {"[\xFF", kMalformed},
      {"\"\\ud800\" x", kMalformed},
      {"{\"text_chunk\":\"h\xFF\"}", kMalformed},
      {"{\"text_chunk\":\"\xC0\xAF\"}", kMalformed},
      {"{\"text_chunk\":\"\\udc00\"}", kMalformed},
      {"{\"text_chunk\":\"\\ud83d x\"}", kMalformed},
      {"{\"text_chunk\":\"\\\\udc00\"}", kOk},  // an escaped backslash, then plain letters
      {"{\"text_chunk\":\"\\ud83d\\u0041\"}", kMalformed},
      {"{\"text_chunk\":\"\\ud83d\\ue000\"}", kMalformed},  // a high half before no low half
      {"{\"text_chunk\":\"\\udbff\\udfff\"}", kOk},
      {"{\"text_chunk\":\"\\ud800\\udc00\\udc00\"}", kMalformed},
      {"{\"text_chunk\":\"hi\",\"usage\":{}}", kInvalid},
      {"{\"text_chunk\":{}}", kInvalid},
      {"{\"text_chunk\":3}", kInvalid},
      {"{\"future_kind\":1,\"x\":2}", kInvalid},
      {"{\"tool_start\":{\"id\":\"a\",\"name\":\"b\",\"input\":\"c\",\"extra\":[1,\"x\",{\"y\":null}]}}", kOk},
      {"{\"tool_start\":{\"id\":\"a\",\"id\":\"a\",\"name\":\"b\",\"input\":\"c\"}}", kInvalid},
      {"{\"tool_start\":{\"id\":\"a\",\"name\":\"b\"}}", kInvalid},
      {std::string(300, '[') + std::string(300, ']'), kInvalid},  // an array, however deep: no object
      // Any key twice is refused: an optional one, an unknown one.
      {"{\"tool_result\":{\"id\":\"t\",\"name\":\"N\",\"input\":\"\",\"content\":\"\",\"is_error\":false,"
       "\"elapsed_ms\":1,\"elapsed_ms\":1}}", kInvalid},
      {"{\"tool_start\":{\"id\":\"a\",\"name\":\"b\",\"input\":\"c\",\"x\":1,\"x\":2}}", kInvalid},
      // A number no double holds is well-formed: skipped unknown, refused where it is read.
      {"{\"output_segment_begin\":{\"index\":1,\"turn\":2,\"group\":3,\"later\":[1e400,-2e308]}}", kOk},
      {"{\"output_segment_begin\":{\"index\":1e400,\"turn\":2,\"group\":3}}", kInvalid},
      {"{\"text_chunk\":1e400}", kInvalid},
      {"{\"future_kind\":{\"n\":1e400}}", kOk},
  });
}

// Reads plain text and one character beyond the 16-bit range, which JSON writes as two escapes
// that have to be joined into a single character.
TEST_F(RunEventsTest, TextChunkAndSurrogatePair) {
  ParsedRunEvent hi = parse("{\"text_chunk\":\"hi\"}");
  ASSERT_EQ(hi.error, 0);
  // TextChunk is also the value a fresh ParsedRunEvent starts with, so this line alone proves
  // little. The std::get below does the rest, since it throws if the payload holds another
  // alternative.
  EXPECT_EQ(hi.kind, RunEventKind::TextChunk);
  EXPECT_EQ(std::get<TextChunkEvent>(hi.payload).text.view(), "hi");
  // The halves join as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, whose UTF-8 form is the four
  // bytes F0 9F 98 80. Encoding each half by itself would give six bytes that are not valid UTF-8.
  ParsedRunEvent pair = parse("{\"text_chunk\":\"\\ud83d\\ude00\"}");
  ASSERT_EQ(pair.error, 0);
  EXPECT_EQ(std::get<TextChunkEvent>(pair.payload).text.view(), "\xF0\x9F\x98\x80");
  ParsedRunEvent done = parse("{\"stream_done\":{}}");
  EXPECT_EQ(done.kind, RunEventKind::StreamDone);
}

// A kind the reader does not know is no error: the event comes back with unrecognised set and with
// its name and payload as texts.
TEST_F(RunEventsTest, UnrecognisedKindKeptOpaque) {
  ParsedRunEvent e = parse("{\"future_kind\": {\"n\": 1.5}}");
  ASSERT_EQ(e.error, 0);
  EXPECT_TRUE(e.unrecognised);
  EXPECT_EQ(e.unrecognisedName.view(), "future_kind");
  // The payload is written anew from its values, not copied from the document. The space after the
  // colon is gone and 1.5 has become 1.5e0, so nobody may expect the payload to match the source
  // byte for byte.
  EXPECT_EQ(e.unrecognisedPayload.view(), "{\"n\":1.5e0}");
}

// The argument is pasted in as raw JSON, so a caller can give a number, a quoted number or a value
// of the wrong type for the same member.
std::string progress(std::string_view toolCalls) {
  return "{\"progress\":{\"turn\":1,\"tool_name\":\"Read\",\"tool_input\":\"{}\",\"tool_calls\":" + std::string(toolCalls) +
         "}}";
}

// An integer member is judged by its value and not by its spelling: a number, a string of digits,
// a zero fraction and an exponent form all give 7.
TEST_F(RunEventsTest, IntegerForms) {
  for (std::string_view form : {"7", "\"7\"", "7.0", "7e0"}) {
    ParsedRunEvent e = parse(progress(form));
    ASSERT_EQ(e.error, 0) << form;
    EXPECT_EQ(std::get<ProgressEvent>(e.payload).toolCalls, 7u) << form;
  }
  // 4294967295 is the largest 32-bit value and is kept. 4294967296 has to be refused, because
  // storing it in 32 bits would turn it into 0 without a sign of trouble. 7.5 has no whole value,
  // and a boolean is not taken as 0 or 1.
  expectRows({{progress("7.5"), kInvalid}, {progress("4294967296"), kInvalid}, {progress("4294967295"), kOk},
              {progress("true"), kInvalid}});
}

// Both arguments are raw JSON, so a phase given by name needs its own quotation marks. The
// remaining members are sound, which leaves the phase or the tool list as the sole cause of a
// refusal.
std::string runState(std::string_view phase, std::string_view tools = "[]") {
  return "{\"run_state\":{\"run_id\":1,\"transition_seq\":2,\"phase\":" + std::string(phase) +
         ",\"turn\":0,\"tool_calls\":0,\"in_flight_tools\":" + std::string(tools) + "}}";
}

// A phase may be given by its name, its ordinal or its ordinal in quotes, and the three forms end
// in the same stored number.
TEST_F(RunEventsTest, EnumerationForms) {
  for (std::string_view form : {"\"waiting_ui\"", "3", "\"3\""}) {
    ParsedRunEvent e = parse(runState(form));
    ASSERT_EQ(e.error, 0) << form;
    EXPECT_EQ(std::get<RunStateEvent>(e.payload).phase, 3u) << form;
  }
  // Enumerations are stricter than counters: 3.0 is refused here, while a counter takes 7.0. 11 is
  // one past the last phase, names are compared with their case, and the quoted "-0" is refused
  // although parseEngineOrdinal by itself reads it as 0. The last two rows show that the tool list
  // may not be null and that an entry needs its name.
  expectRows({{runState("11"), kInvalid},
              {runState("\"Waiting_ui\""), kInvalid},
              {runState("3.0"), kInvalid},
              {runState("\"-0\""), kInvalid},
              {runState("1", "null"), kInvalid},
              {runState("1", "[{\"tool_call_id\":\"t\"}]"), kInvalid}});
  ParsedRunEvent e = parse(runState("1", "[{\"tool_call_id\":\"t\",\"name\":\"Read\"}]"));
  ASSERT_EQ(e.error, 0);
  // This is a reference into the event's own payload, and the texts lie in its arena, so e has to
  // stay alive for as long as s is used.
  const auto& s = std::get<RunStateEvent>(e.payload);
  ASSERT_EQ(s.inFlightTools.count, 1u);
  EXPECT_EQ(s.inFlightTools.items[0].name.view(), "Read");
  EXPECT_EQ(s.inFlightTools.items[0].toolCallId.view(), "t");
}

// Usage, context warning, compaction and retry: each member lands in its own field, optional
// ones take their defaults when absent, and null is no value for any of them.
TEST_F(RunEventsTest, BookkeepingEventsReadTheirMembersAndDefaults) {
  {
    // The four counters are optional, so an empty object is a sound usage event with zero in each
    // of them.
    ParsedRunEvent e = parse(R"({"usage":{}})");
    ASSERT_EQ(e.error, 0);
    const auto& u = std::get<UsageEvent>(e.payload);
    // The counters are unsigned and cannot cancel each other out as negative numbers would, so one
    // sum is enough to show a stray small value in any of the four.
    EXPECT_EQ(u.inputTokens + u.outputTokens + u.cacheReadInputTokens + u.cacheCreationInputTokens, 0u);
  }
  {
    // Gives one member alone, so a reader that shifted its fields by one would put the 5 in a
    // neighbour that is expected to be 0.
    ParsedRunEvent e = parse(R"({"usage":{"output_tokens":5}})");
    ASSERT_EQ(e.error, 0);
    const auto& u = std::get<UsageEvent>(e.payload);
    EXPECT_EQ(u.inputTokens, 0u);
    EXPECT_EQ(u.outputTokens, 5u);
    EXPECT_EQ(u.cacheReadInputTokens, 0u);
    EXPECT_EQ(u.cacheCreationInputTokens, 0u);
  }
  {
    // The members come in the reverse of the struct's order with differing values, so they must be
    // matched by name. The largest 64-bit value also shows that the number does not pass through a
    // double, which would round it up to 2^64 and out of range.
    ParsedRunEvent e = parse(
        R"({"usage":{"cache_creation_input_tokens":4,"cache_read_input_tokens":3,"output_tokens":2,"input_tokens":18446744073709551615}})");
    ASSERT_EQ(e.error, 0);
    const auto& u = std::get<UsageEvent>(e.payload);
    EXPECT_EQ(u.inputTokens, UINT64_MAX);
    EXPECT_EQ(u.outputTokens, 2u);
    EXPECT_EQ(u.cacheReadInputTokens, 3u);
    EXPECT_EQ(u.cacheCreationInputTokens, 4u);
  }
  {
    // The reversed order and the values 10 to 40 make any swap of two thresholds visible.
    ParsedRunEvent e = parse(
        R"({"context_warning":{"level":"high","blocking_limit":40,"auto_compact_threshold":30,"warning_threshold":20,"current_tokens":10}})");
    ASSERT_EQ(e.error, 0);
    const auto& w = std::get<ContextWarningEvent>(e.payload);
    EXPECT_EQ(w.currentTokens, 10u);
    EXPECT_EQ(w.warningThreshold, 20u);
    EXPECT_EQ(w.autoCompactThreshold, 30u);
    EXPECT_EQ(w.blockingLimit, 40u);
    EXPECT_EQ(w.level.view(), "high");
  }
  {
    // Both required counts are given, again in the other order, and the three optional members are
    // left out. The token counts then read as 0, and the cause becomes a text that the reader
    // supplies itself.
    ParsedRunEvent e = parse(R"({"auto_compact":{"kept":4,"dropped":3}})");
    ASSERT_EQ(e.error, 0);
    const auto& c = std::get<AutoCompactEvent>(e.payload);
    EXPECT_EQ(c.dropped, 3u);
    EXPECT_EQ(c.kept, 4u);
    EXPECT_EQ(c.beforeTokens, 0u);
    EXPECT_EQ(c.afterTokens, 0u);
    EXPECT_EQ(c.cause.view(), "trigger");
  }
  {
    // The counterpart with the optional members given: their values must replace the defaults.
    ParsedRunEvent e = parse(
        R"({"auto_compact":{"dropped":3,"kept":4,"before_tokens":500,"after_tokens":100,"cause":"manual"}})");
    ASSERT_EQ(e.error, 0);
    const auto& c = std::get<AutoCompactEvent>(e.payload);
    EXPECT_EQ(c.beforeTokens, 500u);
    EXPECT_EQ(c.afterTokens, 100u);
    EXPECT_EQ(c.cause.view(), "manual");
  }
  {
    // 1500.0 is a whole number and reads as 1500. The table below holds the other side, where
    // 1500.5 is refused instead of being rounded.
    ParsedRunEvent e = parse(R"({"retry_notice":{"delay_ms":1500.0,"max":5,"attempt":2}})");
    ASSERT_EQ(e.error, 0);
    const auto& r = std::get<RetryNoticeEvent>(e.payload);
    EXPECT_EQ(r.attempt, 2u);
    EXPECT_EQ(r.max, 5u);
    EXPECT_EQ(r.delayMs, 1500u);
  }
  {
    // The phase is given by the last name of the enumeration and must come out as ordinal 10. The
    // empty tool list is a sound value with no entries.
    ParsedRunEvent e = parse(
        R"({"run_state":{"run_id":9,"transition_seq":4,"phase":"poisoned","turn":2,"tool_calls":6,"in_flight_tools":[]}})");
    ASSERT_EQ(e.error, 0);
    const auto& r = std::get<RunStateEvent>(e.payload);
    EXPECT_EQ(r.runId, 9u);
    EXPECT_EQ(r.transitionSeq, 4u);
    EXPECT_EQ(r.phase, 10u);
    EXPECT_EQ(r.turn, 2u);
    EXPECT_EQ(r.toolCalls, 6u);
    EXPECT_EQ(r.inFlightTools.count, 0u);
  }
  // Holds the four counters without braces and without the level, so a row can close the object at
  // once, add a null level or repeat a counter after a sound level.
  const std::string warning = R"("current_tokens":1,"warning_threshold":2,"auto_compact_threshold":3,"blocking_limit":4)";
  // Null is refused for the optional members as well: leaving a member out and giving it null are
  // two different things here. The quoted phase "15" is a number parseEngineOrdinal accepts, so
  // its refusal has to come from the check against the last phase, 10. An unknown member such as
  // later_field is skipped whole, nested nulls included.
  expectRows({
      {R"({"usage":[]})", kInvalid},
      {R"({"usage":{"input_tokens":null}})", kInvalid},
      {R"({"usage":{"output_tokens":null}})", kInvalid},
      {R"({"usage":{"cache_read_input_tokens":null}})", kInvalid},
      {R"({"usage":{"cache_creation_input_tokens":null}})", kInvalid},
      {R"({"usage":{"cache_read_input_tokens":-1}})", kInvalid},
      {R"({"usage":{"output_tokens":1,"output_tokens":1}})", kInvalid},
      {R"({"usage":{"output_tokens":1,"later_field":{"x":[null]}}})", kOk},
      {"{\"context_warning\":{" + warning + "}}", kInvalid},
      {"{\"context_warning\":{" + warning + ",\"level\":null}}", kInvalid},
      {"{\"context_warning\":{" + warning + ",\"level\":\"low\",\"blocking_limit\":4}}", kInvalid},
      {R"({"context_warning":{"warning_threshold":2,"auto_compact_threshold":3,"blocking_limit":4,"level":"x"}})", kInvalid},
      {R"({"auto_compact":{"dropped":3}})", kInvalid},
      {R"({"auto_compact":{"kept":3}})", kInvalid},
      {R"({"auto_compact":{"dropped":4294967296,"kept":0}})", kInvalid},
      {R"({"auto_compact":{"dropped":4294967295,"kept":0,"after_tokens":"7"}})", kOk},
      {R"({"auto_compact":{"dropped":1,"kept":0,"cause":null}})", kInvalid},
      {R"({"auto_compact":{"dropped":1,"kept":0,"before_tokens":null}})", kInvalid},
      {R"({"auto_compact":{"dropped":1,"kept":0,"after_tokens":null}})", kInvalid},
      {R"({"auto_compact":{"dropped":1,"kept":0,"cause":3}})", kInvalid},
      {R"({"retry_notice":{"attempt":2,"max":5,"delay_ms":1500.5}})", kInvalid},
      {R"({"retry_notice":{"attempt":2,"max":5}})", kInvalid},
      {R"({"retry_notice":{"attempt":2,"delay_ms":1}})", kInvalid},
      {R"({"retry_notice":{"max":5,"delay_ms":1}})", kInvalid},
      {R"({"retry_notice":{"attempt":4294967296,"max":5,"delay_ms":1}})", kInvalid},
      {runState("1", "{}"), kInvalid},
      {runState("1", "[{\"name\":\"Read\"}]"), kInvalid},
      {runState("\"15\""), kInvalid},
      {runState("10"), kOk},
      {R"({"run_state":{"run_id":1,"transition_seq":2,"phase":1,"turn":0,"tool_calls":0}})", kInvalid},
      {R"({"run_state":{"run_id":1,"phase":1,"turn":0,"tool_calls":0,"in_flight_tools":[]}})", kInvalid},
      {R"({"run_state":{"run_id":1,"transition_seq":2,"phase":1,"turn":4294967296,"tool_calls":0,"in_flight_tools":[]}})",
       kInvalid},
  });
}

using Members = std::vector<std::pair<std::string, std::string>>;

// The document of one `kind` whose payload holds `members` in their order, `skip` left out.
std::string payloadWithout(std::string_view kind, const Members& members, std::string_view skip) {
  // A skip that equals none of the keys leaves the document complete, which the callers use for
  // their control case. Keys are quoted here, but values are taken as raw JSON and must bring
  // their own quotation marks.
  std::string out = "{\"" + std::string(kind) + "\":{";
  // The comma depends on whether a member has been written yet, not on its position in the list.
  // Leaving out dropped from auto_compact therefore gives {"auto_compact":{"kept":2}} with no
  // comma in front of kept.
  bool first = true;
  for (const auto& [key, value] : members) {
    if (key == skip) continue;
    out += (first ? "\"" : ",\"") + key + "\":" + value;
    first = false;
  }
  return out + "}}";
}

// Each required member of the bookkeeping events left out in turn, the others as given: refused.
TEST_F(RunEventsTest, BookkeepingEventsRequireEachRequiredMember) {
  // A kind's name with its required members only. An optional member listed here would make the
  // test fail, because the document still reads without it.
  struct Kind {
    std::string_view name;
    Members required;
  };
  // The values are sound for their members, so leaving one out is the single fault of each
  // document. A member that becomes required later belongs in this table, or the complete document
  // stops being read.
  const std::vector<Kind> kinds = {
      {"context_warning",
       {{"current_tokens", "1"}, {"warning_threshold", "2"}, {"auto_compact_threshold", "3"},
        {"blocking_limit", "4"}, {"level", "\"high\""}}},
      {"auto_compact", {{"dropped", "1"}, {"kept", "2"}}},
      {"retry_notice", {{"attempt", "1"}, {"max", "3"}, {"delay_ms", "100"}}},
      {"run_state",
       {{"run_id", "1"}, {"transition_seq", "2"}, {"phase", "\"generating\""}, {"turn", "1"}, {"tool_calls", "0"},
        {"in_flight_tools", "[]"}}},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // The complete document has to be read first. Without this control a bad value in the table
    // would make each refusal below pass for the wrong reason.
    EXPECT_EQ(parse(payloadWithout(k.name, k.required, "")).error, kOk);
    for (const auto& [key, value] : k.required) {
      EXPECT_EQ(parse(payloadWithout(k.name, k.required, key)).error, kInvalid) << key;
    }
  }
}

// Every counter of the tool, file-change and bookkeeping events at its own width: the largest
// value of the width reads back whole in its own field, one more is refused.
TEST_F(RunEventsTest, CountersTakeTheirWholeWidth) {
  // One counter under test: a document with one place left open, the width of the counter, and a
  // function that fetches the field it should land in.
  struct Counter {
    const char* member;
    std::string document;  // "#" stands for the counter's value
    bool wide;             // 64 bits, else 32
    // A plain function pointer, which a lambda without captures converts to only if its return
    // type matches exactly. That is why the lambdas for 32-bit fields spell out the 64-bit return
    // type, while those for 64-bit fields can leave it to be deduced.
    std::uint64_t (*field)(const RunEventPayload&);
  };
  const std::string result = R"({"tool_result":{"id":"t","name":"n","input":"i","content":"c","is_error":false,"elapsed_ms":#}})";
  // Builds a file change around its two byte counts. One argument is the open place and the other
  // a plain 1, so each count is tried while its neighbour stays sound.
  const auto changeOf = [](std::string_view before, std::string_view after) {
    return R"({"file_changes":{"id":"t","name":"W","changes":[{"locator":{"workspace_path":"a"},"kind":"modified",)"
           R"("status":"applied","tool":"W","tool_use_id":"t","agent_depth":0,"before_bytes":)" + std::string(before) +
           R"(,"after_bytes":)" + std::string(after) + "}]}}";
  };
  // The marks $1 to $4 number the counters of a template. One template then serves a table row for
  // each of its counters, with the others filled in by a value that suits either width.
  const std::string warning = R"({"context_warning":{"current_tokens":$1,"warning_threshold":$2,"auto_compact_threshold":$3,"blocking_limit":$4,"level":"high"}})";
  // Takes the template by value and works on that copy, so the same template can be used again for
  // the next row. For the progress template with "$2" chosen, the turn becomes 1 and tool_calls
  // becomes the open place.
  const auto only = [](std::string text, std::string_view chosen) {
    // The chosen "$n" becomes the counter, the others 1.
    for (char n = '1'; n <= '4'; ++n) {
      const std::string mark = std::string("$") + n;
      const std::size_t at = text.find(mark);
      // Templates have between two and four marks, so a mark that is not found is passed over. The
      // 2 is the length of a mark, the dollar sign and its digit.
      if (at != std::string::npos) text.replace(at, 2, mark == chosen ? "#" : "1");
    }
    return text;
  };
  const std::string compact = R"({"auto_compact":{"dropped":$1,"kept":$2,"before_tokens":$3,"after_tokens":$4}})";
  const std::string retry = R"({"retry_notice":{"attempt":$1,"max":$2,"delay_ms":$3}})";
  const std::string state = R"({"run_state":{"run_id":$1,"transition_seq":$2,"phase":"generating","turn":$3,"tool_calls":$4,"in_flight_tools":[]}})";
  const std::string usage = R"({"usage":{"input_tokens":$1,"output_tokens":$2,"cache_read_input_tokens":$3,"cache_creation_input_tokens":$4}})";
  const std::string notice = R"({"progress":{"turn":$1,"tool_name":"a","tool_input":"b","tool_calls":$2}})";
  // Each row must pair a counter with the function that reads that same field, as a mismatch would
  // fetch the neighbour's 1. Labels carry the kind where a member name such as turn or tool_calls
  // occurs in more than one event.
  const std::vector<Counter> counters = {
      {"elapsed_ms", result, true, [](const RunEventPayload& p) { return std::get<ToolResultEvent>(p).elapsedMs; }},
      {"progress turn", only(notice, "$1"), false,
       [](const RunEventPayload& p) -> std::uint64_t { return std::get<ProgressEvent>(p).turn; }},
      {"progress tool_calls", only(notice, "$2"), false,
       [](const RunEventPayload& p) -> std::uint64_t { return std::get<ProgressEvent>(p).toolCalls; }},
      {"before_bytes", changeOf("#", "1"), true,
       [](const RunEventPayload& p) { return std::get<FileChangesEvent>(p).changes.items[0].beforeBytes; }},
      {"after_bytes", changeOf("1", "#"), true,
       [](const RunEventPayload& p) { return std::get<FileChangesEvent>(p).changes.items[0].afterBytes; }},
      {"input_tokens", only(usage, "$1"), true, [](const RunEventPayload& p) { return std::get<UsageEvent>(p).inputTokens; }},
      {"output_tokens", only(usage, "$2"), true, [](const RunEventPayload& p) { return std::get<UsageEvent>(p).outputTokens; }},
      {"cache_read_input_tokens", only(usage, "$3"), true,
       [](const RunEventPayload& p) { return std::get<UsageEvent>(p).cacheReadInputTokens; }},
      {"cache_creation_input_tokens", only(usage, "$4"), true,
       [](const RunEventPayload& p) { return std::get<UsageEvent>(p).cacheCreationInputTokens; }},
      {"current_tokens", only(warning, "$1"), true,
       [](const RunEventPayload& p) { return std::get<ContextWarningEvent>(p).currentTokens; }},
      {"warning_threshold", only(warning, "$2"), true,
       [](const RunEventPayload& p) { return std::get<ContextWarningEvent>(p).warningThreshold; }},
      {"auto_compact_threshold", only(warning, "$3"), true,
       [](const RunEventPayload& p) { return std::get<ContextWarningEvent>(p).autoCompactThreshold; }},
      {"blocking_limit", only(warning, "$4"), true,
       [](const RunEventPayload& p) { return std::get<ContextWarningEvent>(p).blockingLimit; }},
      {"dropped", only(compact, "$1"), false,
       [](const RunEventPayload& p) -> std::uint64_t { return std::get<AutoCompactEvent>(p).dropped; }},
      {"kept", only(compact, "$2"), false,
       [](const RunEventPayload& p) -> std::uint64_t { return std::get<AutoCompactEvent>(p).kept; }},
      {"before_tokens", only(compact, "$3"), true,
       [](const RunEventPayload& p) { return std::get<AutoCompactEvent>(p).beforeTokens; }},
      {"after_tokens", only(compact, "$4"), true,
       [](const RunEventPayload& p) { return std::get<AutoCompactEvent>(p).afterTokens; }},
      {"attempt", only(retry, "$1"), false,
       [](const RunEventPayload& p) -> std::uint64_t { return std::get<RetryNoticeEvent>(p).attempt; }},
      {"max", only(retry, "$2"), false,
       [](const RunEventPayload& p) -> std::uint64_t { return std::get<RetryNoticeEvent>(p).max; }},
      {"delay_ms", only(retry, "$3"), true, [](const RunEventPayload& p) { return std::get<RetryNoticeEvent>(p).delayMs; }},
      {"run_id", only(state, "$1"), true, [](const RunEventPayload& p) { return std::get<RunStateEvent>(p).runId; }},
      {"transition_seq", only(state, "$2"), true,
       [](const RunEventPayload& p) { return std::get<RunStateEvent>(p).transitionSeq; }},
      {"run_state turn", only(state, "$3"), false,
       [](const RunEventPayload& p) -> std::uint64_t { return std::get<RunStateEvent>(p).turn; }},
      {"run_state tool_calls", only(state, "$4"), false,
       [](const RunEventPayload& p) -> std::uint64_t { return std::get<RunStateEvent>(p).toolCalls; }},
  };
  // Replaces the first open place only, so a document may hold just one. The copy keeps the row's
  // document intact for the further values tried on it.
  const auto with = [](const std::string& document, std::string_view value) {
    std::string out = document;
    out.replace(out.find('#'), 1, value);
    return out;
  };
  for (const Counter& c : counters) {
    SCOPED_TRACE(c.member);
    // The limits are written as text because the larger of the values past them, 2^64, fits no
    // 64-bit integer and could not be printed from one.
    const std::string largest = c.wide ? "18446744073709551615" : "4294967295";
    const std::string past = c.wide ? "18446744073709551616" : "4294967296";
    // As a number and as a string holding one.
    for (const std::string& form : {largest, "\"" + largest + "\""}) {
      ParsedRunEvent e = parse(with(c.document, form));
      ASSERT_EQ(e.error, 0) << form;
      // Both sides are compared as 64-bit values, so a 32-bit field has to hold 4294967295
      // exactly.
      EXPECT_EQ(c.field(e.payload), c.wide ? UINT64_MAX : UINT32_MAX) << form;
    }
    // One past the width is refused both in quotes and as a bare number. Cutting it to the width
    // would give 0, which looks like an ordinary count.
    EXPECT_EQ(parse(with(c.document, "\"" + past + "\"")).error, kInvalid);
    EXPECT_EQ(parse(with(c.document, past)).error, kInvalid);
  }
}

// Pins down the text form of ordinals, which runs from 0 to 15. A sign in front and single
// underscores between digits are allowed, and the two errors tell a number out of range from text
// that is no number.
TEST(EngineOrdinalTest, DecimalRule) {
  struct Case {
    std::string_view text;
    int value;  // -1 Overflow, -2 InvalidCharacter
  };
  // "+1_5" reads as 15, and 16 is the first value too large. "-3" is a proper number below the
  // range and so Overflow, while "-0" is simply 0. "999x" is Overflow and not InvalidCharacter:
  // the digits have left the range before the x is reached, so the first fault from the left is
  // the one reported.
  for (const Case& c : std::vector<Case>{{"7", 7}, {"+1_5", 15}, {"16", -1}, {"-0", 0}, {"-0_0", 0}, {"-3", -1},
                                         {"_1", -2}, {"1_", -2}, {"", -2}, {"1a", -2}, {"999x", -1}, {"15", 15},
                                         {"-", -2}, {"+", -2}}) {
    auto r = parseEngineOrdinal(c.text);
    // No ordinal is negative, so the table can use negative values to stand for the two errors.
    if (c.value >= 0) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.value == -1 ? Error::Overflow : Error::InvalidCharacter) << c.text;
    }
  }
}

// The locator and the range are raw JSON, whereas the title gets its quotation marks here and must
// need no escaping. The kind is fixed, and a null range stands for none.
std::string ref(std::string_view locator, std::string_view title, std::string_view range = "null") {
  return "{\"locator\":" + std::string(locator) + ",\"title\":\"" + std::string(title) +
         "\",\"kind\":\"file\",\"range\":" + std::string(range) + "}";
}

// Wraps the given references into a result that is otherwise sound. The duration is left out on
// purpose of brevity's sake in none of the checks here, as it is optional.
std::string toolResult(const std::vector<std::string>& refs) {
  std::string list;
  for (const std::string& r : refs) list += (list.empty() ? "" : ",") + r;
  return "{\"tool_result\":{\"id\":\"t1\",\"name\":\"Read\",\"input\":\"{}\",\"content\":\"ok\",\"is_error\":false,"
         "\"file_refs\":[" + list + "]}}";
}

// The document with a second member after its kind's.
std::string secondMember(const std::string& document) {
  // Takes off the closing brace, adds a member and closes again: {"a":1} becomes {"a":1,"x":1}.
  // The document must therefore end in its brace, with no space after it.
  return document.substr(0, document.size() - 1) + ",\"x\":1}";
}

// Covers the bounds of a reference list and the choice between the two errors a locator can cause.
TEST_F(RunEventsTest, ToolResultFileReferences) {
  const std::string ws = "{\"workspace_path\":\"a.txt\"}";
  const std::string range = "{\"start\":{\"line\":3,\"column\":5},\"end\":{\"line\":3,\"column\":5}}";
  const std::string before = "{\"start\":{\"line\":3,\"column\":5},\"end\":{\"line\":3,\"column\":4}}";
  const std::string zero = "{\"start\":{\"line\":0,\"column\":5},\"end\":{\"line\":3,\"column\":5}}";
  // A list takes 32 references, a title 256 bytes, a URI 8192 bytes and a path 4096. UnknownTag is
  // kept for a locator with a single member of an unknown name, while a locator with no member or
  // with two known ones is InvalidPayload. The row of 33 references fails on the count alone, as
  // each reference is the one accepted in the row before it.
  expectRows({
      {toolResult(std::vector<std::string>(32, ref(ws, "t"))), kOk},
      {toolResult(std::vector<std::string>(33, ref(ws, "t"))), kInvalid},
      {toolResult({ref(ws, std::string(256, 'a'))}), kOk},
      {toolResult({ref(ws, std::string(257, 'a'))}), kInvalid},
      {toolResult({ref(ws, "t", range)}), kOk},
      {toolResult({ref(ws, "t", before)}), kInvalid},
      {toolResult({ref(ws, "t", zero)}), kInvalid},
      {toolResult({ref("{\"path\":\"a\"}", "t")}), kUnknownTag},
      // The payload is read before the end of the envelope: its own fault is the one reported,
      // and a second member after a sound payload is refused.
      {secondMember(toolResult({ref("{\"path\":\"a\"}", "t")})), kUnknownTag},
      {secondMember(toolResult({ref(ws, "t")})), kInvalid},
      {toolResult({ref("{}", "t")}), kInvalid},
      {toolResult({ref("{\"uri\":\"a\",\"absolute_path\":\"/a\"}", "t")}), kInvalid},
      {toolResult({ref("{\"uri\":\"" + std::string(8192, 'u') + "\"}", "t")}), kOk},
      {toolResult({ref("{\"workspace_path\":\"" + std::string(4097, 'w') + "\"}", "t")}), kInvalid},
      {"{\"tool_result\":{\"id\":\"t\",\"name\":\"n\",\"input\":\"i\",\"content\":\"c\",\"is_error\":1}}", kInvalid},
      // The duration is optional, but never null (the engine always writes a number).
      {"{\"tool_result\":{\"id\":\"t\",\"name\":\"n\",\"input\":\"i\",\"content\":\"c\",\"is_error\":true,"
       "\"elapsed_ms\":null}}",
       kInvalid},
      // The engine writes a reference without a title as null: an empty title.
      {toolResult({ref(ws, "t").replace(ref(ws, "t").find("\"t\""), 3, "null")}), kOk},
  });
  // A null list counts as no list, so hasFileRefs stays false. An empty array is different: it
  // sets the flag and has a count of 0, as ToolEventsReadTheirMembers checks.
  ParsedRunEvent plain =
      parse("{\"tool_result\":{\"id\":\"t\",\"name\":\"n\",\"input\":\"i\",\"content\":\"c\",\"is_error\":true,"
            "\"file_refs\":null}}");
  ASSERT_EQ(plain.error, 0);
  const auto& r = std::get<ToolResultEvent>(plain.payload);
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.elapsedMs, 0u);
  EXPECT_FALSE(r.hasFileRefs);
}

// The extra text goes in after the last member and so has to begin with a comma. Naming a member
// that is already there gives a duplicate, which one of the rows uses. The depth is raw JSON too.
std::string change(std::string_view extra = "", std::string_view depth = "0") {
  return "{\"locator\":{\"workspace_path\":\"a\"},\"kind\":\"modified\",\"status\":\"applied\",\"tool\":\"Write\","
         "\"tool_use_id\":\"t\",\"agent_depth\":" + std::string(depth) + ",\"before_bytes\":1,\"after_bytes\":2" +
         std::string(extra) + "}";
}

// A change whose locator is `locator`.
std::string locatedChange(std::string_view locator) {
  // Separate from change because the locator comes first in a change and cannot be swapped by
  // adding text at the end.
  return "{\"locator\":" + std::string(locator) + ",\"kind\":\"created\",\"status\":\"applied\",\"tool\":\"Write\","
         "\"tool_use_id\":\"t\",\"agent_depth\":0,\"before_bytes\":0,\"after_bytes\":2}";
}

// Joins the changes with commas and leaves out the two flags, so documents built here also show
// the defaults of overflow and lost.
std::string fileChanges(const std::vector<std::string>& changes) {
  std::string list;
  for (const std::string& c : changes) list += (list.empty() ? "" : ",") + c;
  return "{\"file_changes\":{\"id\":\"t\",\"name\":\"Write\",\"changes\":[" + list + "]}}";
}

// Tries each bound of a change list with a value at the bound and one past it, and tells apart the
// members that may be null from those that may not.
TEST_F(RunEventsTest, FileChangesLimits) {
  // A list takes 64 changes and a diff 262144 bytes, which is 256 times 1024. The depth is stored
  // in one byte, so 255 reads and 256 does not. Absolute paths count their slash: with 4095 more
  // letters the path is 4096 bytes and accepted, with 4096 more it is one too long. Only
  // from_locator and unified_diff may be null here.
  expectRows({
      {fileChanges({}), kOk},
      {fileChanges(std::vector<std::string>(64, change())), kOk},
      {fileChanges(std::vector<std::string>(65, change())), kInvalid},
      {fileChanges({change(",\"unified_diff\":\"" + std::string(262144, 'd') + "\"")}), kOk},
      {fileChanges({change(",\"unified_diff\":\"" + std::string(262145, 'd') + "\"")}), kInvalid},
      {fileChanges({change("", "255")}), kOk},
      {fileChanges({change("", "256")}), kInvalid},
      {fileChanges({change(",\"from_locator\":{\"uri\":\"" + std::string(8193, 'u') + "\"}")}), kInvalid},
      {fileChanges({change(",\"from_locator\":{\"uri\":\"" + std::string(8192, 'u') + "\"}")}), kOk},
      {fileChanges({change(",\"from_locator\":{\"workspace_path\":\"" + std::string(4097, 'p') + "\"}")}), kInvalid},
      {fileChanges({change(",\"from_locator\":{\"absolute_path\":\"/" + std::string(4095, 'p') + "\"}")}), kOk},
      {fileChanges({locatedChange("{\"workspace_path\":\"" + std::string(4096, 'p') + "\"}")}), kOk},
      {fileChanges({locatedChange("{\"workspace_path\":\"" + std::string(4097, 'p') + "\"}")}), kInvalid},
      {fileChanges({locatedChange("{\"absolute_path\":\"/" + std::string(4096, 'p') + "\"}")}), kInvalid},
      {fileChanges({locatedChange("{\"uri\":\"" + std::string(8192, 'u') + "\"}")}), kOk},
      {fileChanges({locatedChange("{\"uri\":\"" + std::string(8193, 'u') + "\"}")}), kInvalid},
      {fileChanges({locatedChange("{\"path\":\"a\"}")}), kUnknownTag},
      // The bound is on every change of the list, not only the first.
      {fileChanges({change(), change(",\"unified_diff\":\"" + std::string(262145, 'd') + "\"")}), kInvalid},
      {fileChanges({change(), locatedChange("{\"uri\":\"" + std::string(8193, 'u') + "\"}")}), kInvalid},
      {"{\"file_changes\":{\"id\":\"t\",\"name\":\"Write\",\"changes\":null}}", kInvalid},
      // The two flags and diff_complete have defaults, not null: null is a value of the wrong type.
      {"{\"file_changes\":{\"id\":\"t\",\"name\":\"Write\",\"changes\":[],\"overflow\":null}}", kInvalid},
      {"{\"file_changes\":{\"id\":\"t\",\"name\":\"Write\",\"changes\":[],\"lost\":null}}", kInvalid},
      {fileChanges({change(",\"diff_complete\":null")}), kInvalid},
      {fileChanges({change(",\"from_locator\":null,\"unified_diff\":null")}), kOk},
      {fileChanges({change(",\"unified_diff\":5")}), kInvalid},
      {fileChanges({change(",\"kind\":\"modified\"")}), kInvalid},  // a member given twice
      {fileChanges({change(",\"from_locator\":{\"path\":\"a\"}")}), kUnknownTag},
      {fileChanges({change(",\"from_locator\":{}")}), kInvalid},
  });
  // A null diff leaves hasUnifiedDiff false. The completeness flag was not sent and reads as true,
  // so it says nothing about whether there is a diff at all; readers have to look at
  // hasUnifiedDiff first.
  ParsedRunEvent e = parse(fileChanges({change(",\"unified_diff\":null")}));
  ASSERT_EQ(e.error, 0);
  const auto& c = std::get<FileChangesEvent>(e.payload);
  EXPECT_FALSE(c.overflow);
  ASSERT_EQ(c.changes.count, 1u);
  EXPECT_FALSE(c.changes.items[0].hasUnifiedDiff);
  EXPECT_TRUE(c.changes.items[0].diffComplete);
  EXPECT_EQ(c.changes.items[0].afterBytes, 2u);
}

// Each member of a change lands in its own field; each required one is required; the kind and
// status take their names and ordinals only.
TEST_F(RunEventsTest, FileChangeMembersLandInTheirFields) {
  // The first change mixes the spellings a reader must take: kind as a number, status and depth in
  // quotes, and a byte count with an exponent. The payload's members are out of order and its
  // flags stand on both sides of the list, so nothing may depend on order.
  ParsedRunEvent e = parse(
      R"({"file_changes":{"lost":true,"id":"toolu_9","name":"Edit","overflow":true,"changes":[)"
      R"({"locator":{"uri":"file:///w/b"},"from_locator":{"absolute_path":"/w/a"},"kind":3,"status":"4",)"
      R"("tool":"Move","tool_use_id":"toolu_8","agent_depth":"7","before_bytes":10,"after_bytes":12e0,)"
      R"("unified_diff":"@@ -1 +1 @@","diff_complete":false},)"
      R"({"locator":{"workspace_path":"c"},"kind":"deleted","status":"rejected","tool":"Rm","tool_use_id":"u",)"
      R"("agent_depth":0,"before_bytes":"18446744073709551615","after_bytes":0}]}})");
  ASSERT_EQ(e.error, 0);
  const auto& f = std::get<FileChangesEvent>(e.payload);
  EXPECT_EQ(f.id.view(), "toolu_9");
  EXPECT_EQ(f.name.view(), "Edit");
  EXPECT_TRUE(f.overflow);
  EXPECT_TRUE(f.lost);
  ASSERT_EQ(f.changes.count, 2u);
  // The first change has two locators of different forms, so mixing up the new place and the old
  // one would show in the tag as well as in the text.
  const EventFileChange& moved = f.changes.items[0];
  EXPECT_EQ(moved.locator.tag, 2u);
  EXPECT_EQ(moved.locator.text.view(), "file:///w/b");
  ASSERT_TRUE(moved.hasFromLocator);
  EXPECT_EQ(moved.fromLocator.tag, 1u);
  EXPECT_EQ(moved.fromLocator.text.view(), "/w/a");
  EXPECT_EQ(moved.kind, 3u);
  EXPECT_EQ(moved.status, 4u);
  EXPECT_EQ(moved.tool.view(), "Move");
  EXPECT_EQ(moved.toolUseId.view(), "toolu_8");
  EXPECT_EQ(moved.agentDepth, 7u);
  EXPECT_EQ(moved.beforeBytes, 10u);
  EXPECT_EQ(moved.afterBytes, 12u);
  ASSERT_TRUE(moved.hasUnifiedDiff);
  EXPECT_EQ(moved.unifiedDiff.view(), "@@ -1 +1 @@");
  EXPECT_FALSE(moved.diffComplete);
  // The second change leaves out the optional members after a first one that set them all. Its
  // defaults show that nothing is carried over from one list entry to the next.
  const EventFileChange& deleted = f.changes.items[1];
  EXPECT_EQ(deleted.locator.tag, 0u);
  EXPECT_FALSE(deleted.hasFromLocator);
  EXPECT_EQ(deleted.kind, 2u);
  EXPECT_EQ(deleted.status, 3u);
  EXPECT_EQ(deleted.beforeBytes, UINT64_MAX);
  EXPECT_FALSE(deleted.hasUnifiedDiff);
  EXPECT_TRUE(deleted.diffComplete);

  // Every required member of a change, and of the payload, left out.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"locator", R"({"workspace_path":"a"})"}, {"kind", R"("modified")"}, {"status", R"("applied")"},
      {"tool", R"("W")"},        {"tool_use_id", R"("t")"},          {"agent_depth", "0"},
      {"before_bytes", "1"},     {"after_bytes", "2"}};
  // The opening brace is written together with the first member that is kept, so leaving out the
  // locator gives {"kind":"modified", and so on without a stray comma. At least one member has to
  // remain, or the brace would be missing.
  const auto object = [](const std::vector<std::pair<std::string, std::string>>& m, std::string_view skip) {
    std::string out;
    for (const auto& [key, value] : m)
      if (key != skip) out += (out.empty() ? "{\"" : ",\"") + key + "\":" + value;
    return out + "}";
  };
  // With nothing left out the change must be read, so the refusals in the loop below come from the
  // missing member alone.
  EXPECT_EQ(parse(fileChanges({object(members, "")})).error, kOk);
  for (const auto& [key, value] : members) {
    EXPECT_EQ(parse(fileChanges({object(members, key)})).error, kInvalid) << key;
  }
  // The same trial one level up, for the members of the payload itself. The flags overflow and
  // lost are not listed because they have defaults.
  const std::vector<std::pair<std::string, std::string>> payload = {
      {"id", R"("t")"}, {"name", R"("W")"}, {"changes", "[]"}};
  EXPECT_EQ(parse("{\"file_changes\":" + object(payload, "") + "}").error, kOk);
  for (const auto& [key, value] : payload) {
    EXPECT_EQ(parse("{\"file_changes\":" + object(payload, key) + "}").error, kInvalid) << key;
  }
  // The first row adds an ordinal status and cuts out the 19 characters of the named one, as
  // keeping both would be a duplicate member. Added text goes at the end, so an offset found in a
  // plain change fits the longer one too. Status 5 and kind 4 are each one past their last
  // ordinal, and an empty diff is a sound diff.
  expectRows({
      {fileChanges({change(",\"status\":1").replace(change().find("\"status\":\"applied\","), 19, "")}), kOk},
      {fileChanges({change().replace(change().find("\"applied\""), 9, "\"no_change\"")}), kOk},
      {fileChanges({change().replace(change().find("\"applied\""), 9, "\"Applied\"")}), kInvalid},
      {fileChanges({change().replace(change().find("\"applied\""), 9, "5")}), kInvalid},
      {fileChanges({change().replace(change().find("\"modified\""), 10, "\"renamed\"")}), kInvalid},
      {fileChanges({change().replace(change().find("\"modified\""), 10, "4")}), kInvalid},
      {fileChanges({change(",\"unified_diff\":\"\"")}), kOk},
      {fileChanges({"1"}), kInvalid},
  });
}

// A session id is 24 characters long and lowercase hexadecimal; the field rules below try lengths
// of 23 and 25 as well as other characters.
const std::string kSession = "0123456789abcdef01234567";
// 64 lowercase hexadecimal characters, the form shared by rule ids, request ids and digests, so
// this one value can fill any of them.
const std::string kHex64 = std::string(64, 'a');

// Builds a complete provenance event. Apart from the binding, the arguments are raw JSON, so names
// need their quotation marks and null can be passed. withResponse set to false drops the response
// key altogether, which is not the same as a null response. The default binding is a view of a
// temporary string that lives until the calling expression ends, so it may be copied here but not
// kept.
std::string provenance(std::string_view source, std::string_view decision, std::string_view requestId,
                       std::string_view outcome, std::string_view response, bool withResponse = true,
                       std::string_view ns = "\"builtin\"", std::string_view binding = std::string(64, '0')) {
  std::string d = "{\"permission_provenance\":{\"decision\":" + std::string(decision) + ",\"source\":" +
                  std::string(source) + ",\"matched_rule_id\":null,\"session_id\":\"" + kSession +
                  "\",\"run_id\":1,\"tool_call_id\":\"c1\",\"request_id\":" + std::string(requestId) +
                  ",\"tool\":{\"namespace\":" + std::string(ns) + ",\"name\":\"Read\",\"binding\":\"" +
                  std::string(binding) + "\"},\"canonical_arguments_digest\":\"" + kHex64 +
                  "\",\"policy_generation\":1,\"used_session_rule\":false,\"callback_outcome\":" + std::string(outcome);
  if (withResponse) d += ",\"response\":" + std::string(response);
  return d + "}}";
}

// The rules that bind several members together, with the source, the decision, the request id, the
// callback's outcome and the response varied against each other.
TEST_F(RunEventsTest, PermissionProvenanceRules) {
  const std::string req = "\"" + kHex64 + "\"";
  // With source explicit_allow the event must carry no response, yet the response key has to be
  // there. With source callback a request id is needed and only an answered outcome brings a
  // response, which has to agree with the decision: allow_session goes with allow and not with
  // deny. Callback may also be written 9 or "9". The last three rows try the namespace against the
  // binding.
  expectRows({
      {provenance("\"explicit_allow\"", "\"allow\"", "null", "null", "null"), kOk},
      {provenance("\"explicit_allow\"", "\"allow\"", "null", "null", "null", false), kInvalid},
      {provenance("\"explicit_allow\"", "\"allow\"", "null", "null", "\"allow_once\""), kInvalid},
      {provenance("\"callback\"", "\"allow\"", req, "\"answered\"", "\"allow_session\""), kOk},
      {provenance("\"callback\"", "\"deny\"", req, "\"answered\"", "\"allow_session\""), kInvalid},
      {provenance("\"callback\"", "\"deny\"", req, "\"answered\"", "\"deny_once\""), kOk},
      {provenance("\"callback\"", "\"deny\"", req, "\"user_cancelled\"", "null"), kOk},
      {provenance("\"callback\"", "\"deny\"", req, "\"user_cancelled\"", "\"deny_once\""), kInvalid},
      {provenance("\"callback\"", "\"deny\"", "null", "\"answered\"", "\"deny_once\""), kInvalid},
      {provenance("9", "\"deny\"", req, "\"answered\"", "\"deny_once\""), kOk},
      {provenance("\"9\"", "\"deny\"", req, "\"answered\"", "\"deny_once\""), kOk},
      {provenance("10", "\"deny\"", req, "\"answered\"", "\"deny_once\""), kInvalid},
      {provenance("\"explicit_allow\"", "\"allow\"", "null", "null", "null", true, "\"mcp\""), kInvalid},
      {provenance("\"explicit_allow\"", "\"allow\"", "null", "null", "null", true, "\"mcp\"", kHex64), kOk},
      {provenance("\"explicit_allow\"", "\"allow\"", "null", "null", "null", true, "\"builtin\"", kHex64), kInvalid},
  });
}

// Each field rule on its own, from an event that passes, with one member changed.
TEST_F(RunEventsTest, PermissionProvenanceFieldRules) {
  // This is the event the first row of the previous test accepts, so each change made below is the
  // only possible cause of a refusal.
  const std::string base = provenance("\"explicit_allow\"", "\"allow\"", "null", "null", "null");
  const std::string req = "\"" + kHex64 + "\"";
  // Changes the first match in a copy of the base event. A fragment that is not there is reported
  // by name before replace throws out_of_range for the bad position, so a misspelt row cannot pass
  // unnoticed.
  auto with = [&base](std::string_view from, const std::string& to) {
    std::string d = base;
    const std::size_t at = d.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return d.replace(at, from.size(), to);
  };
  // The decision stays deny in these, so a response from the allow group is refused for
  // disagreeing with it.
  auto callback = [](std::string_view requestId, std::string_view outcome, std::string_view response) {
    return provenance("\"callback\"", "\"deny\"", requestId, outcome, response);
  };
  // The search fragments include the member name, since the value alone could also match another
  // member with the same digest.
  const std::string sessionKey = "\"session_id\":\"" + kSession + "\"";
  const std::string callKey = "\"tool_call_id\":\"c1\"";
  const std::string digestKey = "\"canonical_arguments_digest\":\"" + kHex64 + "\"";
  // The session id fails on uppercase letters, on 23 or 25 characters and on a g. Run ids and
  // policy generations start at 1, and a tool call id has 1 to 4096 bytes. A key is removed
  // together with one comma, the one behind it or the one in front, so the document stays
  // well-formed. The decision ask goes with deny_session but not with allow_once.
  expectRows({
      {with(sessionKey, "\"session_id\":\"0123456789ABCDEF01234567\""), kInvalid},
      {with(sessionKey, "\"session_id\":\"0123456789abcdef0123456\""), kInvalid},
      {with(sessionKey, "\"session_id\":\"0123456789abcdef012345678\""), kInvalid},
      {with(sessionKey, "\"session_id\":\"0123456789abcdef0123456g\""), kInvalid},
      {with("\"run_id\":1", "\"run_id\":0"), kInvalid},
      {with("\"policy_generation\":1", "\"policy_generation\":0"), kInvalid},
      {with(callKey, "\"tool_call_id\":\"" + std::string(4096, 't') + "\""), kOk},
      {with(callKey, "\"tool_call_id\":\"" + std::string(4097, 't') + "\""), kInvalid},
      {with(callKey, "\"tool_call_id\":\"\""), kInvalid},
      {with(digestKey, "\"canonical_arguments_digest\":\"" + std::string(63, 'a') + "\""), kInvalid},
      {with(digestKey, "\"canonical_arguments_digest\":\"" + std::string(64, 'A') + "\""), kInvalid},
      {with("\"matched_rule_id\":null", "\"matched_rule_id\":" + req), kOk},
      {with("\"matched_rule_id\":null", "\"matched_rule_id\":\"" + std::string(65, 'a') + "\""), kInvalid},
      {with("\"matched_rule_id\":null", "\"matched_rule_id\":\"" + std::string(64, 'G') + "\""), kInvalid},
      {with("\"matched_rule_id\":null,", ""), kInvalid},
      {with("\"request_id\":null,", ""), kInvalid},
      {with(",\"callback_outcome\":null", ""), kInvalid},
      {with("\"request_id\":null", "\"request_id\":" + req), kInvalid},
      {with("\"callback_outcome\":null", "\"callback_outcome\":\"answered\""), kInvalid},
      {with("\"used_session_rule\":false", "\"used_session_rule\":true"), kOk},
      {with("\"used_session_rule\":false", "\"used_session_rule\":0"), kInvalid},
      {with("\"decision\":\"allow\"", "\"decision\":\"maybe\""), kInvalid},
      {with("\"decision\":\"allow\"", "\"decision\":3"), kInvalid},
      {callback("\"" + std::string(63, 'a') + "\"", "\"answered\"", "\"deny_once\""), kInvalid},
      {callback(req, "null", "null"), kInvalid},
      {callback(req, "null", "\"deny_once\""), kInvalid},
      {callback(req, "\"unavailable\"", "null"), kOk},
      {callback(req, "\"contract_failure\"", "\"deny_session\""), kInvalid},
      {callback(req, "\"answered\"", "null"), kInvalid},
      {callback(req, "\"answered\"", "\"deny_session\""), kOk},
      {callback(req, "\"answered\"", "\"allow_once\""), kInvalid},
      {provenance("\"callback\"", "\"allow\"", req, "\"answered\"", "\"deny_once\""), kInvalid},
      {provenance("\"callback\"", "\"ask\"", req, "\"answered\"", "\"deny_session\""), kOk},
      {provenance("\"callback\"", "\"ask\"", req, "\"answered\"", "\"allow_once\""), kInvalid},
  });
}

// Each of the thirteen keys left out in turn is refused, the four nullable ones too (null stands
// for absence only when given as the key); the Run and the policy generation take 64 bits.
TEST_F(RunEventsTest, PermissionProvenanceRequiresEveryKey) {
  // A sound event as a list of members, so each key can be left out by name. Null is the value of
  // the four that may be absent, which makes leaving them out the only change.
  Members members = {
      {"decision", "\"allow\""},
      {"source", "\"explicit_allow\""},
      {"matched_rule_id", "null"},
      {"session_id", "\"" + kSession + "\""},
      {"run_id", "1"},
      {"tool_call_id", "\"c1\""},
      {"request_id", "null"},
      {"tool", "{\"namespace\":\"builtin\",\"name\":\"Read\",\"binding\":\"" + std::string(64, '0') + "\"}"},
      {"canonical_arguments_digest", "\"" + kHex64 + "\""},
      {"policy_generation", "1"},
      {"used_session_rule", "false"},
      {"callback_outcome", "null"},
      {"response", "null"},
  };
  // The full list must be accepted first, or the refusals that follow would say nothing about the
  // missing key.
  EXPECT_EQ(parse(payloadWithout("permission_provenance", members, "")).error, kOk);
  for (const auto& [key, value] : members) {
    EXPECT_EQ(parse(payloadWithout("permission_provenance", members, key)).error, kInvalid) << key;
  }
  for (const std::string key : {"run_id", "policy_generation"}) {
    SCOPED_TRACE(key);
    Members wide = members;
    // A copy per key, so the other number keeps its value of 1 while this one is stretched to its
    // limit.
    for (auto& [k, v] : wide) {
      if (k == key) v = "18446744073709551615";
    }
    ParsedRunEvent e = parse(payloadWithout("permission_provenance", wide, ""));
    ASSERT_EQ(e.error, 0);
    const auto& p = std::get<PermissionProvenanceEvent>(e.payload);
    EXPECT_EQ(key == "run_id" ? p.runId : p.policyGeneration, UINT64_MAX);
    // Overwrites the same copy with 2^64, one more than the field holds. As the previous value was
    // just read, only the size can be the cause of the refusal.
    for (auto& [k, v] : wide) {
      if (k == key) v = "18446744073709551616";
    }
    EXPECT_EQ(parse(payloadWithout("permission_provenance", wide, "")).error, kInvalid);
  }
}

// Each of the thirteen members lands in its own field, with distinct values so that two members
// read into each other's places show; a nullable member given null is kept absent.
TEST_F(RunEventsTest, PermissionProvenanceMembersLandInTheirFields) {
  // Round brackets are needed: they make 64 copies of the letter, whereas braces would make a
  // string of the two characters 64 and the letter. Four different letters tell four fields of the
  // same form apart.
  const std::string rule(64, 'c'), request(64, 'd'), binding(64, 'e'), digest(64, 'f');
  // The keys run from the last to the first, the namespace is given by ordinal and the policy
  // generation in quotes. Only matching by name puts them all in their places.
  ParsedRunEvent e = parse(
      R"({"permission_provenance":{"response":"allow_session","callback_outcome":"answered","used_session_rule":true,)"
      R"("policy_generation":"12","canonical_arguments_digest":")" + digest +
      R"(","tool":{"binding":")" + binding + R"(","name":"Deploy","namespace":1},"request_id":")" + request +
      R"(","tool_call_id":"toolu_5","run_id":34,"session_id":")" + kSession + R"(","matched_rule_id":")" + rule +
      R"(","source":"callback","decision":"allow"}})");
  ASSERT_EQ(e.error, 0);
  EXPECT_EQ(e.kind, RunEventKind::PermissionProvenance);
  const auto& p = std::get<PermissionProvenanceEvent>(e.payload);
  EXPECT_EQ(p.decision, 2u);
  EXPECT_EQ(p.source, 9u);
  ASSERT_TRUE(p.matchedRuleId.has_value());
  EXPECT_EQ(p.matchedRuleId->view(), rule);
  EXPECT_EQ(p.sessionId.view(), kSession);
  EXPECT_EQ(p.runId, 34u);
  EXPECT_EQ(p.toolCallId.view(), "toolu_5");
  ASSERT_TRUE(p.requestId.has_value());
  EXPECT_EQ(p.requestId->view(), request);
  EXPECT_EQ(p.tool.toolNamespace, 1u);
  EXPECT_EQ(p.tool.name.view(), "Deploy");
  EXPECT_EQ(p.tool.binding.view(), binding);
  EXPECT_EQ(p.canonicalArgumentsDigest.view(), digest);
  EXPECT_EQ(p.policyGeneration, 12u);
  EXPECT_TRUE(p.usedSessionRule);
  // The outcome answered has ordinal 0. Comparing with a filled optional tells this 0 from an
  // absent outcome, which a test of the number alone would not.
  EXPECT_EQ(p.callbackOutcome, std::optional<std::uint8_t>(0));
  EXPECT_EQ(p.response, std::optional<std::uint8_t>(3));

  // A source that asks no callback, with the nullable members given as null. They must come out as
  // empty optionals and not as empty texts or ordinal 0.
  ParsedRunEvent plain = parse(provenance("\"mode_fallback\"", "\"ask\"", "null", "null", "null"));
  ASSERT_EQ(plain.error, 0);
  const auto& q = std::get<PermissionProvenanceEvent>(plain.payload);
  EXPECT_EQ(q.decision, 1u);
  EXPECT_EQ(q.source, 8u);
  EXPECT_FALSE(q.matchedRuleId.has_value());
  EXPECT_FALSE(q.requestId.has_value());
  EXPECT_FALSE(q.callbackOutcome.has_value());
  EXPECT_FALSE(q.response.has_value());
  EXPECT_FALSE(q.usedSessionRule);
  EXPECT_EQ(q.tool.toolNamespace, 0u);
}

// A prompt manifest arriving as a run event goes through its own checks too, not just through the
// reading of its members.
TEST_F(RunEventsTest, PromptManifestIsChecked) {
  const std::string section = "{\"id\":\"host:a\",\"order\":1,\"origin\":\"host\",\"class\":\"locked\",\"sha256\":\"" +
                              kHex64 + "\"}";
  // The second row holds the section of the first one twice, so the repetition is what gets it
  // refused.
  expectRows({
      {"{\"prompt_manifest\":{\"sha256\":\"" + kHex64 + "\",\"sections\":[" + section + "]}}", kOk},
      {"{\"prompt_manifest\":{\"sha256\":\"" + kHex64 + "\",\"sections\":[" + section + "," + section + "]}}",
       kInvalid},
      {"{\"prompt_manifest\":{\"sha256\":\"" + std::string(64, 'A') + "\",\"sections\":[]}}", kInvalid},
  });
}

// An allocator that looks at every block it gets back: how many came back and how many still
// held a byte other than zero.
struct ZeroCheckingAllocator {
  // Counts blocks, not bytes: a block with any leftover adds one to dirty, however much it still
  // holds.
  std::uint64_t freed = 0, dirty = 0;
  // The allocator carries a pointer to the object it is part of. A copied or moved object would go
  // on counting into the first one, so this struct has to be used where it was made.
  StateAllocator allocator{this,
                           [](void*, std::size_t size, std::size_t) -> void* { return std::malloc(size); },
                           [](void*, void*, std::size_t, std::size_t, std::size_t) -> void* { return nullptr; },
                           [](void* self, void* block, std::size_t size, std::size_t) {
                             // The pointer comes back without its type. The cast is right because
                             // the allocator above was set up with the address of this same
                             // struct.
                             auto& a = *static_cast<ZeroCheckingAllocator*>(self);
                             const auto* bytes = static_cast<const unsigned char*>(block);
                             ++a.freed;
                             // Has to run before the block is freed, as its bytes may not be read
                             // afterwards. The size is that of the whole block, so the part no
                             // text was written to is looked at as well. malloc does not clear
                             // memory, and so the zeros must have been written by the arena.
                             for (std::size_t i = 0; i < size; ++i) {
                               if (bytes[i] != 0) {
                                 ++a.dirty;
                                 break;
                               }
                             }
                             std::free(block);
                           }};
};

// A record's texts (an answer, a tool's output, a diff) are overwritten before its blocks go back.
TEST(RunEventArenaTest, BlocksGoBackZeroed) {
  // Declared outside the loop so that it outlives the events, which hand their blocks back at the
  // end of each pass.
  ZeroCheckingAllocator a;
  for (const std::string& document :
       {std::string(R"({"text_chunk":"the user's secret plan"})"),
        R"({"tool_result":{"id":"t","name":"Read","input":"{}","content":")" + std::string(9000, 's') +
            R"(","is_error":false}})",
        fileChanges({change(",\"unified_diff\":\"+secret\"")})}) {
    // Calls the parser directly, since the fixture's helper would use the fixture's own allocator.
    // The event's destruction at the end of the pass is what fills the counters.
    ParsedRunEvent e = parseRunEvent(a.allocator, document);
    ASSERT_EQ(e.error, 0) << document;
  }
  // Three documents take at least one block each, and the output of 9000 bytes needs one more,
  // which gives four. The bound keeps the next line from passing merely because nothing was ever
  // freed.
  EXPECT_GE(a.freed, 4u);  // the long output takes a second block
  EXPECT_EQ(a.dirty, 0u);
}

// Tries a refusal at each allocation in turn. A reference list is used because it makes the parser
// store texts, a list and the entries' own texts.
TEST_F(RunEventsTest, EveryAllocationFailureLeavesNothing) {
  const std::string doc = toolResult({ref("{\"workspace_path\":\"a.txt\"}", "t")});
  // The document reads without a refusal, so the loop below ends once no request is refused.
  ASSERT_EQ(parse(doc).error, 0);
  // Request n is refused, and n grows until the parse needs fewer requests than that. If a parse
  // made three requests, passes 1 to 3 would fail and pass 4 would be read and end the loop.
  for (std::uint64_t n = 1;; ++n) {
    // The counts are reset first because n is meant within the parse that follows, not over the
    // whole test.
    alloc.resetCounts();
    alloc.refuseRequest(n);
    ParsedRunEvent e = parse(doc);
    if (e.error == 0) break;
    EXPECT_EQ(e.error, errorNumber(Error::OutOfMemory));
    // Asked while the failed event still exists, so the parser itself must have given everything
    // back; waiting for the destructor would be too late.
    EXPECT_EQ(alloc.liveBlocks(), 0u);
  }
  // Requests are numbered from 1 here, so 0 names none of them and ends the refusals.
  alloc.refuseRequest(0);
}

// The same for the events whose record holds a list or a default text of its own (a Run's tools
// under way, a compaction's cause), and for a provenance with its nullable texts given: a refused
// allocation is OutOfMemory with nothing left, never a record short of a text.
TEST_F(RunEventsTest, EveryAllocationFailureOfABookkeepingOrProvenanceEventLeavesNothing) {
  const std::string request = "\"" + std::string(64, 'd') + "\"";
  // These documents make the reader store a list with texts of its own, a cause that the document
  // does not give, a single level text, and optional texts.
  const std::vector<std::string> docs = {
      R"({"run_state":{"run_id":1,"transition_seq":2,"phase":"executing_tools","turn":1,"tool_calls":2,)"
      R"("in_flight_tools":[{"tool_call_id":"t1","name":"Read"},{"tool_call_id":"t2","name":"Grep"}]}})",
      R"({"auto_compact":{"dropped":3,"kept":4}})",
      R"({"context_warning":{"current_tokens":1,"warning_threshold":2,"auto_compact_threshold":3,"blocking_limit":4,"level":"high"}})",
      provenance("\"callback\"", "\"allow\"", request, "\"answered\"", "\"allow_once\""),
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 40));
    // Read once with nothing refused. A document with a fault of its own would never reach error
    // 0, and the loop below would not end.
    ASSERT_EQ(parse(doc).error, 0);
    for (std::uint64_t n = 1;; ++n) {
      alloc.resetCounts();
      alloc.refuseRequest(n);
      ParsedRunEvent e = parse(doc);
      if (e.error == 0) {
        // get_if gives null for the other kinds, so each check applies just to its own document. A
        // reader that ignored a refused request could succeed too early with a text missing, and
        // the default cause would then not be whole.
        if (const auto* c = std::get_if<AutoCompactEvent>(&e.payload)) {
          EXPECT_EQ(c->cause.view(), "trigger");
        }
        if (const auto* r = std::get_if<RunStateEvent>(&e.payload)) {
          ASSERT_EQ(r->inFlightTools.count, 2u);
          EXPECT_EQ(r->inFlightTools.items[1].name.view(), "Grep");
        }
        // The first pass must have failed. Otherwise the document would have been read without a
        // single allocation being refused, and the test would have shown nothing.
        EXPECT_GT(n, 1u);
        break;
      }
      EXPECT_EQ(e.error, errorNumber(Error::OutOfMemory));
      EXPECT_EQ(alloc.liveBlocks(), 0u);
    }
    // Lifts the refusal before the next document, whose first parse has to succeed.
    alloc.refuseRequest(0);
  }
}

// The same for an opaque event, whose payload is written again into a growing buffer of the
// arena, and for a file-change list with a long diff: a refusal anywhere is OutOfMemory with
// nothing left, and the first read that succeeds keeps the whole payload.
TEST_F(RunEventsTest, EveryAllocationFailureOfAnOpaqueOrFileChangeEventLeavesNothing) {
  // Builds a payload of 400 members, each about 40 bytes long, some 16,000 bytes in all, so the
  // buffer it is written into has to grow several times over.
  const std::string members = [] {
    std::string m;
    // The brackets around the second part matter: they make a std::string before the comma is
    // joined on. Without them two plain literals would be added, which does not compile.
    for (int i = 0; i < 400; ++i) m += (m.empty() ? "" : ",") + ("\"k" + std::to_string(i) + "\":[true,null,\"" + std::string(20, 'v') + "\"]");
    return m;
  }();
  const std::string opaque = "{\"future_kind\":{" + members + "}}";
  const std::string changes = fileChanges({change(",\"unified_diff\":\"" + std::string(10000, 'd') + "\""), change()});
  for (const std::string& doc : {opaque, changes}) {
    // Copied out as a string of its own, because the views of the event point into its arena and
    // end with it.
    std::string whole;
    {
      // This event lives in a block of its own so that it is gone before the loop. Otherwise its
      // memory would be counted as live blocks after each failed parse.
      ParsedRunEvent e = parse(doc);
      ASSERT_EQ(e.error, 0);
      whole = e.unrecognised ? std::string(e.unrecognisedPayload.view())
                             : std::string(std::get<FileChangesEvent>(e.payload).changes.items[0].unifiedDiff.view());
    }
    // Makes sure the text compared later is long; a short one could fit without any growth and
    // would not test it.
    ASSERT_GT(whole.size(), 1000u);
    for (std::uint64_t n = 1;; ++n) {
      alloc.resetCounts();
      alloc.refuseRequest(n);
      ParsedRunEvent e = parse(doc);
      if (e.error == 0) {
        // The view is valid only while e lives, so it is compared within the same pass.
        const std::string_view got = e.unrecognised ? e.unrecognisedPayload.view()
                                                    : std::get<FileChangesEvent>(e.payload).changes.items[0].unifiedDiff.view();
        // Compares the whole text, since a refused growth that was overlooked would leave a
        // payload that is read without an error but cut short.
        EXPECT_EQ(got, whole) << "refused request " << n;
        EXPECT_GT(n, 1u);
        break;
      }
      EXPECT_EQ(e.error, errorNumber(Error::OutOfMemory));
      EXPECT_EQ(alloc.liveBlocks(), 0u);
    }
    alloc.refuseRequest(0);
  }
}

// Every kind as the engine's run-event writer lays it out: its member order, its null for an
// absent value, its number forms.
TEST_F(RunEventsTest, DocumentsAsTheEngineWritesThem) {
  // A digest with another letter than kHex64, valid for the same members.
  const std::string hex(64, 'b');
  // The order of the rows matters: two of them are fetched again by position below, row 8 with the
  // file references and row 17 with the prompt manifest. A row added in front of them moves these
  // positions.
  const std::vector<std::pair<RunEventKind, std::string>> documents = {
      {RunEventKind::TextChunk, R"({"text_chunk":"hi \"you\"\n"})"},
      {RunEventKind::ThinkingChunk, R"({"thinking_chunk":"hm"})"},
      {RunEventKind::OutputSegmentBegin, R"({"output_segment_begin":{"index":1,"turn":2,"group":3}})"},
      {RunEventKind::OutputSegmentEnd,
       R"({"output_segment_end":{"index":1,"turn":2,"group":3,"disposition":"discarded","bytes":99}})"},
      {RunEventKind::ToolStart, R"({"tool_start":{"id":"toolu_1","name":"Read","input":"{\"file_path\":\"a\"}"}})"},
      {RunEventKind::ToolProgress, R"({"tool_progress":{"id":"toolu_1","text":"half"}})"},
      {RunEventKind::Progress, R"({"progress":{"turn":2,"tool_name":"Bash","tool_input":"{}","tool_calls":5}})"},
      {RunEventKind::ToolResult,
       R"({"tool_result":{"id":"t","name":"Read","input":"{}","content":"1\tx","is_error":true,"elapsed_ms":7,"file_refs":null}})"},
      {RunEventKind::ToolResult,
       R"({"tool_result":{"id":"t","name":"N","input":"","content":"","is_error":false,"elapsed_ms":0,"file_refs":[)"
       R"({"locator":{"workspace_path":"src/a.cpp"},"title":"a","kind":"definition","range":{"start":{"line":1,"column":2},"end":{"line":3,"column":4}}},)"
       R"({"locator":{"uri":"file:///b"},"title":"b","kind":"ref","range":null},)"
       R"({"locator":{"uri":"https://h/x"},"title":null,"kind":"read","range":null}]}})"},
      {RunEventKind::FileChanges,
       R"({"file_changes":{"id":"toolu_9","name":"Edit","changes":[)"
       R"({"locator":{"absolute_path":"/w/new.txt"},"from_locator":{"workspace_path":"old.txt"},"kind":"moved","status":"partial","tool":"Edit","tool_use_id":"toolu_9","agent_depth":1,"before_bytes":10,"after_bytes":12,"unified_diff":"--- a\n","diff_complete":true},)"
       R"({"locator":{"workspace_path":"x"},"from_locator":null,"kind":"created","status":"no_change","tool":"Write","tool_use_id":"t","agent_depth":0,"before_bytes":0,"after_bytes":0,"unified_diff":null,"diff_complete":false}],"overflow":true,"lost":false}})"},
      {RunEventKind::Usage,
       R"({"usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4}})"},
      {RunEventKind::ContextWarning,
       R"({"context_warning":{"current_tokens":10,"warning_threshold":20,"auto_compact_threshold":30,"blocking_limit":40,"level":"medium"}})"},
      {RunEventKind::AutoCompact,
       R"({"auto_compact":{"dropped":3,"kept":4,"before_tokens":500,"after_tokens":100,"cause":"threshold"}})"},
      {RunEventKind::RetryNotice, R"({"retry_notice":{"attempt":2,"max":5,"delay_ms":1500}})"},
      {RunEventKind::RunState,
       R"({"run_state":{"run_id":1,"transition_seq":3,"phase":"executing_tools","turn":1,"tool_calls":2,"in_flight_tools":[{"tool_call_id":"toolu_1","name":"Read"},{"tool_call_id":"toolu_2","name":"Bash"}]}})"},
      {RunEventKind::PermissionProvenance,
       R"({"permission_provenance":{"decision":"allow","source":"session_allow","matched_rule_id":null,"session_id":"0123456789abcdef01234567","run_id":4,"tool_call_id":"toolu_3","request_id":null,"tool":{"namespace":"builtin","name":"Write","binding":")" +
           std::string(64, '0') + R"("},"canonical_arguments_digest":")" + hex +
           R"(","policy_generation":2,"used_session_rule":true,"callback_outcome":null,"response":null}})"},
      {RunEventKind::PermissionProvenance,
       R"({"permission_provenance":{"decision":"deny","source":"callback","matched_rule_id":")" + hex +
           R"(","session_id":"0123456789abcdef01234567","run_id":1,"tool_call_id":"c","request_id":")" + hex +
           R"(","tool":{"namespace":"host","name":"Deploy","binding":")" + hex + R"("},"canonical_arguments_digest":")" +
           hex + R"(","policy_generation":1,"used_session_rule":false,"callback_outcome":"answered","response":"deny_session"}})"},
      {RunEventKind::PromptManifest,
       R"({"prompt_manifest":{"sha256":")" + hex + R"(","sections":[{"id":"quarniks:identity","order":-5,"origin":"kernel","class":"locked","sha256":")" +
           hex + R"("},{"id":"host:x","order":7,"origin":"host","class":"removable","sha256":")" + hex + R"("}]}})"},
      {RunEventKind::StreamDone, R"({"stream_done":{}})"},
  };
  for (const auto& [kind, document] : documents) {
    ParsedRunEvent e = parse(document);
    ASSERT_EQ(e.error, 0) << document;
    // An unknown kind is also read with error 0, so the flag has to be checked too, or a name
    // missing from the lookup would pass as read.
    EXPECT_FALSE(e.unrecognised);
    EXPECT_EQ(e.kind, kind) << document;
  }
  // A retry that says why its attempt failed.
  ParsedRunEvent retry = parse(R"({"retry_notice":{"attempt":3,"max":10,"delay_ms":4000,"reason":"no_answer","reason_value":120}})");
  ASSERT_EQ(retry.error, 0);
  EXPECT_EQ(std::get<RetryNoticeEvent>(retry.payload).reason.view(), "no_answer");
  EXPECT_EQ(std::get<RetryNoticeEvent>(retry.payload).reasonValue, 120u);
  // Row 8 again, now for its contents. Its three references differ in what they leave out: the
  // first is complete, the second has a null range, and the third has a null title as well.
  ParsedRunEvent refs = parse(documents[8].second);
  const auto& result = std::get<ToolResultEvent>(refs.payload);
  ASSERT_EQ(result.fileRefs.count, 3u);
  EXPECT_EQ(result.fileRefs.items[0].range.end.column, 4u);
  EXPECT_EQ(result.fileRefs.items[1].locator.tag, 2u);
  // The null title comes out as a text of size 0, so a reader cannot tell it from a title that was
  // sent empty.
  EXPECT_EQ(result.fileRefs.items[2].title.size, 0u);
  ParsedRunEvent manifest = parse(documents[17].second);
  // The order is a signed number, so sections can be placed before 0.
  EXPECT_EQ(std::get<PromptManifest>(manifest.payload).sections.items[0].order, -5);
  // The engine writes a text that is not UTF-8 as its bytes; a shown text gets U+FFFD in place of
  // the bad bytes (ShownTextsWithBrokenBytesAreRepaired), an id is still refused.
  EXPECT_EQ(parse(R"({"tool_start":{"id":[255],"name":"Bash","input":""}})").error, kInvalid);
  // An array of byte values is a second way to write a text: 104 and 105 are the letters h and i.
  ParsedRunEvent bytes = parse(R"({"text_chunk":[104,105]})");
  ASSERT_EQ(bytes.error, 0);
  EXPECT_EQ(std::get<TextChunkEvent>(bytes.payload).text.view(), "hi");
}

// The U+FFFD replacement of ill-formed UTF-8: one mark per maximal ill-formed part, and the
// segment's byte count stays what the engine counted.
TEST_F(RunEventsTest, ShownTextsWithBrokenBytesAreRepaired) {
  // The three bytes of U+FFFD in UTF-8. Each mark is therefore longer than the single bad byte it
  // may replace, and repaired texts grow.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;  // the text's byte values
    std::string want;
  };
  // E2 82 is a proper start of a three-byte character, so the two bytes count as one broken part
  // and get one mark. ED A0 can start no character, so each of its three bytes is a part of its
  // own and gets a mark, and the same holds for F4 90. Literals are split before a b because a
  // hexadecimal escape would take that letter as one more digit.
  const std::vector<Case> cases = {
      {"lone 0xFF", "a\xFF" "b", "a" + fffd + "b"},
      {"cut three-byte character", "a\xE2\x82" "b", "a" + fffd + "b"},
      {"cut character at the end", "ab\xE2\x82", "ab" + fffd},
      {"stray continuation bytes", "\x80\x80", fffd + fffd},
      {"overlong two-byte form", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"well-formed kept", "h\xC3\xA9 \xF0\x9F\x98\x80", "h\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string array = "[";
    // Going through the text as unsigned char matters where char is signed: 0xFF would otherwise
    // be written as -1, which is no byte value. The size test looks past the opening bracket to
    // decide on the comma.
    for (unsigned char b : c.bytes) array += (array.size() > 1 ? "," : "") + std::to_string(b);
    array += "]";
    ParsedRunEvent chunk = parse("{\"text_chunk\":" + array + "}");
    ASSERT_EQ(chunk.error, 0);
    EXPECT_EQ(std::get<TextChunkEvent>(chunk.payload).text.view(), c.want);
    // The count stays that of the bytes sent. For the lone 0xFF three bytes were sent, while the
    // repaired text has five.
    EXPECT_EQ(std::get<TextChunkEvent>(chunk.payload).sourceBytes, c.bytes.size());
    // The same bytes are given as input and as content of a tool result, which are both shown
    // texts and must be repaired alike.
    ParsedRunEvent result =
        parse("{\"tool_result\":{\"id\":\"t\",\"name\":\"Bash\",\"input\":" + array + ",\"content\":" + array +
              ",\"is_error\":false}}");
    ASSERT_EQ(result.error, 0);
    EXPECT_EQ(std::get<ToolResultEvent>(result.payload).content.view(), c.want);
    EXPECT_EQ(std::get<ToolResultEvent>(result.payload).input.view(), c.want);
  }
}

// The diff bound is on the bytes the engine sent. A diff within it whose broken bytes, each made
// a three-byte U+FFFD, grow it past the bound keeps the whole characters that fit, marked
// incomplete: the engine's event stays readable and its Run goes on.
TEST_F(RunEventsTest, RepairedDiffPastTheBoundIsCut) {
  // Writes the bytes of head followed by n bytes of value 255. None of those can be part of UTF-8,
  // so each one turns into a mark of three bytes.
  const auto byteArray = [](std::size_t n, const std::string& head) {
    std::string a = "[";
    for (unsigned char b : head) a += (a.size() > 1 ? "," : "") + std::to_string(b);
    for (std::size_t i = 0; i < n; ++i) a += (a.size() > 1 ? ",255" : "255");
    return a + "]";
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // 100002 bytes are sent, well within the bound of 262144. Repaired they would be 2 + 3 * 100000
  // = 300002 bytes, which is past it.
  ParsedRunEvent e = parse(fileChanges({change(",\"unified_diff\":" + byteArray(100000, "+a") + "")}));
  ASSERT_EQ(e.error, 0);
  const EventFileChange& c = std::get<FileChangesEvent>(e.payload).changes.items[0];
  ASSERT_TRUE(c.hasUnifiedDiff);
  // "+a" and as many marks as fit: (262144 - 2) / 3 of them.
  EXPECT_EQ(c.unifiedDiff.size, 2u + 87380u * 3u);
  EXPECT_EQ(c.unifiedDiff.view().substr(0, 5), "+a" + fffd);
  // The text ends in a whole mark. 87380 marks and the two letters make 262142 bytes; the two
  // bytes left over stay unused, as a third of a character may not be kept.
  EXPECT_EQ(c.unifiedDiff.view().substr(c.unifiedDiff.size - 3), fffd);
  // The document did not send this flag, and its default is true, so the false can only come from
  // the cut.
  EXPECT_FALSE(c.diffComplete);
  // Repaired within the bound: kept whole, its flag as sent.
  ParsedRunEvent small = parse(fileChanges({change(",\"unified_diff\":" + byteArray(3, "+a") + "")}));
  ASSERT_EQ(small.error, 0);
  const EventFileChange& s = std::get<FileChangesEvent>(small.payload).changes.items[0];
  EXPECT_EQ(s.unifiedDiff.view(), "+a" + fffd + fffd + fffd);
  EXPECT_TRUE(s.diffComplete);
  // More bytes than the bound, as sent: refused as before.
  expectRows({{fileChanges({change(",\"unified_diff\":" + byteArray(262143, "+a") + "")}), kInvalid},
              {fileChanges({change(",\"unified_diff\":" + byteArray(262142, "+a") + "")}), kOk}});
}

// Texts longer than the state keeps are cut before they are queued: a chunk keeps what fits at a
// character boundary and says it was cut; a tool's texts end in the mark with their whole size.
TEST_F(RunEventsTest, ShownTextsPastTheLimitAreCut) {
  // Small on purpose, so that the lengths below can be worked out by hand.
  constexpr std::uint64_t kLimit = 100;
  // The two-byte character takes bytes 100 and 101, so a plain cut at 100 would go through its
  // middle.
  const std::string long_ = std::string(99, 'a') + "\xC3\xA9" + std::string(50, 'b');  // 151 bytes, a split at 100
  ParsedRunEvent chunk = parse("{\"text_chunk\":\"" + long_ + "\"}");
  ASSERT_EQ(chunk.error, 0);
  // value throws if the call ended in an error, so the assertion itself is only about whether
  // something was cut.
  ASSERT_TRUE(cutShownTexts(chunk, kLimit).value());
  const auto& text = std::get<TextChunkEvent>(chunk.payload);
  // 99 bytes are kept and not 100, since the character at the boundary does not fit whole.
  EXPECT_EQ(text.text.view(), std::string(99, 'a'));
  EXPECT_EQ(text.cut, 1);
  // The size counted by the engine survives the cut, so the length of the segment can still be
  // told from the shortened event.
  EXPECT_EQ(text.sourceBytes, long_.size());

  ParsedRunEvent result = parse("{\"tool_result\":{\"id\":\"t\",\"name\":\"Write\",\"input\":\"" + long_ +
                                "\",\"content\":\"ok\",\"is_error\":false}}");
  ASSERT_EQ(result.error, 0);
  ASSERT_TRUE(cutShownTexts(result, kLimit).value());
  const auto& r = std::get<ToolResultEvent>(result.payload);
  // The number in the mark is the size before the cut. The mark is 38 bytes long including its
  // line break, so 62 letters of the input remain and the two together make exactly 100.
  const std::string mark = "\n[The rest was cut: 151 bytes in all.]";
  EXPECT_EQ(r.input.view(), std::string(kLimit - mark.size(), 'a') + mark);
  // Each text is judged by its own length: the short output stays whole beside an input that was
  // cut.
  EXPECT_EQ(r.content.view(), "ok");

  ParsedRunEvent start = parse("{\"tool_start\":{\"id\":\"t\",\"name\":\"Write\",\"input\":\"" + long_ + "\"}}");
  ASSERT_TRUE(cutShownTexts(start, kLimit).value());
  // The limit covers the mark as well, so a cut text ends up at exactly the limit and not at the
  // limit plus the mark.
  EXPECT_EQ(std::get<ToolStartEvent>(start.payload).input.size, kLimit);
  ParsedRunEvent progress = parse("{\"progress\":{\"turn\":1,\"tool_name\":\"Write\",\"tool_input\":\"" + long_ +
                                  "\",\"tool_calls\":1}}");
  ASSERT_TRUE(cutShownTexts(progress, kLimit).value());
  // Shown nowhere, this copy gets no mark either, unlike the input of the tool itself.
  EXPECT_EQ(std::get<ProgressEvent>(progress.payload).toolInput.size, 0u);

  // At the limit nothing is cut.
  ParsedRunEvent fits = parse("{\"tool_start\":{\"id\":\"t\",\"name\":\"Write\",\"input\":\"" +
                              std::string(kLimit, 'c') + "\"}}");
  // The answer false tells the caller that the event is unchanged; a text of exactly the limit is
  // not too long.
  EXPECT_FALSE(cutShownTexts(fits, kLimit).value());
  EXPECT_EQ(std::get<ToolStartEvent>(fits.payload).input.size, kLimit);
  ParsedRunEvent small = parse("{\"text_chunk\":\"" + std::string(kLimit, 'c') + "\"}");
  EXPECT_FALSE(cutShownTexts(small, kLimit).value());
  EXPECT_EQ(std::get<TextChunkEvent>(small.payload).cut, 0);
}

// Text and reasoning chunks: a string (empty included) is the text; any other value is refused.
// Segment events: each member lands in its own field, the disposition by name or ordinal.
TEST_F(RunEventsTest, ChunksSegmentsAndTheEndOfTheStream) {
  ParsedRunEvent empty = parse(R"({"text_chunk":""})");
  ASSERT_EQ(empty.error, 0);
  // An empty chunk is an event like any other and is not treated as a missing text.
  EXPECT_EQ(std::get<TextChunkEvent>(empty.payload).text.size, 0u);
  ParsedRunEvent thinking = parse(R"({"thinking_chunk":"let me see"})");
  ASSERT_EQ(thinking.error, 0);
  EXPECT_EQ(thinking.kind, RunEventKind::ThinkingChunk);
  EXPECT_EQ(std::get<ThinkingChunkEvent>(thinking.payload).text.view(), "let me see");

  // The members are out of order and an unknown one holds a nested list, which has to be skipped
  // without disturbing those already read.
  ParsedRunEvent begin = parse(R"({"output_segment_begin":{"group":3,"turn":2,"index":1,"later":[{"x":1}]}})");
  ASSERT_EQ(begin.error, 0);
  const auto& b = std::get<OutputSegmentBeginEvent>(begin.payload);
  EXPECT_EQ(b.index, 1u);
  EXPECT_EQ(b.turn, 2u);
  EXPECT_EQ(b.group, 3u);

  // The disposition is raw JSON. An empty bytes argument drops that member from the document,
  // which is how the row for a missing count is made.
  const auto segmentEnd = [](std::string_view disposition, std::string_view bytes = "99") {
    return R"({"output_segment_end":{"index":4,"turn":5,"group":6,"disposition":)" + std::string(disposition) +
           (bytes.empty() ? "" : ",\"bytes\":" + std::string(bytes)) + "}}";
  };
  for (std::string_view form : {"\"final\"", "1", "\"1\""}) {
    ParsedRunEvent e = parse(segmentEnd(form));
    ASSERT_EQ(e.error, 0) << form;
    const auto& s = std::get<OutputSegmentEndEvent>(e.payload);
    EXPECT_EQ(s.disposition, 1u) << form;
    EXPECT_EQ(s.index, 4u);
    EXPECT_EQ(s.turn, 5u);
    EXPECT_EQ(s.group, 6u);
    EXPECT_EQ(s.bytes, 99u);
  }
  // Tries the last disposition by name together with the largest count in quotes.
  ParsedRunEvent widest = parse(segmentEnd("\"discarded\"", "\"18446744073709551615\""));
  ASSERT_EQ(widest.error, 0);
  EXPECT_EQ(std::get<OutputSegmentEndEvent>(widest.payload).disposition, 4u);
  EXPECT_EQ(std::get<OutputSegmentEndEvent>(widest.payload).bytes, UINT64_MAX);

  // As with phases, an ordinal must be written as a whole number, so 1.0 is refused although the
  // counters would take it. An array with the right values in the right order is no substitute for
  // an object. For stream_done the payload must be an object without members, and space inside it
  // does not matter.
  expectRows({
      {R"({"thinking_chunk":{}})", kInvalid},
      {R"({"thinking_chunk":7})", kInvalid},
      {R"({"thinking_chunk":null})", kInvalid},
      {R"({"text_chunk":null})", kInvalid},
      {R"({"text_chunk":true})", kInvalid},
      {segmentEnd("\"Final\""), kInvalid},
      {segmentEnd("5"), kInvalid},
      {segmentEnd("\"5\""), kInvalid},
      {segmentEnd("1.0"), kInvalid},
      {segmentEnd("\"4\""), kOk},
      {segmentEnd("\"final\"", ""), kInvalid},
      {segmentEnd("\"final\"", "\"18446744073709551616\""), kInvalid},
      {R"({"output_segment_end":{"index":4,"turn":5,"group":6,"bytes":1}})", kInvalid},
      {R"({"output_segment_end":{"index":4294967296,"turn":5,"group":6,"disposition":1,"bytes":1}})", kInvalid},
      {R"({"output_segment_end":{"index":4,"turn":4294967296,"group":6,"disposition":1,"bytes":1}})", kInvalid},
      {R"({"output_segment_end":{"index":4,"turn":5,"group":4294967296,"disposition":1,"bytes":1}})", kInvalid},
      {R"({"output_segment_end":{"index":4294967295,"turn":4294967295,"group":4294967295,"disposition":1,"bytes":1}})",
       kOk},
      {R"({"output_segment_end":{"index":4,"turn":5,"group":6,"disposition":1,"disposition":1,"bytes":1}})", kInvalid},
      {R"({"output_segment_end":[4,5,6,1,1]})", kInvalid},
      {R"({"output_segment_begin":"1"})", kInvalid},
      {R"({"output_segment_begin":{"index":1,"turn":2}})", kInvalid},
      {R"({"output_segment_begin":{"index":1,"group":3}})", kInvalid},
      {R"({"output_segment_begin":{"turn":2,"group":3}})", kInvalid},
      {R"({"output_segment_begin":{"index":4294967296,"turn":2,"group":3}})", kInvalid},
      {R"({"output_segment_begin":{"index":1,"turn":4294967296,"group":3}})", kInvalid},
      {R"({"output_segment_begin":{"index":1,"turn":2,"group":4294967296}})", kInvalid},
      {R"({"output_segment_begin":{"index":4294967295,"turn":4294967295,"group":4294967295}})", kOk},
      {R"({"output_segment_begin":{"index":1,"turn":2,"group":3,"index":1}})", kInvalid},
      {R"({"stream_done":[]})", kInvalid},
      {R"({"stream_done":""})", kInvalid},
      {R"({"stream_done": { } })", kOk},
  });
}

// The members of the tool events land in their fields; a result without a duration or a list
// has duration 0 and no list.
TEST_F(RunEventsTest, ToolEventsReadTheirMembers) {
  // The three texts differ and stand in reverse order, so they can only be told apart by their
  // names.
  ParsedRunEvent start = parse(R"({"tool_start":{"input":"{}","name":"Read","id":"toolu_1"}})");
  ASSERT_EQ(start.error, 0);
  const auto& s = std::get<ToolStartEvent>(start.payload);
  EXPECT_EQ(s.id.view(), "toolu_1");
  EXPECT_EQ(s.name.view(), "Read");
  EXPECT_EQ(s.input.view(), "{}");
  ParsedRunEvent running = parse(R"({"tool_progress":{"text":"half way","id":"toolu_2"}})");
  ASSERT_EQ(running.error, 0);
  EXPECT_EQ(std::get<ToolProgressEvent>(running.payload).id.view(), "toolu_2");
  EXPECT_EQ(std::get<ToolProgressEvent>(running.payload).text.view(), "half way");
  ParsedRunEvent notice = parse(R"({"progress":{"tool_calls":"3","tool_input":"ls","tool_name":"Bash","turn":2}})");
  ASSERT_EQ(notice.error, 0);
  const auto& p = std::get<ProgressEvent>(notice.payload);
  EXPECT_EQ(p.turn, 2u);
  EXPECT_EQ(p.toolName.view(), "Bash");
  EXPECT_EQ(p.toolInput.view(), "ls");
  EXPECT_EQ(p.toolCalls, 3u);

  // Gives the required members alone, which shows that the duration and the reference list are the
  // optional ones.
  ParsedRunEvent bare = parse(R"({"tool_result":{"id":"t","name":"n","input":"i","content":"c","is_error":false}})");
  ASSERT_EQ(bare.error, 0);
  const auto& r = std::get<ToolResultEvent>(bare.payload);
  EXPECT_EQ(r.id.view(), "t");
  EXPECT_EQ(r.name.view(), "n");
  EXPECT_EQ(r.input.view(), "i");
  EXPECT_EQ(r.content.view(), "c");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.elapsedMs, 0u);
  EXPECT_FALSE(r.hasFileRefs);
  // The duration is taken from a quoted number. The empty list is still a list, so the flag is
  // true with a count of 0, where a null list leaves the flag false.
  ParsedRunEvent timed =
      parse(R"({"tool_result":{"id":"t","name":"n","input":"i","content":"c","is_error":true,"elapsed_ms":"42","file_refs":[]}})");
  ASSERT_EQ(timed.error, 0);
  EXPECT_TRUE(std::get<ToolResultEvent>(timed.payload).isError);
  EXPECT_EQ(std::get<ToolResultEvent>(timed.payload).elapsedMs, 42u);
  EXPECT_TRUE(std::get<ToolResultEvent>(timed.payload).hasFileRefs);
  EXPECT_EQ(std::get<ToolResultEvent>(timed.payload).fileRefs.count, 0u);

  // Ends after a comma with two objects still open, so each row adds the remaining members and
  // closes both.
  const std::string head = R"({"tool_result":{"id":"t","name":"n","input":"i","content":"c",)";
  // is_error has to be a JSON boolean: the text "true", 0 and null are all refused. The other rows
  // each leave out one required member or give one a wrong type or a value out of range.
  expectRows({
      {R"({"tool_start":{"id":"a","input":"c"}})", kInvalid},
      {R"({"tool_start":{"name":"b","input":"c"}})", kInvalid},
      {R"({"tool_start":{"id":1,"name":"b","input":"c"}})", kInvalid},
      {R"({"tool_start":"a"})", kInvalid},
      {R"({"tool_progress":{"id":"a"}})", kInvalid},
      {R"({"tool_progress":{"text":"a"}})", kInvalid},
      {R"({"progress":{"turn":1,"tool_name":"a","tool_input":"b"}})", kInvalid},
      {R"({"progress":{"turn":1,"tool_name":"a","tool_calls":1}})", kInvalid},
      {R"({"progress":{"turn":1,"tool_input":"b","tool_calls":1}})", kInvalid},
      {R"({"progress":{"tool_name":"a","tool_input":"b","tool_calls":1}})", kInvalid},
      {R"({"progress":{"turn":4294967296,"tool_name":"a","tool_input":"b","tool_calls":1}})", kInvalid},
      {head + R"("is_error":"true"}})", kInvalid},
      {head + R"("is_error":0}})", kInvalid},
      {head + R"("is_error":null}})", kInvalid},
      {R"({"tool_result":{"id":"t","name":"n","input":"i","content":"c"}})", kInvalid},
      {R"({"tool_result":{"id":"t","name":"n","input":"i","is_error":false}})", kInvalid},
      {R"({"tool_result":{"id":"t","name":"n","content":"c","is_error":false}})", kInvalid},
      {R"({"tool_result":{"id":"t","input":"i","content":"c","is_error":false}})", kInvalid},
      {R"({"tool_result":{"name":"n","input":"i","content":"c","is_error":false}})", kInvalid},
      {head + R"("is_error":false,"file_refs":{}}})", kInvalid},
      {head + R"("is_error":false,"file_refs":"a"}})", kInvalid},
      {head + R"("is_error":false,"elapsed_ms":-1}})", kInvalid},
  });
}

// The reference check, bound by bound; and the shape of a reference, its range and positions.
TEST_F(RunEventsTest, FileReferenceBoundsAndShapes) {
  const std::string ws = "{\"workspace_path\":\"a.txt\"}";
  // Takes the four numbers as plain integers, so a row can also place a 0 in any of the positions.
  const auto range = [](int startLine, int startColumn, int endLine, int endColumn) {
    return "{\"start\":{\"line\":" + std::to_string(startLine) + ",\"column\":" + std::to_string(startColumn) +
           "},\"end\":{\"line\":" + std::to_string(endLine) + ",\"column\":" + std::to_string(endColumn) + "}}";
  };
  // Leaves the range out altogether instead of giving null, and a reference is accepted either
  // way.
  const auto withKind = [&](std::string_view kind) {
    return "{\"locator\":" + ws + ",\"title\":\"t\",\"kind\":\"" + std::string(kind) + "\"}";
  };
  // Makes a locator text of an exact length. The letters form no real path and have no leading
  // slash, so these rows are about the length alone.
  const auto located = [&](std::string_view tag, std::size_t bytes) {
    return ref("{\"" + std::string(tag) + "\":\"" + std::string(bytes, 'p') + "\"}", "t");
  };
  // Positions are ordered by line first and column second: from 3:5 to 4:1 is a sound range though
  // the column is smaller, while from 3:5 to 2:9 runs backwards. A kind may have 64 bytes, and a
  // kind, title or URI may be empty. In the rows with two references the first is sound, so the
  // bad second one must be what fails the list.
  expectRows({
      {toolResult({withKind(std::string(64, 'k'))}), kOk},
      {toolResult({withKind(std::string(65, 'k'))}), kInvalid},
      {toolResult({withKind("")}), kOk},
      {toolResult({ref(ws, "")}), kOk},
      {toolResult({located("workspace_path", 4096)}), kOk},
      {toolResult({located("absolute_path", 4096)}), kOk},
      {toolResult({located("absolute_path", 4097)}), kInvalid},
      {toolResult({located("uri", 8193)}), kInvalid},
      {toolResult({located("uri", 0)}), kOk},
      {toolResult({ref(ws, "t", range(3, 5, 3, 6))}), kOk},
      {toolResult({ref(ws, "t", range(3, 5, 4, 1))}), kOk},
      {toolResult({ref(ws, "t", range(3, 5, 2, 9))}), kInvalid},
      {toolResult({ref(ws, "t", range(3, 0, 3, 5))}), kInvalid},
      {toolResult({ref(ws, "t", range(3, 5, 0, 5))}), kInvalid},
      {toolResult({ref(ws, "t", range(3, 5, 4, 0))}), kInvalid},
      {toolResult({ref(ws, "t", range(1, 1, 1, 1))}), kOk},
      // A later reference out of bounds fails the whole list.
      {toolResult({ref(ws, "t"), ref(ws, "t", range(2, 2, 1, 1))}), kInvalid},
      {toolResult({ref(ws, "t"), ref(ws, std::string(257, 'a'))}), kInvalid},
      {toolResult({ref(ws, "t", R"({"start":{"line":1,"column":1}})")}), kInvalid},
      {toolResult({ref(ws, "t", R"({"start":{"line":1,"column":1},"end":{"line":2}})")}), kInvalid},
      {toolResult({ref(ws, "t", R"({"start":{"column":1},"end":{"line":2,"column":1}})")}), kInvalid},
      {toolResult({ref(ws, "t", R"([1,1,2,2])")}), kInvalid},
      {toolResult({"{\"title\":\"t\",\"kind\":\"file\"}"}), kInvalid},
      {toolResult({"{\"locator\":" + ws + ",\"kind\":\"file\"}"}), kInvalid},
      {toolResult({"{\"locator\":" + ws + ",\"title\":\"t\"}"}), kInvalid},
      {toolResult({"{\"locator\":" + ws + ",\"title\":7,\"kind\":\"file\"}"}), kInvalid},
      {toolResult({"\"a.txt\""}), kInvalid},
  });

  // Four different numbers in the range show any swap of line and column or of start and end. The
  // second reference has no range member, so its flag must not be taken over from the first.
  ParsedRunEvent e = parse(toolResult({ref("{\"absolute_path\":\"/w/a\"}", "a", range(2, 3, 4, 5)),
                                       "{\"locator\":{\"uri\":\"file:///b\"},\"title\":\"b\",\"kind\":\"ref\"}"}));
  ASSERT_EQ(e.error, 0);
  const auto& refs = std::get<ToolResultEvent>(e.payload).fileRefs;
  ASSERT_EQ(refs.count, 2u);
  EXPECT_EQ(refs.items[0].locator.tag, 1u);
  EXPECT_EQ(refs.items[0].locator.text.view(), "/w/a");
  EXPECT_EQ(refs.items[0].title.view(), "a");
  EXPECT_EQ(refs.items[0].kind.view(), "file");
  ASSERT_TRUE(refs.items[0].hasRange);
  EXPECT_EQ(refs.items[0].range.start.line, 2u);
  EXPECT_EQ(refs.items[0].range.start.column, 3u);
  EXPECT_EQ(refs.items[0].range.end.line, 4u);
  EXPECT_EQ(refs.items[0].range.end.column, 5u);
  EXPECT_EQ(refs.items[1].locator.tag, 2u);
  EXPECT_FALSE(refs.items[1].hasRange);
}

// The texts a tool event names things by (ids, tool names, paths, titles, kinds) are kept only
// as UTF-8: given as byte values that are not, the event is refused, while byte values that are
// read as those bytes. Only the texts the user is shown get U+FFFD for broken bytes
// (ShownTextsWithBrokenBytesAreRepaired).
TEST_F(RunEventsTest, NamingTextsAsBrokenBytesAreRefused) {
  // A document with one naming text left open, and the label that a failure is shown with.
  struct Case {
    const char* member;
    std::string document;  // "#" stands for the text
  };
  // The arguments are raw JSON, so the open place stands without quotation marks and can be filled
  // with an array of byte values.
  const auto refWith = [](std::string_view locator, std::string_view title, std::string_view kind) {
    return toolResult({"{\"locator\":{\"workspace_path\":" + std::string(locator) + "},\"title\":" + std::string(title) +
                       ",\"kind\":" + std::string(kind) + "}"});
  };
  // The two locators have different forms, so the old and the new place are both covered, and
  // together with refWith so is each of the three forms.
  const auto changeWith = [](std::string_view locator, std::string_view from, std::string_view tool,
                             std::string_view toolUseId) {
    return fileChanges({"{\"locator\":{\"uri\":" + std::string(locator) + "},\"from_locator\":{\"absolute_path\":" +
                        std::string(from) + "},\"kind\":\"moved\",\"status\":\"applied\",\"tool\":" +
                        std::string(tool) + ",\"tool_use_id\":" + std::string(toolUseId) +
                        ",\"agent_depth\":0,\"before_bytes\":1,\"after_bytes\":1}"});
  };
  const std::vector<Case> cases = {
      {"tool_start id", R"({"tool_start":{"id":#,"name":"n","input":"i"}})"},
      {"tool_start name", R"({"tool_start":{"id":"t","name":#,"input":"i"}})"},
      {"tool_progress id", R"({"tool_progress":{"id":#,"text":"x"}})"},
      {"progress tool_name", R"({"progress":{"turn":1,"tool_name":#,"tool_input":"i","tool_calls":1}})"},
      {"tool_result id", R"({"tool_result":{"id":#,"name":"n","input":"i","content":"c","is_error":false}})"},
      {"tool_result name", R"({"tool_result":{"id":"t","name":#,"input":"i","content":"c","is_error":false}})"},
      {"reference locator", refWith("#", "\"t\"", "\"file\"")},
      {"reference title", refWith("\"a\"", "#", "\"file\"")},
      {"reference kind", refWith("\"a\"", "\"t\"", "#")},
      {"file_changes id", R"({"file_changes":{"id":#,"name":"Write","changes":[]}})"},
      {"file_changes name", R"({"file_changes":{"id":"t","name":#,"changes":[]}})"},
      {"change locator", changeWith("#", "\"/a\"", "\"Move\"", "\"t\"")},
      {"change from_locator", changeWith("\"b\"", "#", "\"Move\"", "\"t\"")},
      {"change tool", changeWith("\"b\"", "\"/a\"", "#", "\"t\"")},
      {"change tool_use_id", changeWith("\"b\"", "\"/a\"", "\"Move\"", "#")},
  };
  // Takes the document by value, so the table stays as it is for the second text tried on it. The
  // return type is deduced as a string and not as the reference replace gives back, which would
  // point to a local.
  const auto with = [](std::string document, std::string_view text) {
    return document.replace(document.find('#'), 1, text);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // The same place must first accept an array that spells valid text. Only then does the refusal
    // below concern the byte 255 and not the array form.
    EXPECT_EQ(parse(with(c.document, "[104,105]")).error, kOk);
    ParsedRunEvent broken = parse(with(c.document, "[104,255,105]"));
    EXPECT_EQ(broken.error, kInvalid);
    EXPECT_FALSE(broken.arena.active());
  }
}

// Used for long names made of escapes, where a part is several characters long and the fill
// constructor of std::string cannot help.
std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// The kind names, each to its code; a name differing in case, length or one byte is none.
TEST(RunEventKindTest, NamesLookUpTheirCodesOnly) {
  // A name's position is its code, so this list has to follow the numbering of RunEventKind. A new
  // kind belongs at the position of its number.
  const std::string_view kNames[] = {
      "text_chunk", "thinking_chunk", "output_segment_begin", "output_segment_end", "tool_start", "tool_progress",
      "progress",   "tool_result",    "file_changes",         "usage",              "context_warning",
      "auto_compact", "retry_notice", "run_state",            "permission_provenance", "prompt_manifest",
      "stream_done"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    EXPECT_EQ(lookupRunEventKind(kNames[i]), std::optional<RunEventKind>(static_cast<RunEventKind>(i))) << kNames[i];
  }
  // Each of these is close to a real name in one respect. The last differs from progress in its
  // first byte only, and permission_provenancE in its last, so a comparison that looks at the
  // length and a part of the name would be caught.
  for (std::string_view other : {"", "usag", "Usage", "usage ", "usagf", "text_chunks", "permission_provenancE",
                                 "permission_provenance_", "stream", "xrogress"}) {
    EXPECT_EQ(lookupRunEventKind(other), std::nullopt) << other;
  }
}

// A tool identity: a name of 1 to 128 bytes of UTF-8, a binding of 64 lowercase hexadecimal
// characters, all zeros exactly for a built-in tool.
TEST(ToolIdentityTest, NameBindingAndNamespaceAgree) {
  // The binding the rows pair with namespace 0.
  const std::string zeros(64, '0');
  // Uses all sixteen hexadecimal digits and fills up to 64 characters, so a check that left out a
  // digit would refuse it.
  const std::string digest = "0123456789abcdef" + std::string(48, 'a');
  struct Case {
    std::uint8_t ns;
    std::string name;
    std::string binding;
    bool ok;
  };
  // A refused row departs from an accepted one in a single respect. The length of the name is
  // counted in bytes: 128 are accepted and 129 are not. The name with the byte 0xFF is refused for
  // not being UTF-8, while the one with a proper two-byte character passes.
  const std::vector<Case> cases = {
      {0, "Read", zeros, true},
      {0, "Read", digest, false},
      {1, "Read", digest, true},
      {2, "Read", digest, true},
      {2, "Read", zeros, false},
      {1, "Read", zeros, false},
      {2, std::string(128, 'n'), digest, true},
      {2, std::string(129, 'n'), digest, false},
      {2, "", digest, false},
      {2, "R\xFF", digest, false},
      {2, "R\xC3\xA9", digest, true},
      {2, "Read", "0123456789ABCDEF" + std::string(48, 'a'), false},
      {2, "Read", digest.substr(0, 63), false},
      {2, "Read", digest + "a", false},
      {2, "Read", std::string(63, 'a') + "g", false},
      {0, "Read", std::string(63, '0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ns) + " " + c.name.substr(0, 8) + " " + c.binding);
    // The texts are pointed at directly in the row's strings, without an arena, so the identity
    // may be used only while the row exists.
    const ToolIdentity tool{c.ns, {c.name.data(), c.name.size()}, {c.binding.data(), c.binding.size()}};
    EXPECT_EQ(checkToolIdentity(tool), c.ok);
  }
}

// The classifier looks at the outer object and its one member name, and checks the rest only for
// being well-formed.
TEST(ClassifyRunEventTest, ScansWithoutReading) {
  // The diff text has 600 * 1024 = 614400 bytes, hundreds of times the scratch area of 1,024, so
  // the classifier has to pass over it without storing it.
  std::string big = "{\"file_changes\":{\"id\":\"t\",\"changes\":[{\"unified_diff\":\"";
  big += std::string(600 * 1024, 'x');
  big += "\"}]}}";
  EXPECT_EQ(classifyRunEventDocument(big), 0);
  // The number 5 is no list of changes, yet the answer is 0: the name decides, and the payload's
  // shape is left to parseRunEvent.
  EXPECT_EQ(classifyRunEventDocument("{\"file_changes\":5}"), 0);
  EXPECT_EQ(classifyRunEventDocument("{\"tool_result\":{\"id\":\"a\",\"x\":[1,true,null,{}]}}"), 1);
  EXPECT_EQ(classifyRunEventDocument("{\"tool_result\":{\"id\":\"a\""), 2);
  // Cut after the member's whole value, before the object closes, or with something after it.
  EXPECT_EQ(classifyRunEventDocument("{\"tool_result\":5"), 2);
  EXPECT_EQ(classifyRunEventDocument("{\"file_changes\":{} "), 2);
  EXPECT_EQ(classifyRunEventDocument("{\"file_changes\":{}} x"), 2);
  // Space around the whole object is allowed, in contrast to the x in the line before.
  EXPECT_EQ(classifyRunEventDocument(" {\"file_changes\":{}} \n"), 0);
  EXPECT_EQ(classifyRunEventDocument("{\"a\":1,\"b\":2}"), 2);
  // Both documents are balanced, and only the depth differs: 500 open arrays are followed to the
  // end, 2000 are too many. A caller can therefore get 2 for well-formed JSON that is nested very
  // deeply.
  EXPECT_EQ(classifyRunEventDocument("{\"a\":" + std::string(2000, '[') + std::string(2000, ']') + "}"), 2);
  EXPECT_EQ(classifyRunEventDocument("{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}"), 1);
  EXPECT_EQ(classifyRunEventDocument("[]"), 2);
  // A plain member name may be of any length; one that needs escape decoding at most 64 bytes.
  // The numbers inside the skipped value must be JSON numbers.
  const std::pair<std::string, std::uint8_t> kRows[] = {
      {"{\"" + std::string(200, 'n') + "\":1}", 1},
      {"{\"" + std::string(63, 'n') + "\\n\":1}", 1},
      {"{\"" + std::string(64, 'n') + "\\n\":1}", 2},
      {"{\"file\\u005fchanges\":1}", 0},  // the name decoded is file_changes
      {"{\"\\u0066ile_changes\":{}}", 0},
      {"{\"file\\u005Fchanges \":1}", 1},
      {"{\"file\\u00e9changes\":1}", 1},
      // The 64 bytes are those of the decoded name: two-byte and three-byte characters.
      {"{\"" + repeat("\\u00e9", 32) + "\":1}", 1},
      {"{\"" + repeat("\\u00e9", 32) + "x\":1}", 2},
      {"{\"" + repeat("\\u20ac", 21) + "x\":1}", 1},
      {"{\"" + repeat("\\u20ac", 21) + "xy\":1}", 2},
      {"{\"" + repeat("\\ud83d\\ude00", 16) + "\":1}", 1},
      {"{\"" + repeat("\\ud83d\\ude00", 16) + "x\":1}", 2},
      {"{\"a\":[0,-1,1.5,2e10,-0.5E-3,10]}", 1},
      {"{\"a\":[01]}", 2},
      {"{\"a\":[1.]}", 2},
      {"{\"a\":[+1]}", 2},
      {"{\"a\":[1e]}", 2},
      {"{\"a\":[-]}", 2},
      {"{\"a\":[1-2]}", 2},
  };
  for (const auto& [document, want] : kRows) EXPECT_EQ(classifyRunEventDocument(document), want) << document;
}

}  // namespace
}  // namespace app
