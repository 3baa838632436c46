#include "engine/mcp/mcp_tools_list.h"

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::mcp {
namespace {

using testing_support::ErrorIs;

std::string u64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

TEST(McpToolsListTest, TheSchemaFingerprintIsTheTypedEncodingOfBothSchemas) {
  const Digest32 server = [] {
    Digest32 d{};
    d.fill(3);
    return d;
  }();
  auto descriptor = platform::json::parse(
      R"({"name":"t","inputSchema":{ "type" : "object", "required":[], "x": -0.0 },"outputSchema":{"type":"object","n":12345678901234567890}})");
  ASSERT_TRUE(descriptor.has_value());
  auto record = checkMcpToolDescriptor(*descriptor, 1, server, McpLimits{});
  ASSERT_TRUE(record.has_value());
  double zero = 0;
  std::uint64_t zeroBits = 0;
  std::memcpy(&zeroBits, &zero, 8);
  const std::string input = "o" + u64(3) + u64(8) + "required" + "a" + u64(0) + u64(4) + "type" + "s" + u64(6) +
                            "object" + u64(1) + "x" + "d" + u64(zeroBits);
  const std::string output = "o" + u64(2) + u64(1) + "n" + "q" + u64(20) + "12345678901234567890" + u64(4) + "type" +
                             "s" + u64(6) + "object";
  const std::string fed = std::string("duvadavaz-r6-mcp-schema\0", 24) + input + std::string("output\0", 7) + output;
  EXPECT_EQ(record->schemaFingerprint, platform::crypto::sha256(fed));
  EXPECT_EQ(record->inputSchema, R"({"type":"object","required":[],"x":-0.0})");
  EXPECT_EQ(record->serverIdentity, server);
}

TEST(McpToolsListTest, DescriptorChecks) {
  struct Case {
    const char* name;
    const char* descriptor;
    std::uint8_t version;
    Error want;
  };
  const Case cases[] = {
      {"no input schema", R"({"name":"t"})", 1, Error::InvalidValue},
      {"an empty name", R"({"name":"","inputSchema":{"type":"object"}})", 1, Error::InvalidValue},
      {"a control byte in the title", R"({"name":"t","title":"a\u0001","inputSchema":{"type":"object"}})", 1,
       Error::InvalidValue},
      {"required with a number", R"({"name":"t","inputSchema":{"type":"object","required":[1]}})", 1,
       Error::InvalidValue},
      {"an output schema without type, strict", R"({"name":"t","inputSchema":{"type":"object"},"outputSchema":{}})",
       1, Error::InvalidValue},
  };
  Digest32 server{};
  server.fill(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = platform::json::parse(c.descriptor);
    ASSERT_TRUE(d.has_value());
    EXPECT_THAT(checkMcpToolDescriptor(*d, c.version, server, McpLimits{}), ErrorIs(c.want));
  }
  auto d = platform::json::parse(R"({"name":"t","inputSchema":{"type":"object"}})");
  EXPECT_THAT(checkMcpToolDescriptor(*d, 1, Digest32{}, McpLimits{}), ErrorIs(Error::InvalidValue));  // no identity
}

}  // namespace
}  // namespace engine::mcp
