// The registry methods through the router: creation, edits, removal, the frame's refusals.
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;

// The letter range is lower case only, so an identifier spelled "mcp-AB…" would fail. std::all_of
// is true for an empty string, which is why the test using this asserts the full length of the id
// before it looks at the digits.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Walks one registry through five creations: a save, the same request repeated, two refused by the
// frame, and a save at the next generation. The refusals in the middle must leave the generation
// at 1, otherwise the last call would be answered "stale_generation" instead of saving as 2.
TEST_F(McpCommandTest, CreatesAStdioServerWithFreshIdsAtTheNextGeneration) {
  openManagement();
  // With no registry file the current generation counts as 0, so "0" is what a first caller has
  // seen; the commit then writes generation 1.
  EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  const McpServerRecord* s = server(0);
  ASSERT_NE(s, nullptr);
  // Twenty-four characters are the prefix "mcp-" and twenty hex digits, two for each of ten drawn
  // bytes. This is an ASSERT because substr(4) below throws when the id is shorter than four
  // characters.
  ASSERT_EQ(s->id.size(), 24u);
  EXPECT_EQ(s->id.substr(0, 4), "mcp-");
  EXPECT_TRUE(isHex(s->id.substr(4)));
  // Id and namespace carry the same digits and differ only in the separator, "-" against "_". One
  // draw therefore yields both names, and a clash of either one costs the whole pair.
  EXPECT_EQ(s->namespace_, "mcp_" + std::string(s->id.substr(4)));
  EXPECT_TRUE(s->enabled);
  ASSERT_TRUE(s->connection_approval);
  // The fingerprint is computed again from the stored record, so this holds only if the approval
  // was made over the settings as they were finally saved. A creation approves and enables its
  // server in the same step.
  EXPECT_EQ(s->connection_approval->fingerprint, mcpConnectionApprovalFingerprint(*s));
  EXPECT_EQ(s->auth.kind, "none");
  EXPECT_TRUE(s->tools.empty());
  EXPECT_EQ(s->transport.command, OptText("node"));
  EXPECT_FALSE(s->transport.cwd);  // "cwd" null: no working folder
  // The Workbench revision starts at 10 in these tests, so 11 means exactly one step for one save.
  EXPECT_EQ(revision_, 11u);  // the change flag folded once

  // The same request sent twice must not make two servers. The caller still quotes 0 while the
  // registry is at 1, so the reply is stale and carries the generation the page needs for another
  // try.
  EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")),
            R"({"outcome":"stale_generation","desiredGeneration":"1"})");
  // "01" would read as the number 1, the current generation, and is refused all the same: only the
  // canonical spelling counts, and that is judged before any comparison with the registry.
  EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("01")), "error:InvalidBridgeId");
  EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("1", R"("timeoutMs":0)")), "error:InvalidBridgePayload");
  // 4294967295 is 2^32 - 1, the largest timeout accepted; with 0 refused just above, the accepted
  // range is 1 to 2^32 - 1.
  EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("1", R"("timeoutMs":4294967295)")),
            R"({"outcome":"saved","desiredGeneration":"2"})");
  EXPECT_EQ(management_->registry.document.servers.size(), 2u);
  // The calls above left the frame by a save, a stale outcome and two errors. A count above zero
  // here would mean that one of those exits did not lower the counter again.
  EXPECT_EQ(gate_.inFlight, 0u);
}

// The registry holds at most 64 servers. The limit is an outcome the user sees, not a payload
// error, because the request itself is well formed.
TEST_F(McpCommandTest, TheSixtyFifthServerIsRejected) {
  Samples samples;
  McpList<McpServerRecord> servers;
  // Ids s0 to s63 and namespaces n0 to n63 are all different, so the seeded document is full
  // without containing a duplicate that could cause a refusal of its own.
  for (int i = 0; i < 64; ++i) {
    servers.push_back(samples.stdio("s" + std::to_string(i), "n" + std::to_string(i)));
  }
  seed(testing::documentOf(3, servers));
  openManagement();
  // The caller quotes the current generation 3, which leaves the server count as the reason for
  // the refusal; the generation in the reply has not moved.
  EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("3")), R"({"outcome":"rejected","desiredGeneration":"3"})");
  EXPECT_EQ(management_->registry.document.servers.size(), 64u);
}

// A create the store could not write is rejected and leaves the registry as it was; a full
// disk is named in the reply, so the page can say why.
TEST_F(McpCommandTest, ACreateOnAFullDiskSaysThereIsNoSpace) {
  openManagement();
  // The wrapper passes file operations on to the POSIX implementation until a fault is armed. It
  // is a local of this test while management_ belongs to the fixture, so the original table has to
  // be put back before the test returns.
  FaultingIo faulting(posixStoreIo());
  management_->directory.io = faulting.io();
  // nth is counted from the arming of each case, so the second pwrite means the registry's write
  // in every row that uses it: the transaction record is written first, the registry file second.
  struct Case {
    std::string_view name;
    IoOp op;
    std::uint32_t nth;
    ui::PlatformError error;
    std::string_view want;
  };
  // The "no_space" reason depends on the error and not on the step: it appears for the first
  // write, the second write and the opening of the temporary file. The last row fails at the same
  // second write with IoFailed and gets a plain rejection.
  const Case cases[] = {
      {"the record's write", IoOp::pwrite, 1, ui::PlatformError::NoSpaceLeft,
       R"({"outcome":"rejected","desiredGeneration":"0","reason":"no_space"})"},
      {"the registry's write", IoOp::pwrite, 2, ui::PlatformError::NoSpaceLeft,
       R"({"outcome":"rejected","desiredGeneration":"0","reason":"no_space"})"},
      {"the record's temporary file", IoOp::openAt, 1, ui::PlatformError::NoSpaceLeft,
       R"({"outcome":"rejected","desiredGeneration":"0","reason":"no_space"})"},
      {"another failure", IoOp::pwrite, 2, ui::PlatformError::IoFailed,
       R"({"outcome":"rejected","desiredGeneration":"0"})"},
  };
  // The cases share one management and all quote generation 0. That works only because a failed
  // creation leaves no trace; had one of them saved, the next would be answered as stale.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    faulting.arm(k.op, k.nth, k.error);
    EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), k.want);
    faulting.disarm();
    EXPECT_FALSE(management_->registry.loaded);
    // Recovery stays 0 because these faults strike before "registry.json" is replaced. The outcome
    // is known to be "not saved", unlike a failed flush after the replacement, which sets the
    // recovery state to 2.
    EXPECT_EQ(management_->registry.recovery, 0);
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/mcp/registry.json"));
    // When the registry's write fails, the transaction record has already been written. Its
    // absence here shows that the failed creation removed it again, so no half-finished change is
    // left for the next start.
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/mcp/transaction.json"));
  }
  // The same request succeeds once the disk accepts writes: the earlier failures used up neither
  // the generation nor the right to edit.
  EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  management_->directory.io = posixStoreIo();
}

TEST_F(McpCommandTest, TheFrameRefusesMalformedCalls) {
  openManagement();
  struct Case {
    std::string_view name, method, payload, want;
  };
  // Two error names divide these rows. A generation that is a string but not canonical gives
  // InvalidBridgeId: "00", "", "+1", and 18446744073709551616, which is 2^64 and one too large for
  // 64 bits. A null generation has the wrong type, so it is a payload error, as are repeated,
  // extra and missing keys and arguments that contradict each other, such as mode "none" with a
  // header name.
  const Case cases[] = {
      {"generation 00", "orvane.mcp.renameServer", R"({"serverId":"a","expectedDesiredGeneration":"00","displayName":"x"})",
       "error:InvalidBridgeId"},
      {"generation empty", "orvane.mcp.renameServer", R"({"serverId":"a","expectedDesiredGeneration":"","displayName":"x"})",
       "error:InvalidBridgeId"},
      {"generation +1", "orvane.mcp.removeServer", R"({"serverId":"a","expectedDesiredGeneration":"+1"})",
       "error:InvalidBridgeId"},
      {"generation 2^64", "orvane.mcp.removeServer",
       R"({"serverId":"a","expectedDesiredGeneration":"18446744073709551616"})", "error:InvalidBridgeId"},
      {"generation null", "orvane.mcp.removeServer", R"({"serverId":"a","expectedDesiredGeneration":null})",
       "error:InvalidBridgePayload"},
      {"key twice", "orvane.mcp.removeServer",
       R"({"serverId":"a","serverId":"b","expectedDesiredGeneration":"0"})", "error:InvalidBridgePayload"},
      {"extra key", "orvane.mcp.removeServer", R"({"serverId":"a","expectedDesiredGeneration":"0","x":1})",
       "error:InvalidBridgePayload"},
      {"missing key", "orvane.mcp.setServerEnabled", R"({"serverId":"a","expectedDesiredGeneration":"0"})",
       "error:InvalidBridgePayload"},
      {"enabled as a string", "orvane.mcp.setServerEnabled",
       R"({"serverId":"a","expectedDesiredGeneration":"0","enabled":"true"})", "error:InvalidBridgePayload"},
      {"a tool name with a tab", "orvane.mcp.setAllowedTools",
       R"({"serverId":"a","expectedDesiredGeneration":"0","toolNames":["a\tb"]})", "error:InvalidBridgePayload"},
      {"a repeated tool", "orvane.mcp.setAllowedTools",
       R"({"serverId":"a","expectedDesiredGeneration":"0","toolNames":["a","a"]})", "error:InvalidBridgePayload"},
      {"an empty tool", "orvane.mcp.setAllowedTools",
       R"({"serverId":"a","expectedDesiredGeneration":"0","toolNames":[""]})", "error:InvalidBridgePayload"},
      {"a tool name with DEL", "orvane.mcp.setAllowedTools",
       R"({"serverId":"a","expectedDesiredGeneration":"0","toolNames":["a\u007fb"]})", "error:InvalidBridgePayload"},
      {"timeout with a fraction", "orvane.mcp.createHttpServer",
       R"({"displayName":"D","endpoint":"https://x.example/mcp","headerNames":[],"negotiation":"automatic","timeoutMs":1.5,"authMode":"none","expectedDesiredGeneration":"0"})",
       "error:InvalidBridgePayload"},
      {"timeout past 32 bits", "orvane.mcp.createHttpServer",
       R"({"displayName":"D","endpoint":"https://x.example/mcp","headerNames":[],"negotiation":"automatic","timeoutMs":4294967296,"authMode":"none","expectedDesiredGeneration":"0"})",
       "error:InvalidBridgePayload"},
      {"static without headers", "orvane.mcp.createHttpServer",
       R"({"displayName":"D","endpoint":"https://x.example/mcp","headerNames":[],"negotiation":"automatic","timeoutMs":1,"authMode":"static","expectedDesiredGeneration":"0"})",
       "error:InvalidBridgePayload"},
      {"none with a header", "orvane.mcp.createHttpServer",
       R"({"displayName":"D","endpoint":"https://x.example/mcp","headerNames":["A"],"negotiation":"automatic","timeoutMs":1,"authMode":"none","expectedDesiredGeneration":"0"})",
       "error:InvalidBridgePayload"},
      {"headers equal but for case", "orvane.mcp.createHttpServer",
       R"({"displayName":"D","endpoint":"https://x.example/mcp","headerNames":["X-Key","x-key"],"negotiation":"automatic","timeoutMs":1,"authMode":"static","expectedDesiredGeneration":"0"})",
       "error:InvalidBridgePayload"},
      {"automatic with a client id", "orvane.mcp.createHttpServer",
       R"({"displayName":"D","endpoint":"https://x.example/mcp","headerNames":[],"negotiation":"automatic","timeoutMs":1,"authMode":"oauth","registration":{"kind":"automatic","clientId":"c","tokenEndpointAuthMethod":null},"expectedDesiredGeneration":"0"})",
       "error:InvalidBridgePayload"},
      {"pre-registered with an unknown method", "orvane.mcp.createHttpServer",
       R"({"displayName":"D","endpoint":"https://x.example/mcp","headerNames":[],"negotiation":"automatic","timeoutMs":1,"authMode":"oauth","registration":{"kind":"pre_registered","clientId":"c","tokenEndpointAuthMethod":"private_key_jwt"},"expectedDesiredGeneration":"0"})",
       "error:InvalidBridgePayload"},
      {"static with a registration", "orvane.mcp.createHttpServer",
       R"({"displayName":"D","endpoint":"https://x.example/mcp","headerNames":["A"],"negotiation":"automatic","timeoutMs":1,"authMode":"static","registration":{"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":null},"expectedDesiredGeneration":"0"})",
       "error:InvalidBridgePayload"},
      {"none with a registration", "orvane.mcp.createHttpServer",
       R"({"displayName":"D","endpoint":"https://x.example/mcp","headerNames":[],"negotiation":"automatic","timeoutMs":1,"authMode":"none","registration":{"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":null},"expectedDesiredGeneration":"0"})",
       "error:InvalidBridgePayload"},
      {"oauth with a header", "orvane.mcp.createHttpServer",
       R"({"displayName":"D","endpoint":"https://x.example/mcp","headerNames":["A"],"negotiation":"automatic","timeoutMs":1,"authMode":"oauth","registration":{"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":null},"expectedDesiredGeneration":"0"})",
       "error:InvalidBridgePayload"},
      {"oauth without registration", "orvane.mcp.createHttpServer",
       R"({"displayName":"D","endpoint":"https://x.example/mcp","headerNames":[],"negotiation":"automatic","timeoutMs":1,"authMode":"oauth","expectedDesiredGeneration":"0"})",
       "error:InvalidBridgePayload"},
      {"unknown negotiation", "orvane.mcp.createHttpServer",
       R"({"displayName":"D","endpoint":"https://x.example/mcp","headerNames":[],"negotiation":"Automatic","timeoutMs":1,"authMode":"none","expectedDesiredGeneration":"0"})",
       "error:InvalidBridgePayload"},
      {"apply with members", "orvane.mcp.applyConfiguration", R"({"x":1})", "error:InvalidBridgePayload"},
      {"a slot with a name for the client secret", "orvane.mcp.captureSecret",
       R"({"serverId":"a","expectedDesiredGeneration":"0","slot":{"kind":"oauth_client_secret","name":"n"},"secret":"s"})",
       "error:InvalidBridgePayload"},
      {"a header slot without a name", "orvane.mcp.captureSecret",
       R"({"serverId":"a","expectedDesiredGeneration":"0","slot":{"kind":"http_header","name":null},"secret":"s"})",
       "error:InvalidBridgePayload"},
  };
  // The registry is empty and no server "a" exists, yet no row expects an outcome word. A call
  // that slipped through the frame would be answered with an outcome, so each row also shows that
  // the refusal comes before any lookup.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.method, c.payload), c.want);
  }
  // A server reference is at most 4096 bytes.
  const auto reference = [](std::size_t bytes) {
    // The limit applies to the whole payload, not to the id. Head and tail take 13 and 34 bytes,
    // so a payload of 4096 bytes carries an id of 4049 letters.
    const std::string head = R"({"serverId":")", tail = R"(","expectedDesiredGeneration":"0"})";
    // The size asked for must be at least the 47 bytes of head and tail; below that the unsigned
    // subtraction would wrap to a huge length.
    return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
  };
  // An unknown server is "unchanged" for a removal, since it is already absent, so an outcome
  // rather than an error proves that the payload of exactly 4096 bytes was accepted.
  EXPECT_EQ(call("orvane.mcp.removeServer", reference(4096)), R"({"outcome":"unchanged","desiredGeneration":"0"})");
  EXPECT_EQ(call("orvane.mcp.removeServer", reference(4097)), "error:InvalidBridgePayload");
  // No runtime is composed in this test, so a connection test that passes the frame can only
  // answer "unavailable".
  EXPECT_EQ(call("orvane.mcp.testConnection", reference(4096)), R"({"outcome":"unavailable"})");
  EXPECT_EQ(call("orvane.mcp.testConnection", reference(4097)), "error:InvalidBridgePayload");
  EXPECT_FALSE(management_->registry.loaded);  // nothing was written
  EXPECT_EQ(gate_.inFlight, 0u);
}

// A command's own argument rules are part of the payload's check: a payload that breaks them is
// refused as such before its generation is read and before the coordinator is looked for.
TEST_F(McpCommandTest, ArgumentRulesComeBeforeTheGenerationAndTheCoordinator) {
  openManagement();
  struct Case {
    std::string_view name, method, payload;
  };
  // Each payload has two faults, a broken argument and the generation "00". If the generation were
  // read first, the answer would be InvalidBridgeId instead of InvalidBridgePayload.
  const Case cases[] = {
      {"a tool name with a tab", "orvane.mcp.setAllowedTools",
       R"({"serverId":"a","expectedDesiredGeneration":"00","toolNames":["a\tb"]})"},
      {"a zero timeout", "orvane.mcp.createStdioServer",
       R"({"displayName":"D","command":"c","arguments":[],"cwd":null,"environmentNames":[],"negotiation":"automatic","timeoutMs":0,"expectedDesiredGeneration":"00"})"},
      {"environment names equal but for case", "orvane.mcp.updateStdioConnection",
       R"({"serverId":"a","displayName":"D","command":"c","arguments":[],"cwd":null,"environmentNames":["K","k"],"negotiation":"automatic","timeoutMs":1,"expectedDesiredGeneration":"00"})"},
      {"static without headers", "orvane.mcp.createHttpServer",
       R"({"displayName":"D","endpoint":"https://x.example/mcp","headerNames":[],"negotiation":"automatic","timeoutMs":1,"authMode":"static","expectedDesiredGeneration":"00"})"},
      {"an unknown auth mode", "orvane.mcp.updateHttpConnection",
       R"({"serverId":"a","displayName":"D","endpoint":"https://x.example/mcp","headerNames":[],"negotiation":"automatic","timeoutMs":1,"authMode":"basic","expectedDesiredGeneration":"00"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The end of the loop body sets this pointer to null, so it has to be restored for the next
    // case; the first call must differ from the second only in what it is meant to prove.
    context_.mcp = management_.get();
    EXPECT_EQ(call(c.method, c.payload), "error:InvalidBridgePayload");
    std::string canonical(c.payload);
    // The search includes the quotes, so the four characters "00" in quotes can match only the
    // generation. With it corrected to "0" the broken argument is the one fault left in the
    // payload.
    canonical.replace(canonical.find(R"("00")"), 4, R"("0")");
    // Without a coordinator a well-formed call answers RuntimeUnavailable. Getting the payload
    // error here shows that the arguments are judged before the coordinator is looked for.
    context_.mcp = nullptr;
    EXPECT_EQ(call(c.method, canonical), "error:InvalidBridgePayload");
  }
  EXPECT_EQ(gate_.inFlight, 0u);
}

// The argument limits at their bounds and one past: the bound passes the argument check (the
// call is answered with an outcome), one past it is InvalidBridgePayload.
TEST_F(McpCommandTest, TheArgumentLimitsHoldAtTheirBoundsAndOnePast) {
  openManagement();
  // Builds a JSON array of count strings, each exactly bytes long. With distinct set, the item
  // starts with its index and is padded with 'a': two items of 4 bytes give ["0aaa","1aaa"]. The
  // width must hold the largest index, because resize also cuts: index 1024 in 8 bytes fits, and
  // 256 in 4 bytes fits.
  const auto list = [](std::size_t count, std::size_t bytes, bool distinct) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
      std::string item = distinct ? std::to_string(i) : std::string();
      item.resize(bytes, 'a');
      out += (i == 0 ? "\"" : ",\"") + item + "\"";
    }
    return out + "]";
  };
  // Tool names have to be distinct, because a repeated name is refused by itself and would hide
  // what the count limit does.
  const auto tools = [&](std::size_t count, std::size_t bytes) {
    return R"({"serverId":"a","expectedDesiredGeneration":"0","toolNames":)" + list(count, bytes, true) + "}";
  };
  // Arguments and names are inserted as ready JSON text, so a row can vary one list while the
  // other stays empty. Unlike names, arguments may be empty and may repeat, which is why the rows
  // for 256 and 257 arguments use empty strings.
  const auto stdio = [&](const std::string& arguments, const std::string& names) {
    return R"({"serverId":"a","displayName":"D","command":"c","arguments":)" + arguments +
           R"(,"cwd":null,"environmentNames":)" + names +
           R"(,"negotiation":"automatic","timeoutMs":1,"expectedDesiredGeneration":"0"})";
  };
  // Mode "static" is needed here because header names are refused with "none" and "oauth". The
  // timeout sits at its own upper bound, 2^32 - 1, so the accepted rows cover that as well.
  const auto http = [&](const std::string& names) {
    return R"({"serverId":"a","displayName":"D","endpoint":"https://x.example/mcp","headerNames":)" + names +
           R"(,"negotiation":"automatic","timeoutMs":4294967295,"authMode":"static","expectedDesiredGeneration":"0"})";
  };
  // The registration is inserted unchecked, which lets the rows pass objects with a wrong kind or
  // an extra key. The header list stays empty, as a header name would be refused in this mode for
  // another reason.
  const auto oauth = [](std::string_view registration) {
    return std::string(
               R"({"serverId":"a","displayName":"D","endpoint":"https://x.example/mcp","headerNames":[],"negotiation":"automatic","timeoutMs":1,"authMode":"oauth","registration":)") +
           std::string(registration) + R"(,"expectedDesiredGeneration":"0"})";
  };
  struct Case {
    std::string name, method, payload;
    bool accepted;
  };
  // The rows come mostly in pairs, a bound and one past it. The registration rows show the two
  // shapes that hold together: "pre_registered" needs a non-empty client id and a method, while
  // "automatic" takes neither, so its method must be null.
  const Case cases[] = {
      {"1024 tools", "orvane.mcp.setAllowedTools", tools(1024, 8), true},
      {"1025 tools", "orvane.mcp.setAllowedTools", tools(1025, 8), false},
      {"a tool of 256 bytes", "orvane.mcp.setAllowedTools", tools(1, 256), true},
      {"a tool of 257 bytes", "orvane.mcp.setAllowedTools", tools(1, 257), false},
      {"256 arguments", "orvane.mcp.updateStdioConnection", stdio(list(256, 0, false), "[]"), true},
      {"257 arguments", "orvane.mcp.updateStdioConnection", stdio(list(257, 0, false), "[]"), false},
      {"an argument of 4096 bytes", "orvane.mcp.updateStdioConnection", stdio(list(1, 4096, false), "[]"), true},
      {"an argument of 4097 bytes", "orvane.mcp.updateStdioConnection", stdio(list(1, 4097, false), "[]"), false},
      {"256 environment names", "orvane.mcp.updateStdioConnection", stdio("[]", list(256, 4, true)), true},
      {"257 environment names", "orvane.mcp.updateStdioConnection", stdio("[]", list(257, 4, true)), false},
      {"an environment name of 256 bytes", "orvane.mcp.updateStdioConnection", stdio("[]", list(1, 256, true)), true},
      {"an environment name of 257 bytes", "orvane.mcp.updateStdioConnection", stdio("[]", list(1, 257, true)), false},
      {"an empty environment name", "orvane.mcp.updateStdioConnection", stdio("[]", R"([""])"), false},
      {"environment names equal but for case", "orvane.mcp.updateStdioConnection", stdio("[]", R"(["Key","kEY"])"), false},
      {"256 header names", "orvane.mcp.updateHttpConnection", http(list(256, 4, true)), true},
      {"257 header names", "orvane.mcp.updateHttpConnection", http(list(257, 4, true)), false},
      {"a header name of 256 bytes", "orvane.mcp.updateHttpConnection", http(list(1, 256, true)), true},
      {"a header name of 257 bytes", "orvane.mcp.updateHttpConnection", http(list(1, 257, true)), false},
      {"a pre-registered client", "orvane.mcp.updateHttpConnection",
       oauth(R"({"kind":"pre_registered","clientId":"c","tokenEndpointAuthMethod":"none"})"), true},
      {"a pre-registered client without an id", "orvane.mcp.updateHttpConnection",
       oauth(R"({"kind":"pre_registered","clientId":"","tokenEndpointAuthMethod":"none"})"), false},
      {"a pre-registered client with a null id", "orvane.mcp.updateHttpConnection",
       oauth(R"({"kind":"pre_registered","clientId":null,"tokenEndpointAuthMethod":"client_secret_basic"})"), false},
      {"a pre-registered client without a method", "orvane.mcp.updateHttpConnection",
       oauth(R"({"kind":"pre_registered","clientId":"c","tokenEndpointAuthMethod":null})"), false},
      {"an automatic client with a method", "orvane.mcp.updateHttpConnection",
       oauth(R"({"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":"none"})"), false},
      {"a registration of another kind", "orvane.mcp.updateHttpConnection",
       oauth(R"({"kind":"dynamic_registration","clientId":null,"tokenEndpointAuthMethod":null})"), false},
      {"a registration with another key", "orvane.mcp.updateHttpConnection",
       oauth(R"({"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":null,"scope":"a"})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = call(c.method, c.payload);
    if (c.accepted) {
      // A "rejected" reply counts as success here: no server "a" exists, and a call learns that
      // only after its arguments have passed. The quoted generation 0 shows that it was not
      // refused as stale.
      EXPECT_EQ(reply, R"({"outcome":"rejected","desiredGeneration":"0"})");  // no such server
    } else {
      EXPECT_EQ(reply, "error:InvalidBridgePayload");
    }
  }
  // Even the accepted rows named a server that does not exist, so no registry may have come into
  // being.
  EXPECT_FALSE(management_->registry.loaded);
}

// "orvane.mcp.captureSecret" answers a busy server before it looks at the slot or the secret.
TEST_F(McpCommandTest, ACapturedSecretForABusyServerIsBusyWhateverItsSlot) {
  Samples samples;
  seed(testing::documentOf(2, {samples.http("docs", "docs", testing::locator('d'))}));
  openManagement();
  management_->connectionTest.present = true;
  // A test that is present, in state 0 and names this server makes the server busy. The fields are
  // set directly, so no real connection test has to run.
  management_->connectionTest.state = 0;
  management_->connectionTest.serverId = "docs";
  // Every slot here is one the payload rules refuse: an unknown kind, a header without a name, a
  // client secret with one, and a slot that lacks the name key. The secret is empty too, so "busy"
  // can only come from a check made before all of these.
  const std::string slots[] = {R"({"kind":"cookie","name":"a"})", R"({"kind":"http_header","name":null})",
                               R"({"kind":"oauth_client_secret","name":"n"})", R"({"kind":"http_header"})"};
  for (const std::string& slot : slots) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(call("orvane.mcp.captureSecret",
                   R"({"serverId":"docs","expectedDesiredGeneration":"2","slot":)" + slot + R"(,"secret":""})"),
              R"({"outcome":"busy","desiredGeneration":null})");
  }
  management_->connectionTest.present = false;
  // With the connection test gone, the unknown slot kind is reported as a payload error at the
  // same generation. This confirms that the busy rule was what hid it in the loop above.
  EXPECT_EQ(call("orvane.mcp.captureSecret",
                 R"({"serverId":"docs","expectedDesiredGeneration":"2","slot":{"kind":"cookie","name":"a"},"secret":"s"})"),
            "error:InvalidBridgePayload");
  // Without the authorization commands the answer comes before the secret's length is judged.
  for (const std::string& secret : {std::string(), std::string(16'385, 's')}) {
    // An empty secret and one of 16385 bytes get the same answer, because the missing commands are
    // noticed first. The slot is valid and the generation current, so the reply can quote
    // generation 2.
    SCOPED_TRACE(secret.size());
    EXPECT_EQ(call("orvane.mcp.captureSecret",
                   R"({"serverId":"docs","expectedDesiredGeneration":"2","slot":{"kind":"http_header","name":"Authorization"},"secret":")" +
                       secret + "\"}"),
              R"({"outcome":"capability_unavailable","desiredGeneration":"2"})");
  }
}

// The Workbench revision a change moves saturates: at the largest value a save leaves it there.
TEST_F(McpCommandTest, TheWorkbenchRevisionStopsAtItsLargestValue) {
  openManagement();
  // Adding one to this value would wrap to 0, and a reader comparing revisions would then see the
  // newest state as the oldest.
  revision_ = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  EXPECT_EQ(revision_, std::numeric_limits<std::uint64_t>::max());
  // The flag is cleared even though the revision could not move; left set, it would be folded
  // again by the next command.
  EXPECT_FALSE(management_->revisionBumpPending);
}

// With its recovery state 2 a loaded registry quotes no generation: every edit is rejected with
// "desiredGeneration" null, whatever generation the caller saw.
TEST_F(McpCommandTest, AnIndeterminateRegistryQuotesNoGeneration) {
  Samples samples;
  seed(testing::documentOf(4, {samples.stdio("files", "files")}));
  openManagement();
  ASSERT_TRUE(management_->registry.loaded);
  // The state is set after loading, so the document with generation 4 is still in memory. The null
  // in the replies therefore comes from the recovery state and not from a missing document.
  management_->registry.recovery = 2;
  // Normally "4" would pass the gate and "3" would be stale. Equal answers for both show that
  // recovery is judged before the generations are compared.
  for (std::string_view generation : {"4", "3"}) {
    SCOPED_TRACE(generation);
    const std::string g(generation);
    EXPECT_EQ(call("orvane.mcp.renameServer",
                   R"({"serverId":"files","expectedDesiredGeneration":")" + g + R"(","displayName":"Y"})"),
              R"({"outcome":"rejected","desiredGeneration":null})");
    EXPECT_EQ(call("orvane.mcp.setAllowedTools",
                   R"({"serverId":"files","expectedDesiredGeneration":")" + g + R"(","toolNames":[]})"),
              R"({"outcome":"rejected","desiredGeneration":null})");
    EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation(g)), R"({"outcome":"rejected","desiredGeneration":null})");
  }
  management_->registry.recovery = 1;
  // Recovery state 1 blocks edits as well, but with a loaded document its generation is still
  // known and quoted. Only state 2 hides the generation of a loaded registry.
  EXPECT_EQ(call("orvane.mcp.renameServer", R"({"serverId":"files","expectedDesiredGeneration":"4","displayName":"Y"})"),
            R"({"outcome":"rejected","desiredGeneration":"4"})");
  EXPECT_EQ(server(0)->display_name, "Local files");
}

// An OAuth server saved again with the settings and registration it has answers "unchanged" and
// keeps its sign-in; a change of its settings or of its registration starts its authorization
// afresh, and the credentials of the old one go.
TEST_F(McpCommandTest, SavingAnOAuthServerAsItIsKeepsItsSignIn) {
  Samples samples;
  seed(testing::documentOf(3, {samples.oauth("tracker", "tracker")}));
  openManagement();
  ASSERT_TRUE(management_->registry.loaded);
  // The fixed parts, such as the endpoint, the timeout of 20000 and the token method, repeat what
  // the sample server holds. Each call therefore differs from the stored record only in the name,
  // client id or generation passed in.
  const auto update = [](std::string_view name, std::string_view clientId, std::uint64_t generation) {
    return R"({"serverId":"tracker","displayName":")" + std::string(name) +
           R"(","endpoint":"https://tracker.example.com/mcp","headerNames":[],"negotiation":"automatic","timeoutMs":20000,"authMode":"oauth","registration":{"kind":"pre_registered","clientId":")" +
           std::string(clientId) + R"(","tokenEndpointAuthMethod":"client_secret_post"},"expectedDesiredGeneration":")" +
           std::to_string(generation) + "\"}";
  };
  // The update carries a registration without any token or secret. Were it compared or stored as a
  // plain replacement, the grant and the reference to the client secret checked below would be
  // lost.
  EXPECT_EQ(call("orvane.mcp.updateHttpConnection", update("Tracker", "client-1", 3)),
            R"({"outcome":"unchanged","desiredGeneration":"3"})");
  ASSERT_TRUE(server(0)->auth.oauth);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReady);
  EXPECT_TRUE(server(0)->auth.oauth->grant);
  EXPECT_TRUE(server(0)->auth.oauth->registration.client_secret_ref);

  // A token belongs to the client it was issued to. With another client id the old grant and
  // consent no longer apply, so the status goes back to consent required.
  EXPECT_EQ(call("orvane.mcp.updateHttpConnection", update("Tracker", "client-2", 3)),
            R"({"outcome":"saved","desiredGeneration":"4"})");
  ASSERT_TRUE(server(0)->auth.oauth);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthConsentRequired);
  EXPECT_EQ(server(0)->auth.oauth->registration.client_id, OptText("client-2"));
  EXPECT_FALSE(server(0)->auth.oauth->grant);
  EXPECT_FALSE(server(0)->auth.oauth->consent);
  // Looks in the file text as well as in the loaded record, so a reference to the old access token
  // left behind on disk would be found.
  EXPECT_EQ(registryText().find("tracker/access"), std::string::npos);

  // The comparison now runs against the new registration. The server still waits for consent, and
  // that state alone does not make a repeated update count as a change.
  EXPECT_EQ(call("orvane.mcp.updateHttpConnection", update("Tracker", "client-2", 4)),
            R"({"outcome":"unchanged","desiredGeneration":"4"})");
  EXPECT_EQ(call("orvane.mcp.updateHttpConnection", update("Tracker 2", "client-2", 4)),
            R"({"outcome":"saved","desiredGeneration":"5"})");
  EXPECT_EQ(server(0)->display_name, "Tracker 2");
}

// A connection update keeps a server's transport: the HTTP update of a stdio server and the stdio
// update of an HTTP server are rejected and change nothing.
TEST_F(McpCommandTest, AConnectionUpdateKeepsTheServersTransport) {
  Samples samples;
  seed(testing::documentOf(2, {samples.stdio("files", "files"), samples.http("docs", "docs", testing::locator('d'))}));
  openManagement();
  // The payload is well formed and the generation current, so the refusal can only come from the
  // mismatch between an HTTP update and a stdio server; the second call checks the opposite
  // direction.
  EXPECT_EQ(call("orvane.mcp.updateHttpConnection",
                 R"({"serverId":"files","displayName":"Files","endpoint":"https://x.example/mcp","headerNames":[],"negotiation":"automatic","timeoutMs":1,"authMode":"none","expectedDesiredGeneration":"2"})"),
            R"({"outcome":"rejected","desiredGeneration":"2"})");
  EXPECT_EQ(call("orvane.mcp.updateStdioConnection",
                 R"({"serverId":"docs","displayName":"Docs","command":"/usr/bin/docs","arguments":[],"cwd":null,"environmentNames":[],"negotiation":"automatic","timeoutMs":1,"expectedDesiredGeneration":"2"})"),
            R"({"outcome":"rejected","desiredGeneration":"2"})");
  EXPECT_EQ(server(0)->transport.kind, "stdio");
  EXPECT_EQ(server(1)->transport.kind, "streamable_http");
  EXPECT_EQ(management_->registry.document.generation, 2u);
}

// A stdio server's environment credentials stay with an update only while its target stays:
// the same command, working folder and arguments, and the same name byte for byte. Any other
// update starts the slot without its credential, whose locator is then deleted.
TEST_F(McpCommandTest, AStdioUpdateCarriesCredentialsOnlyToTheSameTarget) {
  // Arguments and cwd are inserted as JSON text: cwd arrives either as a quoted path or as the
  // bare word null. Only the name and the command are put in quotes here.
  const auto update = [](std::string_view command, std::string_view arguments, std::string_view cwd,
                         std::string_view name) {
    return R"({"serverId":"files","displayName":"Files","command":")" + std::string(command) + R"(","arguments":)" +
           std::string(arguments) + R"(,"cwd":)" + std::string(cwd) + R"(,"environmentNames":[")" + std::string(name) +
           R"("],"negotiation":"automatic","timeoutMs":30000,"expectedDesiredGeneration":"2"})";
  };
  const std::string arguments = R"(["--root","/srv/data"])";
  struct Case {
    std::string_view name;
    std::string payload;
    bool kept;
  };
  // The stored target is /usr/bin/mcp-files, the folder /srv and the arguments --root /srv/data.
  // Each row after the first changes one part of it. "token" against "TOKEN" loses the credential
  // although names differing only in case count as duplicates within one list: carrying over asks
  // for equal bytes.
  const Case cases[] = {
      {"a new display name", update("/usr/bin/mcp-files", arguments, R"("/srv")", "TOKEN"), true},
      {"the name in another case", update("/usr/bin/mcp-files", arguments, R"("/srv")", "token"), false},
      {"another working folder", update("/usr/bin/mcp-files", arguments, R"("/srv/other")", "TOKEN"), false},
      {"no working folder", update("/usr/bin/mcp-files", arguments, "null", "TOKEN"), false},
      {"another argument", update("/usr/bin/mcp-files", R"(["--root","/srv/other"])", R"("/srv")", "TOKEN"), false},
      {"another command", update("/usr/bin/mcp-files-2", arguments, R"("/srv")", "TOKEN"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Samples samples;
    McpServerRecord files = samples.stdio("files", "files");
    files.auth.kind = "static";
    files.transport.environment = {{"TOKEN", OptText(samples.keep(testing::locator('t')))}};
    // Approving comes after the last change to the record, because the approval holds a
    // fingerprint of the connection settings. Made earlier, it would no longer match, and a server
    // in that state has its changes rejected.
    samples.approve(files);
    seed(testing::documentOf(2, {files}));
    put(testing::locator('t'), "env-secret");
    openManagement();
    ASSERT_TRUE(management_->registry.loaded);
    // Every row saves, also those that lose the credential: dropping it is part of the update and
    // not a reason to refuse it.
    EXPECT_EQ(call("orvane.mcp.updateStdioConnection", c.payload), R"({"outcome":"saved","desiredGeneration":"3"})");
    ASSERT_NE(server(0), nullptr);
    ASSERT_EQ(server(0)->transport.environment.size(), 1u);
    // The reference in the record and the secret in the store have to agree. A reference without
    // its secret would point at nothing, and a secret without a reference would stay behind with
    // no server to use it.
    EXPECT_EQ(server(0)->transport.environment[0].credential_ref.has_value(), c.kept);
    EXPECT_EQ(stored(testing::locator('t')), c.kept);
  }
}

// A connection update approves the server anew only when its connection settings change: a
// server the user never approved stays unapproved through an edit of its display name, and an
// edit of its command records the approval of the edited settings.
TEST_F(McpCommandTest, AnUpdateKeepsTheStoredApprovalWhileTheConnectionStays) {
  Samples samples;
  McpServerRecord files = samples.stdio("files", "files");
  files.enabled = false;
  files.connection_approval.reset();
  seed(testing::documentOf(2, {files}));
  openManagement();
  // Everything but the command and the generation repeats the sample's connection settings. The
  // display name "Files" differs from the stored "Local files", which gives the first call
  // something to save.
  const auto update = [](std::string_view command, std::string_view generation) {
    return R"({"serverId":"files","displayName":"Files","command":")" + std::string(command) +
           R"(","arguments":["--root","/srv/data"],"cwd":"/srv","environmentNames":[],"negotiation":"automatic","timeoutMs":30000,"expectedDesiredGeneration":")" +
           std::string(generation) + "\"}";
  };
  EXPECT_EQ(call("orvane.mcp.updateStdioConnection", update("/usr/bin/mcp-files", "2")),
            R"({"outcome":"saved","desiredGeneration":"3"})");
  EXPECT_EQ(server(0)->display_name, "Files");
  // The save succeeded without an approval appearing. If a rename approved the server as a side
  // effect, a connection the user never agreed to would become usable.
  EXPECT_FALSE(server(0)->connection_approval);
  EXPECT_FALSE(server(0)->enabled);
  EXPECT_EQ(call("orvane.mcp.updateStdioConnection", update("/usr/bin/mcp-files-2", "3")),
            R"({"outcome":"saved","desiredGeneration":"4"})");
  // The changed command arrives from the user in this very request, so the edited settings are
  // recorded as approved. Approval and enabling remain separate: the server is still disabled
  // afterwards.
  ASSERT_TRUE(server(0)->connection_approval);
  EXPECT_EQ(server(0)->connection_approval->fingerprint, mcpConnectionApprovalFingerprint(*server(0)));
  EXPECT_FALSE(server(0)->enabled);
}

// While a registry job is in flight or the coordinator shuts down, the edit gate hands out no
// registry: every edit is rejected, at the current generation as at an older one, and nothing
// is written.
TEST_F(McpCommandTest, NoEditPassesTheGateWhileAJobIsInFlightOrTheCoordinatorStops) {
  Samples samples;
  seed(testing::documentOf(2, {samples.stdio("files", "files")}));
  openManagement();
  const auto rename = [&](std::string_view generation) {
    return call("orvane.mcp.renameServer", R"({"serverId":"files","expectedDesiredGeneration":")" +
                                               std::string(generation) + R"(","displayName":"Y"})");
  };
  // Each pass sets one condition and clears the other, so both are shown to close the gate alone:
  // first commitPending at 1, then shuttingDown.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "a job in flight" : "shutting down");
    management_->commitPending = which == 0 ? 1 : 0;
    management_->shuttingDown = which == 1;
    EXPECT_EQ(rename("2"), R"({"outcome":"rejected","desiredGeneration":"2"})");
    // Generation 1 is behind the registry's 2 and would otherwise be stale. A closed gate outranks
    // the comparison, so the caller is not told to fetch a newer generation and try again while no
    // edit can pass.
    EXPECT_EQ(rename("1"), R"({"outcome":"rejected","desiredGeneration":"2"})");
    EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("2")), R"({"outcome":"rejected","desiredGeneration":"2"})");
  }
  management_->commitPending = 0;
  management_->shuttingDown = false;
  EXPECT_EQ(server(0)->display_name, "Local files");
  EXPECT_EQ(management_->registry.document.servers.size(), 1u);
  // The same two calls with both conditions cleared now give different answers, stale and saved.
  // This proves that the earlier rejections came from the gate and not from the request.
  EXPECT_EQ(rename("1"), R"({"outcome":"stale_generation","desiredGeneration":"2"})");
  EXPECT_EQ(rename("2"), R"({"outcome":"saved","desiredGeneration":"3"})");
}

// An edit that changes nothing answers "unchanged" before the server's validity is judged: a
// server whose stored approval no longer matches its settings is unchanged by its own tools, name
// or flag, and rejected by any change of them.
TEST_F(McpCommandTest, AnEditThatChangesNothingIsUnchangedEvenForAnInvalidServer) {
  Samples samples;
  McpServerRecord moved = samples.stdio("files", "files");
  // The sample is approved when it is made, so changing the command afterwards leaves an approval
  // whose fingerprint belongs to the old command. The registry still loads such a record.
  moved.transport.command = "/usr/bin/mcp-files-2";  // after its approval
  seed(testing::documentOf(2, {moved}));
  openManagement();
  ASSERT_TRUE(management_->registry.loaded);
  // An unfinished object: it ends in a comma, and each row appends its own member and the closing
  // brace.
  const std::string ref = R"({"serverId":"files","expectedDesiredGeneration":"2",)";
  struct Case {
    std::string_view name, method;
    std::string same, other;
  };
  // The flag row has no second payload, since the only change to an enabled server's flag is
  // disabling it, and disabling does not ask for an approval.
  const Case cases[] = {
      {"tools", "orvane.mcp.setAllowedTools", ref + R"("toolNames":["read_file","list"]})",
       ref + R"("toolNames":["list"]})"},
      {"name", "orvane.mcp.renameServer", ref + R"("displayName":"Local files"})", ref + R"("displayName":"Files"})"},
      {"flag", "orvane.mcp.setServerEnabled", ref + R"("enabled":true})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of the checks matters to the page: repeating the stored value must not report an
    // error about a server the user did not try to change.
    EXPECT_EQ(call(c.method, c.same), R"({"outcome":"unchanged","desiredGeneration":"2"})");
    if (!c.other.empty()) {
      EXPECT_EQ(call(c.method, c.other), R"({"outcome":"rejected","desiredGeneration":"2"})");
    }
  }
  EXPECT_EQ(management_->registry.document.generation, 2u);
}

TEST_F(McpCommandTest, TheAdmissionRunsFirst) {
  openManagement();
  // The generation "x" would give InvalidBridgeId if the payload were read first, so each
  // admission error below proves that the guard ran before it.
  const std::string payload = R"({"serverId":"a","expectedDesiredGeneration":"x"})";
  // The faults pile up and none is repaired in between, so each new answer outranks the ones
  // before it. Read backwards this gives the order of the checks: the bridge running, a connection
  // present, the connection current, then the window.
  gate_.windowId = 2;
  EXPECT_EQ(call("orvane.mcp.removeServer", payload), "error:EventWindowMismatch");
  gate_.connectionId = 0;
  EXPECT_EQ(call("orvane.mcp.removeServer", payload), "error:StaleConnection");
  gate_.connected = false;
  EXPECT_EQ(call("orvane.mcp.removeServer", payload), "error:NoConnection");
  gate_.running = false;
  EXPECT_EQ(call("orvane.mcp.removeServer", payload), "error:BridgeStopping");
  gate_ = {};
  gate_.connected = true;
  gate_.connectionId = 1;
  gate_.windowId = 1;
  // All 64 bits are set, so raising the counter would wrap it to 0 and the bridge would seem idle.
  // The call is refused instead of being counted.
  gate_.inFlight = ~std::uint64_t{0};
  EXPECT_EQ(call("orvane.mcp.removeServer", payload), "error:BridgeCallbackCapacity");
  // A refused call never raised the counter and so does not lower it; the value has to be reset by
  // hand before the next admitted call.
  gate_.inFlight = 0;
  context_.mcp = nullptr;
  // This call passes the admission and has a valid payload, so the missing coordinator is the
  // first thing left to fail, and the counter must still return to 0.
  EXPECT_EQ(call("orvane.mcp.removeServer", R"({"serverId":"a","expectedDesiredGeneration":"0"})"),
            "error:RuntimeUnavailable");
  EXPECT_EQ(gate_.inFlight, 0u);
}

// One registry is carried through ten edits from generation 4 to 7. Each expected generation
// depends on the replies before it, so inserting or reordering a call shifts all that follow.
TEST_F(McpCommandTest, EditsOfAnExistingServer) {
  Samples samples;
  McpServerRecord unapproved = samples.stdio("files", "files");
  unapproved.enabled = false;
  unapproved.connection_approval.reset();
  seed(testing::documentOf(4, {unapproved, samples.stdio("other", "other")}));
  openManagement();
  EXPECT_EQ(call("orvane.mcp.setServerEnabled", R"({"serverId":"other","expectedDesiredGeneration":"4","enabled":false})"),
            R"({"outcome":"saved","desiredGeneration":"5"})");
  // Enabling requires a stored approval. The refusal leaves the generation at 5, and the next call
  // shows that setting the flag to the value it already has asks for nothing.
  EXPECT_EQ(call("orvane.mcp.setServerEnabled", R"({"serverId":"files","expectedDesiredGeneration":"5","enabled":true})"),
            R"({"outcome":"rejected","desiredGeneration":"5"})");
  EXPECT_EQ(call("orvane.mcp.setServerEnabled", R"({"serverId":"files","expectedDesiredGeneration":"5","enabled":false})"),
            R"({"outcome":"unchanged","desiredGeneration":"5"})");
  EXPECT_EQ(call("orvane.mcp.renameServer",
                 R"({"serverId":"files","expectedDesiredGeneration":"5","displayName":"Local files"})"),
            R"({"outcome":"unchanged","desiredGeneration":"5"})");
  // A name of three spaces is a valid string and passes the payload check. It is refused as an
  // outcome, so the page can show the user that the name was not accepted.
  EXPECT_EQ(call("orvane.mcp.renameServer", R"({"serverId":"files","expectedDesiredGeneration":"5","displayName":"   "})"),
            R"({"outcome":"rejected","desiredGeneration":"5"})");
  EXPECT_EQ(call("orvane.mcp.renameServer", R"({"serverId":"files","expectedDesiredGeneration":"4","displayName":"Y"})"),
            R"({"outcome":"stale_generation","desiredGeneration":"5"})");
  EXPECT_EQ(call("orvane.mcp.setAllowedTools",
                 R"({"serverId":"other","expectedDesiredGeneration":"5","toolNames":["list","read_file"]})"),
            R"({"outcome":"saved","desiredGeneration":"6"})");
  EXPECT_EQ(server(1)->tools, (McpList<std::string_view>{"list", "read_file"}));
  EXPECT_EQ(call("orvane.mcp.setAllowedTools",
                 R"({"serverId":"other","expectedDesiredGeneration":"6","toolNames":["list","read_file"]})"),
            R"({"outcome":"unchanged","desiredGeneration":"6"})");
  // An empty list is a legal value that clears the allowed tools; it is a change here because two
  // tools were stored, and so it saves as generation 7.
  EXPECT_EQ(call("orvane.mcp.setAllowedTools", R"({"serverId":"other","expectedDesiredGeneration":"6","toolNames":[]})"),
            R"({"outcome":"saved","desiredGeneration":"7"})");
  // Editing an unknown server is "rejected", whereas removing one is "unchanged": an edit cannot
  // have its effect on a server that is absent, but a removal already has it.
  EXPECT_EQ(call("orvane.mcp.renameServer", R"({"serverId":"gone","expectedDesiredGeneration":"7","displayName":"Y"})"),
            R"({"outcome":"rejected","desiredGeneration":"7"})");
  // The three saves led to generations 5, 6 and 7, which takes the revision from 10 to 13. The
  // rejected, unchanged and stale replies between them added nothing.
  EXPECT_EQ(revision_, 13u);  // three saves
}

TEST_F(McpCommandTest, RemovalRetiresTheServersCredentials) {
  Samples samples;
  seed(testing::documentOf(2, {samples.stdio("files", "files"), samples.http("docs", "docs", testing::locator('d'))}));
  // The header's secret is put into the store under the locator the record refers to. Without it
  // the later check that the secret is gone would pass with nothing having been deleted.
  put(testing::locator('d'), "header-secret");
  openManagement();
  EXPECT_EQ(call("orvane.mcp.removeServer", R"({"serverId":"nobody","expectedDesiredGeneration":"2"})"),
            R"({"outcome":"unchanged","desiredGeneration":"2"})");
  EXPECT_EQ(call("orvane.mcp.removeServer", R"({"serverId":"docs","expectedDesiredGeneration":"1"})"),
            R"({"outcome":"stale_generation","desiredGeneration":"2"})");
  // A stale removal must not touch the credentials. Had the secret been deleted before the
  // generation was checked, the server would stay in the registry with its credential lost.
  EXPECT_TRUE(stored(testing::locator('d')));
  EXPECT_EQ(call("orvane.mcp.removeServer", R"({"serverId":"docs","expectedDesiredGeneration":"2"})"),
            R"({"outcome":"saved","desiredGeneration":"3"})");
  EXPECT_FALSE(stored(testing::locator('d')));
  EXPECT_EQ(management_->registry.document.servers.size(), 1u);
  // Searches the file itself, so any leftover naming the server on disk is found, not just an
  // entry in the loaded list.
  EXPECT_EQ(registryText().find("docs"), std::string::npos);
}

TEST_F(McpCommandTest, WithoutARegistryFileGenerationZeroPassesTheGateButEditsAreRejected) {
  openManagement();
  // Generation 0 is current while no file exists, so this call passes the gate and fails later
  // because there is no server to rename.
  EXPECT_EQ(call("orvane.mcp.renameServer", R"({"serverId":"a","expectedDesiredGeneration":"0","displayName":"Y"})"),
            R"({"outcome":"rejected","desiredGeneration":"0"})");
  // Without a file any generation other than 0 is outdated, however small or large, and the reply
  // quotes 0 as the one to use.
  for (std::string_view generation : {"1", "3"}) {
    SCOPED_TRACE(generation);
    EXPECT_EQ(call("orvane.mcp.renameServer", R"({"serverId":"a","expectedDesiredGeneration":")" + std::string(generation) +
                                                  R"(","displayName":"Y"})"),
              R"({"outcome":"stale_generation","desiredGeneration":"0"})");
  }
  EXPECT_EQ(call("orvane.mcp.applyConfiguration", "{}"), R"({"outcome":"unavailable"})");
  EXPECT_EQ(call("orvane.mcp.testConnection", R"({"serverId":"a","expectedDesiredGeneration":"0"})"),
            R"({"outcome":"unavailable"})");
  // The authorization reply has an operation id in place of a generation; it is null because no
  // operation was begun.
  EXPECT_EQ(call("orvane.mcp.authorizeOAuth", R"({"serverId":"a","expectedDesiredGeneration":"0"})"),
            R"({"outcome":"capability_unavailable","operationId":null})");
  EXPECT_EQ(call("orvane.mcp.cancelAuthorization", R"({"operationId":"x"})"),
            R"({"outcome":"capability_unavailable"})");
}

TEST_F(McpCommandTest, UnderRecoveryEveryEditIsRejectedWithoutAGeneration) {
  openManagement();
  management_->registry.recovery = 2;
  EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"rejected","desiredGeneration":null})");
  // Generation 5 does not match an absent registry and would be stale in the normal state. Under
  // recovery the answer is the same rejection as for the matching generation 0.
  EXPECT_EQ(call("orvane.mcp.removeServer", R"({"serverId":"a","expectedDesiredGeneration":"5"})"),
            R"({"outcome":"rejected","desiredGeneration":null})");
  // Recovery required with no registry document: there is no generation to quote either.
  management_->registry.recovery = 1;
  // Guards the point of the next call: state 1 quotes a generation when a document is loaded, so
  // the null below needs the registry to have none.
  ASSERT_FALSE(management_->registry.loaded);
  EXPECT_EQ(call("orvane.mcp.removeServer", R"({"serverId":"a","expectedDesiredGeneration":"0"})"),
            R"({"outcome":"rejected","desiredGeneration":null})");
}


// A registry that could not be read quotes no generation: the page has none it could send back.
TEST_F(McpCommandTest, AnUnreadableRegistryQuotesNoGeneration) {
  openManagement();
  management_->registry.available = false;
  // The generation "0" would be accepted if the file were merely absent. An unreadable registry
  // must not be mistaken for an empty one, so the removal is not answered "unchanged" and no
  // generation 0 is offered for a creation.
  EXPECT_EQ(call("orvane.mcp.removeServer", R"({"serverId":"a","expectedDesiredGeneration":"0"})"),
            R"({"outcome":"rejected","desiredGeneration":null})");
  EXPECT_EQ(call("orvane.mcp.renameServer", R"({"serverId":"a","expectedDesiredGeneration":"0","displayName":"Y"})"),
            R"({"outcome":"rejected","desiredGeneration":null})");
}

// Counts the Workbench wakes the methods ask for.
struct WakeCount {
  int wakes = 0;
  // The context stores a plain noexcept function pointer with a void pointer beside it, so the
  // counter has to be a static function that casts its argument back. The object passed as
  // wakeContext must outlive the calls that may wake it.
  static void wake(void* self) noexcept { ++static_cast<WakeCount*>(self)->wakes; }
};

// Which replies wake the page and move the revision: a save, a rejection and an unknown outcome
// do; "unchanged", "stale_generation" and "busy" leave both alone.
TEST_F(McpCommandTest, RemovalRepliesWakeThePageOnlyForAChange) {
  Samples samples;
  seed(testing::documentOf(2, {samples.stdio("files", "files"), samples.stdio("other", "other")}));
  openManagement();
  WakeCount count;
  context_.wakeContext = &count;
  context_.scheduleWorkbenchUiWake = &WakeCount::wake;
  // Wakes and revision are totals since the start of the test, not the effect of one step. A step
  // that should do nothing repeats the numbers of the one before it.
  struct Step {
    std::string_view name, payload, want;
    int wakes;
    std::uint64_t revision;
  };
  // The steps share one registry and run in this order. The two that change nothing come first, so
  // the removal still finds generation 2 and is the first to move the totals, to 1 wake and
  // revision 11.
  const Step steps[] = {
      {"an unknown server", R"({"serverId":"nobody","expectedDesiredGeneration":"2"})",
       R"({"outcome":"unchanged","desiredGeneration":"2"})", 0, 10},
      {"an outdated generation", R"({"serverId":"files","expectedDesiredGeneration":"1"})",
       R"({"outcome":"stale_generation","desiredGeneration":"2"})", 0, 10},
      {"a removal", R"({"serverId":"files","expectedDesiredGeneration":"2"})",
       R"({"outcome":"saved","desiredGeneration":"3"})", 1, 11},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(call("orvane.mcp.removeServer", s.payload), s.want);
    EXPECT_EQ(count.wakes, s.wakes);
    EXPECT_EQ(revision_, s.revision);
  }
  // A server under a connection test is busy: a null generation, no wake, no revision.
  management_->connectionTest.present = true;
  management_->connectionTest.state = 0;
  management_->connectionTest.serverId = "other";
  EXPECT_EQ(call("orvane.mcp.removeServer", R"({"serverId":"other","expectedDesiredGeneration":"3"})"),
            R"({"outcome":"busy","desiredGeneration":null})");
  // The totals still stand at the values left by the removal, so the busy reply neither woke the
  // page nor counted as a change.
  EXPECT_EQ(count.wakes, 1);
  EXPECT_EQ(revision_, 11u);
  management_->connectionTest.present = false;
  // Under recovery the removal is rejected, which the page is woken to show.
  management_->registry.recovery = 1;
  EXPECT_EQ(call("orvane.mcp.removeServer", R"({"serverId":"other","expectedDesiredGeneration":"3"})"),
            R"({"outcome":"rejected","desiredGeneration":"3"})");
  EXPECT_EQ(count.wakes, 2);
  // Server "files" is gone, so "other" has moved to index 0; finding it there shows that neither
  // the busy nor the rejected removal took it out.
  EXPECT_EQ(server(0)->id, "other");
}

// A server whose OAuth operation the registry records is busy for the commands that name it,
// whichever process began the operation: a null generation, no wake, no change.
TEST_F(McpCommandTest, AServerTheRegistrysOAuthOperationNamesIsBusy) {
  Samples samples;
  seed(testing::documentOf(3, {samples.oauth("tracker", "tracker"), samples.stdio("files", "files")}));
  openManagement();
  ASSERT_TRUE(management_->registry.loaded);
  // The operation is written straight into the loaded document. No authorization is active in this
  // process, so the registry's record alone is what makes the server busy.
  management_->registry.document.oauth_operation = samples.refreshOf(*server(0));
  WakeCount count;
  context_.wakeContext = &count;
  context_.scheduleWorkbenchUiWake = &WakeCount::wake;
  EXPECT_EQ(call("orvane.mcp.removeServer", R"({"serverId":"tracker","expectedDesiredGeneration":"3"})"),
            R"({"outcome":"busy","desiredGeneration":null})");
  EXPECT_EQ(call("orvane.mcp.renameServer", R"({"serverId":"tracker","expectedDesiredGeneration":"3","displayName":"T"})"),
            R"({"outcome":"busy","desiredGeneration":null})");
  // Another server is not held by it.
  EXPECT_EQ(call("orvane.mcp.removeServer", R"({"serverId":"files","expectedDesiredGeneration":"2"})"),
            R"({"outcome":"stale_generation","desiredGeneration":"3"})");
  // The call for "files" quoted the outdated generation 2 on purpose: a stale answer proves that
  // it got past the busy rule, without removing the server the last check still counts.
  EXPECT_EQ(count.wakes, 0);
  EXPECT_EQ(revision_, 10u);
  EXPECT_EQ(management_->registry.document.servers.size(), 2u);
}

// The largest generation passes the parser, but no removal commits at it: the next one would
// not fit.
TEST_F(McpCommandTest, NoRemovalCommitsAtTheLargestGeneration) {
  Samples samples;
  // This is 2^64 - 1, the last value a generation can hold.
  seed(testing::documentOf(18446744073709551615ull, {samples.stdio("files", "files")}));
  openManagement();
  ASSERT_TRUE(management_->registry.loaded);
  // The generation matches, so this is not a stale reply. Committing would need the next
  // generation, and that would wrap to 0, the value that stands for a registry without a file.
  EXPECT_EQ(call("orvane.mcp.removeServer", R"({"serverId":"files","expectedDesiredGeneration":"18446744073709551615"})"),
            R"({"outcome":"rejected","desiredGeneration":"18446744073709551615"})");
  ASSERT_NE(server(0), nullptr);
  EXPECT_EQ(server(0)->id, "files");
  EXPECT_NE(registryText().find("files"), std::string::npos);
}

// The catalog refresh: the application's state first, then the pump, then the authority's
// answer; a request the authority took moves the revision whether or not it started anything.
TEST_F(McpCommandTest, TheCatalogRefreshWords) {
  // One authority is taken through the answers in the order in which they are decided. The running
  // totals of pumps, wakes and revision show how far each call got before it was answered.
  seed(testing::documentOf(1, {}));
  openManagement();
  WakeCount count;
  context_.wakeContext = &count;
  context_.scheduleWorkbenchUiWake = &WakeCount::wake;
  int pumps = 0;
  context_.pumpContext = &pumps;
  context_.runApplicationPump = [](void* p) noexcept { ++*static_cast<int*>(p); };
  // The method takes an empty object. The payload is judged before the application's state, as the
  // application is still present here and the pump has not run.
  EXPECT_EQ(call("orvane.mcp.refreshCatalog", R"({"x":1})"), "error:InvalidBridgePayload");
  context_.applicationPresent = false;
  // An absent application fails the call with an error name, while one that is shutting down gives
  // an outcome word: only the second is a state the page is meant to show.
  EXPECT_EQ(call("orvane.mcp.refreshCatalog", "{}"), "error:RuntimeUnavailable");
  context_.applicationPresent = true;
  std::uint8_t shuttingDown = 1;
  // The context holds the address of the byte and reads it at each call, so writing 0 below is
  // enough to end the shutdown state.
  context_.applicationShuttingDown = &shuttingDown;
  EXPECT_EQ(call("orvane.mcp.refreshCatalog", "{}"), R"({"outcome":"shutting_down"})");
  shuttingDown = 0;
  // A bad payload, an absent application and one shutting down are all answered before the pump,
  // so it has not run yet.
  EXPECT_EQ(pumps, 0);
  // This call does run the pump and then finds an authority that was never initialized. The
  // request was not taken, so the revision stays at 10.
  EXPECT_EQ(call("orvane.mcp.refreshCatalog", "{}"), R"({"outcome":"unavailable"})") << "no catalog yet";
  EXPECT_EQ(pumps, 1);
  EXPECT_EQ(revision_, 10u);
  // A configuration being applied holds the refresh back: the request is taken, not started.
  McpAuthority& authority = management_->authority;
  authority.initialized = true;
  authority.managementAvailable = true;
  authority.configurationApplyState = 1;
  EXPECT_EQ(call("orvane.mcp.refreshCatalog", "{}"), R"({"outcome":"busy"})");
  EXPECT_EQ(revision_, 11u) << "a request the authority took moves the revision";
  // The revision moved but the page was not woken: a request that is taken and a refresh that
  // starts are separate events, and only the second asks for a wake.
  EXPECT_EQ(count.wakes, 0);
  authority.shuttingDown = true;
  // The word is the same as for the application's shutdown, but it now comes from the authority
  // itself, after the pump has run, and the revision stands still.
  EXPECT_EQ(call("orvane.mcp.refreshCatalog", "{}"), R"({"outcome":"shutting_down"})");
  EXPECT_EQ(revision_, 11u);
  authority.shuttingDown = false;
  // A request the authority cannot take is rejected and moves nothing: no request number left,
  // or a registry under recovery.
  const std::uint64_t requests = authority.requestGeneration;
  // Each request needs a number of its own. At the largest value the next would wrap and could
  // repeat an earlier one, so the request is refused; the old value is put back straight
  // afterwards.
  authority.requestGeneration = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(call("orvane.mcp.refreshCatalog", "{}"), R"({"outcome":"rejected"})");
  authority.requestGeneration = requests;
  management_->registry.recovery = 1;
  EXPECT_EQ(call("orvane.mcp.refreshCatalog", "{}"), R"({"outcome":"rejected"})");
  management_->registry.recovery = 0;
  EXPECT_EQ(revision_, 11u);
  EXPECT_EQ(count.wakes, 0);
  // The five pump runs belong to the answers unavailable, busy, shutting_down from the authority,
  // and the two rejections. The three calls answered before the pump are not among them.
  EXPECT_EQ(pumps, 5);
  // A refresh the work queue takes has started: the page is woken and the revision moves.
  std::vector<McpWorkItem> queued;
  // This queue accepts the item by copying it into the vector and reports success without running
  // anything. The lambda captures nothing, which lets it serve as a plain function pointer; the
  // vector travels in the pointer next to it.
  authority.workQueue = {&queued, [](void* q, const McpWorkItem& item) noexcept -> std::expected<void, Error> {
                           static_cast<std::vector<McpWorkItem>*>(q)->push_back(item);
                           return {};
                         }};
  authority.configurationApplyState = 0;
  EXPECT_EQ(call("orvane.mcp.refreshCatalog", "{}"), R"({"outcome":"started"})");
  // The first wake of the whole test: only the refresh that really started asked for one, and the
  // revision moved with it from 11 to 12.
  EXPECT_EQ(count.wakes, 1);
  EXPECT_EQ(revision_, 12u);
  ASSERT_EQ(queued.size(), 1u);
  // The queue drops it unrun; the job is collected and freed.
  queued[0].drop(queued[0].context);
  EXPECT_TRUE(collectMcpAuthorityRefresh(*management_));
  // The authority held the job while it was queued. A null pointer here shows that collecting it
  // released that hold, so no job is left when the test ends.
  EXPECT_EQ(authority.pendingJob, nullptr);
}


// An application of the registry that starts wakes the page; one refused as busy does not.
TEST_F(McpCommandTest, AnApplicationThatStartsWakesThePage) {
  seed(testing::documentOf(1, {}));
  openManagement();
  composeRuntime(true);
  WakeCount count;
  context_.wakeContext = &count;
  context_.scheduleWorkbenchUiWake = &WakeCount::wake;
  EXPECT_EQ(call("orvane.mcp.applyConfiguration", "{}"), R"({"outcome":"started"})");
  EXPECT_EQ(count.wakes, 1);
  // The first application has not been settled yet, so the second finds it still under way. The
  // wake count stays at 1, because a busy answer brings nothing new for the page to show.
  EXPECT_EQ(call("orvane.mcp.applyConfiguration", "{}"), R"({"outcome":"busy"})");
  EXPECT_EQ(count.wakes, 1);
  settle();
}


// A new server's identifiers come from the registry's random source, high nibble first; a pair
// of which either half is in use (the id of one server, the namespace of another) is drawn again,
// and eight draws that find only used pairs refuse the create.
TEST_F(McpCommandTest, NewIdentifiersAreDrawnAgainPastAPairInUse) {
  Samples samples;
  // Each seeded server occupies only one half of a pair: the first uses the id with twenty zeros,
  // the second the namespace with twenty ones. Both halves are thus tested separately.
  seed(testing::documentOf(1, {samples.stdio("mcp-00000000000000000000", "files"),
                               samples.stdio("other", "mcp_11111111111111111111")}));
  openManagement();
  // Each draw fills every byte with the next value: the id in use, the namespace in use, then free.
  struct Draws {
    int n = 0;
    // The first draw fails on its id and the second on its namespace, although "mcp-1111…" is free
    // as an id. The third byte has two different digits, so it also shows the order of the
    // nibbles: 0x12 becomes "12" and not "21".
    std::vector<std::uint8_t> bytes = {0x00, 0x11, 0x12};
  } draws;
  management_->registry.identifierRandom = {&draws, [](void* c, std::span<std::uint8_t> out) noexcept {
                                              auto& d = *static_cast<Draws*>(c);
                                              const std::size_t i = static_cast<std::size_t>(d.n++);
                                              // The index stops at the last entry, so draws beyond
                                              // the list repeat its final value instead of reading
                                              // past the end.
                                              std::fill(out.begin(), out.end(), d.bytes[std::min(i, d.bytes.size() - 1)]);
                                              return true;
                                            }};
  EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("1")), R"({"outcome":"saved","desiredGeneration":"2"})");
  EXPECT_EQ(draws.n, 3);
  ASSERT_NE(server(2), nullptr);
  EXPECT_EQ(server(2)->id, "mcp-12121212121212121212");
  EXPECT_EQ(server(2)->namespace_, "mcp_12121212121212121212");
  // The list now holds only the value that is already in use, and the counter starts again at 0,
  // so every further draw collides.
  draws = {0, {0x00}};
  EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("2")), R"({"outcome":"rejected","desiredGeneration":"2"})");
  // The limit makes the call end even when the source keeps giving the same bytes; without it a
  // stuck source would hold the UI thread in this loop for good.
  EXPECT_EQ(draws.n, 8);
  EXPECT_EQ(management_->registry.document.servers.size(), 3u);
  // Without a random source, or with one that fails, no identifier can be drawn: rejected.
  const McpRandomBytes sources[] = {{}, {nullptr, [](void*, std::span<std::uint8_t>) noexcept { return false; }}};
  // The first source has no fill function at all and must be recognised before it is called; the
  // second has one that reports failure. Neither may lead to a server whose id was built from
  // bytes that were never drawn.
  for (const McpRandomBytes& source : sources) {
    SCOPED_TRACE(source.fill == nullptr ? "none" : "failing");
    management_->registry.identifierRandom = source;
    EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("2")), R"({"outcome":"rejected","desiredGeneration":"2"})");
  }
  EXPECT_EQ(management_->registry.document.servers.size(), 3u);
}


// Without MCP management no change passes the frame: each is rejected with no generation, the page
// is woken to show it, and the registry stays as it was.
TEST_F(McpCommandTest, WithoutMcpManagementEveryChangeIsRejected) {
  Samples samples;
  seed(testing::documentOf(2, {samples.stdio("files", "files")}));
  openManagement();
  ASSERT_TRUE(management_->registry.loaded);
  const std::string before = registryText();
  WakeCount count;
  context_.wakeContext = &count;
  context_.scheduleWorkbenchUiWake = &WakeCount::wake;
  // Only the flag is cleared; the loaded document stays in memory at generation 2. Both calls
  // quote that generation and still get null, so the flag is judged before the registry is
  // consulted.
  management_->present = false;
  EXPECT_EQ(call("orvane.mcp.renameServer", R"({"serverId":"files","expectedDesiredGeneration":"2","displayName":"Y"})"),
            R"({"outcome":"rejected","desiredGeneration":null})");
  EXPECT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("2")), R"({"outcome":"rejected","desiredGeneration":null})");
  // Set back before the checks below, which read the servers through the same management.
  management_->present = true;
  EXPECT_EQ(count.wakes, 2);
  EXPECT_EQ(server(0)->display_name, "Local files");
  EXPECT_EQ(management_->registry.document.servers.size(), 1u);
  EXPECT_EQ(registryText(), before);
}

// A change flag left set (by a callback of the runtime, say) is folded into the revision by the
// next command past the gate even when that command fails: here its staging finds no memory.
TEST_F(McpCommandTest, AChangeFlagLeftSetIsFoldedEvenByACommandThatFails) {
  Samples samples;
  seed(testing::documentOf(2, {samples.stdio("files", "files")}));
  openManagement();
  const std::string before = registryText();
  TestStateAllocator refusing;
  // Refuses from the first allocation on, so the rename fails while it prepares its change and
  // before anything is written.
  refusing.refuseAllFrom(1);
  const StateAllocator kept = management_->registry.allocator;
  // The registry's own allocator is set aside and restored after the call, because the refusing
  // one is a local of this test and would otherwise be used beyond the end of its life.
  management_->registry.allocator = refusing.allocator();
  // Stands for a change made earlier by something else. The rename below never commits, so any
  // step of the revision must come from this flag.
  management_->revisionBumpPending = true;
  // Running out of memory fails the call with the error's name; it is not an outcome word, as it
  // says nothing about the request itself.
  EXPECT_EQ(call("orvane.mcp.renameServer", R"({"serverId":"files","expectedDesiredGeneration":"2","displayName":"Y"})"),
            "error:OutOfMemory");
  management_->registry.allocator = kept;
  EXPECT_FALSE(management_->revisionBumpPending);
  EXPECT_EQ(revision_, 11u);
  EXPECT_EQ(server(0)->display_name, "Local files");
  EXPECT_EQ(registryText(), before);
  // Counts what was taken from the refusing allocator and not given back, so a failed change must
  // release what it had prepared.
  EXPECT_EQ(refusing.liveBlocks(), 0u);
}

// A change whose replaced "registry.json" cannot be flushed has an unknown outcome: the reply is
// "indeterminate" without a generation and wakes the page, the registry keeps the document it
// had, and every later change is rejected without a generation until the next start. The same
// holds for an edit and for a captured secret.
TEST_F(McpCommandTest, AChangeWhoseWriteIsUnknownHoldsEveryLaterChange) {
  // The transaction record's temporary file and its flush come first, then the registry's.
  constexpr std::uint32_t kRegistryFlushOpen = 4;
  const std::string rename = R"({"serverId":"files","expectedDesiredGeneration":"2","displayName":"Y"})";
  const std::string capture =
      R"({"serverId":"docs","expectedDesiredGeneration":"2","slot":{"kind":"http_header","name":"Authorization"},"secret":"new-secret"})";
  struct Case {
    std::string_view name, method;
    // A reference to the strings above, which are declared before the table and live until the end
    // of the test.
    const std::string& payload;
  };
  const Case cases[] = {{"an edit", "orvane.mcp.renameServer", rename},
                        {"a captured secret", "orvane.mcp.captureSecret", capture}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left its registry in recovery, where every change is rejected, so both
    // objects are built anew. They go in the reverse of the order in which they are set up below.
    runtimeRecord_.reset();
    management_.reset();
    Samples samples;
    seed(testing::documentOf(2, {samples.stdio("files", "files"), samples.http("docs", "docs", testing::locator('d'))}));
    put(testing::locator('d'), "header-secret");
    openManagement();
    composeRuntime(false);
    // Recreating the management does not reset the fixture's revision, so it is put back to 10 for
    // both cases to expect the same 11.
    revision_ = 10;
    FaultingIo faulting(posixStoreIo());
    management_->directory.io = faulting.io();
    WakeCount count;
    context_.wakeContext = &count;
    context_.scheduleWorkbenchUiWake = &WakeCount::wake;
    // The opens count as follows: 1 the transaction record's temporary file, 2 its flush, 3 the
    // registry's temporary file, 4 the registry's flush. Failing the fourth strikes after
    // "registry.json" was replaced; failing the third would still be an ordinary rejection.
    faulting.arm(IoOp::openAt, kRegistryFlushOpen);
    // After the replacement, neither "saved" nor "rejected" would be true for certain: the new
    // file is in place, but without the flush it may not survive a loss of power.
    EXPECT_EQ(call(c.method, c.payload), R"({"outcome":"indeterminate","desiredGeneration":null})");
    faulting.disarm();
    EXPECT_EQ(count.wakes, 1);
    // The revision moves even though the loaded document does not, because the page has a new
    // state to show: further changes are held.
    EXPECT_EQ(revision_, 11u);
    EXPECT_EQ(management_->registry.recovery, 2);
    ASSERT_EQ(management_->registry.document.generation, 2u);
    EXPECT_EQ(server(0)->display_name, "Local files");
    // The captured secret was meant to replace this reference. The record keeps the old locator,
    // in step with the rest of the document it still holds.
    EXPECT_EQ(server(1)->transport.headers[0].credential_ref, OptText(testing::locator('d')));
    EXPECT_EQ(call("orvane.mcp.renameServer", rename), R"({"outcome":"rejected","desiredGeneration":null})");
    EXPECT_EQ(call("orvane.mcp.captureSecret", capture), R"({"outcome":"rejected","desiredGeneration":null})");
    EXPECT_EQ(count.wakes, 2);  // the rejected edit's; a rejected capture wakes nothing
    // The wrapper is destroyed at the end of this pass while management_ lives on, so the
    // directory must stop pointing at it first.
    management_->directory.io = posixStoreIo();
  }
}

// "orvane.mcp.approveConnection" answers capability_unavailable with the current generation while
// the authorization commands are not composed, and "busy" for a server under a connection test
// before it asks them; neither changes the server or wakes the page.
TEST_F(McpCommandTest, AnApprovalWithoutTheCommandsOrOfABusyServer) {
  Samples samples;
  McpServerRecord files = samples.stdio("files", "files");
  files.enabled = false;
  files.connection_approval.reset();
  seed(testing::documentOf(2, {files}));
  openManagement();
  WakeCount count;
  context_.wakeContext = &count;
  context_.scheduleWorkbenchUiWake = &WakeCount::wake;
  const std::string ref = R"({"serverId":"files","expectedDesiredGeneration":"2"})";
  // The request is valid and the generation current, so the missing commands are the only
  // obstacle, and the generation can be quoted because nothing about the registry is in doubt.
  EXPECT_EQ(call("orvane.mcp.approveConnection", ref), R"({"outcome":"capability_unavailable","desiredGeneration":"2"})");
  composeRuntime(false);
  management_->connectionTest.present = true;
  management_->connectionTest.state = 0;
  management_->connectionTest.serverId = "files";
  // The commands are composed by now, so the approval could be carried out; "busy" shows that the
  // test in progress is noticed before they are asked.
  EXPECT_EQ(call("orvane.mcp.approveConnection", ref), R"({"outcome":"busy","desiredGeneration":null})");
  management_->connectionTest.present = false;
  EXPECT_FALSE(server(0)->connection_approval);
  EXPECT_EQ(management_->registry.document.generation, 2u);
  EXPECT_EQ(count.wakes, 0);
}

// Disabling a server asks nothing more of it: one never approved is disabled and saved, though it
// cannot be enabled again until it is approved.
TEST_F(McpCommandTest, DisablingAServerWithoutItsApprovalIsSaved) {
  Samples samples;
  McpServerRecord files = samples.stdio("files", "files");
  // The flag stays set while the approval is taken away, which gives an enabled server that could
  // not be enabled today.
  files.connection_approval.reset();
  seed(testing::documentOf(2, {files}));
  openManagement();
  ASSERT_TRUE(management_->registry.loaded);
  ASSERT_TRUE(server(0)->enabled);
  EXPECT_EQ(call("orvane.mcp.setServerEnabled", R"({"serverId":"files","expectedDesiredGeneration":"2","enabled":false})"),
            R"({"outcome":"saved","desiredGeneration":"3"})");
  EXPECT_FALSE(server(0)->enabled);
  // The way back is closed: enabling asks for an approval that does not exist. The two directions
  // of the same method thus follow different rules, and generation 3 stays as the disabling left
  // it.
  EXPECT_EQ(call("orvane.mcp.setServerEnabled", R"({"serverId":"files","expectedDesiredGeneration":"3","enabled":true})"),
            R"({"outcome":"rejected","desiredGeneration":"3"})");
  EXPECT_FALSE(server(0)->enabled);
}

// Each method's payload limit holds at its bound and one byte past it (the payload padded with the
// white space JSON allows): at the bound the call is judged and answered with an outcome, one byte
// past it is InvalidBridgePayload. Nothing is written: every generation is one the registry lacks.
TEST_F(McpCommandTest, EachMethodsPayloadLimitHoldsAtItsBoundAndOnePast) {
  openManagement();
  const auto padded = [](std::string_view payload, std::size_t size) {
    std::string out(payload);
    // The spaces go in before the last character, the closing brace, and so lie inside the object:
    // padding {"a":1} from 7 to 10 bytes gives three spaces after the 1. The wanted size must not
    // be below the payload's own, or the unsigned difference would wrap.
    out.insert(out.size() - 1, size - out.size(), ' ');
    return out;
  };
  const std::string ref = R"({"serverId":"a","expectedDesiredGeneration":"5"})";
  // Both fragments lack their opening brace, so a creation can put just the brace in front and an
  // update the brace with a serverId.
  const std::string http =
      R"("displayName":"D","endpoint":"https://x.example/mcp","headerNames":[],"negotiation":"automatic","timeoutMs":1,"authMode":"none","expectedDesiredGeneration":"5"})";
  const std::string stdio =
      R"("displayName":"D","command":"/usr/bin/true","arguments":[],"cwd":null,"environmentNames":[],"negotiation":"automatic","timeoutMs":1,"expectedDesiredGeneration":"5"})";
  struct Case {
    std::string_view method;
    std::string payload;
    std::size_t limit;
  };
  // The limits follow the method, not its family: creating an HTTP server allows 8192 bytes, while
  // updating one allows 262144, the same as both stdio methods. The removal and the connection
  // test have their bound of 4096 checked with the frame's other refusals.
  const Case cases[] = {
      {"orvane.mcp.setAllowedTools", R"({"serverId":"a","expectedDesiredGeneration":"5","toolNames":["t"]})", 262'144},
      {"orvane.mcp.setServerEnabled", R"({"serverId":"a","expectedDesiredGeneration":"5","enabled":true})", 4096},
      {"orvane.mcp.renameServer", R"({"serverId":"a","expectedDesiredGeneration":"5","displayName":"x"})", 4096},
      {"orvane.mcp.approveConnection", ref, 4096},
      {"orvane.mcp.captureSecret",
       R"({"serverId":"a","expectedDesiredGeneration":"5","slot":{"kind":"http_header","name":"X"},"secret":"s"})", 23'552},
      {"orvane.mcp.authorizeOAuth", ref, 4096},
      {"orvane.mcp.cancelAuthorization", R"({"operationId":"mcp-auth-0000000000000000"})", 4096},
      {"orvane.mcp.createStdioServer", "{" + stdio, 262'144},
      {"orvane.mcp.updateStdioConnection", R"({"serverId":"a",)" + stdio, 262'144},
      {"orvane.mcp.createHttpServer", "{" + http, 8192},
      {"orvane.mcp.updateHttpConnection", R"({"serverId":"a",)" + http, 262'144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string atLimit = call(c.method, padded(c.payload, c.limit));
    // rfind with position 0 can match only at the start, so this asks whether the reply begins
    // with an outcome. Which word follows is left open, as it differs between the methods: some
    // find a stale generation, others no commands to ask.
    EXPECT_EQ(atLimit.rfind(R"({"outcome":")", 0), 0u) << atLimit;
    EXPECT_EQ(call(c.method, padded(c.payload, c.limit + 1)), "error:InvalidBridgePayload");
  }
  EXPECT_FALSE(management_->registry.loaded);
  EXPECT_EQ(gate_.inFlight, 0u);
}

}  // namespace
}  // namespace app::mcp
