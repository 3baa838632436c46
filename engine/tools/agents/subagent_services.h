// SubagentServices: what the Task, Agent, TaskOutput and TaskBatch tools reach through a tool
// context (ToolContext::subagentServices), and the host's subagent events.
//
// One record serves a Session's runs (or a test's): the agent definitions, the model tier table,
// the tool sources, the Session's background job registry, the settings copied into every child
// run, the parent's tool list, the roots and directories a child works in, the Session id, the
// parent's enabled skills for the preload, the parent's execution policy behind the child's tool
// gate and the host's subagent-event callback. Absent members (none, null, empty) mean the
// service is not offered; each tool says what it answers then.
//
// The record is read by tool handlers on any tool thread; it is filled before the first run
// and not changed while runs use it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/loop/run_options.h"
#include "engine/tools/agents/agent_definitions.h"
#include "engine/tools/agents/agent_jobs.h"
#include "engine/tools/agents/policy_reference.h"
#include "engine/tools/agents/subagent_prompt.h"
#include "engine/tools/permissions/permission_decision.h"
#include "engine/tools/search/subagent_tools.h"

namespace engine::tools {

inline constexpr std::uint8_t kSubagentStarted = 0;
inline constexpr std::uint8_t kSubagentEnded = 2;

// What the host's subagent-event callback receives: the job id (empty without a job), then
// the started fields or the ended fields, and the kind (0 started, 2 ended).
struct SubagentEvent {
  std::string_view id{};
  std::string_view agentType{};
  std::string_view description{};
  bool foreground = false;
  std::string_view stopReason{};
  std::uint64_t tokens = 0;
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;
  std::uint8_t kind = kSubagentStarted;
};

// The settings copied into each child run: the reasoning-effort byte, the settings sources
// (with their disable-auto and disable-bypass flags), the permission values with the hooks, and
// the loop settings a child starts from.
struct ChildRunSettings {
  std::optional<std::uint8_t> effort;
  std::vector<PermissionRuleSource> settingsSources;
  PermissionContext permissions;
  loop::RunOptions loopSettings;
};

// One tool source of a run: the MCP server whose tools the run offers, by name.
struct ToolSourceRecord {
  std::string name;
};

class SubagentServices {
 public:
  // None: the tool context carries no definitions.
  std::optional<std::vector<AgentDefinition>> agentDefinitions;
  std::optional<agents::ModelTierTable> modelTiers;
  // The parent's tool sources (the MCP servers its tools come from); none: no source list.
  std::optional<std::vector<ToolSourceRecord>> toolSources;
  // Null: no background jobs; foreground children then share the parent's provider.
  agents::AgentJobRegistry* registry = nullptr;
  std::optional<ChildRunSettings> childSettings;
  std::optional<RunToolList> parentTools;
  std::string stateRoot;
  std::string projectRoot;
  std::vector<std::string> additionalDirectories;
  // 24 characters.
  std::string sessionId;
  // The parent's enabled skills for the preload, and the renderer of their bodies.
  std::vector<agents::PreloadSkill> preloadSkills;
  agents::SkillBodyRenderer renderSkill;
  // The parent's execution policy, asked behind the child's tool gate.
  ExecutionPolicy* parentPolicy = nullptr;
  // The Session's current policy snapshot, which each background job takes a reference on at
  // launch; null: jobs hold none.
  agents::PolicySnapshotHolder* policyHolder = nullptr;
  // Empty: absent. Called on the tool's thread without a lock held.
  std::function<void(const SubagentEvent& event)> subagentEvent;

  // How long TaskOutput waits for news, and the time limit of a TaskBatch item; tests lower them.
  std::uint64_t taskOutputWaitMs = 30000;
  std::uint64_t batchItemLimitMs = 300000;

  void setWaitsForTesting(std::uint64_t outputWaitMs, std::uint64_t itemLimitMs) noexcept {
    taskOutputWaitMs = outputWaitMs;
    batchItemLimitMs = itemLimitMs;
  }
};

}  // namespace engine::tools
