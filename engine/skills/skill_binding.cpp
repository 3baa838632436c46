/*
 * Attaches a catalog and a policy to a Session's binding, replaces them and detaches them, with
 * the steps that can fail placed before the first change to the binding. bindSkillCatalog is the
 * outer entry: it checks its arguments, copies the host's policy and calls bindCatalogToSession,
 * which chooses between a full bind and a change of policy. Both paths resolve the policy against
 * the catalog, measure it and then install it. Failures travel up as Error values and become
 * numeric statuses in the outer entry.
 */
#include "engine/skills/skill_binding.h"

#include <cstdlib>
#include <limits>
#include <memory_resource>
#include <new>
#include <optional>
#include <utility>

#include "engine/support/logger.h"

namespace engine::skills {
namespace {

std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Upper-case digits are refused, not converted, because the digests are later compared as plain
// text, where "A" and "a" differ.
bool isLowerHexId(std::string_view id) noexcept {
  if (id.size() != kSkillIdBytes) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The catalog's skill whose policy key digest is `key`, first in catalog order.
std::optional<std::size_t> findByPolicyKey(const SkillCatalog& catalog, std::string_view key) noexcept {
  // A linear scan for each policy entry; as there are never more entries than skills, resolving
  // costs at most the square of the skill count in comparisons.
  for (std::size_t i = 0; i < catalog.skills.size(); ++i)
    if (catalog.skills[i].skillPolicyKeyDigest == key) return i;
  return std::nullopt;
}

// A reference taken for a bind, dropped again unless the bind installs it.
class PendingReference {
 public:
  // Takes over a reference that acquireCatalogForSession has already counted; construction itself
  // adds none.
  PendingReference(SkillCatalogRegistry& registry, SkillCatalogHandle* handle) noexcept
      : registry_(registry), handle_(handle) {}
  // Covers each early return of bindCatalog and an exception passing through it. After install the
  // handle passed here is null, so the release function has to accept null.
  ~PendingReference() { releaseSkillCatalogRef(registry_, handle_); }
  // Two copies would drop the same counted reference twice.
  PendingReference(const PendingReference&) = delete;
  PendingReference& operator=(const PendingReference&) = delete;

  [[nodiscard]] SkillCatalogHandle* get() const noexcept { return handle_; }
  // Hands the reference to the caller and empties this object, so that the destructor no longer
  // drops it.
  SkillCatalogHandle* install() noexcept { return std::exchange(handle_, nullptr); }

 private:
  SkillCatalogRegistry& registry_;
  SkillCatalogHandle* handle_;
};

// The Session's checkpoint payload with the bound Skill policy record replaced by the one of
// `catalog` and `policy`; none when the Session does not measure.
std::expected<std::optional<std::uint64_t>, Error> measureBind(const SkillBinding& binding,
                                                               const SkillBindingMeasure* measure,
                                                               const SkillCatalog& catalog,
                                                               const ResolvedSkillPolicy& policy) {
  // Success with an empty optional means that nothing was measured, and recordCheckpoint then
  // leaves the figures alone; an error stops the bind.
  if (measure == nullptr) return std::nullopt;
  // The old size is read from the binding, so measuring must come before installing. With an old
  // record of 300 bytes and a new one of 420, the budget is asked about 300 and 420; after
  // installing, both sizes would describe the new policy.
  auto oldBytes = binding.bound ? measure->recordSize(binding.handle->catalog, &binding.policy)
                                : measure->recordSize(nullptr, nullptr);
  if (!oldBytes) return fail(oldBytes.error());
  auto newBytes = measure->recordSize(&catalog, &policy);
  if (!newBytes) return fail(newBytes.error());
  auto payload = measure->checkBudget(*oldBytes, *newBytes);
  if (!payload) return fail(payload.error());
  return *payload;
}

// Runs after the new policy is in place and cannot fail, so policy and figures do not drift apart.
void recordCheckpoint(SkillBinding& binding, std::optional<std::uint64_t> payload) noexcept {
  if (!payload) return;
  binding.checkpointPayloadEstimate = *payload;
  binding.pendingCheckpointPayload = 0;
  binding.checkpointBudgetRequired = false;
}

// Keeps the handle and its reference, so no count changes. The binding must be bound, since its
// handle is dereferenced at once.
std::expected<void, Error> replacePolicy(SkillBinding& binding, const CopiedSkillPolicy& policy,
                                         const SkillBindingMeasure* measure) {
  const SkillCatalog& catalog = *binding.handle->catalog;
  auto resolved = resolveSkillPolicyEntries(catalog, policy);
  if (!resolved) return fail(resolved.error());
  auto payload = measureBind(binding, measure, catalog, *resolved);
  if (!payload) return fail(payload.error());
  // The point of no return: moving the flags and recording the figures cannot fail, and the
  // earlier returns left the binding untouched.
  binding.policy = std::move(*resolved);
  recordCheckpoint(binding, *payload);
  return {};
}

std::expected<void, Error> bindCatalog(SkillBinding& binding, SkillCatalogRegistry& registry,
                                       const SkillCatalogBox& box, const CopiedSkillPolicy& policy,
                                       const SkillBindingMeasure* measure) {
  // The reference is taken first, so the catalog stays alive while the policy is resolved and
  // measured against it.
  auto acquired = acquireCatalogForSession(registry, box, binding.catalogScopeId);
  if (!acquired) return fail(acquired.error());
  PendingReference reference(registry, *acquired);
  const SkillCatalog& catalog = *reference.get()->catalog;
  auto resolved = resolveSkillPolicyEntries(catalog, policy);
  if (!resolved) return fail(resolved.error());
  auto payload = measureBind(binding, measure, catalog, *resolved);
  if (!payload) return fail(payload.error());

  // Saved before the handle is overwritten; otherwise the old reference could no longer be
  // dropped.
  SkillCatalogHandle* previous = binding.bound ? binding.handle : nullptr;
  binding.bound = true;
  binding.handle = reference.install();
  binding.policy = std::move(*resolved);  // the previous flags are freed here
  recordCheckpoint(binding, *payload);
  // Dropped last, when the binding already points to the new catalog. Binding the same catalog
  // again takes its count, say, from 2 to 3 and back to 2, so it does not touch zero in between.
  releaseSkillCatalogRef(registry, previous);
  return {};
}

}  // namespace

std::expected<ResolvedSkillPolicy, Error> resolveSkillPolicyEntries(const SkillCatalog& catalog,
                                                                    const CopiedSkillPolicy& policy) {
  const std::size_t skills = catalog.skills.size();
  // A skill may be named once, so more entries than skills cannot all be valid. This is tested
  // first: four entries for three skills give ResourceLimit even if one is a duplicate.
  if (policy.entries.size() > skills) return fail(Error::ResourceLimit);
  try {
    // Starts from the default for each skill and lets entries override it. With three skills, a
    // default of 1 and an entry disabling the second, the flags end as 1, 0, 1.
    ResolvedSkillPolicy resolved{&catalog, std::vector<std::uint8_t>(skills, policy.defaultEnabled)};
    std::vector<bool> named(skills, false);
    for (const CopiedSkillPolicyEntry& entry : policy.entries) {
      if (!isLowerHexId(entry.skillPolicyKeyDigest)) return fail(Error::InvalidSkillId);
      const std::optional<std::size_t> skill = findByPolicyKey(catalog, entry.skillPolicyKeyDigest);
      if (!skill) return fail(Error::ForeignSkillId);
      // Kept apart from the flags, because an entry may repeat the default value and the flag
      // would not show that the skill was named.
      if (named[*skill]) return fail(Error::DuplicateSkillId);
      named[*skill] = true;
      resolved.enabled[*skill] = entry.enabled;
    }
    return resolved;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

std::expected<SkillCatalogHandle*, Error> acquireCatalogForSession(SkillCatalogRegistry& registry,
                                                                   const SkillCatalogBox& box,
                                                                   std::string_view sessionScopeId) noexcept {
  SkillCatalogHandle* handle = box.handle;
  // Held from the closing test to the second increment, so the checks still hold when the counts
  // rise, and either both counts rise or neither does.
  std::lock_guard lock(registry.admission.lock);
  if (registry.admission.closingLocked()) return fail(Error::RuntimeUnavailable);
  // A handle's owner and catalog never change, so they are read before its count, which only
  // its own Runtime's lock guards.
  if (handle == nullptr || handle->owner != &registry) return fail(Error::WrongRuntime);
  if (handle->catalog->catalogScopeId != sessionScopeId) return fail(Error::WrongWorkspace);
  if (handle->references == 0) {
    support::logCallSite("skill.catalog", support::LogLevel::Error,
                         "broken invariant: a catalog handle without references was bound");
    std::abort();
  }
  // Tested before either increment. A count that wrapped round to zero would look like a handle
  // without references, although many remain.
  if (handle->references == kMaxCount || registry.referenceTotal == kMaxCount) return fail(Error::ResourceLimit);
  ++handle->references;
  ++registry.referenceTotal;
  return handle;
}

std::expected<void, Error> bindCatalogToSession(SkillBinding& binding, SkillCatalogRegistry& registry,
                                                const SkillCatalogBox* box, const CopiedSkillPolicy& policy,
                                                const SkillBindingMeasure* measure) {
  // Catches allocation failures that the steps below do not handle themselves, such as one in a
  // measure function. By then the pending reference has been dropped and the binding is unchanged.
  try {
    if (box != nullptr) return bindCatalog(binding, registry, *box, policy, measure);
    // Lets replacePolicy rely on a bound handle.
    if (!binding.bound) return fail(Error::SkillCatalogNotBound);
    return replacePolicy(binding, policy, measure);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// The scope id and the checkpoint figures stay as they are. A second call returns at once, as the
// binding is no longer bound.
void releaseSkillBinding(SkillBinding& binding, SkillCatalogRegistry& registry) noexcept {
  if (!binding.bound) return;
  // The policy holds a plain pointer to the catalog, so it is cleared before the reference that
  // keeps the catalog alive is dropped.
  binding.policy = ResolvedSkillPolicy{};
  releaseSkillCatalogRef(registry, std::exchange(binding.handle, nullptr));
  binding.bound = false;
}

// Several errors share a status, so the status alone does not identify the cause; bindSkillCatalog
// returns the Error beside it.
std::uint32_t mapSessionSettingsErrorToAbiStatus(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return 2;
    case Error::ResourceLimit: return 10;
    case Error::RuntimeUnavailable:
    case Error::InvalidSessionState:
    case Error::SkillCatalogNotBound: return 6;
    case Error::RuntimeBusy:
    case Error::SessionBusy: return 3;
    case Error::InvalidWorkspace:
    case Error::WrongRuntime:
    case Error::WrongWorkspace:
    case Error::ForeignSkillId:
    case Error::InvalidSkillId:
    case Error::DuplicateSkillId:
    case Error::PermissionModeDisabled:
    case Error::InvalidModel:
    case Error::InvalidRule:
    case Error::InvalidPromptProfile: return 1;
    case Error::CheckpointBudgetRequired: return 18;
    default: return 7;
  }
}

SkillCallOutcome bindSkillCatalog(SkillBinding& binding, SkillCatalogRegistry& registry, const SkillCatalogBox* box,
                                  const SkillPolicyV1* policy, const SkillBindingMeasure* measure) {
  // This refusal and the next carry a message and no Error; the later ones carry an Error and no
  // message.
  if (policy == nullptr) return {1, std::nullopt, "Skill policy is required"};
  // Also guards the line below, which reads the binding's handle when there is no box.
  if (box == nullptr && !binding.bound) return {6, std::nullopt, "Skill Catalog is not bound"};
  // The host's box keeps its catalog alive for the length of the call.
  const SkillCatalog* catalog = box != nullptr ? (box->handle != nullptr ? box->handle->catalog : nullptr)
                                               : binding.handle->catalog;
  // Reached, for example, with a box whose handle is null. It has to be settled here because
  // copySkillPolicy takes the catalog by reference, before acquireCatalogForSession makes its own
  // handle test.
  if (catalog == nullptr) return {1, Error::WrongRuntime, {}};
  // Lives as long as this call. The binding keeps the resolved flags in a vector of their own and
  // nothing of the copied policy.
  std::pmr::monotonic_buffer_resource arena;
  auto copied = copySkillPolicy(&arena, *policy, *catalog);
  if (!copied) {
    const Error e = copied.error();
    // Copy errors are mapped separately: whatever is not OutOfMemory or ResourceLimit becomes 1,
    // where the settings map would give 7 for an error it does not list.
    return {e == Error::OutOfMemory ? 2u : e == Error::ResourceLimit ? 10u : 1u, e, {}};
  }
  auto bound = bindCatalogToSession(binding, registry, box, *copied, measure);
  if (!bound) return {mapSessionSettingsErrorToAbiStatus(bound.error()), bound.error(), {}};
  return {};
}

}  // namespace engine::skills
