/*
 * Runs projectMcpResult against real capture spools in a temporary directory and compares the
 * whole result, be it a tool outcome or a failure with its error code. spoolOf writes and seals an
 * answer, request7 supplies the matching request, and each test changes just the request fields it
 * is about. One table covers grammar, envelope and result rules. The later tests build results of
 * an exact byte size to hit the inline limit, the error-detail cut and the JSON limits from both
 * sides. The byte arithmetic in those builders is what the expected values rest on.
 */
#include "engine/mcp/mcp_projection.h"

#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::mcp {
namespace {

using F = McpProjectionFailure;
using testing_support::TempDir;

// A sealed capture spool holding `answer`, as the client leaves it after a request.
tools::ToolCaptureSpool spoolOf(const TempDir& dir, std::string_view answer) {
  // The order open, append, finish matters: the projection refuses a spool that was not finished,
  // with ResourceLimit, so a forgotten finish would turn each expected result into that failure.
  auto spool = tools::openToolCaptureSpool(dir.path(), tools::kCaptureLimitMcpBytes);
  EXPECT_TRUE(spool.has_value());
  EXPECT_TRUE(tools::appendToolCaptureSpool(*spool, answer).has_value());
  EXPECT_TRUE(tools::finishToolCaptureSpool(*spool).has_value());
  // The spool is moved out of the std::expected because *spool is an lvalue and would otherwise be
  // copied on return.
  return std::move(*spool);
}

// The default request: id 7, which the answers must repeat, and "content" required as for a
// tools/call. Era 1 leaves "resultType" unchecked, and the inline limit of 1,048,576 bytes lies
// above every result built here, so nothing is stored unless a test lowers it.
McpProjectionRequest request7(const TempDir& dir) {
  return McpProjectionRequest{.stateRoot = dir.path(), .requestId = 7, .era = 1, .limits = {}, .inlineLimit = 1 << 20,
                              .outputSchemaDeclared = false, .contentRequired = true};
}

// One row of the table. A row that stops early takes the defaults: era 1, no output schema. A
// non-empty inlineText expects an outcome with exactly that text and leaves failure unread; an
// empty one expects the failure.
struct Case {
  const char* name;
  std::string answer;
  // Either the inline text or the failure.
  std::string inlineText;
  // Compared as a whole, so a row giving only the kind also demands rpcCode 0 and rpcCodePresent
  // false. The error without a message shows it: its code -32601 was sent, yet the expected
  // InvalidEnvelope carries no code.
  McpProjectionFailed failure{};
  // Index of the protocol version; 0 is the one that checks "resultType". The two "input required"
  // rows send the same answer and differ only here: era 0 refuses it, era 1 passes it through.
  std::uint8_t era = 1;
  bool outputSchema = false;
};

const Case kCases[] = {
    {"a result", R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})", R"({"content":[]})"},
    {"members in another order, white space kept inside the result",
     " {\"result\" : {\"content\": [ {\"type\":\"text\",\"text\":\"\\u00e9\"} ], \"x\":1}, \"id\":7, \"jsonrpc\":\"2.0\"}\n",
     "{\"content\": [ {\"type\":\"text\",\"text\":\"\\u00e9\"} ], \"x\":1}"},
    {"an id as a string", R"({"jsonrpc":"2.0","id":"7","result":{"content":[]}})", "", {F::ResponseIdMismatch}},
    {"another id", R"({"jsonrpc":"2.0","id":8,"result":{"content":[]}})", "", {F::ResponseIdMismatch}},
    {"an id with a fraction", R"({"jsonrpc":"2.0","id":7.0,"result":{"content":[]}})", "", {F::ResponseIdMismatch}},
    {"no id", R"({"jsonrpc":"2.0","result":{"content":[]}})", "", {F::ResponseIdMismatch}},
    {"jsonrpc 2.1", R"({"jsonrpc":"2.1","id":7,"result":{"content":[]}})", "", {F::InvalidEnvelope}},
    {"jsonrpc a number", R"({"jsonrpc":2,"id":7,"result":{"content":[]}})", "", {F::InvalidEnvelope}},
    {"no jsonrpc", R"({"id":7,"result":{"content":[]}})", "", {F::InvalidEnvelope}},
    {"result and error", R"({"jsonrpc":"2.0","id":7,"result":{"content":[]},"error":{"code":1,"message":"x"}})", "",
     {F::InvalidEnvelope}},
    {"neither result nor error", R"({"jsonrpc":"2.0","id":7})", "", {F::InvalidEnvelope}},
    {"a result that is an array", R"({"jsonrpc":"2.0","id":7,"result":[]})", "", {F::InvalidEnvelope}},
    {"an array at the top", R"([{"jsonrpc":"2.0","id":7,"result":{"content":[]}}])", "", {F::InvalidEnvelope}},
    {"a string at the top", R"("x")", "", {F::InvalidEnvelope}},
    {"method not found", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"x"}})", "",
     {F::MethodNotFound, -32601, true}},
    {"a remote error", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"x","data":{}}})", "",
     {F::RemoteError, -32000, true}},
    {"an error without message", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601}})", "", {F::InvalidEnvelope}},
    {"an error code as a string", R"({"jsonrpc":"2.0","id":7,"error":{"code":"1","message":"x"}})", "",
     {F::InvalidEnvelope}},
    {"a key twice at the top", R"({"jsonrpc":"2.0","id":7,"id":7,"result":{"content":[]}})", "", {F::InvalidField}},
    {"a key twice in the result", R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"content":[]}})", "",
     {F::InvalidField}},
    {"a key twice deep inside", R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"a":{"b":1,"b":2}}]}})", "",
     {F::InvalidField}},
    {"a key twice, once escaped", R"({"jsonrpc":"2.0","\u0069d":7,"id":7,"result":{"content":[]}})", "",
     {F::InvalidField}},
    {"the same key in two objects", R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"a":1},{"a":1}]}})",
     R"({"content":[{"a":1},{"a":1}]})"},
    {"an empty key", R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"":1}})", "", {F::ResourceLimit}},
    {"text after the closing brace", R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}}x)", "", {F::InvalidJson}},
    {"a second value after it", R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}} {})", "", {F::InvalidJson}},
    {"cut off", R"({"jsonrpc":"2.0","id":7,"result":{"content":[)", "", {F::InvalidJson}},
    {"cut off in a string", R"({"jsonrpc":"2.0","id":7,"result":{"content":["ab)", "", {F::InvalidJson}},
    {"a bad escape", R"({"jsonrpc":"2.0","id":7,"result":{"content":["\x"]}})", "", {F::InvalidJson}},
    {"a lone surrogate", R"({"jsonrpc":"2.0","id":7,"result":{"content":["\udc00"]}})", "", {F::InvalidJson}},
    {"a surrogate pair", R"({"jsonrpc":"2.0","id":7,"result":{"content":["\ud83d\ude00"]}})",
     R"({"content":["\ud83d\ude00"]})"},
    {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[\"\xC0\xAF\"]}}", "", {F::InvalidJson}},
    {"a control byte in a string", "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[\"\x01\"]}}", "",
     {F::InvalidJson}},
    {"a leading zero", R"({"jsonrpc":"2.0","id":07,"result":{"content":[]}})", "", {F::InvalidJson}},
    {"a trailing comma", R"({"jsonrpc":"2.0","id":7,"result":{"content":[1,]}})", "", {F::InvalidJson}},
    {"a bad literal", R"({"jsonrpc":"2.0","id":7,"result":{"content":[nul]}})", "", {F::InvalidJson}},
    {"content not an array", R"({"jsonrpc":"2.0","id":7,"result":{"content":{}}})", "", {F::InvalidField}},
    {"isError not a boolean", R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"isError":"yes"}})", "",
     {F::InvalidField}},
    {"_meta not an object", R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"_meta":1}})", "", {F::InvalidField}},
    {"no content", R"({"jsonrpc":"2.0","id":7,"result":{}})", "", {F::MissingRequiredField}},
    {"content only deeper down", R"({"jsonrpc":"2.0","id":7,"result":{"x":{"content":[]}}})", "",
     {F::MissingRequiredField}},
    {"input required, 2026-07-28", R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"resultType":"input_required"}})",
     "", {F::InputRequiredUnsupported}, 0},
    {"input required, 2025-11-25", R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"resultType":"input_required"}})",
     R"({"content":[],"resultType":"input_required"})", {}, 1},
    {"an unknown result type, 2026-07-28", R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"resultType":"x"}})",
     "", {F::UnsupportedResultType}, 0},
    {"complete, 2026-07-28", R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"resultType":"complete"}})",
     R"({"content":[],"resultType":"complete"})", {}, 0},
    {"an output schema without structured content", R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})", "",
     {F::InvalidField}, 1, true},
    {"an output schema with structured content",
     R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"structuredContent":{"a":1}}})",
     R"({"content":[],"structuredContent":{"a":1}})", {}, 1, true},
};

// Each row runs once per cut, so a token split between two reads must give the same answer as an
// unsplit one. In the common prefix, cut 1 falls after the opening brace, 5 inside the key
// "jsonrpc", 17 just before "id", 30 inside "result" and 41 inside "content".
TEST(ProjectMcpResult, AnswersEachCaseOfTheTableAcrossReadBoundaries) {
  TempDir dir;
  // White space in front moves the 32 KiB read boundary into the answer at these offsets.
  const std::size_t cuts[] = {0, 1, 5, 17, 30, 41};
  for (const Case& c : kCases) {
    for (std::size_t cut : cuts) {
      SCOPED_TRACE(testing::Message() << c.name << ", boundary at " << cut);
      // The answer then starts cut bytes before the end of the first read. For cut 5 that is 32768
      // - 5 = 32763 spaces, so 5 bytes of the answer arrive with the first piece and the rest with
      // the second. Leading white space is legal JSON and must not change the result. Cut 0 adds
      // no padding.
      const std::string padding(cut == 0 ? 0 : kMcpProjectionReadBytes - cut, ' ');
      auto spool = spoolOf(dir, padding + c.answer);
      McpProjectionRequest request = request7(dir);
      request.era = c.era;
      request.outputSchemaDeclared = c.outputSchema;
      auto projected = projectMcpResult(spool, request);
      ASSERT_TRUE(projected.has_value());
      // The empty text can serve as the mark for a failure because the shortest result an accepted
      // row expects is {"content":[]}, never an empty string.
      if (c.inlineText.empty()) {
        ASSERT_TRUE(std::holds_alternative<McpProjectionFailed>(*projected));
        EXPECT_EQ(std::get<McpProjectionFailed>(*projected), c.failure);
      } else {
        ASSERT_TRUE(std::holds_alternative<tools::ToolOutcome>(*projected));
        const auto& outcome = std::get<tools::ToolOutcome>(*projected);
        EXPECT_EQ(outcome.kind, tools::OutcomeKind::PlainText);
        // Byte equality also proves where the result was cut out: the padding, the other envelope
        // members and the closing brace must not leak into the text.
        EXPECT_EQ(outcome.outputText, c.inlineText);
      }
    }
  }
}

// The answer to request 7 whose result object is exactly `size` bytes.
std::string answerWithResultOf(std::size_t size, bool isError) {
  // The head is 35 bytes; the tail is 4, or 19 with "isError". A size of 4096 without the error
  // flag therefore gets 4096 - 35 - 4 = 4057 filler bytes. The size must be at least 39, or 54 for
  // an error, since the unsigned subtraction would wrap below that. The filler is ASCII, so a cut
  // at any byte in it falls between characters.
  const std::string head = R"({"content":[{"type":"text","text":")";
  const std::string tail = isError ? R"("}],"isError":true})" : R"("}]})";
  std::string result = head + std::string(size - head.size() - tail.size(), 'x') + tail;
  return R"({"jsonrpc":"2.0","id":7,"result":)" + result + "}";
}

std::string resultOf(const std::string& answer) {
  // Skips the 9 bytes of "result": with its quotes and colon, then drops the envelope's last
  // brace. This holds only while "result" is the last member and nothing follows the envelope,
  // which is how answerWithResultOf writes it.
  const std::size_t at = answer.find(R"("result":)") + 9;
  return answer.substr(at, answer.size() - at - 1);
}

TEST(ProjectMcpResult, InlinesAResultAtTheLimitAndStoresOneByteMore) {
  TempDir dir;
  const std::string answer = answerWithResultOf(4096, false);
  McpProjectionRequest request = request7(dir);

  // The limit is inclusive and counts the result object alone, not the envelope around it: 4096
  // bytes against a limit of 4096 are still inlined.
  request.inlineLimit = 4096;
  auto spool = spoolOf(dir, answer);
  auto inlined = projectMcpResult(spool, request);
  ASSERT_TRUE(inlined.has_value());
  ASSERT_TRUE(std::holds_alternative<tools::ToolOutcome>(*inlined));
  EXPECT_EQ(std::get<tools::ToolOutcome>(*inlined).kind, tools::OutcomeKind::PlainText);
  EXPECT_EQ(std::get<tools::ToolOutcome>(*inlined).outputText, resultOf(answer));

  request.inlineLimit = 4095;
  // The same spool is projected a second time, so the first pass must have neither closed nor used
  // it up.
  auto stored = projectMcpResult(spool, request);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(std::holds_alternative<tools::ToolOutcome>(*stored));
  const auto& outcome = std::get<tools::ToolOutcome>(*stored);
  EXPECT_EQ(outcome.kind, tools::OutcomeKind::SealedCapture);
  EXPECT_TRUE(outcome.outputText.empty());
  ASSERT_EQ(outcome.captures.count, 1);
  const tools::CaptureSlot& slot = outcome.captures.slots[0];
  EXPECT_EQ(slot.mediaKind, tools::CaptureMediaKind::Json);
  EXPECT_TRUE(slot.captureComplete);
  EXPECT_EQ(slot.spool.size, 4096u);
  // Size, digest and file content are each checked against the result object's bytes, so a store
  // that also copied part of the envelope fails here.
  EXPECT_EQ(slot.spool.digest, platform::crypto::toHex(platform::crypto::sha256(resultOf(answer))));
  EXPECT_EQ(TempDir::read(slot.spool.tempPath), resultOf(answer));
}

// Checks the fixed members of the structured error and hands back its detail, decoded from the
// JSON string, so callers can compare raw bytes. The function returns a value, which rules out the
// ASSERT_ macros; the early returns with a placeholder text take their place and make the caller's
// comparison fail as well.
std::string detailOf(const tools::ToolOutcome& outcome) {
  auto parsed = platform::json::parse(outcome.outputText);
  EXPECT_TRUE(parsed.has_value()) << outcome.outputText.substr(0, 200);
  if (!parsed) return "(not JSON)";
  const platform::json::Value* error = parsed->find("error");
  EXPECT_NE(error, nullptr);
  if (error == nullptr) return "(no error)";
  EXPECT_EQ(error->find("code")->asString().value_or(""), "other");
  EXPECT_EQ(error->find("category")->asString().value_or(""), "user_error");
  EXPECT_TRUE(error->find("recoverable")->asBool().value_or(false));
  return std::string(error->find("detail")->asString().value_or(""));
}

TEST(ProjectMcpResult, CutsAnErrorResultAfter65536BytesWithANote) {
  TempDir dir;
  // 65536 is the largest detail passed on whole, 65537 the smallest that is cut, and 70000 shows
  // that the note gives the full size and not the number of bytes kept.
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    const std::string answer = answerWithResultOf(size, true);
    auto spool = spoolOf(dir, answer);
    McpProjectionRequest request = request7(dir);
    request.inlineLimit = 16;  // an error is never stored, whatever its size
    request.outputSchemaDeclared = true;  // and needs no structured content
    auto projected = projectMcpResult(spool, request);
    ASSERT_TRUE(projected.has_value());
    ASSERT_TRUE(std::holds_alternative<tools::ToolOutcome>(*projected));
    const auto& outcome = std::get<tools::ToolOutcome>(*projected);
    EXPECT_EQ(outcome.kind, tools::OutcomeKind::StructuredError);
    const std::string result = resultOf(answer);
    if (size == 65536) {
      EXPECT_EQ(detailOf(outcome), result);
    } else {
      // The note comes on top of the 65536 bytes kept; it does not take room from them.
      EXPECT_EQ(detailOf(outcome), result.substr(0, 65536) + "\n[MCP error truncated: original_bytes=" +
                                       std::to_string(size) + "]");
    }
  }
}

TEST(ProjectMcpResult, CutsAnErrorDetailOnlyBetweenWholeCharacters) {
  TempDir dir;
  // "é" is two bytes; the padding puts one of them on each side of the 65,536-byte cut.
  const std::string head = R"({"content":[{"type":"text","text":")";
  // The head and the filler make 65535 bytes, so C3 lands at offset 65535 and A9 at 65536. A plain
  // cut at 65536 would keep C3 alone, which is invalid UTF-8, hence the expected detail of 65535
  // bytes.
  std::string text(65536 - head.size() - 1, 'x');
  text += "\xC3\xA9";
  const std::string result = head + text + R"("}],"isError":true})";
  auto spool = spoolOf(dir, R"({"jsonrpc":"2.0","id":7,"result":)" + result + "}");
  auto projected = projectMcpResult(spool, request7(dir));
  ASSERT_TRUE(projected.has_value());
  ASSERT_TRUE(std::holds_alternative<tools::ToolOutcome>(*projected));
  // The note gives the uncut size, 65535 + 2 + 19 = 65556 bytes. The inline limit of 1 MiB is far
  // above that, which shows that the detail is cut whatever the inline limit.
  EXPECT_EQ(detailOf(std::get<tools::ToolOutcome>(*projected)),
            result.substr(0, 65535) + "\n[MCP error truncated: original_bytes=" + std::to_string(result.size()) + "]");
}

TEST(ProjectMcpResult, HoldsTheAnswerToTheConnectionsLimits) {
  TempDir dir;
  struct Limit {
    const char* name;
    McpProjectionLimits limits;
    std::string answer;
    bool refused;
  };
  // The envelope and the result object count as two levels, the three arrays as three more.
  const std::string deep = R"({"jsonrpc":"2.0","id":7,"result":{"content":[[[]]]}})";  // 5 containers deep
  // Counted are the envelope, "2.0", 7, the result object, the content array, 1 and 2. Keys do not
  // count as values.
  const std::string values = R"({"jsonrpc":"2.0","id":7,"result":{"content":[1,2]}})";  // 7 values
  // The text limit holds for the envelope's own keys too: the longest keys here are "jsonrpc" and
  // "content" with 7 bytes each, so 7 passes and 6 is refused.
  const std::string key = R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"abcd":1}})";
  const std::string message = R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"abcdefg"}})";
  const Limit cases[] = {
      {"depth at the limit", {.maxJsonDepth = 5}, deep, false},
      {"depth past it", {.maxJsonDepth = 4}, deep, true},
      {"values at the limit", {.maxJsonValues = 7}, values, false},
      {"values past it", {.maxJsonValues = 6}, values, true},
      {"a key at the text limit", {.maxTextBytes = 7}, key, false},
      {"a key past it", {.maxTextBytes = 6}, key, true},
      {"a message at the text limit", {.maxTextBytes = 7}, message, false},
      {"a message past it", {.maxTextBytes = 6}, message, true},
  };
  for (const Limit& c : cases) {
    SCOPED_TRACE(c.name);
    auto spool = spoolOf(dir, c.answer);
    McpProjectionRequest request = request7(dir);
    request.limits = c.limits;
    auto projected = projectMcpResult(spool, request);
    ASSERT_TRUE(projected.has_value());
    const auto* failure = std::get_if<McpProjectionFailed>(&*projected);
    if (c.refused) {
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->kind, F::ResourceLimit);
    } else {
      // The message at its limit still ends in a failure, RemoteError, because the answer is an
      // error. So a case that is not refused may fail for another reason, just not with
      // ResourceLimit.
      EXPECT_TRUE(failure == nullptr || failure->kind != F::ResourceLimit);
    }
  }
}

TEST(ProjectMcpResult, RefusesASpoolThatIsNotSealed) {
  TempDir dir;
  auto spool = tools::openToolCaptureSpool(dir.path(), tools::kCaptureLimitMcpBytes);
  ASSERT_TRUE(spool.has_value());
  // The answer is complete and valid, so the missing finish is the only thing left that can cause
  // the refusal.
  ASSERT_TRUE(tools::appendToolCaptureSpool(*spool, R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})"));
  auto projected = projectMcpResult(*spool, request7(dir));
  ASSERT_TRUE(projected.has_value());
  EXPECT_EQ(std::get<McpProjectionFailed>(*projected), McpProjectionFailed{F::ResourceLimit});
}

TEST(AppendMcpErrorTruncationNote, WritesTheFullSize) {
  EXPECT_EQ(appendMcpErrorTruncationNote("abc", 70000), "abc\n[MCP error truncated: original_bytes=70000]");
}

// Ties the enumerators to the catalog's names as strings, so a mapping that slips by one entry is
// caught even though it still compiles.
TEST(McpProjectionIssue, NamesEachKindAsTheCatalogDoes) {
  EXPECT_EQ(mcpIssueCodeName(mcpProjectionIssue(F::InvalidJson)), "invalid_json");
  EXPECT_EQ(mcpIssueCodeName(mcpProjectionIssue(F::ResponseIdMismatch)), "response_id_mismatch");
  EXPECT_EQ(mcpIssueCodeName(mcpProjectionIssue(F::MethodNotFound)), "method_not_found");
  EXPECT_EQ(mcpIssueCodeName(mcpProjectionIssue(F::ResourceLimit)), "resource_limit");
  EXPECT_EQ(mcpIssueCodeName(mcpProjectionIssue(F::InputRequiredUnsupported)), "input_required_unsupported");
}

}  // namespace
}  // namespace engine::mcp
