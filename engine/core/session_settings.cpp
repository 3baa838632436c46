/*
 * Carries out a host's request to replace one setting of a Session, as checks, a budget question
 * and a short swap. Rule and mode requests are packed by `policyChangeOf` into pointers at the
 * Session's policy state plus callbacks, which the apply functions work with. The prompt profile
 * takes its steps written out in place, and Skill binding lends sizing and budget callbacks to the
 * skills code. The admitted call sits in a local until the entry returns, so everything between
 * runs under one admission.
 */
#include "engine/core/session_settings.h"

#include <array>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/admission.h"
#include "engine/core/permission_rules.h"
#include "engine/core/policy_snapshot.h"
#include "engine/core/session_policy.h"
#include "engine/core/prompt_profiles.h"
#include "engine/core/runtime.h"
#include "engine/core/session_checkpoint.h"
#include "engine/core/tool_permission.h"
#include "engine/skills/permission_mode_request.h"
#include "engine/support/logger.h"

namespace engine::core {

namespace {

// A missing Session or Runtime is handed on as a null pointer instead of being read through, and
// `admitSessionCall` gives the refusal: a null Session answers 1 "session is required".
std::expected<AdmittedCall, AbiOutcome> admitSettingsCall(Session* session, const EntryAdmission& rule) noexcept {
  RuntimeAdmission* owner =
      session != nullptr && session->runtime != nullptr ? &session->runtime->catalogs.admission : nullptr;
  return admitSessionCall(session != nullptr ? &session->admission : nullptr, owner, rule);
}

AbiStatus settingsFailure(Error error, AbiBuffer* out_error) noexcept {
  return writeAbiStatusMessage(skills::mapSessionSettingsErrorToAbiStatus(error), error, out_error);
}

// The settings records whose disabled-mode flags a mode request is checked against: those of the
// compiled host rule source, when the Session has rules.
std::vector<skills::PermissionModeSettings> modeSettingsRecords(const SessionCore& core) {
  std::vector<skills::PermissionModeSettings> records;
  if (core.rules) {
    records.push_back({.fullAccessDisabled = core.rules->source.bypassDisabled,
                       .autoDisabled = core.rules->source.autoDisabled});
  }
  return records;
}

// The policy fields and Session steps a rule or mode change works on. `toolNames` and
// `ruleSource` must outlive the returned records.
struct PolicyChange {
  SessionPolicyFields fields;
  SessionPolicyHooks hooks;
};

// `ruleSource` is taken by reference because its address goes into the returned fields: it has to
// be the caller's variable, which is still there when the change is applied.
PolicyChange policyChangeOf(Session& session, const std::vector<std::string>& toolNames,
                            const tools::PermissionRuleSource*& ruleSource) {
  SessionCore& core = *session.core;
  ruleSource = core.rules ? &core.rules->source : nullptr;
  PolicyChange change;
  // The mode is a value read now, while the rules, generation, fingerprint and grants go by
  // address, so the apply step works on the Session's own state.
  change.fields = SessionPolicyFields{
      .modeCode = core.permissionMode.load(std::memory_order_acquire),
      .identity = {.text = core.layout.workspaceRoot, .detail = core.layout.home, .kind = core.layout.mode},
      .toolNames = toolNames,
      .coreLock = &core.lock,
      .rules = &core.rules,
      .ruleSource = &ruleSource,
      .policyGeneration = &session.policyGeneration,
      .policyFingerprint = &session.policyFingerprint,
      .grants = &session.grants,
  };
  change.hooks.checkBudget = [&session](std::size_t removed, std::size_t added) {
    return checkCheckpointBudget(session, removed, added);
  };
  // Claim and release name the same state and must stay a pair. Capturing `core`, itself a
  // reference, binds the SessionCore, so both callbacks stay usable after this function has
  // returned.
  change.hooks.beginCoreUpdate = [&core] { return claimSessionCore(core, CoreState::SettingsUpdate); };
  change.hooks.endCoreUpdate = [&core] { endPolicyChange(core); };
  change.hooks.commit = [&session](std::uint64_t projected) {
    clearPendingAsk(session.permission);  // an ask of the old policy has nothing left to answer
    commitCheckpointEstimate(session, projected);
  };
  return change;
}

// A snapshot like `current` (its tools, layout and workspace) under another permission mode.
std::expected<PolicySnapshot*, Error> snapshotWithMode(const PolicySnapshot& current, std::uint8_t modeIndex) {
  // The views point into `current`, which must therefore stay alive until the new snapshot is
  // made; `setPermissionMode` swaps only afterwards.
  const std::vector<std::string_view> names(current.visibleToolNames.begin(), current.visibleToolNames.end());
  const std::vector<std::string_view> additional(current.additionalDirectories.begin(),
                                                 current.additionalDirectories.end());
  const PolicyContext context{current.projectRoot, current.workingDirectory, current.home, additional};
  return createPolicySnapshot(names, current.layoutMode, modeIndex, current.contextPresent ? &context : nullptr);
}

}  // namespace

void endPolicyChange(SessionCore& core) noexcept { releaseSessionCore(core, CoreState::SettingsUpdate); }

std::expected<PolicyRecord, Error> digestSkillPolicy(const skills::SkillBinding& binding) noexcept {
  if (!binding.bound) return encodeSkillPolicyRecord(nullptr, nullptr);
  return encodeSkillPolicyRecord(binding.handle->catalog, &binding.policy);
}

// Unlike the mode and profile entries, this one has no early return for an equal value, so sending
// the same rules again still drops the grants and moves, say, generation 2 to 3.
AbiStatus setPermissionRules(Session* session, const PermissionRulesV1* rules, AbiBuffer* out_error) {
  clearAbiBuffer(out_error);
  auto call = admitSettingsCall(session, kSessionSettingsAdmission);
  if (!call) return call.error().write(out_error);
  // The tools the Session shows its model, as the fingerprint at creation saw them.
  const std::vector<std::string>& toolNames = session->visibleToolNames;
  const tools::PermissionRuleSource* ruleSource = nullptr;
  const PolicyChange change = policyChangeOf(*session, toolNames, ruleSource);
  std::string refusalText;
  return applyPermissionRules(change.fields, change.hooks, rules, &refusalText).write(out_error);
}

AbiStatus setPermissionMode(Session* session, std::uint32_t mode, AbiBuffer* out_error) {
  clearAbiBuffer(out_error);
  auto call = admitSettingsCall(session, kSessionSettingsAdmission);
  if (!call) return call.error().write(out_error);
  SessionCore& core = *session->core;
  const std::vector<skills::PermissionModeSettings> records = modeSettingsRecords(core);
  // Turns the host's number into the internal one, which is not a plain shift: host mode 1 gives
  // 0, but host mode 4 gives 4. The comparison and the snapshot below need `*requested`, not
  // `mode`.
  auto requested = skills::checkPermissionModeRequest(mode, records);
  if (!requested) {
    // The refusal already has its own status and fixed text, such as 1 "unknown permission mode"
    // for mode 6, so it bypasses `settingsFailure`.
    return AbiOutcome{requested.error().status, requested.error().error, requested.error().fixedText}.write(out_error);
  }
  // The live mode again succeeds before any snapshot is made, so generation, grants and a waiting
  // ask are kept.
  if (*requested == core.permissionMode.load(std::memory_order_acquire)) return 0;

  // The new mode's snapshot is made first and installed only by the commit.
  auto snapshot = snapshotWithMode(*session->policySnapshot, *requested);
  if (!snapshot) return settingsFailure(snapshot.error(), out_error);
  const std::vector<std::string>& toolNames = session->visibleToolNames;
  const tools::PermissionRuleSource* ruleSource = nullptr;
  PolicyChange change = policyChangeOf(*session, toolNames, ruleSource);
  PolicySnapshot* replaced = nullptr;
  // Replaces the commit set by `policyChangeOf`, so its two steps have to be repeated here beside
  // the snapshot exchange. It refers to locals of this function, so `change` must not be used
  // beyond it.
  change.hooks.commit = [&](std::uint64_t projected) {
    replaced = exchangeSessionPolicy(*session, *snapshot);
    clearPendingAsk(session->permission);
    commitCheckpointEstimate(*session, projected);
  };
  const AbiOutcome outcome = applyPermissionMode(change.fields, change.hooks, core.permissionMode, mode, records);
  // One snapshot is left over on either path. After a commit it is the old one, in `replaced`;
  // when the change was refused, `replaced` is still null and the new one, not installed, is
  // dropped.
  releasePolicySnapshot(replaced != nullptr ? replaced : *snapshot);
  return outcome.write(out_error);
}

AbiStatus setPromptProfile(Session* session, const PromptProfileV1* profile, AbiBuffer* out_error) {
  clearAbiBuffer(out_error);
  auto call = admitSettingsCall(session, kSessionSettingsAdmission);
  if (!call) return call.error().write(out_error);
  // The decode and the entry checks write their own refusals.
  auto entries = checkHostPromptProfile(profile, out_error);
  if (!entries) return entries.error();
  SessionCore& core = *session->core;
  // An equal profile costs neither encoding nor checkpoint accounting.
  if (promptProfilesEqual(core.promptProfile.entries(), *entries)) return 0;

  auto record = encodePromptProfileRecord(*entries);
  if (!record) return settingsFailure(record.error(), out_error);
  auto projected = checkCheckpointBudget(*session, session->promptProfileRecord.size(), record->size());
  if (!projected) return settingsFailure(projected.error(), out_error);
  // Checked once more right before it is kept: a checkpoint reader refuses the whole image for
  // one bad entry.
  if (validatePromptProfile(*entries)) return settingsFailure(Error::InvalidPromptProfile, out_error);

  // Claimed only after the checks above, so their refusals have nothing to give back.
  if (auto claimed = claimSessionCore(core, CoreState::SettingsUpdate); !claimed) {
    return settingsFailure(claimed.error(), out_error);
  }
  auto copy = copyPromptProfileEntries(*entries);
  if (!copy) {
    // The claim must be given back before this refusal; otherwise the core would stay in
    // SettingsUpdate and later claims would be refused as busy.
    endPolicyChange(core);
    return settingsFailure(copy.error(), out_error);
  }
  core.promptProfile = std::move(*copy);
  endPolicyChange(core);
  // The encoded record must match the entries just stored, because its size is what the next
  // profile change reports to the budget check as the old one.
  session->promptProfileRecord = std::move(*record);
  commitCheckpointEstimate(*session, *projected);
  return 0;
}

AbiStatus bindSkillCatalog(Session* session, DuvadAvazSkillCatalog* catalog, const SkillPolicyV1* policy,
                           AbiBuffer* out_error) {
  clearAbiBuffer(out_error);
  auto call = admitSettingsCall(session, kBindSkillCatalogAdmission);
  if (!call) return call.error().write(out_error);
  // Lets the binding code size a policy record and ask for budget through callbacks. The record is
  // encoded here just to take its size; `measure` is a local, lent for the one call.
  const skills::SkillBindingMeasure measure{
      .recordSize = [](const skills::SkillCatalog* bound,
                       const skills::ResolvedSkillPolicy* resolved) -> std::expected<std::uint64_t, Error> {
        auto record = encodeSkillPolicyRecord(bound, resolved);
        if (!record) return std::unexpected(record.error());
        return record->size();
      },
      .checkBudget = [session](std::uint64_t oldBytes, std::uint64_t newBytes) {
        return checkCheckpointBudget(*session, oldBytes, newBytes);
      },
  };
  // The host's handle is the skill registry's one-word box.
  const skills::SkillCallOutcome outcome =
      skills::bindSkillCatalog(session->skills, session->runtime->catalogs,
                               reinterpret_cast<const skills::SkillCatalogBox*>(catalog), policy, &measure);
  // The estimate moves only on success, to the size found in `checkpointPayloadEstimate` after the
  // binding.
  if (outcome.status == 0) commitCheckpointEstimate(*session, session->skills.checkpointPayloadEstimate);
  return AbiOutcome{outcome.status, outcome.error, outcome.fixedText}.write(out_error);
}

}  // namespace engine::core
