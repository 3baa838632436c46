// A Session's Skill binding: its own counted reference on one catalog and one enabled flag per
// skill of that catalog, installed whole or not at all.
//
// `bindSkillCatalog` binds a host's catalog box with a Skill policy, or, without a box, replaces
// only the policy on the catalog already bound. A bind first takes its own reference
// (`acquireCatalogForSession`), then resolves the policy (`resolveSkillPolicyEntries`), then,
// when the Session measures its checkpoint, sizes the old and the new Skill policy record and
// asks the budget; only when all of that succeeds does it install the new reference and flags and
// drop the old ones. A failure leaves the previous binding, its flags and the checkpoint figures
// as they were. Because the binding holds a reference of its own, the catalog outlives the
// host's release of its box; `releaseSkillBinding` drops it at Session teardown.
//
// The Session admits one facade call at a time, so a binding is changed without a lock of its
// own; reference counts change under the Runtime lock of the catalog's registry.
//
//   SkillBinding binding{.catalogScopeId = computeCatalogScopeId(registry, roots)};
//   SkillCallOutcome bound = bindSkillCatalog(binding, registry, box, &policy);
//   ...
//   releaseSkillBinding(binding, registry);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/skills/skill_catalog.h"
#include "engine/skills/skill_catalog_registry.h"
#include "engine/skills/skill_host_records.h"
#include "engine/skills/skill_policy.h"
#include "engine/support/errors.h"

namespace engine::skills {

// A policy resolved against one catalog: flag i belongs to the catalog's skill i (1 enabled,
// 0 disabled).
struct ResolvedSkillPolicy {
  const SkillCatalog* catalog = nullptr;
  std::vector<std::uint8_t> enabled;
};

// The Skill fields of a Session.
struct SkillBinding {
  // The scope id the Session's workspace gives its catalogs (64 lower-case hex characters); a
  // catalog with another one belongs to another workspace.
  std::string catalogScopeId;
  bool bound = false;
  SkillCatalogHandle* handle = nullptr;  // the binding's own reference while bound
  ResolvedSkillPolicy policy;
  // The Session's checkpoint figures as the last measured bind left them: the payload estimate,
  // and the pending payload and budget-required flag that a successful bind clears.
  std::uint64_t checkpointPayloadEstimate = 0;
  std::uint64_t pendingCheckpointPayload = 0;
  bool checkpointBudgetRequired = false;
};

// How a Session measures a bind against its checkpoint budget; both functions are set. Without
// it nothing is measured and the checkpoint figures stay as they are.
struct SkillBindingMeasure {
  // The byte size of the Session's Skill policy checkpoint record for a catalog and its policy
  // (both null when nothing is bound).
  std::function<std::expected<std::uint64_t, Error>(const SkillCatalog*, const ResolvedSkillPolicy*)> recordSize;
  // The Session's checkpoint payload with a record of `oldBytes` replaced by one of `newBytes`,
  // or why it does not fit (CheckpointBudgetRequired; the check marks the Session itself).
  std::function<std::expected<std::uint64_t, Error>(std::uint64_t oldBytes, std::uint64_t newBytes)> checkBudget;
};

// The policy's flags for `catalog`. ResourceLimit for more entries than skills; InvalidSkillId
// for an entry other than 64 characters of "0"-"9", "a"-"f"; ForeignSkillId for one that is no
// skill's policy key digest; DuplicateSkillId for a skill named twice; OutOfMemory.
[[nodiscard]] std::expected<ResolvedSkillPolicy, Error> resolveSkillPolicyEntries(const SkillCatalog& catalog,
                                                                                  const CopiedSkillPolicy& policy);

// One more reference on the box's catalog for a Session whose catalogs carry `sessionScopeId`,
// under the Runtime lock: RuntimeUnavailable while the Runtime closes, WrongRuntime for a handle
// of another registry, WrongWorkspace for a catalog of another scope, ResourceLimit when the
// handle's count or the registry's total is full. A live handle at zero references is a broken
// invariant and ends the process.
[[nodiscard]] std::expected<SkillCatalogHandle*, Error> acquireCatalogForSession(SkillCatalogRegistry& registry,
                                                                                 const SkillCatalogBox& box,
                                                                                 std::string_view sessionScopeId) noexcept;

// Installs a catalog and policy (`box` given) or only a policy on the bound catalog (`box`
// null: SkillCatalogNotBound when nothing is bound). The caller holds the Session's facade
// admission and the Runtime guard. `measure` may be null.
[[nodiscard]] std::expected<void, Error> bindCatalogToSession(SkillBinding& binding, SkillCatalogRegistry& registry,
                                                              const SkillCatalogBox* box,
                                                              const CopiedSkillPolicy& policy,
                                                              const SkillBindingMeasure* measure = nullptr);

// Frees the flags and drops the binding's reference (freeing the catalog on the last); the
// binding is unbound afterwards. Nothing to do when it is not bound.
void releaseSkillBinding(SkillBinding& binding, SkillCatalogRegistry& registry) noexcept;

// The status of a settings entry's engine error: OutOfMemory 2; ResourceLimit 10;
// RuntimeUnavailable, InvalidSessionState, SkillCatalogNotBound 6; RuntimeBusy, SessionBusy 3;
// InvalidWorkspace, WrongRuntime, WrongWorkspace, ForeignSkillId, InvalidSkillId,
// DuplicateSkillId, PermissionModeDisabled 1; CheckpointBudgetRequired 18; any other 7. (The
// model, rule and prompt-profile errors of the other settings entries join the 1s with them.)
[[nodiscard]] std::uint32_t mapSessionSettingsErrorToAbiStatus(Error error) noexcept;

// The Skill binding entry once the Session has admitted the call (its Runtime guard held, its
// facade state the settings call): the policy required ("Skill policy is required", 1), the
// catalog named or bound ("Skill Catalog is not bound", 6), the policy copied (OutOfMemory 2,
// ResourceLimit 10, any other 1) and bound (mapped by the settings map). `measure` may be null.
[[nodiscard]] SkillCallOutcome bindSkillCatalog(SkillBinding& binding, SkillCatalogRegistry& registry,
                                                const SkillCatalogBox* box, const SkillPolicyV1* policy,
                                                const SkillBindingMeasure* measure = nullptr);

}  // namespace engine::skills
