#include "engine/mcp/mcp_handshake.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/mcp/mcp_host_fixture_test.h"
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
    std::uint8_t failureClass;
  };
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
    Host host;
    host.sendStatus = c.sendStatus;
    host.responseStatus = c.responseStatus;
    if (c.sendStatus == 0) host.body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    std::uint64_t total = 0;
    const McpServerEntryV1 entry = entryFor(host, c.entryTransport);
    auto defs = parseMcpServerDeclarations(&entry, 1, 64, total);
    ASSERT_TRUE(defs.has_value());
    auto opened = connectHostTransport(*defs->front().transport.get(), kMcpSessionPurpose, 1);
    ASSERT_TRUE(opened.has_value() && opened->connection);
    McpServerSlot slot;
    slot.definition = &defs->front();
    slot.session = std::move(opened->connection);

    auto body = exchangeMcpSlotRequest(slot, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    if (c.delivered) {
      EXPECT_THAT(body, IsOkAndHolds(host.body));
      EXPECT_FALSE(slot.failed);
    } else {
      EXPECT_THAT(body, ErrorIs(Error::TransportFailure));
      EXPECT_TRUE(slot.failed);
      EXPECT_EQ(slot.failureClass, c.failureClass);
    }
  }
}

}  // namespace
}  // namespace engine::mcp
