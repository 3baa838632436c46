// A Session's permission rules: the host's three lists of rule texts (allow, ask, deny), their
// decoding from the host record, the parse of one rule text into the permission matcher's rule
// record, the compiled rule source the Session core holds, and the replacement of the whole set
// that starts a new policy generation.
//
// Limits over the three lists together:
//
//   | what                                   | limit        | error         |
//   |----------------------------------------|--------------|---------------|
//   | rules in allow, ask and deny           | 1,024        | ResourceLimit |
//   | bytes of one rule                      | 1 - 65,536   | InvalidRule   |
//   | bytes of all rules                     | 1,048,576    | ResourceLimit |
//   | a rule text that is not UTF-8          |              | InvalidUtf8   |
//
// Rule texts, by the form they are written in:
//
//   | text                                   | kind | tool          | specifier               |
//   |----------------------------------------|------|---------------|-------------------------|
//   | "Tool", "Tool()", "Tool(*)"            | 0    | as written    | none                    |
//   | "Bash(p)", any other "Tool(p)"         | 1    | as written    | p                       |
//   | "PowerShell(p)"                        | 2    | "PowerShell"  | p                       |
//   | "Read(p)", "Edit(p)", "Write(p)"       | 3    | as written    | p after its anchor      |
//   | "WebFetch(domain:h)"                   | 4    | "WebFetch"    | h                       |
//   | "Skill(n)", "Skill(n *)"               | 5    | "Skill"       | n (prefix flag 1: " *") |
//   | "Agent(n)"                             | 6    | "Agent"       | n                       |
//   | anything starting "mcp__"              | 7    | "mcp"         | the whole text          |
//
// Path anchors: "//" 0 (absolute), "~/" 1 (home), "/" 2 (project root), "./" or none 3
// (working directory). Texts owned by a compiled set are overwritten before they are freed.
//
// Everything here reads only its arguments, except `applyPermissionRules` and
// `applyPermissionMode`, which write the Session fields they are given under the locks those
// come with.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/abi_status.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/core/grants.h"
#include "engine/skills/permission_mode_request.h"
#include "engine/skills/policy_fingerprint.h"
#include "engine/support/errors.h"
#include "engine/tools/permissions/permission_decision.h"
#include "engine/tools/permissions/permission_rules.h"

namespace engine::core {

inline constexpr std::size_t kMaxPermissionRules = 1024;
inline constexpr std::size_t kMaxPermissionRuleBytes = 65536;
inline constexpr std::size_t kMaxPermissionRuleTotalBytes = 1048576;
// The source kind of every rule a host sets on a Session.
inline constexpr std::uint8_t kHostRuleSource = 6;
// The byte owned rule texts are overwritten with before they are freed.
inline constexpr char kRuleWipeByte = '\xA5';

// The three lists of a host record, copied out of the host's memory.
struct DecodedPermissionRules {
  std::vector<std::string> allow;
  std::vector<std::string> ask;
  std::vector<std::string> deny;

  [[nodiscard]] bool empty() const noexcept { return allow.empty() && ask.empty() && deny.empty(); }
};

// A rule text's parsed form; tool and specifier point into the text (or at a constant name).
struct SessionRuleRecord {
  std::string_view tool;
  std::string_view specifier;
  // The path anchor of a path rule, the prefix flag of a Skill rule, 0 otherwise.
  std::uint64_t anchorOrPrefix = 0;
  tools::PermissionRuleKind kind = tools::PermissionRuleKind::All;
  std::uint8_t source = kHostRuleSource;
};

struct PathPattern {
  tools::PathAnchor anchor = tools::PathAnchor::WorkingDirectory;
  std::string_view path;
};

// The compiled rules a Session core holds: one rule source (each entry the owned rule text and
// the record parsed from it), the source kind and the source's extra texts (none for host
// rules). Every owned text is overwritten before it is freed.
struct CompiledRuleSet {
  tools::PermissionRuleSource source;
  std::vector<std::string> extraTexts;
  std::uint8_t sourceKind = kHostRuleSource;

  CompiledRuleSet() = default;
  CompiledRuleSet(const CompiledRuleSet&) = delete;
  CompiledRuleSet& operator=(const CompiledRuleSet&) = delete;
  ~CompiledRuleSet();
};

// Copies the three lists of a host record, checked in order allow, ask, deny with one running
// rule and byte count. InvalidArgument for a struct_size other than 88, a reserved byte not 0 or
// a null pointer where rules are counted; ResourceLimit; InvalidRule for a rule of 0 or more than
// 65,536 bytes; InvalidUtf8; OutOfMemory.
[[nodiscard]] std::expected<DecodedPermissionRules, Error> decodePermissionRules(const PermissionRulesV1& rules);

// The anchor of a path rule and the path after it.
[[nodiscard]] PathPattern parsePathPattern(std::string_view text) noexcept;

// One rule text parsed: EmptyRule for a text of spaces and tabs only, UnterminatedParen for an
// opening parenthesis without a closing one at the end, InvalidWebFetchSpec for a WebFetch
// pattern without "domain:".
[[nodiscard]] std::expected<SessionRuleRecord, Error> parseSessionPermissionRule(std::string_view text) noexcept;

// The compiled set of three lists; the limits are checked again. A rule that does not parse
// gives InvalidRule (whatever the parser said); OutOfMemory. Nothing is left allocated on failure.
[[nodiscard]] std::expected<std::unique_ptr<CompiledRuleSet>, Error> compileSessionRules(
    const DecodedPermissionRules& rules);

// Overwrites every text the set owns with kRuleWipeByte (what freeing a set does first).
void wipeCompiledRuleTexts(CompiledRuleSet& set) noexcept;

// The refusal text for the first rule of the three lists whose tool no call can carry (not a
// built-in tool, a rule form's name, one of `sessionTools` nor an MCP tool), naming the rule and
// its tool; nullopt when every rule names a tool. Such a rule could never match, and a deny rule
// spelled "bash(rm:*)" would leave the host believing rm is denied. Rules that do not parse are
// left for the compile to refuse. Throws std::bad_alloc.
[[nodiscard]] std::optional<std::string> unknownToolRefusal(const DecodedPermissionRules& rules,
                                                            std::span<const std::string> sessionTools);

// Wipes and frees a compiled set; null does nothing.
void freeCompiledRules(std::unique_ptr<CompiledRuleSet>& set) noexcept;


// The Session fields a rule replacement reads and writes, and the Session steps it calls.
struct SessionPolicyFields {
  // The core's permission mode code (the permission engine's numbering).
  std::uint8_t modeCode = 0;
  skills::PolicyIdentity identity;
  // The names of the tools the Session core exposes.
  std::span<const std::string> toolNames;
  // The core lock guards `rules` and the pointer the permission decision reads.
  std::mutex* coreLock = nullptr;
  std::unique_ptr<CompiledRuleSet>* rules = nullptr;
  const tools::PermissionRuleSource** ruleSource = nullptr;
  std::uint64_t* policyGeneration = nullptr;
  Digest32* policyFingerprint = nullptr;
  SessionGrantSet* grants = nullptr;
};

struct SessionPolicyHooks {
  // The checkpoint budget test for a permission record of `removedBytes` replaced by one of
  // `addedBytes`: the new checkpoint size estimate, or CheckpointBudgetRequired.
  std::function<std::expected<std::uint64_t, Error>(std::size_t removedBytes, std::size_t addedBytes)> checkBudget;
  // Under the core lock: state 0 becomes 5; SessionBusy while a cancel or a Run, compaction or
  // snapshot is in flight; InvalidSessionState once ended.
  std::function<std::expected<void, Error>()> beginCoreUpdate;
  // Under the core lock: state 5 goes back to 0.
  std::function<void()> endCoreUpdate;
  // The accepted change: the pending ask is cleared, the estimate stored, the budget mark cleared.
  std::function<void(std::uint64_t newEstimate)> commit;
};

// `setPermissionRules` from its null-record check on (the Session's gate is the caller's): the
// new rules replace the old, the generation advances, the grants are emptied and the
// fingerprint recomputed. Every refusal before the swap leaves every field as it was. A rule
// whose tool is no tool the engine knows (a built-in tool, "Skill", "Agent", "PowerShell", an MCP
// tool or one of `fields.toolNames`) is refused with 1 InvalidRule; its text, naming the rule,
// is kept in `refusalText` (which must outlive the outcome) when one is given.
[[nodiscard]] AbiOutcome applyPermissionRules(const SessionPolicyFields& fields, const SessionPolicyHooks& hooks,
                                              const PermissionRulesV1* rules, std::string* refusalText = nullptr);

// The warnings a rule set earns without being refused: a deny or ask rule "Bash(p)" whose
// pattern is one plain word (no "*", no blank) matches only the bare command "p", never "p" with
// arguments. One text per such rule, naming its list and the rule; applyPermissionRules logs
// them when it takes the set.
[[nodiscard]] std::vector<std::string> permissionRuleWarnings(const DecodedPermissionRules& rules);

// The rule texts of a compiled set, as the host gave them; three empty lists for none.
[[nodiscard]] DecodedPermissionRules ruleTextsOf(const CompiledRuleSet* set);

// `setPermissionMode` from its mode checks on (the Session's gate is the caller's): a host value
// outside 1..5 gives 1 "unknown permission mode", a mode the settings records disable 1
// PermissionModeDisabled (checked again once the core is entered), the live mode 0 with nothing
// changed; any other mode is stored in `liveMode` with a new generation, an emptied grant set and
// a fingerprint over the new mode and the current rules. `fields.modeCode` is the live mode.
// Every refusal leaves every field as it was.
[[nodiscard]] AbiOutcome applyPermissionMode(const SessionPolicyFields& fields, const SessionPolicyHooks& hooks,
                                             std::atomic<std::uint8_t>& liveMode, std::uint32_t hostValue,
                                             std::span<const skills::PermissionModeSettings> records);

}  // namespace engine::core
