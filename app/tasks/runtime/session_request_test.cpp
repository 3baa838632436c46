#include <gtest/gtest.h>

#include "app/tasks/runtime/task_session.h"

namespace app {
namespace {

// The model settings' word on images reaches the engine's Host config: yes and no as the two
// words the engine takes over its own rule, unknown as the engine's own rule.
TEST(SessionRequest, TheModelsImageInputReachesTheHostConfig) {
  const struct {
    models::TriState takes;
    std::uint32_t word;
  } cases[] = {{models::TriState::unknown, 0}, {models::TriState::yes, 1}, {models::TriState::no, 2}};
  for (const auto& c : cases) {
    SessionRequest request;
    request.imageInput = imageInputWord(c.takes);
    SessionHostConfig config{};
    fillTaskSessionHostConfig(config, request, AbiText{}, nullptr, 0);
    EXPECT_EQ(config.image_input, c.word) << static_cast<int>(c.takes);
    EXPECT_EQ(config.reserved0, 0u);
  }
}

// A task's session opens in the mode its approval mode's permission profile gives, as the
// engine numbers it: accept_edits (2) for manual and auto_review, full_access (5) for full_access.
TEST(SessionRequest, TheApprovalModeGivesTheEnginePermissionMode) {
  const std::uint32_t kEngineMode[3] = {2, 2, 5};
  for (std::uint8_t mode = 0; mode < 3; ++mode) {
    SessionRequest request;
    request.approvalMode = mode;
    SessionHostConfig config{};
    fillTaskSessionHostConfig(config, request, AbiText{}, nullptr, 0);
    EXPECT_EQ(config.permission_mode, kEngineMode[mode]) << static_cast<int>(mode);
  }
}

}  // namespace
}  // namespace app
