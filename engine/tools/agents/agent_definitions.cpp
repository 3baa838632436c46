/*
 * Resolves what a subagent runs with from its definition, the Task input and the settings: model
 * and effort, turn limit and permission mode. The resolvers are independent of one another and
 * keep no state; absent or unusable values turn into empty or default results instead of errors. A
 * permission mode code indexes one table that supplies its name, engine mode and refusal notice,
 * so the log line and the answer's notice agree.
 */
#include "engine/tools/agents/agent_definitions.h"

#include <charconv>

#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"

namespace engine::tools::agents {
namespace {

// The bytes E2 80 94 are an em dash in UTF-8. A space follows each one, which ends the last hex
// escape; a hex digit there would be read as part of it.
constexpr std::string_view kTaskDescription =
    "Launch a new agent to handle complex, multi-step tasks autonomously. Each agent starts "
    "with a fresh context \xE2\x80\x94 it cannot see this conversation, only the prompt you "
    "pass.\n\nUse subagents for: high-volume operations (running tests, processing logs) that "
    "would flood your context, parallel independent research, or isolating exploration. The "
    "agent runs in its own context and returns only a concise summary.\n\nBrief the agent like "
    "a smart colleague who just walked into the room \xE2\x80\x94 it hasn't seen this "
    "conversation, doesn't know what you've tried, doesn't understand why the task matters. "
    "Give it full context in the prompt.\n\nWhen using the Task tool, specify a subagent_type "
    "parameter to select which agent type to use (Explore / Plan / general-purpose / a custom "
    "agent). If omitted, the general-purpose agent is used.";

struct ModeCode {
  std::string_view name;
  std::uint8_t engineMode;
  std::string_view notice;
};

// The row index is the permission mode code, so the order must not change. The engine modes skip
// 2: code 2 is engine mode 3 and code 4 is engine mode 5.
constexpr std::array<ModeCode, 5> kModeCodes{{
    {"default", 0, "permissionMode default is disabled by settings; the subagent runs as default"},
    {"acceptEdits", 1,
     "permissionMode acceptEdits is disabled by settings; the subagent runs as default"},
    {"auto", 3, "permissionMode auto is disabled by settings; the subagent runs as default"},
    {"dontAsk", 4, "permissionMode dontAsk is disabled by settings; the subagent runs as default"},
    {"bypassPermissions", 5,
     "permissionMode bypassPermissions is disabled by settings; the subagent runs as default"},
}};

// These are row indexes of kModeCodes, not engine modes; engine mode 4 belongs to "dontAsk".
constexpr std::uint8_t kAutoCode = 2;
constexpr std::uint8_t kBypassCode = 4;

const ModeCode& modeCode(std::uint8_t code) noexcept {
  return kModeCodes[code < kModeCodes.size() ? code : 0];
}

// The tier returned is used unchecked as an index into ModelTierTable, so it must stay below 3.
std::optional<std::size_t> aliasTier(std::string_view model) noexcept {
  struct Alias {
    std::string_view word;
    std::size_t tier;
  };
  constexpr Alias kAliases[] = {{"haiku", 0}, {"low", 0},  {"sonnet", 1},
                                {"mid", 1},   {"opus", 2}, {"high", 2}};
  for (const Alias& alias : kAliases) {
    if (support::equalsAsciiNoCase(model, alias.word)) return alias.tier;
  }
  return std::nullopt;
}

}  // namespace

// The result points into the caller's entries and is valid only as long as they are.
const AgentDefinition* findAgentDefinition(std::span<const AgentDefinition> entries,
                                           std::string_view name) noexcept {
  for (const AgentDefinition& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool isReadOnlyAgentType(std::string_view name) noexcept {
  return name == "Explore" || name == "Plan";
}

SubagentModel resolveModelAlias(const ModelTierTable* tiers, std::string_view model) {
  const std::optional<std::size_t> tier = aliasTier(model);
  if (!tier) return {std::string(model), std::nullopt};
  // An alias is never passed on as a model name: without a table the result is empty, and the
  // child keeps the parent's model.
  if (tiers == nullptr) return {};
  const ModelTier& entry = (*tiers)[*tier];
  SubagentModel out;
  // A tier without a model name can still set the effort, so the child may run the parent's model
  // with a different effort.
  if (!entry.model.empty()) out.model = entry.model;
  out.effort = entry.effort;
  return out;
}

SubagentModel resolveSubagentModel(const ModelTierTable* tiers, std::string_view requested,
                                   std::string_view definitionModel) {
  // A requested "inherit" does not lead straight to the parent's model; the definition's model is
  // tried first. The comparison is case-sensitive, so "Inherit" would be taken as a model name.
  if (!requested.empty() && requested != "inherit") return resolveModelAlias(tiers, requested);
  if (!definitionModel.empty() && definitionModel != "inherit") {
    return resolveModelAlias(tiers, definitionModel);
  }
  return {};
}

std::optional<std::uint64_t> parseMaxTurns(std::string_view input) noexcept {
  // The raw text is searched, not parsed, and the colon must directly follow the key: "max_turns":
  // 12 gives 12, while a space before the colon gives no limit.
  constexpr std::string_view kKey = "\"max_turns\":";
  const std::size_t at = input.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kKey.size();
  while (i < input.size() && (input[i] == ' ' || input[i] == '\t')) ++i;
  const std::size_t start = i;
  while (i < input.size() && input[i] >= '0' && input[i] <= '9') ++i;
  if (i == start) return std::nullopt;
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(input.data() + start, input.data() + i, value);
  // The range holds digits only, so the error left is a value past 64 bits, such as
  // 18446744073709551616.
  if (parsed.ec != std::errc{}) return std::nullopt;
  return value;
}

SubagentPermission resolveSubagentPermissionMode(const std::span<const PermissionRuleSource>* sources,
                                                 std::string_view agentType,
                                                 std::optional<std::uint8_t> code) {
  // No code leaves set false, which differs from an explicit "default": that has engine mode 0
  // too, but set true.
  if (!code) return {};
  const std::uint8_t requested = *code < kModeCodes.size() ? *code : 0;
  bool refused = false;
  if (sources != nullptr) {
    // One source that disables the mode is enough, and no other source can lift that. Only codes 2
    // and 4 can be refused.
    for (const PermissionRuleSource& source : *sources) {
      if ((requested == kAutoCode && source.autoDisabled) ||
          (requested == kBypassCode && source.bypassDisabled)) {
        refused = true;
      }
    }
  }
  if (refused) {
    support::logCallSite("agent", support::LogLevel::Warn,
                         "subagent '{}': permissionMode {} is disabled by settings; it runs as "
                         "default",
                         agentType, modeCode(requested).name);
    // With code 4 and bypass disabled this gives engine mode 0 and keeps 4 for the notice. Had it
    // been allowed, the result would be engine mode 5 with requestedCode 0.
    return {0, true, requested, true};
  }
  return {modeCode(requested).engineMode, true, 0, false};
}

std::string_view permissionModeNoticeText(std::uint8_t code) noexcept {
  return modeCode(code).notice;
}

// The text starts with a comma, so out must end inside an open JSON object that already has a
// member.
void writePermissionModeNotice(std::string& out, std::uint8_t requestedCode, bool refused) {
  if (!refused) return;
  out += ",\"permission_mode_notice\":";
  support::writeJsonString(out, permissionModeNoticeText(requestedCode));
}

// The options are ignored, so the text is the same for every tool set.
std::expected<std::string, Error> describeTaskTool(const ToolSetOptions&) {
  return std::string(kTaskDescription);
}

// The result of the installation is dropped, so a caller learns nothing about its outcome.
void installAgentToolDescriptions() noexcept {
  (void)installBuiltinDescriptionBuilder("Task", &describeTaskTool);
}

}  // namespace engine::tools::agents
