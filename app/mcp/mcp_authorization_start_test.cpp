// Starting the rebind job: a registry text that cannot be written leaves nothing to bind, whatever
// the writer's reason, and the rebind it began is finished again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"

namespace app::mcp {
namespace {

class McpAuthorizationStartTest : public testing::McpCommandTest {};

struct StartSeen {
  std::vector<std::string> calls;
  Error encodeError = Error::McpManagementUnavailable;
};
StartSeen started;

McpRegistryStatus statusAtThree(McpManagementState&) noexcept {
  McpRegistryStatus s;
  s.generation = 3;
  s.generationPresent = true;
  s.valid = true;
  return s;
}
std::expected<std::string_view, Error> encodeRefused(McpManagementState&, std::uint64_t generation,
                                                     std::span<char>) noexcept {
  started.calls.push_back("encode " + std::to_string(generation));
  return std::unexpected(started.encodeError);
}
std::optional<Error> beginSeen(McpManagementState&, std::uint64_t generation) noexcept {
  started.calls.push_back("begin " + std::to_string(generation));
  return std::nullopt;
}
void finishSeen(McpManagementState&, std::uint64_t generation) noexcept {
  started.calls.push_back("finish " + std::to_string(generation));
}

TEST_F(McpAuthorizationStartTest, ARegistryTextThatCannotBeWrittenIsUnavailable) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(false);
  r.readRegistryStatus = statusAtThree;
  r.encodeRegistryAtGeneration = encodeRefused;
  r.beginRuntimeRebind = beginSeen;
  r.finishRuntimeRebind = finishSeen;
  for (const Error reason : {Error::McpManagementUnavailable, Error::OutOfMemory, Error::WriteFailed}) {
    started = {};
    started.encodeError = reason;
    const McpCommandStatus status = startMcpAuthorizationService(r);
    EXPECT_FALSE(status.error) << errorNumber(reason);
    EXPECT_EQ(status.code, 3) << errorNumber(reason);
    EXPECT_EQ(started.calls, (std::vector<std::string>{"begin 3", "encode 3", "finish 3"})) << errorNumber(reason);
    EXPECT_EQ(r.rebindJob, nullptr);
  }
}

std::optional<Error> beginRefused(McpManagementState&, std::uint64_t generation) noexcept {
  started.calls.push_back("begin " + std::to_string(generation));
  return Error::InvalidState;
}

// A rebind the registry will not begin (one already under way) is busy: nothing is written,
// and there is no rebind of this start to finish.
TEST_F(McpAuthorizationStartTest, ARebindTheRegistryWillNotBeginIsBusy) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(false);
  r.readRegistryStatus = statusAtThree;
  r.encodeRegistryAtGeneration = encodeRefused;
  r.beginRuntimeRebind = beginRefused;
  r.finishRuntimeRebind = finishSeen;
  started = {};
  const McpCommandStatus status = startMcpAuthorizationService(r);
  EXPECT_FALSE(status.error);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(started.calls, std::vector<std::string>{"begin 3"});
  EXPECT_EQ(r.rebindJob, nullptr);
}

// The registry's own finish, recorded.
void finishRecorded(McpManagementState& m, std::uint64_t generation) noexcept {
  started.calls.push_back("finish " + std::to_string(generation));
  finishRuntimeRebind(m, generation);
}
bool installRefused(McpManagementState&, McpInstalledBinding& b) noexcept {
  started.calls.push_back("install " + std::to_string(b.generation));
  return false;
}
bool installRecorded(McpManagementState& m, McpInstalledBinding& b) noexcept {
  started.calls.push_back("install " + std::to_string(b.generation));
  return installRuntimeBinding(m, b);
}

// A collected rebind job whose binding the registry would not install ends the registry's
// rebind (it no longer waits for one); a binding installed ends it by itself.
TEST_F(McpAuthorizationStartTest, ACollectedRebindThatInstalledNothingIsFinished) {
  seed(testing::documentOf(1, {}));
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(true);
  r.finishRuntimeRebind = finishRecorded;
  struct Case {
    const char* name;
    bool (*install)(McpManagementState&, McpInstalledBinding&) noexcept;
    std::vector<std::string> calls;
    std::uint8_t rebindState;
  };
  const Case cases[] = {
      {"refused", installRefused, {"install 1", "finish 1"}, 2},
      {"installed", installRecorded, {"install 1"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started = {};
    r.installRuntimeBinding = c.install;
    const McpCommandStatus status = startMcpAuthorizationService(r);
    ASSERT_FALSE(status.error);
    ASSERT_EQ(status.code, 0);
    ASSERT_NE(r.rebindJob, nullptr);
    EXPECT_EQ(management_->runtimeRebindState, 1);
    settle();
    EXPECT_EQ(r.rebindJob, nullptr);
    EXPECT_EQ(started.calls, c.calls);
    EXPECT_EQ(management_->runtimeRebindState, c.rebindState);
  }
}

}  // namespace
}  // namespace app::mcp
