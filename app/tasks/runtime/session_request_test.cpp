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

// The provider the engine speaks to comes from the execution protocol, and only "openai_responses"
// sets the responses flag; every session may use a shell, keeps no Run journal and offers the
// tools it is given.
TEST(SessionRequest, TheProtocolGivesTheProviderAndTheResponsesFlag) {
  const struct {
    ExecutionProtocol protocol;
    std::uint32_t provider, responses;
  } cases[] = {{ExecutionProtocol::responses, 2, 1},
               {ExecutionProtocol::chat, 2, 0},
               {ExecutionProtocol::messages, 1, 0},
               {ExecutionProtocol::gemini, 3, 0}};
  const AbiText tools[2] = {};
  for (const auto& c : cases) {
    SessionRequest request;
    request.protocol = c.protocol;
    SessionHostConfig config{};
    fillTaskSessionHostConfig(config, request, AbiText{}, tools, 2);
    SCOPED_TRACE(static_cast<int>(c.protocol));
    EXPECT_EQ(config.struct_size, 168u);
    EXPECT_EQ(config.provider, c.provider);
    EXPECT_EQ(config.protocol, c.responses);
    EXPECT_EQ(config.shell_policy, 3u);
    EXPECT_EQ(config.run_journal_mode, 0u);
    EXPECT_EQ(config.tool_names, tools);
    EXPECT_EQ(config.tool_name_count, 2u);
  }
}

// Every Task Session replaces the engine's identity and subagent sections with the product's own.
TEST(SessionRequest, ThePromptProfileReplacesTheIdentityAndSubagentSections) {
  const PromptProfileV1& profile = taskSessionPromptProfile();
  EXPECT_EQ(profile.struct_size, 56u);
  ASSERT_EQ(profile.count, 2u);
  const struct {
    std::string_view id, opening;
  } sections[] = {{"quarniks:identity", "你是 Orvane 内的 AI 助手。Orvane 是 Sorvik 的产品"},
                  {"quarniks:subagent", "你是 Orvane 内执行当前委派任务的子代理。"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const PromptProfileEntryV1& e = profile.entries[i];
    SCOPED_TRACE(sections[i].id);
    EXPECT_EQ(e.struct_size, 72u);
    EXPECT_EQ(e.op, 2u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(e.id.bytes), e.id.length), sections[i].id);
    const std::string_view text(reinterpret_cast<const char*>(e.text.bytes), e.text.length);
    EXPECT_TRUE(text.starts_with(sections[i].opening)) << text;
    EXPECT_TRUE(text.ends_with("可用能力也以当前运行环境提供的事实为准。")) << text;
  }
}

}  // namespace
}  // namespace app
