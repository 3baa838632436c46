/*
 * Drives the MCP request path against a scripted host: one exchange on a slot, envelope parsing,
 * the discover request, result checks and the refusal of the last request id. Tests that need a
 * connection set the fields of a Host, wrap it in an entry, parse that entry into definitions and
 * open a session on a slot; the others pass text straight to the parsing and building functions.
 * The Host has to outlive the definitions and sessions made from it, because the connector table
 * keeps a pointer to it as its context.
 */
#include "engine/mcp/mcp_handshake.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/mcp/mcp_host_fixture_test.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::mcp {
namespace {

using testing_mcp::entryFor;
using testing_mcp::Host;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

// One request on an open slot, for each way the host can answer: the body once delivered, else
// TransportFailure with the failure class the slot records (the handshake and tools/list both
// send through it).
TEST(McpSlotRequestTest, DeliveredBodiesAndTheClassOfEachFailure) {
  struct Case {
    std::string_view name;
    std::uint32_t entryTransport;  // 1 stdio, 2 streamable HTTP
    std::uint32_t sendStatus;      // the host's own failure class, 0 answered
    std::int32_t responseStatus;
    bool delivered;
    // Compared only in rows that are not delivered; the 0 in the delivered rows is never looked
    // at.
    std::uint8_t failureClass;
  };
  // The rows cover two layers. An HTTP status from 200 to 599 is a valid connector response, so
  // 302, 401 and 500 get through exchangeHostRequest and are classed from the status afterwards.
  // HTTP 100, or 200 on stdio, is refused there as an invalid response and ends as fatal. Host
  // classes 1 and 5 are passed on, while 9 lies above 8, the highest class accepted from a send,
  // and so becomes fatal.
  const Case cases[] = {
      {"stdio answer", 1, 0, 0, true, 0},
      {"HTTP 200", 2, 0, 200, true, 0},
      {"HTTP 299", 2, 0, 299, true, 0},
      {"HTTP 302", 2, 0, 302, false, 4},
      {"HTTP 401", 2, 0, 401, false, 3},
      {"HTTP 403", 2, 0, 403, false, 3},
      {"HTTP 404", 2, 0, 404, false, 4},
      {"HTTP 500", 2, 0, 500, false, 4},
      {"host time-out", 1, 1, 0, false, kMcpClassTimeout},
      {"host child exit", 2, 5, 0, false, kMcpClassChildExit},
      {"host fatal", 1, 9, 0, false, kMcpClassFatal},
      {"stdio with an HTTP status", 1, 0, 200, false, kMcpClassFatal},
      {"HTTP 100", 2, 0, 100, false, kMcpClassFatal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before defs and slot so that it is destroyed after them: closing the session and
    // dropping the transport both call back into this object.
    Host host;
    host.sendStatus = c.sendStatus;
    host.responseStatus = c.responseStatus;
    // A failed send must not carry a body. With one, exchangeHostRequest would report an invalid
    // connector response and the row would no longer test the host's own failure class.
    if (c.sendStatus == 0) host.body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    // Running count of entry text bytes, added to by the parser. The fixture's three texts of 4
    // bytes bring it to 12.
    std::uint64_t total = 0;
    const McpServerEntryV1 entry = entryFor(host, c.entryTransport);
    auto defs = parseMcpServerDeclarations(&entry, 1, 64, total);
    ASSERT_TRUE(defs.has_value());
    auto opened = connectHostTransport(*defs->front().transport.get(), kMcpSessionPurpose, 1);
    // A host that declines to open gives a value with a null connection, not an error, so both
    // parts are checked before the connection is moved out.
    ASSERT_TRUE(opened.has_value() && opened->connection);
    McpServerSlot slot;
    // The slot only points at the definition, so defs must stay alive and unmoved while the slot
    // is in use.
    slot.definition = &defs->front();
    slot.session = std::move(opened->connection);

    auto body = exchangeMcpSlotRequest(slot, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    if (c.delivered) {
      EXPECT_THAT(body, IsOkAndHolds(host.body));
      EXPECT_FALSE(slot.failed);
    } else {
      EXPECT_THAT(body, ErrorIs(Error::TransportFailure));
      EXPECT_TRUE(slot.failed);
      // The returned error is the same TransportFailure in each failing row; the class kept on the
      // slot is what tells them apart.
      EXPECT_EQ(slot.failureClass, c.failureClass);
    }
  }
}

// Limits small enough to be crossed by short literals. The schema limit equals the response limit
// because a larger one would make the set unusable; fields not set here keep their defaults.
McpLimits smallLimits() {
  McpLimits l;
  l.maxResponseBytes = 128;
  l.maxTextBytes = 16;
  l.maxSchemaBytes = 128;
  l.maxJsonDepth = 4;
  return l;
}

// The envelope checks in their order: each bad response is named by the first check it fails.
TEST(McpResponseEnvelopeTest, EachBadResponseIsTheIssueOfItsFirstFailedCheck) {
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<McpIssueCode> issue;  // none: accepted
  };
  // The text around the filler takes 42 bytes (39 before, 3 after), so 86 letters make 128. That
  // filler is longer than the 16-byte text limit and is still accepted, which shows that the
  // envelope check does not apply the text limit to strings inside a result.
  const std::string exact = R"({"jsonrpc":"2.0","id":1,"result":{"k":")" + std::string(128 - 42, 'x') + R"("}})";
  ASSERT_EQ(exact.size(), 128u);
  // Rows are built to trip one check at a time. The extra space after the exact body keeps the
  // JSON valid, so only its 129th byte is at fault. The deep row opens five objects (top, result,
  // a, b, c) against a depth limit of 4. The 17-letter message breaks the text limit of 16 while
  // its whole body stays under 128 bytes. Ids must be the integer 1 as written: "1" and 1.0 both
  // count as a mismatch.
  const Case cases[] = {
      {"a result", R"({"jsonrpc":"2.0","id":1,"result":{}})", std::nullopt},
      {"a body of exactly the limit", exact, std::nullopt},
      {"a body one byte over the limit", exact + " ", McpIssueCode::ResourceLimit},
      {"an empty body", "", McpIssueCode::ResourceLimit},
      {"ill-formed UTF-8", "{\"a\":\"\xC3\"}", McpIssueCode::InvalidJson},
      {"malformed JSON", R"({"jsonrpc":"2.0",)", McpIssueCode::InvalidJson},
      {"nesting deeper than the limit", R"({"jsonrpc":"2.0","id":1,"result":{"a":{"b":{"c":{}}}}})",
       McpIssueCode::ResourceLimit},
      {"a top array", R"([1])", McpIssueCode::InvalidEnvelope},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":1,"result":{}})", McpIssueCode::InvalidEnvelope},
      {"no jsonrpc", R"({"id":1,"result":{}})", McpIssueCode::InvalidEnvelope},
      {"no id", R"({"jsonrpc":"2.0","result":{}})", McpIssueCode::ResponseIdMismatch},
      {"another id", R"({"jsonrpc":"2.0","id":2,"result":{}})", McpIssueCode::ResponseIdMismatch},
      {"an id as a string", R"({"jsonrpc":"2.0","id":"1","result":{}})", McpIssueCode::ResponseIdMismatch},
      {"a negative id", R"({"jsonrpc":"2.0","id":-1,"result":{}})", McpIssueCode::ResponseIdMismatch},
      {"an id with a fraction", R"({"jsonrpc":"2.0","id":1.0,"result":{}})", McpIssueCode::ResponseIdMismatch},
      {"both result and error", R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":""}})",
       McpIssueCode::InvalidEnvelope},
      {"neither result nor error", R"({"jsonrpc":"2.0","id":1})", McpIssueCode::InvalidEnvelope},
      {"a result array", R"({"jsonrpc":"2.0","id":1,"result":[]})", McpIssueCode::InvalidEnvelope},
      {"an error code as a string", R"({"jsonrpc":"2.0","id":1,"error":{"code":"1","message":""}})",
       McpIssueCode::InvalidEnvelope},
      {"an error code with a fraction", R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":""}})",
       McpIssueCode::InvalidEnvelope},
      {"an error without a message", R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", McpIssueCode::InvalidEnvelope},
      {"an error message with a NUL", R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"a\u0000"}})",
       McpIssueCode::ResourceLimit},
      {"an error message over the text limit",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":")" + std::string(17, 'm') + R"("}})",
       McpIssueCode::ResourceLimit},
      {"an error message with a tab", R"({"jsonrpc":"2.0","id":1,"error":{"code":-5,"message":"a\tb"}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpEnvelopeResult r = parseResponseEnvelope(c.body, 1, McpIssuePhase::Initialize, smallLimits());
    if (!c.issue) {
      ASSERT_TRUE(std::holds_alternative<McpEnvelope>(r));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<McpProtocolIssue>(r));
    // A local failure carries RPC code 0 and false in the second field; an error sent by the
    // server carries its own code and true, as the -32601 check below shows.
    EXPECT_EQ(std::get<McpProtocolIssue>(r), (McpProtocolIssue{0, false, *c.issue, McpIssuePhase::Initialize}));
  }
  // An error keeps its code and its data; the code names the issue.
  McpEnvelopeResult error = parseResponseEnvelope(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no","data":[1]}})", 1,
                                                  McpIssuePhase::Discovery, smallLimits());
  // A well-formed error response is an accepted envelope, not an issue. Turning its code into an
  // issue is the separate step done by issueForRpcError.
  ASSERT_TRUE(std::holds_alternative<McpEnvelope>(error));
  const McpEnvelope& e = std::get<McpEnvelope>(error);
  EXPECT_EQ(e.result, nullptr);
  EXPECT_EQ(e.errorCode, -32601);
  ASSERT_NE(e.errorData, nullptr);
  EXPECT_TRUE(e.errorData->isArray());
  EXPECT_EQ(issueForRpcError(-32601, McpIssuePhase::Discovery),
            (McpProtocolIssue{-32601, true, McpIssueCode::MethodNotFound, McpIssuePhase::Discovery}));
  EXPECT_EQ(issueForRpcError(-32022, McpIssuePhase::Initialize).code, McpIssueCode::UnsupportedProtocolVersion);
  // A code without an issue of its own falls back to RemoteError.
  EXPECT_EQ(issueForRpcError(-32600, McpIssuePhase::Initialize).code, McpIssueCode::RemoteError);
  // Limits that cannot hold a response refuse every response.
  McpLimits zero = smallLimits();
  // The body is valid and holds no cursor, so the refusal can come only from the limits
  // themselves, which are tested as a set.
  zero.maxCursorBytes = 0;
  EXPECT_EQ(std::get<McpProtocolIssue>(parseResponseEnvelope(R"({"jsonrpc":"2.0","id":1,"result":{}})", 1,
                                                             McpIssuePhase::Initialize, zero))
                .code,
            McpIssueCode::ResourceLimit);
}

// The discover request's exact text, and the client information rule it applies.
TEST(McpDiscoverRequestTest, WritesTheRequestAndChecksTheClientTexts) {
  // Compared as a whole string, so a change in member order or spacing fails here even if the JSON
  // means the same.
  EXPECT_THAT(
      buildDiscoverRequest(7, "orvane", "1.0", 16),
      IsOkAndHolds(std::string(
          R"({"jsonrpc":"2.0","id":7,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"orvane","version":"1.0"},"io.modelcontextprotocol/clientCapabilities":{}}}})")));
  EXPECT_THAT(buildDiscoverRequest(1, "", "1.0", 16), ErrorIs(Error::InvalidValue));
  EXPECT_THAT(buildDiscoverRequest(1, "a", "", 16), ErrorIs(Error::InvalidValue));
  EXPECT_THAT(buildDiscoverRequest(1, "a\x01", "1.0", 16), ErrorIs(Error::InvalidValue));
  // The limit is inclusive: 17 bytes against 16 are refused, and 16 pass in the next check. Too
  // long is ResourceLimit, whereas empty or holding a forbidden control character is InvalidValue.
  EXPECT_THAT(buildDiscoverRequest(1, std::string(17, 'a'), "1.0", 16), ErrorIs(Error::ResourceLimit));
  EXPECT_TRUE(buildDiscoverRequest(1, std::string(16, 'a'), "1.0", 16).has_value());
  // Tab, line feed, carriage return and DEL are let through, unlike \x01 above. The last literal
  // is split because \x7fb would be read as one longer hex escape.
  for (std::string_view allowed : {"a\tb", "a\nb", "a\rb", "a\x7f" "b"}) {
    SCOPED_TRACE(allowed);
    EXPECT_TRUE(buildDiscoverRequest(1, allowed, "1.0", 16).has_value());
  }
}

// resultType under "2026-07-28" only, and the cache hints of a discovery result.
TEST(McpResultTypeTest, OnlyTheNewestVersionReadsResultTypeAndCacheHintsAreStrict) {
  // Dereferences the parse result without a check, so the text given to it must be valid JSON.
  auto value = [](std::string_view text) { return *platform::json::parse(text); };
  struct TypeCase {
    std::string_view result;
    // Version index, where 0 is the newest version and the only one under which resultType is
    // read.
    std::uint8_t version;
    std::optional<McpIssueCode> issue;
  };
  // Under index 0 a missing resultType passes like "complete". An input_required result is first
  // checked for form: it needs inputRequests or requestState, nonempty request keys, a permitted
  // method and object params, else it is InvalidField. Only a well-formed one is reported as
  // unsupported. Under indices 1 and 2 even a number is ignored.
  const TypeCase types[] = {
      {R"({})", 0, std::nullopt},
      {R"({"resultType":"complete"})", 0, std::nullopt},
      {R"({"resultType":"input_required","inputRequests":{"a":{"method":"roots/list"}}})", 0,
       McpIssueCode::InputRequiredUnsupported},
      {R"({"resultType":"input_required","requestState":"s"})", 0, McpIssueCode::InputRequiredUnsupported},
      {R"({"resultType":"input_required"})", 0, McpIssueCode::InvalidField},
      {R"({"resultType":"input_required","inputRequests":{"a":{"method":"tools/call"}}})", 0,
       McpIssueCode::InvalidField},
      {R"({"resultType":"input_required","inputRequests":{"":{"method":"roots/list"}}})", 0,
       McpIssueCode::InvalidField},
      {R"({"resultType":"input_required","inputRequests":{"a":{"method":"roots/list","params":[]}}})", 0,
       McpIssueCode::InvalidField},
      {R"({"resultType":"later"})", 0, McpIssueCode::UnsupportedResultType},
      {R"({"resultType":1})", 0, McpIssueCode::InvalidField},
      {R"({"resultType":"later"})", 1, std::nullopt},
      {R"({"resultType":1})", 2, std::nullopt},
  };
  for (const TypeCase& c : types) {
    SCOPED_TRACE(c.result);
    auto bad = checkResultType(value(c.result), c.version, McpIssuePhase::Discovery, smallLimits());
    // Must stop the test on a mismatch, since the comparison below dereferences c.issue whenever
    // bad is set.
    ASSERT_EQ(bad.has_value(), c.issue.has_value());
    if (bad) {
      EXPECT_EQ(*bad, (McpProtocolIssue{0, false, *c.issue, McpIssuePhase::Discovery}));
    }
  }
  struct HintCase {
    std::string_view object;
    bool ok;
    double ttl;
    std::uint8_t scope;
  };
  // Both members are required. ttlMs is any number from 0 up, fractions and exponents included
  // (1e3 reads as 1000), and cacheScope maps "public" to 0 and "private" to 1; the zeros in the
  // failing rows are not compared.
  const HintCase hints[] = {
      {R"({"ttlMs":0,"cacheScope":"private"})", true, 0, 1},
      {R"({"ttlMs":1.5,"cacheScope":"public"})", true, 1.5, 0},
      {R"({"ttlMs":1e3,"cacheScope":"public"})", true, 1000, 0},
      {R"({"ttlMs":-1,"cacheScope":"public"})", false, 0, 0},
      {R"({"ttlMs":"5","cacheScope":"public"})", false, 0, 0},
      {R"({"ttlMs":5,"cacheScope":"shared"})", false, 0, 0},
      {R"({"ttlMs":5})", false, 0, 0},
      {R"({"cacheScope":"public"})", false, 0, 0},
  };
  for (const HintCase& c : hints) {
    SCOPED_TRACE(c.object);
    auto parsed = parseCacheHints(value(c.object));
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->ttlMs, c.ttl);
      EXPECT_EQ(parsed->scope, c.scope);
    } else {
      EXPECT_EQ(parsed.error(), Error::InvalidValue);
    }
  }
}

// The last request id is never sent: the counter would wrap.
TEST(McpInitializeTest, RefusesTheLastRequestIdAndClientTextsBeforeSending) {
  Host host;
  host.body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  std::uint64_t total = 0;
  const McpServerEntryV1 entry = entryFor(host, 1);
  auto defs = parseMcpServerDeclarations(&entry, 1, 64, total);
  ASSERT_TRUE(defs.has_value());
  // The refusal has to hold under each of the version indices 0, 1 and 2. The definitions are
  // shared by the rounds, while the slot is new in each.
  for (const int n : {0, 1, 2}) {
    SCOPED_TRACE(n);
    const auto index = static_cast<std::uint8_t>(n);
    McpServerSlot slot;
    slot.definition = &defs->front();
    ASSERT_TRUE(openMcpSession(slot, index).has_value());
    // Set after the open, so that a connected slot with a usable definition leaves the id as the
    // only ground for refusal.
    slot.nextRequestId = UINT64_MAX;
    EXPECT_THAT(mcpInitialize(slot, index), ErrorIs(Error::ResourceLimit));
    // A refused id must leave the slot as it was: the counter has not wrapped to 0, and the slot
    // is neither failed nor initialized.
    EXPECT_EQ(slot.nextRequestId, UINT64_MAX);
    EXPECT_FALSE(slot.failed);
    EXPECT_FALSE(slot.initialized);
    // A second open on a connected slot is refused and changes nothing.
    EXPECT_THAT(openMcpSession(slot, index), ErrorIs(Error::TransportFailure));
    EXPECT_TRUE(slot.session != nullptr);
    closeMcpSession(slot);
    EXPECT_TRUE(slot.session == nullptr);
    // Closing an already closed slot must do nothing, so cleanup code may call it without tracking
    // the state.
    closeMcpSession(slot);
  }
}

}  // namespace
}  // namespace engine::mcp
