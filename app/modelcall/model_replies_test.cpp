/*
 * Feeds whole reply bodies to the four family readers and checks the answer text, stop class,
 * usage and error that come back. The per-family tables run through one helper, which reads each
 * body with a counting allocator of its own and then requires that no block is live and none was
 * freed without being zeroed. Three further tests look across families or allocations: the answer
 * limit with negative counts, a refusal of each allocation in turn, and where the parsed body
 * lives. The last test calls the text buffer functions directly. An accepted reply must go through
 * freeModelReply before the block count is read, since its text is itself a live block.
 */
#include "app/modelcall/model_replies.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app {
namespace {

using testing_support::ErrorIs;

using Reader = std::expected<ModelReply, Error> (*)(const StateAllocator&, std::string_view) noexcept;

// One row of a family's table. A row that expects an error stops at `want`; the three fields after
// it are compared for accepted replies and keep their defaults otherwise.
struct Case {
  std::string_view name;
  // Owned, because many bodies are joined from fragments while the table is built; a view would
  // point into a temporary string that is gone before the reader runs.
  std::string body;
  Error want = Error::Unexpected;  // Unexpected here: the reply is accepted
  // A view, so it must name storage that outlives the table; the rows use string literals.
  std::string_view text{};
  ModelStopClass stop = ModelStopClass::Complete;
  // Filled by position: input, output, cache read, cache creation. The first Anthropic row gives
  // 3, 4, 5 and 6 in that order. Left out, all four counts must come back as 0.
  ModelUsage usage{};
};

// Runs one reader over a table. The trace puts the row's name into a failure message, as the
// checks are shared by all rows and their position alone would not tell which body failed.
void runCases(Reader reader, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so the counts below belong to this body alone and a leak is reported
    // under the row that caused it.
    TestStateAllocator a;
    auto reply = reader(a.allocator(), c.body);
    // Error::Unexpected stands for acceptance, so a table cannot ask for that error itself: a
    // reader that returned it would fail the has_value check in the other branch.
    if (c.want != Error::Unexpected) {
      EXPECT_THAT(reply, ErrorIs(c.want));
    } else {
      // Must be an ASSERT: the lines below dereference the reply, which is undefined without a
      // value. A failure leaves runCases, so the remaining rows of this table do not run. The
      // streamed errorName is evaluated on failure alone, when reply.error() is valid to call.
      ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
      EXPECT_EQ(reply->view(), c.text);
      EXPECT_EQ(reply->stop, c.stop);
      EXPECT_EQ(reply->usage, c.usage);
      // Has to come after the view is compared, because the view points into this allocation, and
      // before the block count, which would otherwise find the answer still live.
      freeModelReply(*reply);
    }
    // Reached by accepted and refused rows alike: a refusal must already have given back the
    // parsed body and the collected text, as the caller gets nothing it could free.
    EXPECT_EQ(a.liveBlocks(), 0u);
    EXPECT_EQ(a.freedUnzeroed(), 0u);
  }
}

// Text blocks are joined in order, "Hel" and "lo" giving "Hello", while thinking blocks are
// checked for their member and then left out. The tool_use row without a stop reason fixes the
// order of the steps: the block is judged first, so the answer is UnsupportedResponse and not the
// MalformedResponse of a missing stop reason. A count of 1.0 is refused although its value is
// whole.
TEST(ModelReplies, Anthropic) {
  // A bare member without braces or commas, so that a row can splice it in wherever the stop
  // reason is not what it tests.
  const std::string ok = R"("stop_reason":"end_turn")";
  runCases(&readAnthropicReply, {
      {"text blocks around a thinking block join with nothing between",
       R"({"type":"message","content":[{"type":"text","text":"Hel"},{"type":"thinking","thinking":"hm"},)"
       R"({"type":"text","text":"lo"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":4,)"
       R"("cache_read_input_tokens":5,"cache_creation_input_tokens":6}})",
       Error::Unexpected, "Hello", ModelStopClass::Complete, {3, 4, 5, 6}},
      {"no type reads as a message", R"({"content":[{"type":"text","text":"a"}],)" + ok + "}", Error::Unexpected,
       "a"},
      {"redacted thinking skipped",
       R"({"content":[{"type":"redacted_thinking","data":null},{"type":"text","text":"a"}],)" + ok + "}",
       Error::Unexpected, "a"},
      {"max_tokens", R"({"content":[{"type":"text","text":"a"}],"stop_reason":"max_tokens"})", Error::Unexpected,
       "a", ModelStopClass::MaxTokens},
      {"stop_sequence", R"({"content":[{"type":"text","text":"a"}],"stop_reason":"stop_sequence"})",
       Error::Unexpected, "a", ModelStopClass::StopSequence},
      {"refusal", R"({"content":[{"type":"text","text":"a"}],"stop_reason":"refusal"})", Error::Unexpected, "a",
       ModelStopClass::Refusal},
      {"tool_use", R"({"content":[{"type":"tool_use","id":"x"}],)" + ok + "}", Error::UnsupportedResponse},
      {"tool_use before a missing stop reason", R"({"content":[{"type":"tool_use"}]})", Error::UnsupportedResponse},
      {"usage null", R"({"content":[{"type":"text","text":"a"}],)" + ok + R"(,"usage":null})",
       Error::MalformedResponse},
      {"type error", R"({"type":"error","content":[]})", Error::MalformedResponse},
      {"type not a string", R"({"type":1,"content":[]})", Error::MalformedResponse},
      // The same refusals on replies that are whole in every other respect.
      {"type error on a whole reply", R"({"type":"error","content":[{"type":"text","text":"a"}],)" + ok + "}",
       Error::MalformedResponse},
      {"type another word on a whole reply", R"({"type":"messages","content":[{"type":"text","text":"a"}],)" + ok + "}",
       Error::MalformedResponse},
      {"type null on a whole reply", R"({"type":null,"content":[{"type":"text","text":"a"}],)" + ok + "}",
       Error::MalformedResponse},
      {"content missing", "{" + ok + "}", Error::MalformedResponse},
      {"block without type", R"({"content":[{"text":"a"}],)" + ok + "}", Error::MalformedResponse},
      {"text not a string", R"({"content":[{"type":"text","text":1}],)" + ok + "}", Error::MalformedResponse},
      {"thinking without its text", R"({"content":[{"type":"thinking"}],)" + ok + "}", Error::MalformedResponse},
      {"redacted thinking without its data", R"({"content":[{"type":"redacted_thinking"},{"type":"text","text":"a"}],)" + ok + "}",
       Error::MalformedResponse},
      {"unknown stop reason", R"({"content":[{"type":"text","text":"a"}],"stop_reason":"pause_turn"})",
       Error::UnsupportedResponse},
      {"stop reason missing", R"({"content":[{"type":"text","text":"a"}]})", Error::MalformedResponse},
      {"only thinking: no text", R"({"content":[{"type":"thinking","thinking":"x"}],)" + ok + "}",
       Error::MalformedResponse},
      {"negative count", R"({"content":[{"type":"text","text":"a"}],)" + ok + R"(,"usage":{"input_tokens":-1}})",
       Error::MalformedResponse},
      {"fractional count", R"({"content":[{"type":"text","text":"a"}],)" + ok + R"(,"usage":{"output_tokens":1.0}})",
       Error::MalformedResponse},
      {"not JSON", "hello", Error::MalformedResponse},
      {"root an array", "[]", Error::MalformedResponse},
  });
}

// An unused member may be null, and tool_calls may also be an empty array. A filled array is
// UnsupportedResponse, while an object in its place is MalformedResponse. Null content depends on
// its neighbour: with a refusal text it is a well-formed reply of another kind, alone it is a
// broken one. A null `usage` is refused here, though null token details inside it are accepted.
TEST(ModelReplies, ChatCompletions) {
  // Leaves the root object open after the choices array: a row closes it with "}" or first adds a
  // usage member. `message` is inserted as raw JSON, so a row can give it members of any kind.
  auto choice = [](std::string message, std::string finish = "stop") {
    return R"({"choices":[{"index":0,"finish_reason":")" + finish + R"(","message":)" + message + "}]";
  };
  runCases(&readChatCompletionsReply, {
      {"plain answer with usage",
       choice(R"({"role":"assistant","content":"hi"})") +
           R"(,"usage":{"prompt_tokens":7,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":3}}})",
       Error::Unexpected, "hi", ModelStopClass::Complete, {7, 2, 3, 0}},
      {"tool_calls empty accepted", choice(R"({"content":"hi","tool_calls":[]})") + "}", Error::Unexpected, "hi"},
      {"tool_calls null and details null",
       choice(R"({"content":"hi","tool_calls":null,"refusal":null,"function_call":null})") +
           R"(,"usage":{"prompt_tokens_details":null}})",
       Error::Unexpected, "hi"},
      {"length", choice(R"({"content":"hi"})", "length") + "}", Error::Unexpected, "hi", ModelStopClass::MaxTokens},
      {"content_filter", choice(R"({"content":"hi"})", "content_filter") + "}", Error::Unexpected, "hi",
       ModelStopClass::Filtered},
      {"two choices",
       R"({"choices":[{"finish_reason":"stop","message":{"content":"a"}},{"finish_reason":"stop","message":{"content":"b"}}]})",
       Error::UnsupportedResponse},
      {"no choices", R"({"choices":[]})", Error::UnsupportedResponse},
      {"the choice not an object", R"({"choices":[1]})", Error::MalformedResponse},
      {"content null with a refusal", choice(R"({"content":null,"refusal":"no"})") + "}", Error::UnsupportedResponse},
      {"content null", choice(R"({"content":null})") + "}", Error::MalformedResponse},
      {"tool calls", choice(R"({"content":"a","tool_calls":[{"id":"1"}]})") + "}", Error::UnsupportedResponse},
      {"tool calls not an array", choice(R"({"content":"a","tool_calls":{}})") + "}", Error::MalformedResponse},
      {"function call", choice(R"({"content":"a","function_call":{}})") + "}", Error::UnsupportedResponse},
      {"error member", R"({"error":{"message":"x"},"choices":[]})", Error::MalformedResponse},
      {"error null accepted", R"({"error":null,"choices":[{"finish_reason":"stop","message":{"content":"hi"}}]})",
       Error::Unexpected, "hi"},
      {"unknown finish reason", choice(R"({"content":"a"})", "tool_calls") + "}", Error::UnsupportedResponse},
      {"details of another kind", choice(R"({"content":"a"})") + R"(,"usage":{"prompt_tokens_details":1}})",
       Error::MalformedResponse},
      {"usage not an object", choice(R"({"content":"a"})") + R"(,"usage":null})", Error::MalformedResponse},
      {"empty content", choice(R"({"content":""})") + "}", Error::MalformedResponse},
  });
}

// The reply's status and the item's status are read together: an incomplete item is accepted
// inside an incomplete reply, but refused in one that calls itself completed. Cached tokens are
// part of the input, so 5 of 5 passes and 10 of 5 is MalformedResponse. Unlike in the chat family,
// a null `usage` is accepted and counts as zeros. An unlisted incomplete reason is reported before
// the lack of text, as its row has an empty output.
TEST(ModelReplies, Responses) {
  // Builds one closed message item for the output array. The text goes between the quotes
  // unescaped, so it must hold no quote, backslash or control character.
  auto message = [](std::string status, std::string text) {
    return R"({"type":"message","role":"assistant","status":")" + status +
           R"(","content":[{"type":"output_text","text":")" + text + R"("}]})";
  };
  runCases(&readResponsesReply, {
      {"completed, a reasoning item skipped",
       R"({"status":"completed","output":[{"type":"reasoning","summary":[]},)" + message("completed", "ok") +
           R"(],"usage":{"input_tokens":5,"output_tokens":1,"input_tokens_details":{"cached_tokens":5}}})",
       Error::Unexpected, "ok", ModelStopClass::Complete, {5, 1, 5, 0}},
      {"incomplete at the token limit keeps the partial text",
       R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[)" +
           message("incomplete", "par") + "]}",
       Error::Unexpected, "par", ModelStopClass::MaxTokens},
      {"incomplete by the content filter",
       R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"},"output":[)" +
           message("completed", "x") + "]}",
       Error::Unexpected, "x", ModelStopClass::Filtered},
      {"an incomplete item in a completed reply",
       R"({"status":"completed","output":[)" + message("incomplete", "par") + "]}", Error::UnsupportedResponse},
      {"cached over input",
       R"({"status":"completed","output":[)" + message("completed", "a") +
           R"(],"usage":{"input_tokens":5,"input_tokens_details":{"cached_tokens":10}}})",
       Error::MalformedResponse},
      {"usage null", R"({"status":"completed","output":[)" + message("completed", "a") + R"(],"usage":null})",
       Error::Unexpected, "a"},
      {"incomplete details on a completed reply",
       R"({"status":"completed","incomplete_details":{},"output":[)" + message("completed", "a") + "]}",
       Error::MalformedResponse},
      {"incomplete without details", R"({"status":"incomplete","output":[]})", Error::MalformedResponse},
      {"incomplete for another reason",
       R"({"status":"incomplete","incomplete_details":{"reason":"other"},"output":[]})", Error::UnsupportedResponse},
      {"in progress", R"({"status":"in_progress","output":[]})", Error::UnsupportedResponse},
      {"status missing", R"({"output":[]})", Error::MalformedResponse},
      {"item status missing",
       R"({"status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]}]})",
       Error::MalformedResponse},
      {"input details of another kind",
       R"({"status":"completed","output":[)" + message("completed", "a") + R"(],"usage":{"input_tokens_details":1}})",
       Error::MalformedResponse},
      {"usage a number", R"({"status":"completed","output":[)" + message("completed", "a") + R"(],"usage":1})",
       Error::MalformedResponse},
      {"function call item", R"({"status":"completed","output":[{"type":"function_call"}]})",
       Error::UnsupportedResponse},
      {"user role", R"({"status":"completed","output":[{"type":"message","role":"user","status":"completed","content":[]}]})",
       Error::UnsupportedResponse},
      {"refusal part",
       R"({"status":"completed","output":[{"type":"message","role":"assistant","status":"completed","content":[{"type":"refusal","refusal":"no"}]}]})",
       Error::UnsupportedResponse},
      {"error member", R"({"error":{},"status":"completed","output":[]})", Error::MalformedResponse},
      {"error and incomplete details null, as providers send them",
       R"({"id":"r","object":"response","status":"completed","error":null,"incomplete_details":null,"output":[)" +
           message("completed", "a") + R"(],"usage":{"input_tokens":2,"output_tokens":1,"input_tokens_details":null}})",
       Error::Unexpected, "a", ModelStopClass::Complete, {2, 1, 0, 0}},
      {"incomplete details null on an incomplete reply",
       R"({"status":"incomplete","incomplete_details":null,"output":[]})", Error::MalformedResponse},
      {"no output text", R"({"status":"completed","output":[]})", Error::MalformedResponse},
  });
}

// Parts with `thought` true are left out and the rest joined, so "plan", "ans", "wer" reads as
// "answer". Null is treated differently by member: a null functionCall counts as absent, a null
// `thought` is MalformedResponse because it is not a boolean. Finish reasons match by exact case,
// so "stop" is refused where "STOP" is accepted.
TEST(ModelReplies, Gemini) {
  // Leaves the root object open, like the chat helper. The row with a null error drops the first
  // character, the opening brace, to put another member ahead of the candidates.
  auto reply = [](std::string parts, std::string finish = "STOP") {
    return R"({"candidates":[{"content":{"role":"model","parts":)" + parts + R"(},"finishReason":")" + finish +
           R"("}])";
  };
  runCases(&readGeminiReply, {
      {"a thought part left out",
       reply(R"([{"text":"plan","thought":true},{"text":"ans"},{"text":"wer","thought":false}])") +
           R"(,"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"cachedContentTokenCount":1}})",
       Error::Unexpected, "answer", ModelStopClass::Complete, {4, 2, 1, 0}},
      {"functionCall null accepted", reply(R"([{"text":"a","functionCall":null}])") + "}", Error::Unexpected, "a"},
      {"max tokens", reply(R"([{"text":"a"}])", "MAX_TOKENS") + "}", Error::Unexpected, "a",
       ModelStopClass::MaxTokens},
      {"spii filtered", reply(R"([{"text":"a"}])", "SPII") + "}", Error::Unexpected, "a", ModelStopClass::Filtered},
      {"safety filtered", reply(R"([{"text":"a"}])", "SAFETY") + "}", Error::Unexpected, "a", ModelStopClass::Filtered},
      {"blocklist filtered", reply(R"([{"text":"a"}])", "BLOCKLIST") + "}", Error::Unexpected, "a",
       ModelStopClass::Filtered},
      {"recitation filtered", reply(R"([{"text":"a"}])", "RECITATION") + "}", Error::Unexpected, "a",
       ModelStopClass::Filtered},
      {"prohibited content filtered", reply(R"([{"text":"a"}])", "PROHIBITED_CONTENT") + "}", Error::Unexpected, "a",
       ModelStopClass::Filtered},
      {"a finish reason in another case", reply(R"([{"text":"a"}])", "stop") + "}", Error::UnsupportedResponse},
      {"only a thought", reply(R"([{"text":"plan","thought":true}])") + "}", Error::MalformedResponse},
      {"unknown finish reason", reply(R"([{"text":"a"}])", "MALFORMED_FUNCTION_CALL") + "}",
       Error::UnsupportedResponse},
      {"function call", reply(R"([{"functionCall":{"name":"f"}}])") + "}", Error::UnsupportedResponse},
      {"inline data", reply(R"([{"inlineData":{}}])") + "}", Error::UnsupportedResponse},
      // Each of the non-text members is refused even beside a text.
      {"function call beside a text", reply(R"([{"text":"a","functionCall":{}}])") + "}", Error::UnsupportedResponse},
      {"function response beside a text", reply(R"([{"text":"a","functionResponse":{}}])") + "}",
       Error::UnsupportedResponse},
      {"inline data beside a text", reply(R"([{"text":"a","inlineData":{}}])") + "}", Error::UnsupportedResponse},
      {"code beside a text", reply(R"([{"text":"a","executableCode":{}}])") + "}", Error::UnsupportedResponse},
      {"code result beside a text", reply(R"([{"text":"a","codeExecutionResult":{}}])") + "}",
       Error::UnsupportedResponse},
      {"part without text", reply(R"([{}])") + "}", Error::UnsupportedResponse},
      {"text not a string", reply(R"([{"text":3}])") + "}", Error::MalformedResponse},
      {"thought not a boolean", reply(R"([{"text":"a","thought":"yes"}])") + "}", Error::MalformedResponse},
      {"thought null", reply(R"([{"text":"a","thought":null}])") + "}", Error::MalformedResponse},
      {"error null accepted", R"({"error":null,)" + reply(R"([{"text":"a"}])").substr(1) + "}", Error::Unexpected, "a"},
      {"two candidates", R"({"candidates":[{},{}]})", Error::UnsupportedResponse},
      {"content missing", R"({"candidates":[{"finishReason":"STOP"}]})", Error::MalformedResponse},
      {"usage not an object", reply(R"([{"text":"a"}])") + R"(,"usageMetadata":[]})", Error::MalformedResponse},
      {"error member", R"({"error":{"code":400}})", Error::MalformedResponse},
  });
}

// The answer limit and the count rule hold for every family.
TEST(ModelReplies, AnswerLimitAndNegativeCountsInEveryFamily) {
  // Pairs a reader with a function that builds a whole reply of its family. `wrap` is a plain
  // function pointer, so the lambdas in the table must not capture anything.
  struct Family {
    std::string_view name;
    Reader reader;
    // `usage` is the inside of the family's usage object. An empty view makes it {}, which the
    // readers must accept with absent counts as 0.
    std::string (*wrap)(const std::string& text, std::string_view usage);
  };
  const Family families[] = {
      {"anthropic", &readAnthropicReply,
       [](const std::string& t, std::string_view u) {
         return R"({"content":[{"type":"text","text":")" + t + R"("}],"stop_reason":"end_turn","usage":{)" +
                std::string(u) + "}}";
       }},
      {"chat", &readChatCompletionsReply,
       [](const std::string& t, std::string_view u) {
         return R"({"choices":[{"finish_reason":"stop","message":{"content":")" + t + R"("}}],"usage":{)" +
                std::string(u) + "}}";
       }},
      {"responses", &readResponsesReply,
       [](const std::string& t, std::string_view u) {
         return R"({"status":"completed","output":[{"type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":")" +
                t + R"("}]}],"usage":{)" + std::string(u) + "}}";
       }},
      {"gemini", &readGeminiReply,
       [](const std::string& t, std::string_view u) {
         return R"({"candidates":[{"content":{"parts":[{"text":")" + t +
                R"("}]},"finishReason":"STOP"}],"usageMetadata":{)" + std::string(u) + "}}";
       }},
  };
  // Plain one-byte characters that JSON need not escape, so the answer is exactly as long as this
  // string: 1,048,576 bytes is still accepted and 1,048,577 is one too many.
  const std::string limit(kModelAnswerLimit, 'x');
  const std::string over(kModelAnswerLimit + 1, 'x');
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    // Shared by the three reads of a family, so the block count at the end covers the accepted
    // reply and both refused ones together.
    TestStateAllocator a;
    auto ok = f.reader(a.allocator(), f.wrap(limit, ""));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->textLength, kModelAnswerLimit);
    freeModelReply(*ok);
    EXPECT_THAT(f.reader(a.allocator(), f.wrap(over, "")), ErrorIs(Error::ResourceLimit));
    // Picks the family's own name for the input count; Anthropic and Responses share input_tokens.
    // The literals must match the names in the table above, since a name not listed here falls
    // through to that shared key.
    const std::string negative = f.name == "gemini"      ? R"("promptTokenCount":-2)"
                                 : f.name == "chat"      ? R"("prompt_tokens":-2)"
                                                         : R"("input_tokens":-2)";
    // The text is a valid "a", so the count is the one thing left that can fail the reply.
    EXPECT_THAT(f.reader(a.allocator(), f.wrap("a", negative)), ErrorIs(Error::MalformedResponse));
    EXPECT_EQ(a.liveBlocks(), 0u);
  }
}

// Every allocation of a reader refused in turn: the error is OutOfMemory and nothing is left.
TEST(ModelReplies, AllocationFailuresLeaveNothing) {
  // Two text blocks take the reader through two appends, so the refusals also fall on a reader
  // that already holds collected text. The answer is 600 + 1 = 601 bytes.
  const std::string body =
      R"({"content":[{"type":"text","text":")" + std::string(600, 'a') + R"("},{"type":"text","text":"b"}],"stop_reason":"end_turn"})";
  // Has no end condition because the number of requests is the reader's own affair. If a read
  // takes k requests, rounds 1 to k each lose one of them, and round k + 1 refuses a request that
  // is not made, succeeds and ends the loop.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    TestStateAllocator a;
    // Counts from 1 and must be set before the read. The allocator is new in each round, so the
    // numbering starts over with it.
    a.refuseRequest(n);
    auto reply = readAnthropicReply(a.allocator(), body);
    if (reply) {
      EXPECT_EQ(reply->textLength, 601u);
      freeModelReply(*reply);
      EXPECT_EQ(a.liveBlocks(), 0u);
      break;
    }
    // The error has to name the memory: a parse that ran out must not be reported as a malformed
    // body.
    EXPECT_THAT(reply, ErrorIs(Error::OutOfMemory));
    EXPECT_EQ(a.liveBlocks(), 0u);
    EXPECT_EQ(a.freedUnzeroed(), 0u);
  }
}

// The parsed body holds the model's words as much as the answer does: it lives in the
// target's allocator and goes back zeroed, on success and on every refusal, so that a reply
// leaves nothing readable behind in freed memory.
TEST(ModelReplies, ParsedBodyIsTheTargetsAndGoesBackZeroed) {
  // A reader with a body whose words would be readable in freed memory if the parsed document were
  // not zeroed.
  struct Body {
    std::string_view name;
    Reader reader;
    std::string text;
  };
  // The first body gives an answer, the others end in a refusal after their private words have
  // been parsed, so both ways out of a reader are covered.
  const Body bodies[] = {
      {"anthropic answer", &readAnthropicReply,
       R"({"content":[{"type":"thinking","thinking":"private plan"},{"type":"text","text":"answer"}],"stop_reason":"end_turn"})"},
      {"anthropic without text", &readAnthropicReply,
       R"({"content":[{"type":"thinking","thinking":"private plan"}],"stop_reason":"end_turn"})"},
      {"chat refusal", &readChatCompletionsReply,
       R"({"choices":[{"finish_reason":"stop","message":{"content":null,"refusal":"private reason"}}]})"},
      {"responses reasoning only", &readResponsesReply,
       R"({"status":"completed","output":[{"type":"reasoning","summary":["private"]}]})"},
      {"gemini thought only", &readGeminiReply,
       R"({"candidates":[{"content":{"parts":[{"text":"private","thought":true}]},"finishReason":"STOP"}]})"},
  };
  for (const Body& b : bodies) {
    SCOPED_TRACE(b.name);
    {
      // The document's first block is refused: the reader never reaches its steps.
      TestStateAllocator a;
      // Shows that the parse itself draws on the given allocator. The bodies without an answer
      // text make the point: had they been parsed from other memory, they would fail with their
      // own refusal instead of OutOfMemory.
      a.refuseRequest(1);
      EXPECT_THAT(b.reader(a.allocator(), b.text), ErrorIs(Error::OutOfMemory));
      EXPECT_EQ(a.liveBlocks(), 0u);
    }
    // A second allocator with no refusal set, so the request count below does not include the read
    // that was cut short above.
    TestStateAllocator a;
    auto reply = b.reader(a.allocator(), b.text);
    if (reply) freeModelReply(*reply);
    // Holds for the refused bodies too, which have no answer to allocate: their requests come from
    // the parsed document. Without this check the two below would pass trivially for a reader that
    // bypassed the allocator.
    EXPECT_GE(a.requests(), 2u);
    EXPECT_EQ(a.liveBlocks(), 0u);
    EXPECT_EQ(a.freedUnzeroed(), 0u);
  }
}

// A piece must be valid UTF-8 by itself. The bytes E2 82 begin a three-byte character whose last
// byte is missing, so the append fails even if a later piece would supply it.
TEST(ModelReplies, AppendRefusesBrokenUtf8) {
  TestStateAllocator a;
  // Data, length and capacity keep their empty defaults; the first append has to obtain the block.
  ReplyTextBuffer buffer{.allocator = a.allocator()};
  // Goes first so that the buffer already owns memory when the broken piece arrives.
  EXPECT_THAT(appendReplyText(buffer, "ok"), testing_support::IsOk());
  EXPECT_THAT(appendReplyText(buffer, "\xE2\x82"), ErrorIs(Error::MalformedResponse));
  // A failed append leaves the release to the caller, unlike finishModelReply, which releases the
  // buffer on either outcome.
  releaseReplyText(buffer);
  EXPECT_EQ(a.liveBlocks(), 0u);
}

}  // namespace
}  // namespace app
