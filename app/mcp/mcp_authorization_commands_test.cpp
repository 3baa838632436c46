// The authorization commands' own refusals, in the order they are judged, over a runtime whose
// registry callbacks are recording stand-ins: what reaches the registry, the prompt and the
// capture, and what answers before it does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_authorization_callbacks.h"

namespace app::mcp {
namespace {

struct Seen {
  std::vector<std::string> calls;
  std::string secret;
  std::uint8_t promptAnswer = 0;
  std::uint64_t generation = 7;
  bool valid = true;
};
Seen seen;

McpRegistryStatus statusSeen(McpManagementState&) noexcept {
  seen.calls.push_back("status");
  McpRegistryStatus s;
  s.valid = seen.valid;
  s.generation = seen.generation;
  s.generationPresent = true;
  return s;
}
std::optional<Error> targetSeen(McpManagementState&, std::uint64_t, std::string_view, const McpSecretTarget&) noexcept {
  seen.calls.push_back("target");
  return std::nullopt;
}
std::optional<Error> targetRefused(McpManagementState&, std::uint64_t, std::string_view, const McpSecretTarget&) noexcept {
  seen.calls.push_back("target");
  return Error::InvalidArgument;
}
std::expected<McpMutationOutcome, Error> connectionSecretSeen(McpManagementState&, std::uint64_t, std::string_view,
                                                              std::string_view, std::span<char> secret) noexcept {
  seen.calls.push_back("capture");
  seen.secret.assign(secret.data(), secret.size());
  return McpMutationOutcome::saved;
}
std::expected<std::string_view, Error> describeSeen(McpManagementState&, std::uint64_t, std::string_view,
                                                    std::span<char> buffer) noexcept {
  seen.calls.push_back("describe");
  buffer[0] = 's';
  return std::string_view(buffer.data(), 1);
}
std::uint8_t promptSeen(void*, std::string_view, std::string_view, std::string_view) noexcept {
  seen.calls.push_back("prompt");
  return seen.promptAnswer;
}
std::expected<McpMutationOutcome, Error> approveSeen(McpManagementState&, std::uint64_t, std::string_view) noexcept {
  seen.calls.push_back("approve");
  return McpMutationOutcome::saved;
}
McpAttemptBegin attemptSeen(McpManagementState&, std::uint64_t, std::string_view, std::pmr::memory_resource*) noexcept {
  seen.calls.push_back("attempt");
  McpAttemptBegin none;
  return none;
}

class McpAuthorizationCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = {};
    fillMcpAuthorizationCallbacks(r_, m_);
    r_.readRegistryStatus = statusSeen;
    r_.checkSecretTarget = targetSeen;
    r_.captureConnectionSecret = connectionSecretSeen;
    r_.describeConnection = describeSeen;
    r_.commitConnectionApproval = approveSeen;
    r_.beginAuthorizationAttempt = attemptSeen;
    r_.host.showConfirmationPrompt = promptSeen;
    r_.capabilities.dialogs = true;
    r_.capabilities.browser = true;
  }
  McpManagementState m_;
  McpAuthorizationRuntime r_;
};

TEST_F(McpAuthorizationCommandsTest, ACapturedSecretIsOneTo16384BytesAndOnlyThoseReachTheCapture) {
  const struct {
    std::size_t size;
    std::uint8_t code;
  } cases[] = {{1, 0}, {2'561, 0}, {16'384, 0}, {16'385, 3}, {0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    seen = {};
    const std::string secret(c.size, 'k');
    const McpCommandStatus s = captureMcpSecret(r_, 7, "files", {1, "X-Key"}, secret);
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(seen.calls, (std::vector<std::string>{"status", "target", "capture"}));
      EXPECT_EQ(seen.secret, secret);
    } else {
      EXPECT_EQ(seen.calls, (std::vector<std::string>{"status", "target"}));
    }
  }
}

TEST_F(McpAuthorizationCommandsTest, ACaptureIsJudgedByGenerationThenTargetBeforeItsSecret) {
  seen.generation = 8;
  EXPECT_EQ(captureMcpSecret(r_, 7, "files", {1, "X-Key"}, "v").code, 2);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"status"}));
  seen = {};
  seen.valid = false;
  EXPECT_EQ(captureMcpSecret(r_, 7, "files", {1, "X-Key"}, "v").code, 3);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"status"}));
  seen = {};
  r_.checkSecretTarget = targetRefused;
  EXPECT_EQ(captureMcpSecret(r_, 7, "files", {1, "X-Key"}, "v").code, 3);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"status", "target"}));
  seen = {};
  r_.capabilities.secretCapture = false;
  EXPECT_EQ(captureMcpSecret(r_, 7, "files", {1, "X-Key"}, "v").code, 6);
  EXPECT_TRUE(seen.calls.empty());
}

TEST_F(McpAuthorizationCommandsTest, AnApprovalShowsThePromptOnlyAtTheExpectedGenerationAndCommitsOnlyWhenConfirmed) {
  const struct {
    std::uint64_t generation;
    std::uint8_t answer;
    std::uint8_t code;
    std::vector<std::string> calls;
  } cases[] = {
      {8, 0, 2, {"status"}},
      {7, 1, 5, {"status", "describe", "prompt"}},
      {7, 2, 6, {"status", "describe", "prompt"}},
      {7, 0, 0, {"status", "describe", "prompt", "approve"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    seen = {};
    seen.generation = c.generation;
    seen.promptAnswer = c.answer;
    const McpCommandStatus s = approveMcpConnection(r_, 7, "files");
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(seen.calls, c.calls);
  }
  seen = {};
  r_.capabilities.dialogs = false;
  EXPECT_EQ(approveMcpConnection(r_, 7, "files").code, 6);
  EXPECT_TRUE(seen.calls.empty());
}

TEST_F(McpAuthorizationCommandsTest, AnAuthorizationWithoutABrowserOrDialogsAnswersNotAvailableBeforeAnyRegistryRead) {
  r_.capabilities.browser = false;
  EXPECT_EQ(authorizeMcpServer(r_, 7, "files").code, 3);
  r_.capabilities.browser = true;
  r_.capabilities.dialogs = false;
  EXPECT_EQ(authorizeMcpServer(r_, 7, "files").code, 3);
  EXPECT_TRUE(seen.calls.empty());
  r_.capabilities.dialogs = true;
  seen.generation = 8;
  EXPECT_EQ(authorizeMcpServer(r_, 7, "files").code, 2);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"status"}));
  seen = {};
  EXPECT_EQ(authorizeMcpServer(r_, 7, "files").code, 1);  // begun, but not started
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"status", "attempt"}));
  EXPECT_EQ(r_.currentAttempt, nullptr);
}

}  // namespace
}  // namespace app::mcp
