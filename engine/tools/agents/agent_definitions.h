// Agent definitions and the resolvers the Task tool applies to a definition and its own input:
// exact lookup by agent type, the read-only types, the child's model and reasoning effort (with
// model aliases and "inherit"), the turn limit read from the raw input, the child's permission
// mode with the settings that may refuse it and the notice of a refusal, and the Task tool's
// long description.
//
// None of these fails except by running out of memory; a refused permission mode is a result,
// not an error (the child runs in the default mode, a WARN line of module "agent" says why and
// the Task answer carries the notice). All are safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_contract.h"
#include "engine/tools/permissions/permission_decision.h"
#include "engine/tools/search/subagent_tools.h"

namespace engine::tools::agents {

// The first definition whose name equals `name` byte for byte (nothing trimmed or folded), or
// null.
[[nodiscard]] const AgentDefinition* findAgentDefinition(std::span<const AgentDefinition> entries,
                                                         std::string_view name) noexcept;

// True for exactly "Explore" and "Plan".
[[nodiscard]] bool isReadOnlyAgentType(std::string_view name) noexcept;

// One tier of the model tier table: a model name (may be empty) and a reasoning effort.
struct ModelTier {
  std::string model;
  std::optional<std::uint8_t> effort;
};
// Tiers 0 ("haiku", "low"), 1 ("sonnet", "mid") and 2 ("opus", "high").
using ModelTierTable = std::array<ModelTier, 3>;

// The child's model override (none: the parent's model) and reasoning effort.
struct SubagentModel {
  std::optional<std::string> model;
  std::optional<std::uint8_t> effort;
  friend bool operator==(const SubagentModel&, const SubagentModel&) = default;
};

// An alias (whole text, ASCII letters in any case) picks its tier's entry, or none without a
// table; any other text is itself the model name.
[[nodiscard]] SubagentModel resolveModelAlias(const ModelTierTable* tiers, std::string_view model);

// The requested model when it is set and not exactly "inherit"; else the definition's model
// unless it is empty or exactly "inherit"; else none.
[[nodiscard]] SubagentModel resolveSubagentModel(const ModelTierTable* tiers,
                                                 std::string_view requested,
                                                 std::string_view definitionModel);

// The digits after the first "\"max_turns\":" in the raw input, spaces and tabs skipped: absent
// when there are none or they do not fit 64 bits (so a negative, quoted or null value is
// absent and 2.5 gives 2).
[[nodiscard]] std::optional<std::uint64_t> parseMaxTurns(std::string_view input) noexcept;

// The child's permission mode: engine mode value, whether the definition set one, the code
// that was refused (else 0) and whether it was.
struct SubagentPermission {
  std::uint8_t engineMode = 0;
  bool set = false;
  std::uint8_t requestedCode = 0;
  bool refused = false;
  friend bool operator==(const SubagentPermission&, const SubagentPermission&) = default;
};

// Codes map to engine modes 0, 1, 3, 4, 5. With settings sources, "auto" (2) is refused when
// any source disables auto and "bypassPermissions" (4) when any disables bypass; a refusal
// logs its WARN line and resolves to the default mode. Codes past 4 are taken as "default".
[[nodiscard]] SubagentPermission resolveSubagentPermissionMode(
    const std::span<const PermissionRuleSource>* sources, std::string_view agentType,
    std::optional<std::uint8_t> code);

// "permissionMode <name> is disabled by settings; the subagent runs as default".
[[nodiscard]] std::string_view permissionModeNoticeText(std::uint8_t code) noexcept;

// Appends ,"permission_mode_notice":<notice as a JSON string> when refused; nothing otherwise.
void writePermissionModeNotice(std::string& out, std::uint8_t requestedCode, bool refused);

// The Task row's description: a fixed text of 816 bytes.
[[nodiscard]] std::expected<std::string, Error> describeTaskTool(const ToolSetOptions& options);

// Installs describeTaskTool as the Task row's description builder. Installing again changes
// nothing.
void installAgentToolDescriptions() noexcept;

}  // namespace engine::tools::agents
