// The stdio transport's start when the system cannot start its standard-error reader: the open
// fails as an internal failure with the server's process ended and every pipe end given back.
//
// The sign-in steps whose registry write ends with its outcome unknown (the file replaced, its
// flush after the rename failed): recording the consent, and opening the dynamic-registration and
// code-exchange operations, each answer code 2 with no texts, no error and the MCP authority's
// class "write outcome unknown", the registry held for recovery. Over real registry files, with
// the one failing call made by the fault-injecting I/O layer.
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/default_thread_stack.h"

#include "app/base/io.h"
#include "app/mcp/mcp_stdio_transport.h"
#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"
#include "app/mcp/mcp_oauth_transitions.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;
using P = McpAuthorizationPhase;

// An operation is written alone: its temporary file is the first open, the flush of the replaced
// "registry.json" the second. A server change goes through the transaction: its file's two opens
// come first, then the registry's.
constexpr std::uint32_t kOperationFlushOpen = 2;
constexpr std::uint32_t kTransactionRegistryFlushOpen = 4;

class McpUnknownWriteTest : public McpCommandTest {
 protected:
  void openFaulting() {
    management_ = std::make_unique<McpManagementState>();
    openMcpManagementAtStartup(*management_, faulting_.io(), root_, store_);
    management_->workbenchRevision = &revision_;
    context_.mcp = management_.get();
  }
  McpServerRecord preRegistered() {
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    o.status = kOAuthConsentRequired;
    o.consent.reset();
    o.grant.reset();
    put("tracker/client", "cs");
    return s;
  }
  McpServerRecord unregistered() {
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    o.status = kOAuthClientRegistrationRequired;
    o.registration = {"dynamic_registration", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt};
    o.consent.reset();
    o.grant.reset();
    samples_.approve(s);
    return s;
  }
  std::string begin(std::uint64_t generation) {
    McpAttemptBegin begun = beginAuthorizationAttempt(*management_, generation, "tracker");
    EXPECT_TRUE(begun.started);
    return std::string(begun.description.operationId);
  }
  McpConsentRequest consent() const {
    return {"tracker", "https://tracker.example.com/mcp", "https://auth.example.com", scopes_,
            "http://127.0.0.1:41000/auth/callback"};
  }
  // What an unknown outcome leaves behind, whichever step wrote.
  void expectOutcomeUnknown() const {
    const McpRegistryState& r = management_->registry;
    EXPECT_EQ(r.recovery, 2);
    EXPECT_EQ(management_->authority.selection.tag, 1);
    EXPECT_EQ(management_->authority.selection.authorityClass, McpAuthorityClass::writeOutcomeUnknown);
  }

  FaultingIo faulting_{posixStoreIo()};
  std::pmr::vector<std::pmr::string> scopes_ = {"mcp:tools", "read"};
  Samples samples_;
};

TEST_F(McpUnknownWriteTest, TheConsentWhoseCommitIsUnknownAnswersCodeTwo) {
  seed(testing::documentOf(2, {preRegistered()}));
  openFaulting();
  const std::string attempt = begin(2);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
  faulting_.arm(IoOp::openAt, kTransactionRegistryFlushOpen);
  const McpAwaitingTokensAnswer a = enterAwaitingTokens(*management_, {5, consent()});
  faulting_.disarm();
  EXPECT_FALSE(a.error);
  EXPECT_EQ(a.code, 2);
  EXPECT_EQ(a.listenerTag, 5u);
  EXPECT_EQ(a.serverId.view(), "");
  EXPECT_TRUE(a.clientId.empty());
  EXPECT_TRUE(a.issuer.empty());
  EXPECT_TRUE(a.redirectUri.empty());
  expectOutcomeUnknown();
  // Nothing is recorded or opened over a registry held for recovery.
  EXPECT_EQ(enterAwaitingTokens(*management_, {6, consent()}).code, 1);
}

TEST_F(McpUnknownWriteTest, AnOperationWhoseWriteIsUnknownAnswersCodeTwo) {
  struct Case {
    const char* what;
    bool dynamic;  // the registration's operation; else the code exchange's
  };
  for (const Case c : {Case{"the dynamic registration", true}, Case{"the code exchange", false}}) {
    SCOPED_TRACE(c.what);
    seed(testing::documentOf(2, {c.dynamic ? unregistered() : preRegistered()}));
    openFaulting();
    const std::string attempt = begin(2);
    ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
    if (!c.dynamic) {
      ASSERT_EQ(enterAwaitingTokens(*management_, {5, consent()}).code, 0);
      ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::awaitingCallback));
    }
    const std::uint64_t generation = management_->registry.document.generation;
    const std::uint64_t revision = revision_;
    std::uint8_t code = 0;
    std::optional<Error> error;
    std::string operationId;
    faulting_.arm(IoOp::openAt, kOperationFlushOpen);
    if (c.dynamic) {
      const McpOperationAnswer a = beginDynamicRegistration(*management_, consent());
      code = a.code;
      error = a.error;
      operationId = std::string(a.operationId.view());
    } else {
      const McpCodeExchangeBegin b = beginCodeExchange(*management_, "tracker");
      code = b.code;
      error = b.error;
      operationId = std::string(b.operationId.view());
      EXPECT_TRUE(b.clientId.empty());
    }
    faulting_.disarm();
    EXPECT_FALSE(error);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(operationId, "");
    EXPECT_GT(revision_, revision) << "the change is shown";
    EXPECT_EQ(management_->registry.document.generation, generation);
    expectOutcomeUnknown();
    management_.reset();
  }
}


std::vector<std::string> openDescriptors() {
  std::vector<std::string> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) fds.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::erase(fds, ".");
  std::erase(fds, "..");
  std::sort(fds.begin(), fds.end());
  return fds;
}

// This process's children (zombies included) whose command is `name`.
int childrenNamed(const std::string& name) {
  int count = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    count += parent == ::getpid() && line.substr(open + 1, close - open - 1) == name;
  }
  ::closedir(d);
  return count;
}

TEST(McpStdioReaderStart, AReaderThatCannotStartFailsTheOpenAndLeavesNothing) {
  McpStdioContext* context = makeMcpStdioContext(systemStateAllocator());
  for (const char* argument : {"sleep", "60"}) context->addArgument(argument);
  const char* path = std::getenv("PATH");
  context->addVariable("PATH", path != nullptr ? path : "/usr/bin:/bin");
  const McpTransportOperations& ops = mcpStdioOperations();
  const std::vector<std::string> before = openDescriptors();
  const int sleepersBefore = childrenNamed("sleep");
  // More opens than the transport has connection slots: each failed open gives its slot back.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    std::expected<void*, McpTransportCode> opened = std::unexpected(McpTransportCode::timedOut);
    {
      testing_support::DefaultThreadStack huge(std::size_t{1} << 46);
      ASSERT_TRUE(huge.ok());
      opened = ops.open(context, 2, 2, 1);
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), McpTransportCode::unusable);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(childrenNamed("sleep"), sleepersBefore) << "the server's process was ended and reaped";
  }
  // Threads start again: so does the server.
  auto connection = ops.open(context, 2, 2, 1);
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(childrenNamed("sleep"), sleepersBefore + 1);
  ops.close(*connection);
  EXPECT_EQ(childrenNamed("sleep"), sleepersBefore);
  ops.destroy(context);
}

}  // namespace
}  // namespace app::mcp
