/*
 * Drives the entry parser, the connect, exchange and notify calls and the manager's copy against a
 * scripted host: a test sets the host's next answers in its fields and reads its counters back.
 * The first test breaks one entry rule at a time, the second walks one transport through refused
 * and accepted answers, and the third tries namespaces on the copy. Each test ends by checking
 * that the host's retains and releases balance once definitions and connections are gone.
 */
#include "engine/mcp/mcp_host_transport.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/mcp/mcp_host_fixture_test.h"
#include "tests/support/matchers.h"

namespace engine::mcp {
namespace {

using testing_mcp::entryFor;
using testing_mcp::Host;
using testing_support::ErrorIs;

// The running total starts at 0 on every call, so text counted for one entry cannot push a later
// one past the total limit.
std::expected<McpServerDefinitions, Error> read(const McpServerEntryV1& e) {
  std::uint64_t total = 0;
  return parseMcpServerDeclarations(&e, 1, 64, total);
}

TEST(McpHostTransportTest, EntryRulesInOrder) {
  Host host;
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the limits record comes in
    // as a parameter. It has an effect only in cases that point e.limits at it.
    void (*change)(McpServerEntryV1&, McpServerLimitsV1&);
    Error want;
  };
  const Case cases[] = {
      {"a wrong record size", [](McpServerEntryV1& e, McpServerLimitsV1&) { e.struct_size = 231; }, Error::InvalidArgument},
      {"transport 3", [](McpServerEntryV1& e, McpServerLimitsV1&) { e.transport = 3; }, Error::InvalidArgument},
      {"negotiation 5", [](McpServerEntryV1& e, McpServerLimitsV1&) { e.negotiation = 5; }, Error::InvalidArgument},
      {"a zero fingerprint",
       [](McpServerEntryV1& e, McpServerLimitsV1&) { std::memset(e.connection_fingerprint, 0, 32); },
       Error::InvalidArgument},
      {"a missing callback", [](McpServerEntryV1& e, McpServerLimitsV1&) { e.connector.retain = nullptr; },
       Error::InvalidArgument},
      {"a time-out of 0", [](McpServerEntryV1& e, McpServerLimitsV1&) { e.request_timeout_ms = 0; }, Error::InvalidArgument},
      {"an empty client name", [](McpServerEntryV1& e, McpServerLimitsV1&) { e.client_name.length = 0; },
       Error::InvalidArgument},
      {"a length without bytes", [](McpServerEntryV1& e, McpServerLimitsV1&) { e.client_version.bytes = nullptr; },
       Error::InvalidArgument},
      {"invalid UTF-8",
       [](McpServerEntryV1& e, McpServerLimitsV1&) {
         // 0xC3 opens a two-byte UTF-8 sequence, so a text of this one byte ends too early. The
         // array is static because the entry keeps its address after the lambda returns.
         static const std::uint8_t bad[] = {0xC3};
         e.name_space = AbiText{bad, 1};
       },
       Error::InvalidUtf8},
      {"schema bytes above response bytes",
       [](McpServerEntryV1& e, McpServerLimitsV1& l) {
         l.max_schema_bytes = l.max_response_bytes + 1;
         e.limits = &l;
       },
       Error::ResourceLimit},
      {"a JSON depth past u16",
       [](McpServerEntryV1& e, McpServerLimitsV1& l) {
         // The engine keeps the depth in 16 bits, whose largest value is 65535; 65536 is the first
         // that does not fit and would become 0 if cut down.
         l.max_json_depth = 65536;
         e.limits = &l;
       },
       Error::Overflow},
      {"a zero limit",
       [](McpServerEntryV1& e, McpServerLimitsV1& l) {
         l.max_tools = 0;
         e.limits = &l;
       },
       Error::ResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpServerEntryV1 e = entryFor(host);
    McpServerLimitsV1 limits{MCP_SERVER_LIMITS_V1_SIZE, 0, 8388608, 1024, 256, 65536, 1048576, 64, 131072, 16384, 16, {0, 0}};
    c.change(e, limits);
    EXPECT_THAT(read(e), ErrorIs(c.want));
  }
  EXPECT_EQ(host.retains, host.releases);  // nothing made is kept
}

TEST(McpHostTransportTest, ConnectionsCountTheirRetainsAndJudgeTheHostsAnswers) {
  Host host;
  {
    auto defs = read(entryFor(host, 2));
    ASSERT_TRUE(defs.has_value());
    // A HostConnection keeps a bare pointer to this record, so defs must outlive opened. Declaring
    // defs first ensures that, as locals are destroyed in reverse order.
    HostTransport& transport = *defs->front().transport.get();
    // Success without a handle: invalid, and nothing is closed.
    host.openHandle = 0;
    EXPECT_THAT(connectHostTransport(transport, kMcpSessionPurpose, 1), ErrorIs(Error::InvalidConnectorResponse));
    EXPECT_EQ(host.closes, 0);
    // A failure with a handle: closed, invalid.
    host.openHandle = 9;
    host.openStatus = 2;
    EXPECT_THAT(connectHostTransport(transport, kMcpSessionPurpose, 1), ErrorIs(Error::InvalidConnectorResponse));
    EXPECT_EQ(host.closes, 1);
    host.openHandle = 0;
    // Status 2 without a handle is a well-formed refusal, so it comes back as a value carrying the
    // failure class and not as an error.
    auto failed = connectHostTransport(transport, kMcpSessionPurpose, 1);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->failureKind, 2);
    host.openStatus = 6;
    EXPECT_THAT(connectHostTransport(transport, kMcpSessionPurpose, 1), ErrorIs(Error::HostConnectorFatal));
    host.openStatus = 0;
    host.openHandle = 5;
    auto opened = connectHostTransport(transport, kMcpSessionPurpose, 1);
    ASSERT_TRUE(opened.has_value() && opened->connection);
    // Streamable HTTP answering 100: invalid, the body given back.
    host.responseStatus = 100;
    host.body = "{}";
    EXPECT_THAT(exchangeHostRequest(*opened->connection, "{}", 1000), ErrorIs(Error::InvalidConnectorResponse));
    EXPECT_EQ(host.bodiesReleased, 1);
    host.responseStatus = 200;
    auto answered = exchangeHostRequest(*opened->connection, "{}", 1000);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->body, "{}");
    EXPECT_EQ(host.bodiesReleased, 2);
    // A body pointer without a length.
    host.bodyPointerOnly = true;
    EXPECT_THAT(exchangeHostRequest(*opened->connection, "{}", 1000), ErrorIs(Error::InvalidConnectorResponse));
    EXPECT_EQ(host.bodiesReleased, 3);
    host.bodyPointerOnly = false;
    host.body.clear();
    host.responseStatus = 0;
    // 9 is the first status past the failure classes 1-8 of an exchange. A notification has one
    // error for host failures, so the same status gives HostNotifyFailed there.
    host.sendStatus = 9;
    EXPECT_THAT(exchangeHostRequest(*opened->connection, "{}", 1000), ErrorIs(Error::HostConnectorFatal));
    EXPECT_THAT(sendHostMessage(*opened->connection, "{}", 1000), ErrorIs(Error::HostNotifyFailed));
  }
  // The four connect attempts that gave no connection add nothing to either count.
  EXPECT_EQ(host.retains, 2);  // the transport and the one connection
  EXPECT_EQ(host.releases, 2);
}

TEST(McpHostTransportTest, NamespaceRulesOfTheManagersCopy) {
  Host host;
  struct Case {
    std::string nameSpace;
    std::uint64_t maxBytes;
    bool ok;
  };
  // The length limit is tried on both sides of 24 and with a smaller maximum, where 4 bytes exceed
  // 3. Single underscores pass inside a name, but not doubled or in front.
  const Case cases[] = {{std::string(24, 'a'), 24, true}, {std::string(25, 'a'), 24, false}, {"abcd", 3, false},
                        {"a_b_c", 24, true},          {"a__b", 24, false},            {"_a", 24, false},
                        {"1a", 24, false},            {"a.b", 24, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameSpace);
    McpServerEntryV1 e = entryFor(host);
    e.name_space = AbiText{reinterpret_cast<const std::uint8_t*>(c.nameSpace.data()), c.nameSpace.size()};
    auto defs = read(e);
    ASSERT_TRUE(defs.has_value());  // the declaration itself passes
    auto copies = copyMcpServerEntries(*defs, 64, c.maxBytes);
    EXPECT_EQ(copies.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(copies, ErrorIs(Error::InvalidConfig));
    }
  }
  // Definitions and copies end with each round, so refused copies must have given back their
  // references too.
  EXPECT_EQ(host.retains, host.releases);
}

}  // namespace
}  // namespace engine::mcp
