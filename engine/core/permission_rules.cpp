/*
 * Turns permission rule texts into typed rule records and puts a new rule set or mode into force
 * on a Session. Texts are decoded into owned strings under shared limits, checked for tools that
 * no call could carry, and compiled into a set that wipes its texts when destroyed. Both kinds of
 * change then follow one path: next generation number, policy fingerprint, budget check, core
 * update, and last the reset of the grants. The Session's fields are written only after every step
 * that can refuse has passed, so a refused change leaves the old policy in force.
 */
#include "engine/core/permission_rules.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/core/policy_records.h"
#include "engine/skills/skill_binding.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::core {
namespace {

using tools::PermissionRuleKind;

// Returns a view into the same text, without a copy. Only spaces and tabs are cut; a line break
// stays part of the rule.
std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The length is kept, so a wiped text holds fill bytes and is not empty. Wiping it again is
// harmless.
void wipe(std::string& text) noexcept {
  std::fill(text.begin(), text.end(), kRuleWipeByte);
  // Keeps the fill from being dropped as a dead store before the free.
  asm volatile("" : : "r"(text.data()) : "memory");
}

// The tool and specifier are copies separate from the origin, so all three strings have to be
// overwritten.
void wipeList(std::vector<tools::ListedRule>& list) noexcept {
  for (auto& entry : list) {
    wipe(entry.origin);
    wipe(entry.rule.tool);
    wipe(entry.rule.specifier);
  }
}

// Carried from list to list, which makes the limits hold for allow, ask and deny together and not
// for each alone.
struct RunningCounts {
  std::size_t rules = 0;
  std::size_t bytes = 0;
};

std::expected<std::vector<std::string>, Error> decodeRuleList(const AbiText* texts, std::uint64_t count,
                                                              RunningCounts& running) {
  // The subtraction cannot wrap, because running.rules grows only after this check has passed. It
  // also bounds the reserve below, whatever count the caller sends.
  if (count > kMaxPermissionRules - running.rules) return std::unexpected(Error::ResourceLimit);
  running.rules += static_cast<std::size_t>(count);
  std::vector<std::string> list;
  if (count == 0) return list;
  // A null array is accepted only together with a count of zero.
  if (texts == nullptr) return std::unexpected(Error::InvalidArgument);
  list.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const AbiText& text = texts[i];
    // Length and running total are checked before the bytes are touched, so an oversized text is
    // refused without being read. Each length is bounded first, which keeps the total from
    // overflowing.
    if (text.length == 0 || text.length > kMaxPermissionRuleBytes) return std::unexpected(Error::InvalidRule);
    running.bytes += static_cast<std::size_t>(text.length);
    if (running.bytes > kMaxPermissionRuleTotalBytes) return std::unexpected(Error::ResourceLimit);
    if (text.bytes == nullptr) return std::unexpected(Error::InvalidArgument);
    std::string_view view(reinterpret_cast<const char*>(text.bytes), static_cast<std::size_t>(text.length));
    if (!support::isValidUtf8(view)) return std::unexpected(Error::InvalidUtf8);
    // Copies the text, so the decoded rules do not depend on the caller's buffers.
    list.emplace_back(view);
  }
  return list;
}

// Repeats the decoder's limits for lists that did not come through it. The errors differ: bad
// UTF-8 is InvalidUtf8 when decoding but InvalidRule here.
std::expected<void, Error> checkCompileLimits(const DecodedPermissionRules& rules) noexcept {
  if (rules.allow.size() > kMaxPermissionRules || rules.allow.size() + rules.ask.size() > kMaxPermissionRules ||
      rules.allow.size() + rules.ask.size() + rules.deny.size() > kMaxPermissionRules) {
    return std::unexpected(Error::ResourceLimit);
  }
  std::size_t total = 0;
  for (const auto* list : {&rules.allow, &rules.ask, &rules.deny}) {
    for (const std::string& text : *list) {
      if (text.empty() || text.size() > kMaxPermissionRuleBytes || !support::isValidUtf8(text)) {
        return std::unexpected(Error::InvalidRule);
      }
      total += text.size();
    }
  }
  if (total > kMaxPermissionRuleTotalBytes) return std::unexpected(Error::ResourceLimit);
  return {};
}

// Stops at the first text that does not parse. Entries already added stay in out, where the owning
// set's destructor wipes them.
std::expected<void, Error> compileRuleList(const std::vector<std::string>& texts,
                                           std::vector<tools::ListedRule>& out) {
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    tools::ListedRule entry;
    entry.origin = text;
    // Parsed from the entry's own copy, and the result holds views into it. Tool and specifier
    // must be copied out before the entry is moved, since moving a short string can leave such
    // views dangling.
    auto parsed = parseSessionPermissionRule(entry.origin);
    if (!parsed) {
      // This entry has not reached the list yet, so the set's destructor would not wipe it.
      wipe(entry.origin);
      return std::unexpected(Error::InvalidRule);
    }
    entry.rule.tool.assign(parsed->tool);
    entry.rule.specifier.assign(parsed->specifier);
    entry.rule.flags = parsed->anchorOrPrefix;
    entry.rule.kind = parsed->kind;
    out.push_back(std::move(entry));
  }
  return {};
}

std::uint64_t anchorBits(tools::PathAnchor anchor) noexcept { return static_cast<std::uint64_t>(anchor); }

}  // namespace

// The wipe runs in the destructor body, before the members release their memory, so it also covers
// a half-built set dropped after a failed compile.
CompiledRuleSet::~CompiledRuleSet() { wipeCompiledRuleTexts(*this); }

void wipeCompiledRuleTexts(CompiledRuleSet& set) noexcept {
  wipeList(set.source.allow);
  wipeList(set.source.ask);
  wipeList(set.source.deny);
  for (std::string& text : set.extraTexts) wipe(text);
}

// Lists are decoded in the order allow, ask, deny, and the first fault found decides the error.
// Running out of memory comes back as an error, not as an exception.
std::expected<DecodedPermissionRules, Error> decodePermissionRules(const PermissionRulesV1& rules) {
  // The size must match exactly and the reserved fields must be zero; a larger structure is
  // refused, not read in part.
  if (rules.struct_size != sizeof(PermissionRulesV1) || rules.reserved0 != 0) {
    return std::unexpected(Error::InvalidArgument);
  }
  for (std::uint64_t word : rules.reserved1) {
    if (word != 0) return std::unexpected(Error::InvalidArgument);
  }
  try {
    DecodedPermissionRules decoded;
    RunningCounts running;
    auto allow = decodeRuleList(rules.allow, rules.allow_count, running);
    if (!allow) return std::unexpected(allow.error());
    auto ask = decodeRuleList(rules.ask, rules.ask_count, running);
    if (!ask) return std::unexpected(ask.error());
    auto deny = decodeRuleList(rules.deny, rules.deny_count, running);
    if (!deny) return std::unexpected(deny.error());
    decoded.allow = std::move(*allow);
    decoded.ask = std::move(*ask);
    decoded.deny = std::move(*deny);
    return decoded;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

PathPattern parsePathPattern(std::string_view text) noexcept {
  using tools::PathAnchor;
  // The double slash has to be tested before the single one, which it also matches. "//etc/hosts"
  // becomes Root with "etc/hosts", "/src" becomes ProjectRoot with "src", and plain "src" stays
  // whole under WorkingDirectory.
  if (text.starts_with("//")) return {PathAnchor::Root, text.substr(2)};
  if (text.starts_with("~/")) return {PathAnchor::Home, text.substr(2)};
  if (text.starts_with("/")) return {PathAnchor::ProjectRoot, text.substr(1)};
  if (text.starts_with("./")) return {PathAnchor::WorkingDirectory, text.substr(2)};
  return {PathAnchor::WorkingDirectory, text};
}

// Splits a rule of the form Tool or Tool(specifier). The record's views point into the given text,
// which must outlive them. "Bash( git status )" gives tool "Bash", specifier "git status" and kind
// BashPattern.
std::expected<SessionRuleRecord, Error> parseSessionPermissionRule(std::string_view text) noexcept {
  text = trimBlanks(text);
  if (text.empty()) return std::unexpected(Error::EmptyRule);
  // Tested before the search for a parenthesis, so the whole text, parentheses included, becomes
  // the specifier.
  if (text.starts_with("mcp__")) return SessionRuleRecord{.tool = "mcp", .specifier = text, .kind = PermissionRuleKind::McpMatch};
  // The first parenthesis opens the specifier and the last character must close it, so inner pairs
  // survive: "Bash(echo (a))" yields "echo (a)".
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return SessionRuleRecord{.tool = text, .specifier = {}};
  if (text.back() != ')') return std::unexpected(Error::UnterminatedParen);
  const std::string_view tool = trimBlanks(text.substr(0, open));
  // The length cannot wrap: the opening and closing parentheses are two different characters, so
  // the text has at least open + 2 bytes.
  const std::string_view inner = trimBlanks(text.substr(open + 1, text.size() - open - 2));
  // "Read()" and "Read(*)" mean the same as plain "Read", a rule for the whole tool.
  if (inner.empty() || inner == "*") return SessionRuleRecord{.tool = tool, .specifier = {}};

  // BashPattern is the starting kind for any tool name, so a tool without a branch below keeps it.
  SessionRuleRecord record{.tool = tool, .specifier = inner, .kind = PermissionRuleKind::BashPattern};
  if (tool == "PowerShell") {
    record.kind = PermissionRuleKind::PowershellPattern;
  } else if (tool == "Read" || tool == "Edit" || tool == "Write") {
    const PathPattern path = parsePathPattern(inner);
    record.kind = PermissionRuleKind::PathPattern;
    record.specifier = path.path;
    record.anchorOrPrefix = anchorBits(path.anchor);
  } else if (tool == "WebFetch") {
    // Seven is the length of "domain:", so the substr below starts right after the colon.
    if (inner.size() < 7 || !inner.starts_with("domain:")) return std::unexpected(Error::InvalidWebFetchSpec);
    record.kind = PermissionRuleKind::WebDomain;
    record.specifier = trimBlanks(inner.substr(7));
  } else if (tool == "Skill") {
    record.kind = PermissionRuleKind::SkillMatch;
    const std::string_view name = trimBlanks(inner);
    // "Skill(pdf *)" is stored as "pdf" with the prefix flag, while "Skill(pdf)" is stored as
    // "pdf" without it.
    if (name.size() >= 2 && name.ends_with(" *")) {
      record.specifier = trimBlanks(name.substr(0, name.size() - 2));
      record.anchorOrPrefix = tools::kSkillPrefixFlag;
    } else {
      record.specifier = name;
    }
  } else if (tool == "Agent") {
    record.kind = PermissionRuleKind::AgentName;
  }
  return record;
}

// Compiles all three lists or returns nothing; on a failure the partly filled set is destroyed and
// so wiped.
std::expected<std::unique_ptr<CompiledRuleSet>, Error> compileSessionRules(const DecodedPermissionRules& rules) {
  if (auto limits = checkCompileLimits(rules); !limits) return std::unexpected(limits.error());
  try {
    auto set = std::make_unique<CompiledRuleSet>();
    for (auto [texts, out] : {std::pair{&rules.allow, &set->source.allow}, std::pair{&rules.ask, &set->source.ask},
                              std::pair{&rules.deny, &set->source.deny}}) {
      if (auto compiled = compileRuleList(*texts, *out); !compiled) return std::unexpected(compiled.error());
    }
    set->source.bypassDisabled = false;
    set->source.autoDisabled = false;
    return set;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void freeCompiledRules(std::unique_ptr<CompiledRuleSet>& set) noexcept { set.reset(); }


namespace {

// The new policy state's permission record against the current one, through the checkpoint
// budget: the new size estimate.
std::expected<std::uint64_t, Error> measurePolicyChange(const SessionPolicyFields& fields,
                                                        const SessionPolicyHooks& hooks, std::uint8_t nextMode,
                                                        std::uint64_t nextGeneration, const Digest32& nextFingerprint) {
  auto currentRecord = encodePermissionRecord(fields.modeCode, *fields.grants, *fields.policyFingerprint);
  if (!currentRecord) return std::unexpected(currentRecord.error());
  // The change will drop all grants, so the next record is sized with an empty grant set at the
  // new generation. The live grants are only read here.
  const SessionGrantSet emptied(nextGeneration);
  auto nextRecord = encodePermissionRecord(nextMode, emptied, nextFingerprint);
  if (!nextRecord) return std::unexpected(nextRecord.error());
  return hooks.checkBudget(currentRecord->size(), nextRecord->size());
}

// The last step of a policy change: the grants go, the generation and fingerprint are the new
// ones, the accounting takes the new estimate.
void finishPolicyChange(const SessionPolicyFields& fields, const SessionPolicyHooks& hooks, std::uint64_t generation,
                        const Digest32& fingerprint, std::uint64_t estimate) {
  // Grants belong to one generation of the policy, so any made under the old rules or mode end
  // here. This step has no way to report failure, which is why both callers reach it last.
  startGrantGeneration(*fields.grants, generation);
  *fields.policyGeneration = generation;
  *fields.policyFingerprint = fingerprint;
  hooks.commit(estimate);
}

AbiOutcome refuseSettings(Error e) { return AbiOutcome{skills::mapSessionSettingsErrorToAbiStatus(e), e, {}}; }

// Whether a rule's tool is one a call can carry: a built-in tool, the names the rule forms give
// ("Skill", "Agent", "PowerShell"), a tool the Session shows, or an MCP tool ("server__tool";
// "mcp__" rules never get here as a tool name).
bool isKnownRuleTool(std::string_view tool, std::span<const std::string> sessionTools) noexcept {
  if (tools::findBuiltinTool(tool) != nullptr) return true;
  // "mcp" is the tool name the parser gives to every rule starting with "mcp__".
  if (tool == "Skill" || tool == "Agent" || tool == "PowerShell" || tool == "mcp") return true;
  for (const std::string& name : sessionTools) {
    if (name == tool) return true;
  }
  // Both sides of the first double underscore must be non-empty: "docs__search" passes, "__search"
  // and "docs__" do not. Whether such a server exists is not checked.
  const std::size_t sep = tool.find("__");
  return sep != std::string_view::npos && sep != 0 && sep + 2 < tool.size();
}

}  // namespace

// Reports the first offending rule only, searching allow, then ask, then deny.
std::optional<std::string> unknownToolRefusal(const DecodedPermissionRules& rules,
                                              std::span<const std::string> sessionTools) {
  for (const auto* list : {&rules.allow, &rules.ask, &rules.deny}) {
    for (const std::string& text : *list) {
      const auto parsed = parseSessionPermissionRule(text);
      // A text that does not parse is passed over here; compileSessionRules refuses it later with
      // InvalidRule.
      if (!parsed || isKnownRuleTool(parsed->tool, sessionTools)) continue;
      constexpr std::size_t kShownBytes = 200;
      return fmt::format("permission rule \"{}\" names no tool this engine knows: \"{}\"",
                         support::truncateUtf8(text, kShownBytes), support::truncateUtf8(parsed->tool, kShownBytes));
    }
  }
  return std::nullopt;
}

// Looks for ask and deny rules on Bash that cover less than they seem to; allow rules get no
// warning.
std::vector<std::string> permissionRuleWarnings(const DecodedPermissionRules& rules) {
  std::vector<std::string> warnings;
  constexpr std::size_t kShownBytes = 200;
  for (auto [label, list] : {std::pair{std::string_view("ask"), &rules.ask}, std::pair{std::string_view("deny"), &rules.deny}}) {
    for (const std::string& text : *list) {
      const auto parsed = parseSessionPermissionRule(text);
      if (!parsed || parsed->kind != PermissionRuleKind::BashPattern || parsed->tool != "Bash") continue;
      const std::string_view pattern = parsed->specifier;
      // A blank or a star means the pattern already speaks about arguments. "Bash(rm)" is warned
      // about; "Bash(rm:*)" and "Bash(git status)" are not.
      if (pattern.find_first_of("* \t") != std::string_view::npos) continue;
      const std::string_view shown = support::truncateUtf8(pattern, kShownBytes);
      warnings.push_back(fmt::format("{} rule \"{}\" matches only the bare command \"{}\", not \"{}\" with arguments; "
                                     "\"Bash({}:*)\" covers both",
                                     label, support::truncateUtf8(text, kShownBytes), shown, shown, shown));
    }
  }
  return warnings;
}

// Replaces the whole rule set; nothing is merged with the old one. Even rules equal to the current
// ones advance the generation and end the grants.
AbiOutcome applyPermissionRules(const SessionPolicyFields& fields, const SessionPolicyHooks& hooks,
                                const PermissionRulesV1* rules, std::string* refusalText) {
  if (rules == nullptr) return {1, std::nullopt, "permission rules are required"};
  auto decoded = decodePermissionRules(*rules);
  if (!decoded) {
    const Error e = decoded.error();
    // Decoding errors get their status here: 2 for memory, 10 for a limit, 1 for everything else.
    // Later steps go through refuseSettings.
    return {static_cast<AbiStatus>(e == Error::OutOfMemory ? 2 : e == Error::ResourceLimit ? 10 : 1), e, {}};
  }
  try {
    if (auto unknown = unknownToolRefusal(*decoded, fields.toolNames)) {
      // The message names the rule, so it needs storage that outlives this call: the caller's
      // string. Without one, only the error is returned.
      if (refusalText == nullptr) return {1, Error::InvalidRule, {}};
      *refusalText = std::move(*unknown);
      return {1, Error::InvalidRule, *refusalText};
    }
    // Logged before the remaining checks, so a warning can appear for rules that are refused
    // afterwards.
    for (const std::string& warning : permissionRuleWarnings(*decoded))
      support::logCallSite("permission", support::LogLevel::Warn, "{}", warning);
  } catch (const std::bad_alloc&) {
    return {2, Error::OutOfMemory, {}};
  }

  const std::uint64_t current = *fields.policyGeneration;
  // One more step would wrap the generation to 0 and let it repeat earlier numbers.
  if (current == std::numeric_limits<std::uint64_t>::max()) return refuseSettings(Error::ResourceLimit);
  const std::uint64_t next = current + 1;

  const skills::PermissionRuleLists lists{.deny = decoded->deny, .ask = decoded->ask, .allow = decoded->allow};
  auto fingerprint = skills::computePolicyFingerprint(fields.modeCode, &lists, fields.identity, fields.toolNames);
  if (!fingerprint) return refuseSettings(fingerprint.error());

  auto estimate = measurePolicyChange(fields, hooks, fields.modeCode, next, *fingerprint);
  if (!estimate) return refuseSettings(estimate.error());

  // Once this succeeds, every way out must call endCoreUpdate, including the compile failure
  // below.
  if (auto entered = hooks.beginCoreUpdate(); !entered) return refuseSettings(entered.error());
  std::unique_ptr<CompiledRuleSet> compiled;
  // With no rules at all the pointer stays null, and the swap then clears both the rule set and
  // its source pointer.
  if (!decoded->empty()) {
    auto built = compileSessionRules(*decoded);
    if (!built) {
      hooks.endCoreUpdate();
      return refuseSettings(built.error());
    }
    compiled = std::move(*built);
  }
  {
    std::lock_guard lock(*fields.coreLock);
    // The set and the raw pointer into it change under one lock, so a reader holding that lock
    // cannot see a pointer into the old set.
    std::swap(*fields.rules, compiled);
    *fields.ruleSource = *fields.rules ? &(*fields.rules)->source : nullptr;
  }
  // After the swap this holds the old set. Wiping and freeing it happens outside coreLock, which
  // keeps the lock short.
  freeCompiledRules(compiled);
  hooks.endCoreUpdate();

  finishPolicyChange(fields, hooks, next, *fingerprint, *estimate);
  return {};
}

// Returns the texts as they were before parsing, in their list order, so a fingerprint taken from
// them has the same rule input as when the rules were applied. A null set gives three empty lists.
DecodedPermissionRules ruleTextsOf(const CompiledRuleSet* set) {
  DecodedPermissionRules texts;
  if (set == nullptr) return texts;
  for (auto [from, to] : {std::pair{&set->source.allow, &texts.allow}, std::pair{&set->source.ask, &texts.ask},
                          std::pair{&set->source.deny, &texts.deny}}) {
    to->reserve(from->size());
    for (const tools::ListedRule& entry : *from) to->push_back(entry.origin);
  }
  return texts;
}

AbiOutcome applyPermissionMode(const SessionPolicyFields& fields, const SessionPolicyHooks& hooks,
                               std::atomic<std::uint8_t>& liveMode, std::uint32_t hostValue,
                               std::span<const skills::PermissionModeSettings> records) {
  auto requested = skills::checkPermissionModeRequest(hostValue, records);
  if (!requested) return {requested.error().status, requested.error().error, requested.error().fixedText};
  const std::uint8_t code = *requested;
  // Asking for the current mode succeeds without a new generation, so existing grants survive.
  if (code == fields.modeCode) return {};

  const std::uint64_t current = *fields.policyGeneration;
  if (current == std::numeric_limits<std::uint64_t>::max()) return refuseSettings(Error::ResourceLimit);
  const std::uint64_t next = current + 1;

  // Declared outside the try block to outlive the rule texts. The starting error never reaches the
  // caller from here: the call overwrites it, or the handler returns.
  std::expected<Digest32, Error> fingerprint = std::unexpected(Error::OutOfMemory);
  try {
    const DecodedPermissionRules texts = ruleTextsOf(fields.rules->get());
    const skills::PermissionRuleLists lists{.deny = texts.deny, .ask = texts.ask, .allow = texts.allow};
    fingerprint = skills::computePolicyFingerprint(code, &lists, fields.identity, fields.toolNames);
  } catch (const std::bad_alloc&) {
    return refuseSettings(Error::OutOfMemory);
  }
  if (!fingerprint) return refuseSettings(fingerprint.error());
  auto estimate = measurePolicyChange(fields, hooks, code, next, *fingerprint);
  if (!estimate) return refuseSettings(estimate.error());

  if (auto entered = hooks.beginCoreUpdate(); !entered) return refuseSettings(entered.error());
  // The mode is checked again once the core update has begun, before it becomes visible to others.
  // A refusal must still end the update.
  if (auto allowed = skills::checkPermissionModeAllowed(code, records); !allowed) {
    hooks.endCoreUpdate();
    return refuseSettings(allowed.error());
  }
  // Release order makes earlier writes visible to a thread that reads the new mode with an acquire
  // load.
  liveMode.store(code, std::memory_order_release);
  hooks.endCoreUpdate();

  finishPolicyChange(fields, hooks, next, *fingerprint, *estimate);
  return {};
}

}  // namespace engine::core
