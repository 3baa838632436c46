/*
 * Pins the exact text that the MCP JSON-RPC writers produce and what the readers take from a
 * server's message. The table-driven tests print the input or the case name on failure, so a new
 * case is usually one more row. Writers are compared as whole strings, which makes member order,
 * spacing and escapes part of the contract. The readers meet nested members of the same name,
 * brackets inside strings and escaped spellings. The input-response test joins both sides: it
 * takes a server's input requests, answers them through a session callback and checks the rebuilt
 * request parameters.
 */
#include "engine/mcp/mcp_jsonrpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/mcp/mcp_server_requests.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::mcp {
namespace {

namespace json = platform::json;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

// With metadata off the parameters come back untouched, even when they are no JSON. With it on
// they must be an object: the block replaces the opening brace, white space around the members is
// dropped, and a `_meta` the caller already had stays behind the block.
TEST(McpJsonRpcTest, RequestMetadataGoesFirstAndOnlyIntoObjects) {
  const std::string block(kMcpRequestMetaBlock);
  struct Case {
    bool metadata;
    std::string_view params;
    std::string want;  // empty: InvalidArgument
  } cases[] = {
      {false, "[]", "[]"},
      {false, "", ""},
      {false, "x", "x"},
      {true, "{}", block + "}"},
      {true, " \t{ \r\n\"uri\":\"a\" \n}\r\n", block + R"(,"uri":"a"})"},
      {true, R"({"_meta":{}})", block + R"(,"_meta":{}})"},
      {true, "[]", ""},
      {true, "", ""},
      {true, "x", ""},
      {true, "{", ""},
  };
  for (const Case& c : cases) {
    // An empty want stands for an error only when metadata is on; the row {false, "", ""} expects
    // an empty string back.
    if (c.want.empty() && c.metadata) {
      EXPECT_THAT(writeMcpRequestMeta(c.metadata, c.params), ErrorIs(Error::McpInvalidParams)) << c.params;
    } else {
      EXPECT_THAT(writeMcpRequestMeta(c.metadata, c.params), IsOkAndHolds(c.want)) << c.params;
    }
  }
  // The block is an object without its closing brace, so one brace must complete it into valid
  // JSON.
  EXPECT_TRUE(json::parse(block + "}").has_value());
}

TEST(McpJsonRpcTest, MessagesAreWrittenExactly) {
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit id; it must be printed in full,
  // with no sign and no exponent.
  EXPECT_EQ(writeMcpRequest(18446744073709551615u, "resources/read", R"({"uri":"a"})"),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"resources/read","params":{"uri":"a"}})");
  EXPECT_EQ(writeMcpRequest(1, "we\"ird", "{}"), R"({"jsonrpc":"2.0","id":1,"method":"we\"ird","params":{}})");
  EXPECT_EQ(writeMcpResultReply(7, "{}"), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(writeMcpErrorReply(9, kMcpMethodNotFoundCode, kMcpNotSupportedMessage),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"not supported"}})");
  EXPECT_EQ(writeMcpCancelledNotification(12, kMcpCancelTimedOut),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12,"reason":"Request timed out"}})");
  // The answer is pasted in as raw text, which is why its leading space survives after "content":.
  EXPECT_EQ(writeMcpAcceptAnswer(R"( {"a":1})"), R"({"action":"accept","content": {"a":1}})");
}

// The lookup returns the source text of an object or array. It takes the first member of that name
// at any depth, so the third row yields the nested {} and not the later []. A string value, an
// unclosed container or a missing name yields nothing.
TEST(McpJsonRpcTest, FindJsonMemberTextMatchesBracketsOutsideStrings) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::optional<std::string_view> want;
  } cases[] = {
      {R"({"result":{"a":"}"},"b":1})", "result", R"({"a":"}"})"},
      {R"({"result":  [1,[2],{"x":"]\""}] })", "result", R"([1,[2],{"x":"]\""}])"},
      {R"({"x":{"result":{}},"result":[]})", "result", "{}"},
      {R"({"result":"text"})", "result", std::nullopt},
      {R"({"result":{"open":1)", "result", std::nullopt},
      {R"({"other":{}})", "result", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(findJsonMemberText(c.text, c.name), c.want) << c.text;
}

// Here, unlike in the plain text lookup, only members of the outermost object count: an "error"
// inside content doesn't make the reply an error, and a "result" inside "x" is passed over.
// Scalars keep their spelling, as 12.5e3 shows.
TEST(McpJsonRpcTest, TheReplyIsReadFromItsTopLevel) {
  struct Case {
    std::string_view raw;
    bool isError;
    std::string_view result;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"error":{"x":1}}]}})", false, R"({"content":[{"error":{"x":1}}]})"},
      {R"({"x":{"result":[1]},"result" : {"y":"}"} ,"id":1})", false, R"({"y":"}"})"},
      {R"({"id":1,"result":"text"})", false, R"("text")"},
      {R"({"id":1,"result":12.5e3})", false, "12.5e3"},
      {R"({"id":1,"error":{"code":1,"message":"m"}})", true, ""},
  };
  for (const Case& c : cases) {
    auto parsed = json::parse(c.raw);
    ASSERT_TRUE(parsed.has_value());
    auto envelope = scanMcpResponseEnvelope(*parsed, c.raw);
    ASSERT_TRUE(envelope.has_value()) << c.raw;
    EXPECT_EQ(envelope->isError, c.isError) << c.raw;
    EXPECT_EQ(envelope->result, c.result) << c.raw;
  }
  // A nested result alone leaves the reply with neither result nor error, which is malformed.
  auto none = json::parse(R"({"id":1,"x":{"result":{}}})");
  EXPECT_THAT(scanMcpResponseEnvelope(*none, R"({"id":1,"x":{"result":{}}})"), ErrorIs(Error::McpMalformedResponse));
}

TEST(McpInputResponsesTest, AnswersFollowTheServersOrderAndReplaceEarlierOnes) {
  McpSession session;
  // The callback picks its answer by a word in the params: white space, broken JSON, no answer, or
  // by default an object with a leading space.
  session.elicitation = [](std::string_view params) -> std::optional<std::string> {
    if (params.find("blank") != std::string_view::npos) return std::string(" \n\t");
    if (params.find("nojson") != std::string_view::npos) return std::string("{oops");
    if (params.find("none") != std::string_view::npos) return std::nullopt;
    return std::string(R"( {"ok":true})");
  };
  // Request "f" holds none of the callback's words, so the callback itself would accept it; the
  // decline expected for it must come from the builder.
  const std::string result =
      R"({"resultType":"input_required","inputRequests":{"a":{"method":"elicitation/create","params":{"message":"m"}},)"
      R"("b":{"method":"roots/list"},"c":{"method":"elicitation/create","params":{"message":"blank"}},)"
      R"("d":{"method":"elicitation/create","params":{"message":"nojson"}},)"
      R"("e":{"method":"elicitation/create","params":{"message":"none"}},)"
      R"("f":{"method":"elicitation/create","params":{"mode":"url"}},"g":{"method":"elicitation/create"}},"requestState":"s\"1"})";
  // The old inputResponses and requestState are dropped and the new ones appended, while other
  // members keep their text, so 1.50 doesn't turn into 1.5. One unusable answer declines only its
  // own request.
  EXPECT_THAT(buildMcpInputResponses(session, R"( {"uri":"x","inputResponses":{"old":1},"n":1.50,"requestState":"old"} )", result),
              IsOkAndHolds(std::string(R"({"uri":"x","n":1.50,"inputResponses":{"a":{"action":"accept","content": {"ok":true}},)"
                                       R"("b":{"roots":[]},"c":{"action":"decline"},"d":{"action":"decline"},)"
                                       R"("e":{"action":"decline"},"f":{"action":"decline"},"g":{"action":"decline"}},)"
                                       R"("requestState":"s\"1"})")));
  EXPECT_THAT(buildMcpInputResponses(session, "{}", R"({"inputRequests":{}})"),
              IsOkAndHolds(std::string(R"({"inputResponses":{}})")));
  // An unsupported method fails the whole build instead of being declined, and so does a request
  // without a method.
  EXPECT_THAT(buildMcpInputResponses(session, "{}", R"({"inputRequests":{"s":{"method":"sampling/createMessage"}}})"),
              ErrorIs(Error::McpInputUnsupported));
  EXPECT_THAT(buildMcpInputResponses(session, "{}", R"({"inputRequests":{"s":{"params":{}}}})"),
              ErrorIs(Error::McpMalformedResponse));
  EXPECT_THAT(buildMcpInputResponses(session, "{}", R"({"requestState":7})"), ErrorIs(Error::McpMalformedResponse));
  EXPECT_TRUE(isMcpInputRequired(R"({"resultType":"input_required"})"));
  EXPECT_FALSE(isMcpInputRequired(R"({"resultType":"complete"})"));
  EXPECT_FALSE(isMcpInputRequired(R"(["input_required"])"));
}

TEST(McpJsonRpcTest, AnInputRequiredResultTypeIsReadWhateverEscapesSpellIt) {
  // 65536 bytes of filler, so the two long rows combine a large text with escapes that have
  // nothing to do with the result type.
  const std::string big(1 << 16, 'x');
  struct Case {
    const char* name;
    std::string result;
    bool want;
  };
  const Case cases[] = {
      {"written out", R"({"content":[],"resultType":"input_required"})", true},
      {"an escaped letter", R"({"resultType":"input\u005frequired"})", true},
      {"an escaped key", R"({"result\u0054ype":"input_required"})", true},
      {"every letter escaped",
       R"({"resultType":"\u0069\u006e\u0070\u0075\u0074_\u0072\u0065\u0071\u0075\u0069\u0072\u0065\u0064"})", true},
      {"the word in a text only", R"({"content":[{"type":"text","text":"input_required"}],"resultType":"complete"})",
       false},
      {"a long text with other escapes", R"({"content":[{"type":"text","text":"a\"b\\c\nd)" + big + R"("}]})", false},
      {"a long text with an escaped character", R"({"content":[{"type":"text","text":"caf\u00e9 )" + big + R"("}]})",
       false},
      {"escaped, but another type", R"({"resultType":"input\u005fneeded"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isMcpInputRequired(c.result), c.want);
  }
}

}  // namespace
}  // namespace engine::mcp
