// The authorization commands' own refusals, in the order they are judged, over a runtime whose
// registry callbacks are recording stand-ins: what reaches the registry, the prompt and the
// capture, and what answers before it does.
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_runtime.h"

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
// A summary past the buffer's size: the approval is refused before any prompt.
std::expected<std::string_view, Error> describeTooLong(McpManagementState&, std::uint64_t, std::string_view,
                                                       std::span<char>) noexcept {
  seen.calls.push_back("describe");
  return std::unexpected(Error::WriteFailed);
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

// The capture's stand-ins for the stack test below: each checks the copy it is handed without
// copying it anywhere, notes where the copy lives, and leaves it as it is (a callee that wipes
// would hide a command that does not).
constexpr std::string_view kStackMarker = "stack-Vd3Qm8Lx2Rk7Pw5Nz1Hc6Tb4Jy9Gf0";
struct StackSeen {
  bool matched = false;
  const char* copy = nullptr;
  std::expected<McpMutationOutcome, Error> answer = McpMutationOutcome::saved;
};
StackSeen stackSeen;

std::expected<McpMutationOutcome, Error> noteCopy(std::span<char> secret) noexcept {
  stackSeen.copy = secret.data();
  stackSeen.matched = secret.size() == kStackMarker.size() &&
                      std::memcmp(secret.data(), kStackMarker.data(), kStackMarker.size()) == 0;
  return stackSeen.answer;
}
std::expected<McpMutationOutcome, Error> connectionSecretKept(McpManagementState&, std::uint64_t, std::string_view,
                                                              std::string_view, std::span<char> secret) noexcept {
  return noteCopy(secret);
}
std::expected<McpMutationOutcome, Error> clientSecretKept(McpManagementState&, std::uint64_t, std::string_view,
                                                          std::span<char> secret) noexcept {
  return noteCopy(secret);
}

// Where the marker is, read past the sanitizer: the stack of a thread that has ended may still be
// marked as its frames left it.
__attribute__((no_sanitize_address)) bool holdsMarker(const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i + kStackMarker.size() <= size; ++i) {
    std::size_t k = 0;
    while (k < kStackMarker.size() && bytes[i + k] == static_cast<unsigned char>(kStackMarker[k])) ++k;
    if (k == kStackMarker.size()) return true;
  }
  return false;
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
  r_.describeConnection = describeTooLong;
  const McpCommandStatus undescribed = approveMcpConnection(r_, 7, "files");
  EXPECT_FALSE(undescribed.error);
  EXPECT_EQ(undescribed.code, 3);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"status", "describe"}));
  r_.describeConnection = describeSeen;
  seen = {};
  r_.capabilities.dialogs = false;
  EXPECT_EQ(approveMcpConnection(r_, 7, "files").code, 6);
  EXPECT_TRUE(seen.calls.empty());
}

TEST_F(McpAuthorizationCommandsTest, AnAuthorizationWithoutABrowserOrDialogsAnswersNotAvailableBeforeAnyRegistryRead) {
  r_.capabilities.browser = false;
  r_.cancelReply = 4;  // a reply a cancel of an earlier attempt left
  EXPECT_EQ(authorizeMcpServer(r_, 7, "files").code, 3);
  EXPECT_FALSE(r_.cancelReply);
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

// While the runtime stops or an attempt or a rebind job exists, every command but the cancel
// refuses before it reads the registry, prompts or captures anything.
TEST_F(McpAuthorizationCommandsTest, WhileTheRuntimeIsBusyTheCommandsRefuseBeforeReadingTheRegistry) {
  r_.captureClientSecret = clientSecretKept;
  const StateAllocator& allocator = systemStateAllocator();
  enum class Busy { stopping, attempt, rebind };
  const struct {
    const char* name;
    Busy busy;
    std::uint8_t testCode;
    std::uint8_t rebindCode;
  } cases[] = {{"stopping", Busy::stopping, 5, 3}, {"an attempt", Busy::attempt, 1, 1}, {"a rebind", Busy::rebind, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    stackSeen = {};
    if (c.busy == Busy::stopping) r_.stopping = true;
    if (c.busy == Busy::attempt) r_.currentAttempt = makeStateRecord<McpAuthorizationAttempt>(allocator, allocator);
    if (c.busy == Busy::rebind) r_.rebindJob = makeStateRecord<McpRuntimeJob>(allocator);
    EXPECT_EQ(approveMcpConnection(r_, 7, "files").code, 3);
    EXPECT_EQ(captureMcpSecret(r_, 7, "files", {1, "X-Key"}, "v").code, 3);
    EXPECT_EQ(captureMcpSecret(r_, 7, "files", {2, ""}, "v").code, 3);
    const McpAuthorizeAnswer a = authorizeMcpServer(r_, 7, "files");
    EXPECT_FALSE(a.error);
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(testMcpConnection(r_, 7, "files").code, c.testCode);
    EXPECT_EQ(rebindMcpAuthorization(r_).code, c.rebindCode);
    EXPECT_TRUE(seen.calls.empty());
    EXPECT_EQ(stackSeen.copy, nullptr);
    r_.stopping = false;
    r_.currentAttempt.reset();
    r_.rebindJob.reset();
  }
}

// The capture's copy of the secret lives in a scratch area on the command's own stack, and no
// callee's wipe may be relied on: whatever the capture answers, the area is zero when the
// command returns. The command runs on a thread over a stack of the test's own, which is
// searched for the secret once the thread has ended.
TEST_F(McpAuthorizationCommandsTest, TheCapturedSecretLeavesNoCopyOnTheCommandsStack) {
  r_.captureConnectionSecret = connectionSecretKept;
  r_.captureClientSecret = clientSecretKept;
  constexpr std::size_t kStackBytes = 4u << 20;
  alignas(4096) static unsigned char stack[kStackBytes];
  const struct {
    const char* name;
    McpSecretTarget target;
    std::expected<McpMutationOutcome, Error> answer;
    std::optional<Error> error;
    std::uint8_t code;
  } cases[] = {
      {"a header, saved", {1, "X-Key"}, McpMutationOutcome::saved, std::nullopt, 0},
      {"an environment variable, refused", {0, "TOKEN"}, McpMutationOutcome::rejected, std::nullopt, 3},
      {"a client secret, failed", {2, ""}, std::unexpected(Error::WriteFailed), Error::WriteFailed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(stack, 0, sizeof stack);
    stackSeen = {};
    stackSeen.answer = c.answer;
    struct Run {
      McpAuthorizationRuntime* runtime;
      McpSecretTarget target;
      McpCommandStatus status;
    } run{&r_, c.target, {}};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack, sizeof stack), 0);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto& job = *static_cast<Run*>(p);
          const std::string secret(kStackMarker);
          job.status = captureMcpSecret(*job.runtime, 7, "files", job.target, secret);
          return nullptr;
        },
        &run);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(made, 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(run.status.error, c.error);
    EXPECT_EQ(run.status.code, c.code);
    // The copy was handed on from the thread's stack, and nothing of it is left there.
    EXPECT_TRUE(stackSeen.matched);
    EXPECT_GE(reinterpret_cast<const unsigned char*>(stackSeen.copy), stack);
    EXPECT_LT(reinterpret_cast<const unsigned char*>(stackSeen.copy), stack + kStackBytes);
    EXPECT_FALSE(holdsMarker(stack, sizeof stack));
  }
}

}  // namespace
}  // namespace app::mcp
