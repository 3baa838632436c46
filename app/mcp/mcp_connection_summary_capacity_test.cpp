// The approval prompt's connection summary at every buffer size: a buffer of at least the
// summary's length gets exactly its bytes, a shorter one (down to none) gets WriteFailed with
// the summary's beginning filling it, and nothing is ever written at or past the buffer's end.
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_authorization_callbacks.h"

namespace app::mcp {
namespace {

constexpr char kGuard = static_cast<char>(0xA5);

McpServerRecord stdioServer() {
  McpServerRecord s;
  s.id = "files";
  s.display_name = "Local \"files\"";
  s.negotiation = "compat_only";
  s.timeout_ms = 4294967295u;
  s.auth.kind = "static";
  s.transport.kind = "stdio";
  s.transport.command = "/usr/bin/mcp-files";
  s.transport.arguments = {{"--root", std::nullopt}, {"C:\\dir\tx", std::nullopt}, {std::nullopt, "v1/arg-locator"}};
  s.transport.environment = {{"TOKEN", "v1/env-locator"}, {"API_KEY", std::nullopt}};
  return s;
}

McpServerRecord httpServer() {
  McpServerRecord s;
  s.id = "docs";
  s.display_name = "Docs";
  s.negotiation = "modern_only";
  s.timeout_ms = 0;
  s.auth.kind = "oauth";
  s.transport.kind = "streamable_http";
  s.transport.url = "https://mcp.example.com/mcp";
  s.transport.headers = {{"Authorization", "v1/header-locator"}, {"X-\x1f", std::nullopt}};
  McpOAuthState& o = s.auth.oauth.emplace();
  o.registration.kind = "pre_registered";
  o.registration.client_id = "client-1";
  o.registration.client_secret_ref = "v1/secret-locator";
  return s;
}

TEST(McpConnectionSummary, IsWholeInEveryBufferThatHoldsItAndRefusedInEveryShorterOne) {
  struct Case {
    const char* what;
    McpServerRecord server;
    std::string expected;
  };
  const Case cases[] = {
      {"stdio", stdioServer(),
       "Name: \"Local \\\"files\\\"\"\n"
       "Protocol policy: \"compat_only\"\n"
       "Timeout: 4294967295 ms\n"
       "Authentication: \"static\"\n"
       "Transport: STDIO\n"
       "Executable: \"/usr/bin/mcp-files\"\n"
       "Arguments:\n"
       "  \"--root\"\n"
       "  \"C:\\\\dir\\tx\"\n"
       "  \"\"\n"
       "Working directory: \"(none)\"\n"
       "Environment names:\n"
       "  \"TOKEN\"\n"
       "  \"API_KEY\"\n"},
      {"streamable HTTP", httpServer(),
       "Name: \"Docs\"\n"
       "Protocol policy: \"modern_only\"\n"
       "Timeout: 0 ms\n"
       "Authentication: \"oauth\"\n"
       "Transport: Streamable HTTP\n"
       "Endpoint: \"https://mcp.example.com/mcp\"\n"
       "Header names:\n"
       "  \"Authorization\"\n"
       "  \"X-\\u001f\"\n"
       "OAuth registration: \"pre_registered\"\n"
       "OAuth client ID: \"client-1\"\n"},
  };
  for (const Case& c : cases) {
    const std::size_t full = c.expected.size();
    // Every capacity from none to two past the summary, the buffer followed by guard bytes.
    for (std::size_t capacity = 0; capacity <= full + 2; ++capacity) {
      std::vector<char> bytes(capacity + 16, kGuard);
      auto text = writeMcpConnectionSummary(c.server, std::span<char>(bytes.data(), capacity));
      if (capacity < full) {
        ASSERT_FALSE(text.has_value()) << c.what << " " << capacity;
        EXPECT_EQ(text.error(), Error::WriteFailed) << c.what << " " << capacity;
        // What fit is the summary's beginning, to the buffer's last byte.
        EXPECT_EQ(std::string(bytes.data(), capacity), c.expected.substr(0, capacity)) << c.what << " " << capacity;
      } else {
        ASSERT_TRUE(text.has_value()) << c.what << " " << capacity;
        EXPECT_EQ(text->data(), bytes.data()) << c.what << " " << capacity;
        EXPECT_EQ(*text, c.expected) << c.what << " " << capacity;
        EXPECT_EQ(text->find("v1/"), std::string_view::npos) << c.what;  // no credential locator
      }
      for (std::size_t i = capacity; i < bytes.size(); ++i) {
        ASSERT_EQ(bytes[i], kGuard) << c.what << " capacity " << capacity << " byte " << i;
      }
    }
  }
}

}  // namespace
}  // namespace app::mcp
