// Permission rules: the rule record, the test of one rule against one tool call, and the tool
// scope of an active skill, which is itself made of rules.
//
// The rules arrive as finished records (turning rule texts such as "Bash(git status:*)" into
// records is the session layer's). The test is asymmetric for shell commands: an allow rule
// must cover every simple command of a compound command, a deny or ask rule only one, and a
// command that cannot be read is covered by every deny and ask rule and by no allow rule. An
// allow rule never covers a simple command that holds a substitution ("$(", "`", "<(", ">(") or
// an output redirection into a file: the words of such a command do not show what it runs or
// writes. A deny or ask rule reads each simple command as bash splits its words (on any run of
// spaces and tabs) and past the words that only lead into it: assignments, "(", "{", "!",
// "then", "do", "else", "if", "elif", "while", "until" and "time".
//
// The command is the "command" member of the call's one decode (ToolInput), the value the Bash
// tool runs; an input that does not decode (a repeated key among its faults) or a command that
// is not a string cannot be read. Path rules test the target both as spelled and as the file
// tool reaches it through links (CallTarget): a deny or ask rule matches when either matches,
// an allow rule only when both do.
//
// A deny or ask rule also reads through what runs another command: the command string of
// "sh -c", "bash -c" and "dash -c" (also behind "env"), the words of "eval", "find -exec", the
// wrappers ("env", "xargs", "exec", "command", "builtin", "nice", "nohup", "timeout", ...),
// function definitions and the bodies of command substitutions. Where the rule cannot know what
// runs without running the command (a command word made by a variable, a substitution, a glob
// or a brace expansion such as "rm${IFS}x" or "$R x", a command string that the outer shell
// expands, a shell that reads a script or its input), the rule's coverage is Unknowable: the
// decision asks such a call whatever the allow rules and the mode say, and the plain
// ruleMatchesCall counts it as covered.
//
// The tests may run on any thread at the same time; the ones given a RuleCall read the file
// system only through its CallTarget, once per call. Given a decoded input, a shell command of
// up to 2,048 bytes that splits into a few hundred parts is matched without touching the heap
// (a command string read inside it, and a command word spelled with quotes, are copied).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/core/tool_input.h"
#include "engine/tools/permissions/permission_paths.h"

namespace engine::tools {

// The shared allow / deny / ask encoding of rule lists, the decision callback and the decision.
enum class PermissionBehavior : std::uint8_t { Allow = 0, Deny = 1, Ask = 2 };

enum class PermissionRuleKind : std::uint8_t {
  All = 0,                // every call of the tool
  BashPattern = 1,        // "command", JSON-decoded, by command pattern
  PowershellPattern = 2,  // "command", raw, by command pattern
  PathPattern = 3,        // "file_path", else "notebook_path", else "path", by path glob
  WebDomain = 4,          // the host of "url": a domain or "*." + domain
  SkillMatch = 5,         // "name": a skill name or name prefix
  AgentName = 6,          // "subagent_type"
  McpMatch = 7,           // the tool name by MCP pattern
};

// The list a rule is tested for; only bash_pattern depends on it.
using RuleListKind = PermissionBehavior;

// Flags of skill_match: the specifier is a prefix of the skill name.
inline constexpr std::uint64_t kSkillPrefixFlag = 1;
// Flags of path_pattern (low two bits): the directory the glob is anchored at.
enum class PathAnchor : std::uint64_t { Root = 0, Home = 1, ProjectRoot = 2, WorkingDirectory = 3 };

struct PermissionRule {
  // The tool name; "Agent" covers "Task" and "Agent"; "mcp" makes the rule an MCP pattern;
  // server + "__" + tool covers "mcp__" + that name.
  std::string tool;
  // The kind's argument (pattern, glob, domain, name); may be empty.
  std::string specifier;
  // Read by skill_match (kSkillPrefixFlag) and path_pattern (PathAnchor in the low two bits).
  std::uint64_t flags = 0;
  PermissionRuleKind kind = PermissionRuleKind::All;
};

// The tool scope of an active skill; the allowed tools of the outermost policy only count.
struct SkillToolPolicy {
  const SkillToolPolicy* parent = nullptr;
  std::vector<std::string> allowedTools;
  std::vector<PermissionRule> allowRules;
  std::vector<PermissionRule> denyRules;
  MatchContext matchContext;
};

// One call as the rules read it: its one decode, and its target, whose MatchContext is the
// context the rules are tested in. Built once per call and shared by every rule tested.
struct RuleCall {
  const ToolInput& input;
  const CallTarget& target;
};

[[nodiscard]] bool ruleMatchesCall(const PermissionRule& rule, std::string_view toolName,
                                   const RuleCall& call, RuleListKind listKind);

// How a rule stands to a call: it does not cover it, it covers it, or (a bash_pattern rule
// tested for a deny or ask list) what the command runs cannot be known without running it.
enum class RuleCoverage : std::uint8_t { None, Covered, Unknowable };
[[nodiscard]] RuleCoverage ruleCoverage(const PermissionRule& rule, std::string_view toolName,
                                        const RuleCall& call, RuleListKind listKind);
// The same for an input text, decoded and resolved for this one test.
[[nodiscard]] bool ruleMatchesCall(const PermissionRule& rule, const MatchContext& context,
                                   std::string_view toolName, std::string_view input,
                                   RuleListKind listKind);

// Whether the rule names the tool at all, whatever the input.
[[nodiscard]] bool ruleAppliesToTool(const PermissionRule& rule, const MatchContext& context,
                                     std::string_view toolName);

// The active skill's scope for every tool but "Skill", and for "Skill" calls; each level's
// rules are tested in that level's match context.
[[nodiscard]] bool skillAllowsTool(const SkillToolPolicy& policy, std::string_view toolName,
                                   const ToolInput& input);
[[nodiscard]] bool skillAllowsSkillCall(const SkillToolPolicy& policy, const ToolInput& input);
[[nodiscard]] bool skillAllowsTool(const SkillToolPolicy& policy, std::string_view toolName,
                                   std::string_view input);
[[nodiscard]] bool skillAllowsSkillCall(const SkillToolPolicy& policy, std::string_view input);

// "p:*" and "p *" cover "p" and "p " + anything; every other pattern is a wildcardMatch.
[[nodiscard]] bool bashPatternMatches(std::string_view pattern, std::string_view command) noexcept;
// The whole text must match; "*" is any run of bytes; every other byte matches itself.
[[nodiscard]] bool wildcardMatch(std::string_view pattern, std::string_view text) noexcept;
// The whole path must match; "**" (and "**/") is any run of bytes, "*" any run without "/".
[[nodiscard]] bool pathGlobMatch(std::string_view glob, std::string_view path);
// "mcp__server" covers the server's tools; "mcp__server__tool" one tool; "mcp__server__t*" a
// tool prefix.
[[nodiscard]] bool mcpPatternMatches(std::string_view pattern, std::string_view toolName) noexcept;

// "all", "bash_pattern", "powershell_pattern", "path_pattern", "web_domain", "skill_match",
// "agent_name", "mcp_match".
[[nodiscard]] std::string_view ruleKindName(PermissionRuleKind kind) noexcept;

}  // namespace engine::tools
