// The settings entries of a Session: its permission rules, its permission mode, its prompt
// profile and its Skill binding, each replaced whole while no other facade call works on the
// Session.
//
// Every entry runs the same frame:
//   1. admission with call state 3 (settings call) and the poisoned check after the gate; a
//      second facade call meanwhile gives 3 "Session has an active facade call". Only
//      bindSkillCatalog also holds the owning Runtime.
//   2. the new form of the setting is checked and encoded before anything changes;
//   3. the checkpoint budget is asked with the old and new sizes of the image part it changes
//      (CheckpointBudgetRequired, status 18, marks the Session and changes nothing else);
//   4. the Session core is claimed in state 5 (settings update) for the swap, so Runs,
//      compaction and snapshots stay out, and given back with `endPolicyChange`;
//   5. the accepted change stores the projected image size as the Session's estimate and clears
//      its checkpoint state.
// A refusal at any step leaves the setting, the policy generation, the grants and the checkpoint
// accounting as they were.
//
// Policy: a rule or mode change starts a new policy generation with an emptied grant set and a
// new policy fingerprint, even when the rules are the same as before. A mode change also derives
// a new policy snapshot with the new mode; Runs that hold the old one keep it until they end.
// Facade Sessions have no mode-change callback, and the disabled-mode flags come from the
// compiled host rules (both clear).
//
// These functions may throw std::bad_alloc; the entry table runs them through runEntry, which
// answers 2.
#pragma once

#include <cstdint>
#include <expected>

#include "engine/core/duvadavaz_abi.h"
#include "engine/core/policy_records.h"
#include "engine/core/session.h"
#include "engine/skills/skill_binding.h"
#include "engine/support/errors.h"

namespace engine::core {

// Settings group slot 3.
AbiStatus setPermissionRules(Session* session, const PermissionRulesV1* rules, AbiBuffer* out_error);
// Settings group slot 7; a null profile is the empty profile.
AbiStatus setPromptProfile(Session* session, const PromptProfileV1* profile, AbiBuffer* out_error);
// Settings group slot 8; `mode` is the host value 1..5.
AbiStatus setPermissionMode(Session* session, std::uint32_t mode, AbiBuffer* out_error);
// Skill group slot 2: binds a host's catalog with a policy, or (a null catalog) replaces only the
// policy on the catalog already bound.
AbiStatus bindSkillCatalog(Session* session, DuvadAvazSkillCatalog* catalog, const SkillPolicyV1* policy,
                           AbiBuffer* out_error);

// The end of a settings update on the core: state 5 goes back to idle (any other state is a
// broken invariant and stops the process).
void endPolicyChange(SessionCore& core) noexcept;

// The Skill policy record a bound catalog and its policy give in a checkpoint ("R6SKILL"); empty
// when nothing is bound. encodeSkillPolicyRecord's errors.
[[nodiscard]] std::expected<PolicyRecord, Error> digestSkillPolicy(const skills::SkillBinding& binding) noexcept;

}  // namespace engine::core
