/*
 * Turns a request to run one Skill into a ResolvedSkill or an Error, without running anything.
 * Host requests enter through resolveSkillRunRequest with a skill id and JSON arguments text;
 * model requests enter through resolveSkillToolRequest with an invocation name and ready values.
 * Both take the catalog bound to the Session, find the entry, and pass its policy key digest on to
 * resolveSkillInvocation, where the entry checks live. Policy decisions are matched to catalog
 * entries by position, so a policy counts only with the very catalog it was resolved against.
 * writeSkillInvocationRecord serializes a resolved request.
 */
#include "engine/core/skill_resolution.h"

#include <new>

#include "engine/core/permission_rules.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "platform/json/parse.h"

namespace engine::core {
namespace {

// Ends inside the open quote of the revision string, so the writer must append the revision
// directly after it.
constexpr std::string_view kRecordPrefix = "{\"type\":\"sorvik.skill-invocation/v1\",\"catalog_revision\":\"";

bool isLowerHex64(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Compares the catalog by address, not content: a policy resolved against an equal copy does not
// cover this one. The size match is what keeps `enabled[i]` in range for each catalog index, so
// call this before indexing.
bool decisionsCoverCatalog(const skills::SkillCatalog& catalog, const skills::ResolvedSkillPolicy* policy) noexcept {
  return policy != nullptr && policy->catalog == &catalog && policy->enabled.size() == catalog.skills.size();
}

// A model named by an entry that does not fork is neither refused nor carried into the result; it
// simply does not count as an override.
bool hasModelOverride(const skills::SkillDefinition& definition) noexcept {
  return definition.fork && !definition.model.empty() && definition.model != "inherit";
}

bool ruleParses(std::string_view text) noexcept {
  auto parsed = parseSessionPermissionRule(text);
  return parsed && !parsed->tool.empty();
}

// The values of {"values":[...]}: InvalidArguments for any other form.
std::expected<std::vector<std::string>, Error> parseArgumentValues(std::string_view text) {
  // Size is tested first, so oversized text is refused before any UTF-8 scan or JSON parse.
  if (text.size() > kSkillArgumentsMaxBytes) return std::unexpected(Error::ResourceLimit);
  // Empty text means no values; handed to the parser it would be refused as not JSON.
  if (text.empty()) return std::vector<std::string>{};
  if (!support::isValidUtf8(text)) return std::unexpected(Error::InvalidArguments);
  auto parsed = platform::json::parse(text);
  if (!parsed) {
    // Running out of memory says nothing about the text, so it must not be reported as bad
    // arguments.
    if (parsed.error().code == platform::json::ParseErrorCode::OutOfMemory) {
      return std::unexpected(Error::OutOfMemory);
    }
    return std::unexpected(Error::InvalidArguments);
  }
  const platform::json::Value::Object* object = parsed->asObject();
  if (object == nullptr || object->size() != 1 || object->front().key != "values") {
    return std::unexpected(Error::InvalidArguments);
  }
  const platform::json::Value::Array* items = object->front().value.asArray();
  // 64 items pass and 65 are refused, as InvalidArguments and not ResourceLimit, which here is
  // kept for the byte size.
  if (items == nullptr || items->size() > kSkillArgumentsMaxValues) return std::unexpected(Error::InvalidArguments);
  std::vector<std::string> values;
  values.reserve(items->size());
  for (const platform::json::Value& item : *items) {
    // Numbers, booleans, nulls and nested values are refused, not converted to text.
    const std::optional<std::string_view> value = item.asString();
    if (!value) return std::unexpected(Error::InvalidArguments);
    // Copies the text, because the parsed document ends with this function.
    values.emplace_back(*value);
  }
  return values;
}

}  // namespace

bool containsShellBlock(std::string_view body) noexcept {
  for (std::size_t pos = 0; pos < body.size(); ++pos) {
    const bool lineStart = pos == 0 || body[pos - 1] == '\n';
    // A line start counts as a blank too, so the inline form is found at the start of any line.
    const bool afterBlank = lineStart || body[pos - 1] == ' ' || body[pos - 1] == '\t';
    if (lineStart && body.substr(pos).starts_with("```!")) return true;
    // The search starts at pos + 2 to skip the opening backtick. In "run !`ls` now" the opener is
    // at 4, the search begins at 6 and finds the closing backtick at 8. That backtick may also
    // stand on a later line.
    if (afterBlank && body.substr(pos).starts_with("!`") && body.find('`', pos + 2) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::expected<void, Error> validateSkillToolRules(std::span<const std::string> allowed,
                                                  std::span<const std::string> disallowed) {
  // Two empty lists pass; otherwise the first bad rule ends the check, whichever list holds it.
  for (const auto list : {allowed, disallowed}) {
    for (const std::string& rule : list) {
      if (!ruleParses(rule)) return std::unexpected(Error::InvalidPolicy);
    }
  }
  return {};
}

bool anyModelInvocableSkill(const skills::SkillCatalog& catalog, const skills::ResolvedSkillPolicy* policy,
                            bool decisionsApply) noexcept {
  // Must come before the loop, which indexes the policy without checking it again. With
  // decisionsApply false the policy is not read at all and may be null.
  if (decisionsApply && !decisionsCoverCatalog(catalog, policy)) return false;
  for (std::size_t i = 0; i < catalog.skills.size(); ++i) {
    if (catalog.skills[i].definition.disableModelInvocation) continue;
    if (!decisionsApply || policy->enabled[i] == 1) return true;
  }
  return false;
}

// The result points into `catalog.skills`; resolveSkillRunRequest relies on that to work out the
// entry's index.
const skills::SkillEntry* findSkillById(const skills::SkillCatalog& catalog, std::string_view skillId) noexcept {
  for (const skills::SkillEntry& entry : catalog.skills) {
    if (entry.skillId == skillId) return &entry;
  }
  return nullptr;
}

// Matches the readable `skillPolicyKey`, not its digest, which is what resolveSkillInvocation
// looks up.
const skills::SkillEntry* findSkillByInvocationName(const skills::SkillCatalog& catalog,
                                                    std::string_view invocationName) noexcept {
  for (const skills::SkillEntry& entry : catalog.skills) {
    if (entry.skillPolicyKey == invocationName) return &entry;
  }
  return nullptr;
}

std::expected<ResolvedSkill, Error> resolveSkillInvocation(const skills::SkillCatalog& catalog,
                                                           std::string_view catalogRevision, std::string_view policyKey,
                                                           std::vector<std::string> arguments,
                                                           const SkillResolutionContext& context) {
  // The form is tested before equality, so an upper-case copy of the right revision is reported as
  // malformed and not as stale.
  if (!isLowerHex64(catalogRevision)) return std::unexpected(Error::InvalidCatalogRevision);
  if (catalogRevision != catalog.catalogRevision) return std::unexpected(Error::StaleCatalog);
  if (!isLowerHex64(policyKey)) return std::unexpected(Error::InvalidSkillId);
  // The catalog size stands for "not found". The index is kept, and not just the entry, because
  // the policy decision sits at the same position.
  std::size_t index = catalog.skills.size();
  for (std::size_t i = 0; i < catalog.skills.size(); ++i) {
    if (catalog.skills[i].skillPolicyKeyDigest == policyKey) {
      index = i;
      break;
    }
  }
  if (index == catalog.skills.size()) return std::unexpected(Error::SkillNotFound);
  const skills::SkillEntry& entry = catalog.skills[index];
  const skills::SkillDefinition& definition = entry.definition;
  // Order matters inside the condition: the coverage test proves the policy non-null and long
  // enough before `enabled[index]` is read.
  if (context.decisionsApply &&
      (!decisionsCoverCatalog(catalog, context.policy) || context.policy->enabled[index] != 1)) {
    return std::unexpected(Error::SkillDisabled);
  }
  const bool overrides = hasModelOverride(definition);
  if (overrides && !context.modelOverrideAllowed) return std::unexpected(Error::ModelOverrideUnavailable);
  if (context.modelInitiated && definition.disableModelInvocation) return std::unexpected(Error::PolicyViolation);
  // Comes before the rule check, so an entry with both an agent and a bad rule reports
  // SkillUnavailable unless the context allows the agent.
  if (!definition.agent.empty() && !context.extraRequirementAllowed) return std::unexpected(Error::SkillUnavailable);
  // The validator's own InvalidPolicy is replaced here: to the requester the entry is simply not
  // permitted.
  if (!validateSkillToolRules(definition.allowedTools, definition.disallowedTools)) {
    return std::unexpected(Error::PolicyViolation);
  }
  const bool shellBlocks = containsShellBlock(definition.body);
  // Mode 0 is tested before the shell word, so a powershell entry under mode 0 gives
  // PolicyViolation, and SkillUnavailable under any other mode.
  if (shellBlocks && context.shellMode == 0) return std::unexpected(Error::PolicyViolation);
  if (shellBlocks && definition.shell == "powershell") return std::unexpected(Error::SkillUnavailable);
  // Copying the model name can allocate; a failure there becomes an Error instead of an exception.
  try {
    ResolvedSkill resolved;
    // Both pointers refer into the caller's catalog, which must outlive the result with its
    // `skills` vector unchanged.
    resolved.catalog = &catalog;
    resolved.entry = &entry;
    resolved.arguments = std::move(arguments);
    if (overrides) resolved.modelOverride = definition.model;
    resolved.hasShellBlocks = shellBlocks;
    resolved.modelInitiated = context.modelInitiated;
    return resolved;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<ResolvedSkill, Error> prepareSkillArguments(const skills::SkillCatalog& catalog,
                                                          std::string_view catalogRevision, std::string_view policyKey,
                                                          std::string_view argumentsText,
                                                          const SkillResolutionContext& context) {
  try {
    // Arguments are parsed before the catalog is looked at, so malformed text wins over a stale
    // revision when both are wrong.
    auto values = parseArgumentValues(argumentsText);
    if (!values) return std::unexpected(values.error());
    return resolveSkillInvocation(catalog, catalogRevision, policyKey, std::move(*values), context);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> writeSkillInvocationRecord(const ResolvedSkill& skill) {
  try {
    std::string record;
    // The fixed text after the prefix takes 61 bytes, two 64-digit ids 128 and the name's quotes
    // 2: 191, within the 256 allowed. Arguments or escapes may still make the string grow.
    record.reserve(kRecordPrefix.size() + 256 + skill.entry->skillPolicyKey.size());
    record += kRecordPrefix;
    // Revision and skill id are appended unescaped, which holds because they are lower-case hex;
    // the name and arguments are free text and go through the JSON escaper.
    record += skill.catalog->catalogRevision;
    record += "\",\"skill_id\":\"";
    record += skill.entry->skillId;
    record += "\",\"invocation_name\":";
    support::appendJsonString(record, skill.entry->skillPolicyKey);
    record += ",\"arguments\":{\"values\":[";
    for (std::size_t i = 0; i < skill.arguments.size(); ++i) {
      if (i > 0) record += ',';
      support::appendJsonString(record, skill.arguments[i]);
    }
    record += "]}}";
    return record;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// May also return the handle's own null catalog, so callers test the pointer and need no separate
// look at the binding.
const skills::SkillCatalog* boundSkillCatalog(const Session& session) noexcept {
  if (!session.skills.bound || session.skills.handle == nullptr) return nullptr;
  return session.skills.handle->catalog;
}

SkillResolutionContext sessionSkillResolutionContext(const Session& session, bool modelInitiated) noexcept {
  SkillResolutionContext context;
  // Points into the Session, so the context must not outlive it.
  context.policy = &session.skills.policy;
  context.decisionsApply = true;
  context.modelInitiated = modelInitiated;
  // A Session without a core gets mode 0, which refuses shell blocks.
  context.shellMode = session.core ? session.core->shellPolicy : 0;
  context.modelOverrideAllowed = false;
  return context;
}

std::expected<ResolvedSkill, Error> resolveSkillRunRequest(const Session& session, std::string_view catalogRevision,
                                                           std::string_view skillId, std::string_view argumentsText) {
  const skills::SkillCatalog* catalog = boundSkillCatalog(session);
  if (catalog == nullptr) return std::unexpected(Error::SkillCatalogNotBound);
  // These checks recur in resolveSkillInvocation, but prepareSkillArguments parses the arguments
  // first. Doing them here lets a stale revision, unknown id or disabled Skill be reported ahead
  // of bad arguments.
  if (!isLowerHex64(catalogRevision)) return std::unexpected(Error::InvalidCatalogRevision);
  if (catalogRevision != catalog->catalogRevision) return std::unexpected(Error::StaleCatalog);
  if (!isLowerHex64(skillId)) return std::unexpected(Error::InvalidSkillId);
  const skills::SkillEntry* entry = findSkillById(*catalog, skillId);
  if (entry == nullptr) return std::unexpected(Error::SkillNotFound);
  // Valid because the entry lies in the vector's contiguous storage.
  const auto index = static_cast<std::size_t>(entry - catalog->skills.data());
  const skills::ResolvedSkillPolicy& policy = session.skills.policy;
  if (!decisionsCoverCatalog(*catalog, &policy) || policy.enabled[index] != 1) {
    return std::unexpected(Error::SkillDisabled);
  }
  return prepareSkillArguments(*catalog, catalogRevision, entry->skillPolicyKeyDigest, argumentsText,
                               sessionSkillResolutionContext(session, false));
}

std::expected<ResolvedSkill, Error> resolveSkillToolRequest(const Session& session, std::string_view invocationName,
                                                            std::vector<std::string> values) {
  const skills::SkillCatalog* catalog = boundSkillCatalog(session);
  if (catalog == nullptr) return std::unexpected(Error::SkillCatalogNotBound);
  const skills::SkillEntry* entry = findSkillByInvocationName(*catalog, invocationName);
  if (entry == nullptr) return std::unexpected(Error::SkillNotFound);
  std::size_t total = 0;
  // Each value is tested for UTF-8 before its size is added, so the first value to break a rule
  // decides the error. The limit applies to the sum: exactly 1,048,576 bytes pass.
  for (const std::string& value : values) {
    if (!support::isValidUtf8(value)) return std::unexpected(Error::InvalidArguments);
    total += value.size();
    if (total > kSkillArgumentsMaxBytes) return std::unexpected(Error::ResourceLimit);
  }
  // The model sends no revision, so the catalog's own is used and the stale check cannot fail.
  return resolveSkillInvocation(*catalog, catalog->catalogRevision, entry->skillPolicyKeyDigest, std::move(values),
                                sessionSkillResolutionContext(session, true));
}

}  // namespace engine::core
