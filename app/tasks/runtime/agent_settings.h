// The permission rules and hook commands that users declare for compatible agent tools in their
// settings files, read for a Task Session when it is created, restored or started by a schedule:
//   <workspace>/.zoziri/settings.local.json the workspace's own settings (where standing allows go)
//   <workspace>/.zoziri/settings.json       the workspace's shared settings
//   <home>/.zoziri/settings.json            the user's settings
// Each file may hold {"permissions":{"allow":[..],"ask":[..],"deny":[..]}} and
// {"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"..",
// "timeout":S}]}], "PostToolUse":.., "Stop":.., "PreCompact":.., "PostCompact":..}} (a timeout in
// seconds). The lists of all files are joined in the order above, the most particular first: a
// deny rule of any file holds, and the hooks run in that order (the first that blocks a call
// ends its event, so a workspace's hook is asked before the user's).
//
// A missing file is no error. A file that cannot be used (not a regular file, over 1 MiB, not a
// JSON object, a member of the wrong type) is skipped whole and named in `problems`, so that a
// broken file is reported rather than half applied. A rule text the engine would refuse (its
// syntax, or a tool name no task has: not one of the tools a task offers, "Skill", "Agent",
// "Task", "PowerShell", an "mcp__..." pattern or a "server__tool" name) is skipped alone, with a
// line in `problems` that names the file and the rule, and the rest of its file still applies:
// one bad rule never stops a task from opening. Nothing is kept between reads: every Session
// gets the files as they are when it opens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/duvadavaz_abi.h"

namespace app {

inline constexpr std::size_t kAgentSettingsMaxBytes = 1'048'576;

struct AgentHookGroup {
  std::uint32_t event = 0;  // SESSION_HOOK_...
  std::string matcher;
  std::vector<std::string> commands;
  std::vector<std::uint32_t> timeoutsMs;  // parallel to commands; 0 the default
};

struct AgentSettings {
  std::vector<std::string> allow, ask, deny;
  std::vector<AgentHookGroup> hooks;
  // One line per file or rule that was skipped: the file's path and why.
  std::vector<std::string> problems;
};

// Reads the files for a workspace root and a home folder (either may be empty: its files are
// not read).
[[nodiscard]] AgentSettings readAgentSettings(std::string_view workspaceRoot, std::string_view homeFolder);

// Adds one file's text (as read from `path`) to `into`; false (and a problem line) when it
// cannot be used, in which case `into` keeps none of it.
bool addAgentSettingsText(AgentSettings& into, std::string_view path, std::string_view text);

// The engine records over a settings read: views into `settings`, which must outlive them.
class AgentSettingsRecords {
 public:
  explicit AgentSettingsRecords(const AgentSettings& settings);
  AgentSettingsRecords(const AgentSettingsRecords&) = delete;
  AgentSettingsRecords& operator=(const AgentSettingsRecords&) = delete;

  // Null when the settings hold no rule (or no hook).
  [[nodiscard]] const PermissionRulesV1* rules() const noexcept { return hasRules_ ? &rules_ : nullptr; }
  [[nodiscard]] const SessionHooksV1* hooks() const noexcept { return hooks_.group_count != 0 ? &hooks_ : nullptr; }

 private:
  std::vector<AbiText> allow_, ask_, deny_;
  std::vector<std::vector<AbiText>> commands_;
  std::vector<SessionHookGroupV1> groups_;
  PermissionRulesV1 rules_{};
  SessionHooksV1 hooks_{};
  bool hasRules_ = false;
};

// A settings read with its engine records, for one Session open.
struct LoadedAgentSettings {
  explicit LoadedAgentSettings(AgentSettings read) : settings(std::move(read)), records(settings) {}
  AgentSettings settings;
  AgentSettingsRecords records;
};

// Reads the settings of a Session and logs each file it skipped (one warn line each); null only
// when memory ran out.
[[nodiscard]] std::unique_ptr<LoadedAgentSettings> loadAgentSettingsForSession(std::string_view workspaceRoot,
                                                                               std::string_view homeFolder) noexcept;

// Points the Host config's permission rules and hooks at the loaded records (nothing for null).
void applyAgentSettings(SessionHostConfig& config, const LoadedAgentSettings* loaded) noexcept;

}  // namespace app
