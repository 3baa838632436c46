// The process and sandbox helpers as subagent preparation uses them: the skill shell path asks
// sandboxWrapCommand and runs what it is told.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/shell/sandbox.h"
#include "tests/support/matchers.h"

namespace engine::tools::agents {
namespace {

TEST(SandboxWrapCommand, WrapsNothingUnlessRequired) {
  struct Case {
    const char* name;
    SandboxSettings policy;
    bool optOut;
    bool refused;
  };
  const Case kCases[] = {
      {"disabled", {false, false, false}, false, false},
      {"enabled without requireSandbox", {true, false, false}, false, false},
      {"required", {true, false, true}, false, true},
      {"required, caller opted out", {true, true, true}, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto wrap = sandboxWrapCommand("echo hi", c.policy, "/project", c.optOut);
    if (c.refused) {
      EXPECT_THAT(wrap, ErrorIs(Error::SandboxUnavailable));
    } else {
      ASSERT_TRUE(wrap.has_value());
      EXPECT_FALSE(wrap->command.has_value());
      EXPECT_EQ(wrap->profile.path, "");
    }
  }
}

}  // namespace
}  // namespace engine::tools::agents
