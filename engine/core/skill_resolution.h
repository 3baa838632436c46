// Skill invocation resolution: a request to run one Skill, from the host (a Skill Run) or from
// the model (the Skill tool), checked against the Session's bound catalog and resolved Skill
// policy before anything is activated or run.
//
// A catalog entry is the catalog's `skills::SkillEntry`; the fields resolution reads are its
// policy key (`skillPolicyKeyDigest`, 64 lower-case hex), its `skillId`, its invocation name
// (`skillPolicyKey`) and its definition (body, allowed and disallowed tools, model, shell,
// disable-model-invocation, fork, agent). An entry's `agent` text is its extra requirement: it
// asks for an agent of its own, which only a context that allows it may give.
//
// `resolveSkillInvocation` checks, in order, the first failure being the result:
//   1. catalog revision of 64 bytes "0"-"9", "a"-"f" (upper case refused): InvalidCatalogRevision
//   2. equal to the catalog's revision:                                       StaleCatalog
//   3. policy key of 64 lower-case hex:                                       InvalidSkillId
//   4. an entry with that policy key:                                         SkillNotFound
//   5. when decisions apply: the policy resolved against this catalog, one
//      decision per entry, and the entry's decision 1:                        SkillDisabled
//   6. a forked entry with a model other than "" or "inherit" is an
//      override; allowed only when the context allows it:                   ModelOverrideUnavailable
//   7. a model-initiated request for a disable-model-invocation entry:       PolicyViolation
//   8. an entry with an agent text, unless the context allows one:          SkillUnavailable
//   9. allowed and disallowed tools parse as permission rules:               PolicyViolation
//  10. a body with a shell block under shell mode 0:                         PolicyViolation
//      a body with a shell block and the shell word "powershell":           SkillUnavailable
// Nothing is executed, nothing is allocated on failure. Everything here reads only its
// arguments (the Session helpers read the Session, whose facade admission the caller holds).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/session.h"
#include "engine/skills/skill_binding.h"
#include "engine/skills/skill_catalog.h"
#include "engine/support/errors.h"

namespace engine::core {

// The inclusive limit of a Skill Run's arguments text, and of a Skill tool call's values.
inline constexpr std::size_t kSkillArgumentsMaxBytes = 1048576;
// The most argument values a request may carry.
inline constexpr std::size_t kSkillArgumentsMaxValues = 64;

struct SkillResolutionContext {
  // The Session's resolved Skill policy; with decisions applying, null refuses every entry.
  const skills::ResolvedSkillPolicy* policy = nullptr;
  bool decisionsApply = true;
  // The request comes from the model (the Skill tool), not from the host.
  bool modelInitiated = false;
  // The Session core's shell policy code: 0 means shell blocks are not permitted.
  std::uint8_t shellMode = 0;
  bool modelOverrideAllowed = false;
  // The context can meet an entry's extra requirement (its agent text).
  bool extraRequirementAllowed = false;
};

// A request that passed every check. The catalog and entry are references: the Session's
// binding keeps the catalog alive for as long as the Run that resolved it.
struct ResolvedSkill {
  const skills::SkillCatalog* catalog = nullptr;
  const skills::SkillEntry* entry = nullptr;
  // Positional, owned.
  std::vector<std::string> arguments{};
  std::optional<std::string> modelOverride{};
  bool hasShellBlocks = false;
  bool modelInitiated = false;
};

[[nodiscard]] std::expected<ResolvedSkill, Error> resolveSkillInvocation(const skills::SkillCatalog& catalog,
                                                                         std::string_view catalogRevision,
                                                                         std::string_view policyKey,
                                                                         std::vector<std::string> arguments,
                                                                         const SkillResolutionContext& context);

// The host's form: `argumentsText` is empty (no values) or exactly {"values":[strings]} with at
// most 64 strings, then resolution. ResourceLimit above 1,048,576 bytes; InvalidArguments for
// text that is not UTF-8, not JSON, not that one-member object, or with a non-string item;
// OutOfMemory.
[[nodiscard]] std::expected<ResolvedSkill, Error> prepareSkillArguments(const skills::SkillCatalog& catalog,
                                                                        std::string_view catalogRevision,
                                                                        std::string_view policyKey,
                                                                        std::string_view argumentsText,
                                                                        const SkillResolutionContext& context);

// A "```!" line opener at the start of the body or after a line feed, or "!`" at the start or
// after a space, tab or line feed with a closing "`" later in the body.
[[nodiscard]] bool containsShellBlock(std::string_view body) noexcept;

// Every allowed rule, then every disallowed rule, parsed with the permission rule grammar; one
// that does not parse, or names no tool: InvalidPolicy.
[[nodiscard]] std::expected<void, Error> validateSkillToolRules(std::span<const std::string> allowed,
                                                                std::span<const std::string> disallowed);

// Whether the model may call some Skill of the catalog: with decisions applying, false unless
// the policy was resolved against this catalog with one decision per entry, then true when an
// entry has decision 1 and disable-model-invocation clear; without, true when an entry has
// disable-model-invocation clear.
[[nodiscard]] bool anyModelInvocableSkill(const skills::SkillCatalog& catalog,
                                          const skills::ResolvedSkillPolicy* policy, bool decisionsApply) noexcept;

// The first entry with this skill id / invocation name (byte for byte); null when none.
[[nodiscard]] const skills::SkillEntry* findSkillById(const skills::SkillCatalog& catalog,
                                                      std::string_view skillId) noexcept;
[[nodiscard]] const skills::SkillEntry* findSkillByInvocationName(const skills::SkillCatalog& catalog,
                                                                  std::string_view invocationName) noexcept;

// The "sorvik.skill-invocation/v1" record of a resolution, one compact line:
// {"type":"sorvik.skill-invocation/v1","catalog_revision":"<64 hex>","skill_id":"<64 hex>",
//  "invocation_name":<JSON string>,"arguments":{"values":[<JSON strings>]}}
// Strings escaped by the engine's JSON string rule (invalid UTF-8 becomes U+FFFD). OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> writeSkillInvocationRecord(const ResolvedSkill& skill);

// ---- Through the Session's binding ----

// The Session's bound catalog; null when none is bound.
[[nodiscard]] const skills::SkillCatalog* boundSkillCatalog(const Session& session) noexcept;

// The context of a request on this Session: its resolved policy with decisions applying, the
// core's shell policy code, no model override and no extra requirement allowed.
[[nodiscard]] SkillResolutionContext sessionSkillResolutionContext(const Session& session, bool modelInitiated) noexcept;

// A Skill Run's request (the host names the Skill by its skill id): SkillCatalogNotBound without
// a bound catalog; InvalidCatalogRevision, StaleCatalog; InvalidSkillId for an id other than 64
// lower-case hex; SkillNotFound; SkillDisabled for an entry the Session's policy does not
// enable; then prepareSkillArguments with the entry's policy key, not model-initiated.
[[nodiscard]] std::expected<ResolvedSkill, Error> resolveSkillRunRequest(const Session& session,
                                                                         std::string_view catalogRevision,
                                                                         std::string_view skillId,
                                                                         std::string_view argumentsText);

// A Skill tool call's request (the model names the Skill by its invocation name, with values
// already read from its input): SkillCatalogNotBound without a bound catalog; SkillNotFound for
// no entry of that name; InvalidArguments for a value that is not UTF-8; ResourceLimit for
// values above 1,048,576 bytes together; then resolveSkillInvocation against the catalog's own
// revision, model-initiated.
[[nodiscard]] std::expected<ResolvedSkill, Error> resolveSkillToolRequest(const Session& session,
                                                                          std::string_view invocationName,
                                                                          std::vector<std::string> values);

}  // namespace engine::core
